/*
 * Builds the two backup pages as plain widgets and passes events between the wizard, a model that
 * takes the decisions, a folder scanner and the selection window. Clicks and the wizard's calls go
 * into m_Model, which answers through the host overrides further down: these set texts, switch
 * buttons, start scans or open the window. Scan results come back through the listener methods and
 * count only while m_Scanning is set. The selection window answers through a callback that
 * m_Releasing silences while the pages themselves are closing it.
 */
#include "client/setup/backup/BackupPages.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "client/common/FilterSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/backup/BackupSelectionWindow.h"
#include "client/common/ui/GuiThreadCalls.h"
#include "client/common/ui/MessageBox.h"
#include "client/setup/SetupPages.h"
#include "client/statusapp/ui/Controls.h"

namespace velko::setup {

namespace {

QString PageText(const char* key, const char* fallback) {
    return QString::fromStdString(client::LocalizedText(key, fallback));
}

QLabel* PlainTextLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // Paths and volume names are display text, never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The quota bar's frame: the indicator inside it is resized to its share of the frame's width.
class CQuotaBar : public statusapp::ui::CFilledBox {
public:
    // The fill is a child of the frame, so Qt deletes it together with the frame.
    explicit CQuotaBar(QWidget* parent) : CFilledBox(parent), m_Fill(new CFilledBox(this)) {
        SetBorderColor(palette().color(QPalette::Mid));
        SetCornerRadius(3);
        m_Fill->SetBorderColor(QColor());
        m_Fill->SetCornerRadius(3);
        setMinimumHeight(18);
    }
    CFilledBox* Fill() const { return m_Fill; }
    // The fraction is held between 0 and 1, so a selection over the quota fills the bar and never
    // runs past it. It is stored because a later resize has to work out the width again.
    void SetFraction(double fraction) {
        m_Fraction = std::clamp(fraction, 0.0, 1.0);
        Layout();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        CFilledBox::resizeEvent(event);
        Layout();
    }

private:
    void Layout() {
        // The width is rounded down to whole pixels: a frame 202 wide has 200 inside, and a
        // fraction of 0.25 gives a fill 50 wide. A share smaller than one pixel shows no fill.
        const int width = static_cast<int>(static_cast<float>(width_of_inside() * m_Fraction));
        // Starting at 1,1 and taking two off the height leaves one pixel of the frame free around
        // the fill.
        m_Fill->setGeometry(1, 1, width, height() - 2);
        m_Fill->update();
        update();
    }
    // A frame not yet laid out can be narrower than two pixels; the floor of zero keeps the fill's
    // width from going negative.
    int width_of_inside() const { return std::max(0, width() - 2); }

    CFilledBox* m_Fill;
    double m_Fraction = 0;
};

}  // namespace

// m_Settings is declared before m_Model in the class, so the account is already moved in when the
// model receives it. Swapping the two members would hand the model an account that is not yet
// constructed.
CBackupPages::CBackupPages(IBackupPagesWizard& wizard, SBackupPagesSettings settings, QObject* parent)
    : QObject(parent), m_Wizard(wizard), m_Settings(std::move(settings)), m_Model(*this, m_Settings.account) {
    // The second argument is how the scanner delivers its reports: each call is posted to the GUI
    // thread's queue, so the listener methods can touch widgets and m_Scanning without a lock.
    m_Scanner = std::make_unique<client::backup::zmr_FolderScannerTask>(
        static_cast<client::backup::zmr_FolderScannerListener*>(this),
        [queue = velko::ui::GuiThreadQueue()](std::function<void()> call) { velko::ui::PostToGuiThread(queue, std::move(call)); });
    m_Scanner->start();
    buildConfigurationPage();
    buildCalculationPage();
}

// The scanner stops and the window is let go while the model and the labels still exist. The page
// pointers are QPointers: if the wizard's stack has already deleted the pages they are null, and
// deleting null does nothing.
CBackupPages::~CBackupPages() {
    m_Scanner->stop();
    ReleaseSharingWindow();
    delete m_ConfigurationPage.data();
    delete m_CalculationPage.data();
}

void CBackupPages::buildConfigurationPage() {
    m_ConfigurationPage = new QWidget;
    m_ConfigurationPage->setObjectName("backupConfigurationPage");
    auto* layout = new QVBoxLayout(m_ConfigurationPage);
    auto* intro = new QLabel(PageText("Orsetta.BackupIntro", "Choose what to back up first:"), m_ConfigurationPage);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* group = new QButtonGroup(m_ConfigurationPage);
    const char* keys[3] = {"Orsetta.BackupDocuments", "Orsetta.BackupOtherFolder", "Orsetta.BackupNothing"};
    const char* titles[3] = {"Documents folder", "Another folder:", "No folder"};
    for (int i = 0; i < 3; ++i) {
        auto* row = new QRadioButton(PageText(keys[i], titles[i]), m_ConfigurationPage);
        static const char* const kNames[3] = {"setup_backup_documents", "setup_backup_other", "setup_backup_none"};
        row->setObjectName(QString::fromLatin1(kNames[i]));
        // The button id is the row number the model receives: 0 for Documents, 1 for another
        // folder, 2 for none.
        group->addButton(row, i);
        m_Rows.push_back(row);
        // Row 1 shares its line with the chosen path and the button that opens the folder chooser;
        // the other rows stand alone.
        if (i != 1) {
            layout->addWidget(row);
            continue;
        }
        auto* line = new QHBoxLayout;
        line->addWidget(row);
        m_SharePathText = PlainTextLabel(m_ConfigurationPage);
        m_SharePathText->setAccessibleName(PageText("Orsetta.ChosenFolder", "Chosen folder"));
        m_SharePathText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(m_SharePathText, 1);
        m_AddResetShareButton = new QPushButton(PageText("Orsetta.Choose", "Choose…"), m_ConfigurationPage);
        line->addWidget(m_AddResetShareButton);
        layout->addLayout(line);
    }
    layout->addStretch(1);
    // Checking a button in code does not emit idClicked, so the model hears of a row only when the
    // user clicks one.
    m_Rows[0]->setChecked(true);
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { m_Model.mySharedFoldersChanged(id); });
    connect(m_AddResetShareButton, &QPushButton::clicked, this, [this] { chooseFolder(); });
}

void CBackupPages::buildCalculationPage() {
    m_CalculationPage = new QWidget;
    m_CalculationPage->setObjectName("calculationPage");
    auto* layout = new QVBoxLayout(m_CalculationPage);
    m_Progress = new QProgressBar(m_CalculationPage);
    // An empty range makes Qt draw a busy indicator, which fits a scan whose total is not known
    // beforehand.
    m_Progress->setRange(0, 0);
    m_Progress->setAccessibleName(PageText("Orsetta.Calculating", "Calculating storage usage"));
    m_Progress->setVisible(false);
    layout->addWidget(m_Progress);
    m_QuotaText = PlainTextLabel(m_CalculationPage);
    layout->addWidget(m_QuotaText);
    auto* bar = new CQuotaBar(m_CalculationPage);
    // Kept under the base type because CQuotaBar is local to this file; ShowQuota casts it back,
    // so nothing but a CQuotaBar may be stored here.
    m_QuotaBackgroundBox = bar;
    m_QuotaIndicator = bar->Fill();
    layout->addWidget(bar);
    auto* texts = new QHBoxLayout;
    m_InSelectionText = PlainTextLabel(m_CalculationPage);
    m_OutSelectionText = PlainTextLabel(m_CalculationPage);
    m_PercentageText = PlainTextLabel(m_CalculationPage);
    m_QuotaText->setObjectName(QStringLiteral("setup_quota"));
    m_InSelectionText->setObjectName(QStringLiteral("setup_quota_in"));
    m_OutSelectionText->setObjectName(QStringLiteral("setup_quota_over"));
    m_PercentageText->setObjectName(QStringLiteral("setup_quota_percentage"));
    texts->addWidget(m_InSelectionText);
    texts->addWidget(m_OutSelectionText);
    texts->addStretch(1);
    texts->addWidget(m_PercentageText);
    layout->addLayout(texts);
    m_FixItButton = new QPushButton(PageText("Orsetta.FixIt", "Fix It"), m_CalculationPage);
    m_FixItButton->setObjectName(QStringLiteral("setup_fix_it"));
    m_FixItButton->setVisible(false);
    layout->addWidget(m_FixItButton, 0, Qt::AlignRight);
    layout->addStretch(1);
    connect(m_FixItButton, &QPushButton::clicked, this, [this] { m_Model.fixItButtonChanged(); });
}

void CBackupPages::pageShown(int page) {
    if (page == kPageBackupConfiguration) m_Model.setupPreferences();
    else if (page == kPageCalculatingStorage) m_Model.setupQuotaCheck();
}

void CBackupPages::continuePressed(int page) {
    if (page == kPageBackupConfiguration) m_Model.actionPreferences();
    else if (page == kPageCalculatingStorage) m_Model.actionQuotaCheck();
}

// The excluded volumes are read when a selection window is opened, so a new list applies from the
// next opening.
void CBackupPages::setLimits(int64_t quota, std::vector<std::string> excludedVolumes) {
    m_Model.setQuota(quota);
    m_Settings.account.quota = quota;
    m_Settings.excludedVolumes = std::move(excludedVolumes);
}

// open() returns at once and the answer comes by signal. Cancelling emits no fileSelected, so the
// model keeps its earlier path. The dialog deletes itself on closing.
void CBackupPages::chooseFolder() {
    auto* chooser = new QFileDialog(m_Wizard.WizardWindow(), PageText("Orsetta.SelectFolder", "Select another folder to access"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setLabelText(QFileDialog::Accept, PageText("Orsetta.Select", "Select"));
    chooser->setWindowModality(Qt::WindowModal);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& path) { m_Model.sharePathChosen(path.toStdString()); });
    chooser->open();
}

void CBackupPages::SetContinueEnabled(bool enabled) { m_Wizard.SetContinueEnabled(enabled); }
void CBackupPages::SetGoBackEnabled(bool enabled) { m_Wizard.SetGoBackEnabled(enabled); }
void CBackupPages::GoToNextPage() { m_Wizard.GoToNextPage(); }
void CBackupPages::SetFolderButtonEnabled(bool enabled) { m_AddResetShareButton->setEnabled(enabled); }

void CBackupPages::ShowSharePath(const std::string& path) {
    m_SharePathText->setText(QString::fromStdString(path));
    m_SharePathText->setToolTip(QString::fromStdString(path));
}

void CBackupPages::ShowPathNotAllowed() {
    ui::SMessageBox box;
    box.title = PageText("Orsetta.FolderToBackup", "Folder to backup and access");
    box.text = PageText("Orsetta.NotAllowedVolume", "Selected path resides on not allowed volume.");
    box.icon = QMessageBox::Warning;
    box.buttons = {PageText("Orsetta.OK", "OK")};
    ui::ShowWindowModalMessageBox(m_Wizard.WizardWindow(), box, [](int) {});
}

// Requests of an earlier choice are dropped first, then the filters are loaded afresh from the
// account folder and handed over before any path is queued, so the sizes follow the filters as
// last saved.
void CBackupPages::StartScan(const std::vector<std::string>& paths) {
    m_Scanner->cancelAllRequests();
    client::zmr_FilterSettings filters(m_Settings.account.accountFolder);
    filters.load();
    m_Scanner->reloadFilterSettings(filters);
    m_Scanning = true;
    for (const auto& p : paths) m_Scanner->requestComputePath(p);
}

// Reports already posted to the GUI queue can still arrive after the cancel; with the flag
// cleared, the listener methods ignore them.
void CBackupPages::CancelScan() {
    m_Scanner->cancelAllRequests();
    m_Scanning = false;
}

void CBackupPages::SetProgressRunning(bool running) { m_Progress->setVisible(running); }

void CBackupPages::ShowQuota(const SQuotaDisplay& d) {
    // The constructor from QRgb ignores the alpha byte and gives an opaque colour: 0x00FF8000
    // becomes red 255, green 128, blue 0. The bar and the percentage share it.
    const QColor color(static_cast<QRgb>(d.barColor));
    m_QuotaIndicator->SetFillColor(color);
    static_cast<CQuotaBar*>(m_QuotaBackgroundBox)->SetFraction(d.barFraction);
    m_QuotaText->setText(QString::fromStdString(d.quotaText));
    m_PercentageText->setText(QString::fromStdString(d.percentage));
    QPalette palette = m_PercentageText->palette();
    palette.setColor(QPalette::WindowText, color);
    m_PercentageText->setPalette(palette);
    m_InSelectionText->setText(QString::fromStdString(d.inSelection));
    // The two selection labels exclude each other: overQuota decides which one is visible, though
    // both texts are set.
    m_InSelectionText->setVisible(!d.overQuota);
    m_OutSelectionText->setText(QString::fromStdString(d.outSelection));
    m_OutSelectionText->setVisible(d.overQuota);
}

void CBackupPages::SetFixItVisible(bool visible) { m_FixItButton->setVisible(visible); }

// At most one selection window is held: an earlier one is released first, without the model
// hearing of it.
void CBackupPages::OpenSharingWindow(int64_t quota) {
    ReleaseSharingWindow();
    client::backup::SBackupSelectionOptions o;
    o.accountFolder = m_Settings.account.accountFolder;
    o.agentId = m_Settings.account.agentId;
    o.excludedVolumes = m_Settings.excludedVolumes;
    o.quota = quota;
    // The callback may outlive the pages, so it holds a guarded pointer and does nothing once they
    // are gone.
    QPointer<CBackupPages> self(this);
    o.finished = [self](bool ok, int64_t bytes) {
        if (!self || self->m_Releasing) return;
        if (ok) self->m_Model.sharingDialogDidFinishWithSize(bytes);
        else self->m_Model.sharingDialogCancelled();
    };
    ++m_WindowsOpened;
    m_SharingWindow = client::backup::OpenBackupSelectionWindow(m_Wizard.WizardWindow(), std::move(o));
}

void CBackupPages::ReleaseSharingWindow() {
    if (!m_SharingWindow) return;
    auto* window = m_SharingWindow.data();
    // Cleared before the window is cancelled, so a nested call to this method finds nothing left
    // to release.
    m_SharingWindow.clear();
    // Let go without hearing it as the user's Cancel.
    m_Releasing = true;
    window->cancelSharingWindow();
    m_Releasing = false;
}

void CBackupPages::folderScanResult(const client::backup::zmr_FolderScannerRequest& request) {
    if (m_Scanning) m_Model.folderScanResult(request.size());
}

void CBackupPages::folderSubtreeScanFinished(const client::backup::zmr_FolderScannerRequest&) {}

void CBackupPages::folderScanningFinished() {
    if (!m_Scanning) return;
    // Cleared before the model is told, because the model may start another scan from that call;
    // clearing it afterwards would make the new scan's results be ignored.
    m_Scanning = false;
    m_Model.folderScanningFinished();
}

}  // namespace velko::setup
