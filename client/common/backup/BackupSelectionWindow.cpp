/*
 * Implements the dialog in which the user picks folders, file types and exclusions for the backup
 * and sees whether the selection fits the quota. Ticking a folder sends a request to the folder
 * scanner; its reports come back through the GUI thread's queue, update sizes in the shared folder
 * tree, and at the end of the computation lead to a new total, quota verdict and OK button state.
 * A filter change cancels the requests and starts over from the top-level selected folders. OK,
 * Cancel, Escape and the window's close button all meet in closeDialogWithReturnCode, which stops
 * the scanner and reports the outcome once.
 */
#include "client/common/backup/BackupSelectionWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

#include "client/common/FilterSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/StorageSettings.h"
#include "client/common/backup/FileSystemItem.h"
#include "client/common/backup/FolderTreeModel.h"
#include "client/common/ui/GuiThreadCalls.h"
#include "client/common/ui/MessageBox.h"
#include "client/statusapp/ui/CombinedCell.h"
#include "common/base/Logger.h"

namespace velko::client::backup {

namespace {

QString Text(const char* key, const char* fallback) { return QString::fromStdString(LocalizedText(key, fallback)); }

// The category boxes in their order, with their keys.
const char* const kCategoryKeys[7] = {"documents", "financial", "images", "archives", "databases", "music", "video"};
// Entry i belongs to kCategoryKeys[i], so both arrays must keep the same order and length. The
// texts differ on purpose of use: for i = 2 the setting is "images", while the title and its
// translation key use "Photos".
const char* const kCategoryTitles[7] = {"Documents", "Financial", "Photos", "Archives", "Databases", "Music", "Video"};

// The QPointer becomes null by itself when the window is deleted, so the next request to open
// builds a new one.
QPointer<zmr_SharingWindowController>& OpenWindow() {
    static QPointer<zmr_SharingWindowController> open;
    return open;
}

QLabel* PlainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Folder and volume names reach these labels: never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// Keeps to one window at a time, because the folder nodes are static state of zmr_FileSystemItem
// and the constructor releases them; a second window would take the rows away from the first. When
// a window is already open it is brought to the front, and the options passed in, with their
// finished callback, are not used.
zmr_SharingWindowController* OpenBackupSelectionWindow(QWidget* parent, SBackupSelectionOptions options) {
    if (auto* open = OpenWindow().data()) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* window = new zmr_SharingWindowController(std::move(options), parent);
    OpenWindow() = window;
    window->open();
    return window;
}

// The order of the steps matters: the folder rules come before any node is inserted, the widgets
// exist before the tree is filled, and the scanner has its filters and is started before the first
// request goes out.
zmr_SharingWindowController::zmr_SharingWindowController(SBackupSelectionOptions options, QWidget* parent)
    : QDialog(parent), m_Options(std::move(options)), m_Model(m_Options.accountFolder, m_Options.agentId) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(Text("Sharing.Title", "Backup Selection"));
    setObjectName("backupSelectionWindow");

    // The folder rules, then the quota.
    zmr_FileSystemItem::releaseRootItems();
    // These setters are static and act on the one shared tree, so each window sets its own
    // volumes, path and patterns again instead of inheriting those of the previous window.
    zmr_FileSystemItem::setExcludedVolumes(m_Options.excludedVolumes);
    zmr_FileSystemItem::setExcludedPath(m_Options.excludedPath);
    if (m_Options.folderPatterns) zmr_FileSystemItem::setExcludedPathsPatterns(*m_Options.folderPatterns);
    else zmr_FileSystemItem::loadExcludedPathsPatterns();
    // The loaded values come first and an explicit quota from the options is laid over them; the
    // other way round the loaded values would win.
    m_Model.setQuotaValues(m_Options.loadQuota ? m_Options.loadQuota() : std::nullopt);
    if (m_Options.quota) m_Model.setQuotaSize(*m_Options.quota);

    // The function passed as the second argument is how the scanner delivers its listener calls.
    // Because it posts them to the GUI thread, the folderScan methods below can touch nodes and
    // widgets without locking.
    m_FolderScanner = std::make_unique<zmr_FolderScannerTask>(static_cast<zmr_FolderScannerListener*>(this), [queue = velko::ui::GuiThreadQueue()](std::function<void()> call) {
        // The queue lives as long as the program; the call itself checks that its listener still does.
        velko::ui::PostToGuiThread(queue, std::move(call));
    });

    m_FilterSettings = std::make_unique<zmr_FilterSettings>(m_Options.accountFolder);
    m_StorageSettings = std::make_unique<zmr_StorageSettings>(m_Options.accountFolder);
    m_FilterSettings->load();
    m_StorageSettings->load();
    // Without an account folder the tree stays unfilled, and changes to the file type controls are
    // not written to the settings.
    m_SettingsLoaded = !m_Options.accountFolder.empty();

    buildWindow();
    buildExcludeSheet();

    if (m_Options.folderPatterns) {
        auto include = std::make_shared<zmr_FilterList>(m_FilterSettings->includeFilterList());
        auto exclude = std::make_shared<zmr_FilterList>(m_FilterSettings->excludeFilterList());
        // The limit is in mebibytes: 5 becomes 5242880 bytes, and zero or a negative value means
        // no limit. The cast comes before the multiplication because 2048 * 1048576 no longer fits
        // in 32 bits. filtersChanged repeats this rule, so change both together.
        int32_t mb = m_FilterSettings->maxFileSize();
        m_FolderScanner->setFilters(include, exclude, *m_Options.folderPatterns,
                                    mb <= 0 ? INT64_MAX : static_cast<int64_t>(mb) * 1048576);
    } else {
        m_FolderScanner->reloadFilterSettings(*m_FilterSettings);
    }
    m_FolderScanner->start();

    if (m_SettingsLoaded) {
        m_ExcludeFiltersArray = m_FilterSettings->excludeFilters();
        m_Model.loadExcludedFiles();
        initializeFolderTree();
        const bool all = m_FilterSettings->includeAllFiles();
        m_AllFiles->setChecked(all);
        m_OnlyThese->setChecked(!all);
        for (size_t i = 0; i < 7; ++i) m_Categories[i]->setChecked(m_FilterSettings->predefIncludeFilterValue(kCategoryKeys[i]));
        for (auto* box : m_Categories) box->setEnabled(!all);
    }
    refreshExcludeInfo();
    setMarkAndText();
    updateOKButton();
}

zmr_SharingWindowController::~zmr_SharingWindowController() {
    // The scanner goes first, since its requests carry plain pointers to nodes. Then the view lets
    // go of the model, and only after that are the nodes released.
    if (m_FolderScanner) m_FolderScanner->stop();
    m_FolderScanner.reset();
    // The view goes with this window; the rows it shows must not outlive it.
    m_FolderTree->setModel(nullptr);
    zmr_FileSystemItem::releaseRootItems();
}

void zmr_SharingWindowController::buildWindow() {
    auto* layout = new QVBoxLayout(this);
    m_WindowTitle = PlainLabel(Text("Sharing.Heading", "Choose the folders to back up"), this);
    QFont bold = m_WindowTitle->font();
    bold.setBold(true);
    m_WindowTitle->setFont(bold);
    layout->addWidget(m_WindowTitle);

    m_FolderTree = new QTreeView(this);
    m_FolderTree->setObjectName("folderTree");
    m_FolderTree->setAccessibleName(Text("Sharing.FolderTree", "Folders"));
    m_FolderTree->setHeaderHidden(true);
    m_FolderTree->setAlternatingRowColors(true);
    m_FolderTree->setUniformRowHeights(true);
    // Not given to the view here: initializeFolderTree attaches it once the stored folders have
    // been inserted, so the view starts from a complete tree.
    m_TreeModel = new CFolderTreeModel(this, this);
    m_FolderTree->setItemDelegate(new statusapp::ui::CCombinedCellDelegate(false, m_FolderTree));
    layout->addWidget(m_FolderTree, 1);
    connect(m_FolderTree, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { itemExpanded(m_TreeModel->itemAt(index)); });

    auto* types = new QGroupBox(Text("Sharing.FileTypes", "File types"), this);
    auto* grid = new QGridLayout(types);
    m_AllFiles = new QRadioButton(Text("Sharing.AllFiles", "All files"), types);
    m_OnlyThese = new QRadioButton(Text("Sharing.OnlyThese", "Only these types:"), types);
    auto* group = new QButtonGroup(types);
    group->addButton(m_AllFiles);
    group->addButton(m_OnlyThese);
    // Set before the toggled signal is connected further down. filterControlsChanged indexes all
    // seven category boxes and reaches the OK button, none of which exist yet at this point.
    m_AllFiles->setChecked(true);
    grid->addWidget(m_AllFiles, 0, 0, 1, 4);
    grid->addWidget(m_OnlyThese, 1, 0, 1, 4);
    for (int i = 0; i < 7; ++i) {
        auto* box = new QCheckBox(Text((std::string("Sharing.") + kCategoryTitles[i]).c_str(), kCategoryTitles[i]), types);
        box->setObjectName(kCategoryKeys[i]);
        m_Categories.push_back(box);
        // Four boxes to a row, below the two radio buttons: i = 3 lands in row 2, column 3, and i
        // = 5 in row 3, column 1.
        grid->addWidget(box, 2 + i / 4, i % 4);
        connect(box, &QCheckBox::toggled, this, [this] { filterControlsChanged(); });
    }
    // One connection is enough for the pair. The buttons are exclusive, so choosing either one
    // toggles this one; connecting both would restart the scan twice.
    connect(m_AllFiles, &QRadioButton::toggled, this, [this] { filterControlsChanged(); });
    layout->addWidget(types);

    auto* excludeRow = new QHBoxLayout;
    m_Exclude = new QPushButton(Text("Sharing.Exclusions", "Exclusions…"), this);
    m_ExcludeFilterInfo = PlainLabel({}, this);
    excludeRow->addWidget(m_Exclude);
    excludeRow->addWidget(m_ExcludeFilterInfo, 1);
    layout->addLayout(excludeRow);
    // A second slot on the same signal, reloadTables in buildExcludeSheet, fills the lists. Slots
    // run in the order of connection and open() returns without waiting, so the lists are filled
    // right after the sheet is opened.
    connect(m_Exclude, &QPushButton::clicked, this, [this] {
        m_ExcludeFilterWindowTextField->clear();
        m_ExcludeFilterWindowTable->clearSelection();
        m_ExcludeFileTable->clearSelection();
        m_AddExcludeFilterWindowButton->setEnabled(false);
        m_RemoveExcludeFilterWindowButton->setEnabled(false);
        m_RemoveExcludeFileButton->setEnabled(false);
        m_ExcludeFilterWindow->open();
    });

    auto* verdict = new QHBoxLayout;
    m_Spinner = new QProgressBar(this);
    // An empty range makes the bar a busy indicator without a percentage.
    m_Spinner->setRange(0, 0);
    m_Spinner->setMaximumWidth(80);
    m_Spinner->setAccessibleName(Text("Sharing.Computing", "Computing sizes"));
    m_Spinner->setVisible(false);
    m_RedExclamationmark = new QLabel(this);
    m_RedExclamationmark->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    m_RedText = PlainLabel(Text("Sharing.OverQuota", "The selection does not fit your storage quota."), this);
    m_RedText->setStyleSheet("color: #F3523E;");
    m_GreenCheckmark = new QLabel(this);
    m_GreenCheckmark->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(16, 16));
    m_GreenText = PlainLabel(Text("Sharing.FitsQuota", "The selection fits your storage quota."), this);
    m_GreenText->setStyleSheet("color: #00A84A;");
    verdict->addWidget(m_Spinner);
    verdict->addWidget(m_RedExclamationmark);
    verdict->addWidget(m_RedText);
    verdict->addWidget(m_GreenCheckmark);
    verdict->addWidget(m_GreenText);
    verdict->addStretch(1);
    layout->addLayout(verdict);

    m_ErrorLabel = PlainLabel({}, this);
    m_ErrorLabel->setStyleSheet("color: #F3523E;");
    m_ErrorLabel->setWordWrap(true);
    m_ErrorLabel->setVisible(false);
    layout->addWidget(m_ErrorLabel);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_CancelButton = new QPushButton(Text("Sharing.Cancel", "Cancel"), this);
    m_CancelButton->setObjectName("backupSelectionCancel");
    m_OkButton = new QPushButton(Text("Sharing.OK", "OK"), this);
    m_OkButton->setObjectName("backupSelectionOk");
    m_OkButton->setDefault(true);
    buttons->addWidget(m_CancelButton);
    buttons->addWidget(m_OkButton);
    layout->addLayout(buttons);
    connect(m_OkButton, &QPushButton::clicked, this, [this] { okSharingWindow(); });
    connect(m_CancelButton, &QPushButton::clicked, this, [this] { cancelSharingWindow(); });
    resize(560, 620);
}

// Edits in this sheet take effect in memory at once and are not undone when it closes; they reach
// the stored settings only through the main window's OK. It has to be built after buildWindow,
// because it connects to the Exclusions button made there.
void zmr_SharingWindowController::buildExcludeSheet() {
    m_ExcludeFilterWindow = new QDialog(this);
    m_ExcludeFilterWindow->setWindowModality(Qt::WindowModal);
    m_ExcludeFilterWindow->setWindowTitle(Text("Sharing.ExclusionsTitle", "Exclusions"));
    auto* layout = new QVBoxLayout(m_ExcludeFilterWindow);
    layout->addWidget(PlainLabel(Text("Sharing.ExcludePatterns", "Exclude files whose names match:"), m_ExcludeFilterWindow));
    m_ExcludeFilterWindowTable = new QListWidget(m_ExcludeFilterWindow);
    m_ExcludeFilterWindowTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_ExcludeFilterWindowTable->setAccessibleName(Text("Sharing.PatternList", "Exclusion patterns"));
    layout->addWidget(m_ExcludeFilterWindowTable);
    auto* patternRow = new QHBoxLayout;
    m_ExcludeFilterWindowTextField = new QLineEdit(m_ExcludeFilterWindow);
    m_ExcludeFilterWindowTextField->setAccessibleName(Text("Sharing.NewPattern", "New pattern"));
    m_AddExcludeFilterWindowButton = new QPushButton(Text("Sharing.Add", "Add"), m_ExcludeFilterWindow);
    m_RemoveExcludeFilterWindowButton = new QPushButton(Text("Sharing.Remove", "Remove"), m_ExcludeFilterWindow);
    patternRow->addWidget(m_ExcludeFilterWindowTextField, 1);
    patternRow->addWidget(m_AddExcludeFilterWindowButton);
    patternRow->addWidget(m_RemoveExcludeFilterWindowButton);
    layout->addLayout(patternRow);

    layout->addWidget(PlainLabel(Text("Sharing.ExcludeFiles", "Exclude these files:"), m_ExcludeFilterWindow));
    m_ExcludeFileTable = new QListWidget(m_ExcludeFilterWindow);
    m_ExcludeFileTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_ExcludeFileTable->setAccessibleName(Text("Sharing.FileList", "Excluded files"));
    layout->addWidget(m_ExcludeFileTable);
    auto* fileRow = new QHBoxLayout;
    m_AddExcludeFileButton = new QPushButton(Text("Sharing.AddFiles", "Add Files…"), m_ExcludeFilterWindow);
    m_RemoveExcludeFileButton = new QPushButton(Text("Sharing.Remove", "Remove"), m_ExcludeFilterWindow);
    fileRow->addStretch(1);
    fileRow->addWidget(m_AddExcludeFileButton);
    fileRow->addWidget(m_RemoveExcludeFileButton);
    layout->addLayout(fileRow);
    auto* ok = new QPushButton(Text("Sharing.OK", "OK"), m_ExcludeFilterWindow);
    layout->addWidget(ok, 0, Qt::AlignRight);

    // Rebuilds both lists from the data instead of patching rows, so the lists cannot drift from
    // what is held in memory. It deletes the existing list items, so no slot may use an item
    // pointer after calling it. The slots below capture it by value, as this local is gone when
    // they run.
    auto reloadTables = [this] {
        m_ExcludeFilterWindowTable->clear();
        for (const auto& p : m_ExcludeFiltersArray) m_ExcludeFilterWindowTable->addItem(QString::fromStdString(p));
        m_ExcludeFileTable->clear();
        for (const auto& f : m_Model.excludedFiles()) m_ExcludeFileTable->addItem(QString::fromStdString(f));
    };
    // The finished signal comes for OK and for Escape alike, so the rescan with the new filters
    // happens whichever way the sheet is closed. Doing it here and not per edit means one rescan
    // for several changes.
    connect(m_ExcludeFilterWindow, &QDialog::finished, this, [this] {
        // The choices are in memory; the sizes and the summary follow them.
        filtersChanged();
        refreshExcludeInfo();
    });
    connect(ok, &QPushButton::clicked, m_ExcludeFilterWindow, &QDialog::accept);
    connect(m_Exclude, &QPushButton::clicked, this, reloadTables);
    connect(m_ExcludeFilterWindowTextField, &QLineEdit::textChanged, this,
            [this](const QString& t) { m_AddExcludeFilterWindowButton->setEnabled(!t.trimmed().isEmpty()); });
    connect(m_AddExcludeFilterWindowButton, &QPushButton::clicked, this, [this, reloadTables] {
        const std::string pattern = m_ExcludeFilterWindowTextField->text().trimmed().toStdString();
        // Blank and duplicate patterns are dropped without a message. m_ExcludeFiltersArray
        // mirrors the list in m_FilterSettings, so adding and removing must always touch both.
        if (!pattern.empty() &&
            std::find(m_ExcludeFiltersArray.begin(), m_ExcludeFiltersArray.end(), pattern) == m_ExcludeFiltersArray.end()) {
            m_FilterSettings->addExcludeFilter(pattern);
            m_ExcludeFiltersArray.push_back(pattern);
        }
        m_ExcludeFilterWindowTextField->clear();
        m_AddExcludeFilterWindowButton->setEnabled(false);
        reloadTables();
    });
    connect(m_RemoveExcludeFilterWindowButton, &QPushButton::clicked, this, [this, reloadTables] {
        // selectedItems returns a list of its own and the items stay alive during the loop,
        // because the table is rebuilt only after it.
        for (auto* item : m_ExcludeFilterWindowTable->selectedItems()) {
            const std::string pattern = item->text().toStdString();
            m_FilterSettings->removeExcludeFilter(pattern);
            m_ExcludeFiltersArray.erase(std::remove(m_ExcludeFiltersArray.begin(), m_ExcludeFiltersArray.end(), pattern),
                                        m_ExcludeFiltersArray.end());
        }
        reloadTables();
        m_RemoveExcludeFilterWindowButton->setEnabled(false);
    });
    connect(m_ExcludeFilterWindowTable, &QListWidget::itemSelectionChanged, this, [this] {
        m_RemoveExcludeFilterWindowButton->setEnabled(!m_ExcludeFilterWindowTable->selectedItems().isEmpty());
    });
    connect(m_ExcludeFileTable, &QListWidget::itemSelectionChanged, this,
            [this] { m_RemoveExcludeFileButton->setEnabled(!m_ExcludeFileTable->selectedItems().isEmpty()); });
    // The chooser does not block: it deletes itself on closing, and the files arrive through
    // filesSelected, which is not sent when the user cancels.
    connect(m_AddExcludeFileButton, &QPushButton::clicked, this, [this] {
        auto* chooser = new QFileDialog(m_ExcludeFilterWindow, Text("Sharing.ChooseFiles", "Choose Files"));
        chooser->setAttribute(Qt::WA_DeleteOnClose);
        chooser->setFileMode(QFileDialog::ExistingFiles);
        chooser->setLabelText(QFileDialog::Accept, Text("Sharing.Exclude", "Exclude"));
        chooser->setWindowModality(Qt::WindowModal);
        connect(chooser, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
            std::vector<std::string> paths;
            for (const auto& f : files) paths.push_back(f.toStdString());
            addExcludedFiles(paths);
        });
        chooser->open();
    });
    connect(m_RemoveExcludeFileButton, &QPushButton::clicked, this, [this, reloadTables] {
        std::vector<std::string> paths;
        // The texts are copied out first, since reloadTables deletes the items they come from.
        for (auto* item : m_ExcludeFileTable->selectedItems()) paths.push_back(item->text().toStdString());
        m_Model.removeExcludedFiles(paths);
        reloadTables();
        m_RemoveExcludeFileButton->setEnabled(false);
    });
}

// The model decides how many files it keeps and returns the number it turned down. The list is
// therefore refilled from the model and not from paths, so it shows what was really taken.
void zmr_SharingWindowController::addExcludedFiles(const std::vector<std::string>& paths) {
    const size_t refused = m_Model.addExcludedFiles(paths);
    m_ExcludeFileTable->clear();
    for (const auto& f : m_Model.excludedFiles()) m_ExcludeFileTable->addItem(QString::fromStdString(f));
    if (refused == 0) return;
    VLOG(1, "Backup selection: " << refused << " excluded files refused, at most " << m_Model.maxExcludedFiles()
                                 << " are kept");
    ui::SMessageBox box;
    box.title = Text("Sharing.ExclusionsTitle", "Exclusions");
    box.icon = QMessageBox::Warning;
    box.text = Text("Sharing.TooManyExcludedFiles", "At most %1 files can be excluded; %2 were not added.")
                   .arg(static_cast<qulonglong>(m_Model.maxExcludedFiles()))
                   .arg(static_cast<qulonglong>(refused));
    // The message belongs to the sheet while that is open, as the sheet blocks the main window
    // beneath it.
    ui::ShowWindowModalMessageBox(m_ExcludeFilterWindow->isVisible() ? static_cast<QWidget*>(m_ExcludeFilterWindow) : this,
                                  box, [](int) {});
}

// Turns the stored list into tree nodes, attaches the model, opens the marked rows and starts the
// first scans. Each stored entry is an array of a path and a flag; entries of another shape or
// with an empty path are skipped, and a missing list simply gives no nodes.
void zmr_SharingWindowController::initializeFolderTree() {
    plist_t pairs = m_StorageSettings->pathsAndFlags();
    for (uint32_t i = 0; pairs && i < plist_array_get_size(pairs); ++i) {
        plist_t pair = plist_array_get_item(pairs, i);
        if (plist_get_node_type(pair) != PLIST_ARRAY || plist_array_get_size(pair) < 2) continue;
        char* s = nullptr;
        plist_t p = plist_array_get_item(pair, 0);
        if (plist_get_node_type(p) == PLIST_STRING) plist_get_string_val(p, &s);
        std::string path = s ? s : "";
        // libplist hands out a copy of the string that the caller must free. For a node that is
        // not a string s is still null, which free accepts.
        free(s);
        uint8_t flag = 0;
        plist_t f = plist_array_get_item(pair, 1);
        if (plist_get_node_type(f) == PLIST_BOOLEAN) plist_get_bool_val(f, &flag);
        else if (plist_get_node_type(f) == PLIST_UINT) {
            uint64_t n = 0;
            plist_get_uint_val(f, &n);
            // Compared with zero instead of cast, because 256 cut down to eight bits would read as
            // unselected. A flag that is neither boolean nor integer stays 0.
            flag = n != 0;
        }
        if (path.empty()) continue;
        // Without the callback in the options, no folder counts as known.
        const bool known = m_Options.isKnownStorageFolder && m_Options.isKnownStorageFolder(path);
        if (auto* node = zmr_FileSystemItem::insertUserPath(path, flag != 0, known)) node->expandToItem();
    }
    m_FolderTree->setModel(m_TreeModel);
    expandMarkedRows();
    // The first selected folder in view.
    auto top = zmr_FileSystemItem::findTopLevelItems();
    if (!top.empty()) {
        QModelIndex first = m_TreeModel->indexForPath(top.front()->fullPath());
        if (first.isValid()) m_FolderTree->scrollTo(first, QAbstractItemView::PositionAtTop);
    }
    startScanTopLevelFolders();
}

// Opens the rows whose nodes ask for it, from the root down. An unmarked row ends the descent on
// its branch, so a marked node is reached only if the rows above it are marked as well.
void zmr_SharingWindowController::expandMarkedRows() {
    if (!m_FolderTree->model()) m_FolderTree->setModel(m_TreeModel);
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int i = 0; i < m_TreeModel->rowCount(parent); ++i) {
            QModelIndex at = m_TreeModel->index(i, 0, parent);
            zmr_FileSystemItem* item = m_TreeModel->itemAt(at);
            if (!item->shouldBeExpanded()) continue;
            // Cleared as it is used, so that a later call does not reopen a row the user has
            // collapsed since.
            item->setShouldBeExpanded(false);
            m_FolderTree->expand(at);
            walk(at);
        }
    };
    walk({});
}

// Forgets every known size and requests one scan per top-level selected folder. With nothing
// selected no scanner report will follow, so the total is refreshed right here.
void zmr_SharingWindowController::startScanTopLevelFolders() {
    zmr_FileSystemItem::resetScanStateOfTree(zmr_FileSystemItem::kNotScanned);
    auto top = zmr_FileSystemItem::findTopLevelItems();
    if (top.empty()) {
        refreshStorageSummary();
        return;
    }
    computationStarted();
    for (auto* item : top) startScanRequest(item);
}

void zmr_SharingWindowController::startScanRequest(zmr_FileSystemItem* item) {
    m_Spinner->setVisible(true);
    item->resetScanState(zmr_FileSystemItem::kScanRequested);
    const std::string& path = item->fullPath();
    // The offset is where the part below the item begins in a reported path. For "/home/docs" it
    // is 11, so "/home/docs/a" leaves "a". The root already ends in its slash and gets 1; length
    // plus one would cut off the first letter.
    auto info = std::make_shared<zmr_ScanInfo>(zmr_ScanInfo{item, path == "/" ? size_t{1} : path.size() + 1});
    m_FolderScanner->requestComputePath(path, info);
}

// The state goes back to not scanned only if the scanner really dropped a request and the item was
// still waiting for it; an item that has got further keeps its state.
void zmr_SharingWindowController::cancelScanRequest(zmr_FileSystemItem* item) {
    // Reports already on their way for the cancelled requests are dropped on arrival.
    if (m_FolderScanner->cancelRequestForPath(item->fullPath()) &&
        item->getScanningState() == zmr_FileSystemItem::kScanRequested) {
        item->resetScanState(zmr_FileSystemItem::kNotScanned);
    }
}

void zmr_SharingWindowController::scanWhenShown(zmr_FileSystemItem* item) {
    // Asked while a row is painted: the request goes out after the paint. The nodes live as long
    // as this window.
    QMetaObject::invokeMethod(this, [this, item] {
        // Everything is checked again because time has passed since the paint. Several paints may
        // queue this call for the same item; the first one moves it to kScanRequested, and the
        // others then stop here.
        if (m_Closed || !item->checkFlag() || item->getScanningState() != zmr_FileSystemItem::kNotScanned) return;
        computationStarted();
        startScanRequest(item);
    }, Qt::QueuedConnection);
}

// After the flag changes, the scan must cover the right folder. If the item lies below a selected
// top folder, that folder's request is cancelled and made anew, because its size includes the
// item; otherwise the item is handled by itself.
void zmr_SharingWindowController::toggleItem(zmr_FileSystemItem* item) {
    item->changeStoreFlag(!item->checkFlag());
    if (item->checkFlag()) {
        // A finished subtree that asks for no new scan can be ticked again without any request;
        // the summary at the end picks up its size.
        if (item->getScanningState() == zmr_FileSystemItem::kSubtreeScanned && !item->shoudStartScanForSubtree()) {
            // Sizes known already.
        } else if (auto* top = item->findParentTopItem()) {
            cancelScanRequest(top);
            computationStarted();
            startScanRequest(top);
        } else {
            computationStarted();
            startScanRequest(item);
        }
    } else {
        auto* top = item->findParentTopItem();
        // Restarting the top folder is needed only while the unticked item's own sizes are
        // incomplete. With them complete, or with no selected folder above, at most the item's own
        // scan is cancelled.
        if (item->getScanningState() != zmr_FileSystemItem::kSubtreeScanned && top) {
            cancelScanRequest(top);
            computationStarted();
            startScanRequest(top);
        } else if (item->canCancelScan()) {
            cancelScanRequest(item);
        }
        // Unticking may have removed the last work in progress. The spinner and the OK button are
        // then settled here instead of waiting for a report from the scanner.
        if (!zmr_FileSystemItem::isComputationInTreeRunnig()) {
            m_FolderScanner->cancelAllRequests();
            computationFinished();
        }
    }
    refreshStorageSummary();
    m_FolderTree->viewport()->update();
}

void zmr_SharingWindowController::itemExpanded(zmr_FileSystemItem* item) {
    // Only a ticked folder whose own files have been counted needs more work; in the other states
    // the expansion changes nothing.
    if (!item || !item->checkFlag() || item->getScanningState() != zmr_FileSystemItem::kOwnFilesCounted) return;
    // Climbs while the parent is also waiting or only partly counted, and restarts the scan from
    // the highest such folder. If the parent is kScanRequested and the grandparent is kNotScanned,
    // the climb stops at the parent. Restarting only the expanded item would leave the parent's
    // running request without the new children.
    zmr_FileSystemItem* highest = item;
    for (auto* p = item->findParent(); p; p = p->findParent()) {
        int s = p->getScanningState();
        if (s != zmr_FileSystemItem::kScanRequested && s != zmr_FileSystemItem::kOwnFilesCounted) break;
        highest = p;
    }
    // The children just loaded need sizes of their own.
    cancelScanRequest(highest);
    computationStarted();
    startScanRequest(highest);
}

void zmr_SharingWindowController::folderScanResult(const zmr_FolderScannerRequest& request) {
    auto info = std::static_pointer_cast<const zmr_ScanInfo>(request.object());
    // A report may arrive after the window has closed, as it travels through the queue; it is then
    // ignored before the node pointer is used.
    if (!info || m_Closed) return;
    info->item->updateSubpath(request.path(), info->pathOffset, request.size());
    scheduleRefresh();
}

void zmr_SharingWindowController::folderSubtreeScanFinished(const zmr_FolderScannerRequest& request) {
    auto info = std::static_pointer_cast<const zmr_ScanInfo>(request.object());
    if (!info || m_Closed) return;
    // Marks the finished folder without a repaint of its own; folderScanningFinished repaints when
    // the work is over.
    info->item->setScannedPath(request.path(), info->pathOffset);
}

void zmr_SharingWindowController::folderScanningFinished() {
    if (m_Closed) return;
    m_FolderTree->viewport()->update();
    computationFinished();
}

// Gathers repaints: if 200 reports are handled before the queued call gets its turn, the tree is
// redrawn once. The flag is cleared inside that call, so the next report can queue another.
void zmr_SharingWindowController::scheduleRefresh() {
    if (m_RefreshPending) return;
    m_RefreshPending = true;
    QMetaObject::invokeMethod(this, [this] {
        m_RefreshPending = false;
        m_FolderTree->viewport()->update();
    }, Qt::QueuedConnection);
}

// May be called repeatedly; only the first call of a computation has an effect. The spinner is
// shown by startScanRequest, not here.
void zmr_SharingWindowController::computationStarted() {
    if (m_ComputationInProgress) return;
    m_ComputationInProgress = true;
    updateOKButton();
}

void zmr_SharingWindowController::computationFinished() {
    // Cleared first, because both calls below end in updateOKButton, which reads it.
    m_ComputationInProgress = false;
    m_Spinner->setVisible(false);
    refreshStorageSummary();
    updateOKButton();
}

void zmr_SharingWindowController::refreshStorageSummary() {
    int64_t total = 0;
    // Only top-level selected folders are added up. Selected folders below them are part of their
    // parent's size and would otherwise count twice.
    for (auto* item : zmr_FileSystemItem::findTopLevelItems()) total += item->getSelectionSize();
    m_UserSelectionSize = total;
    setMarkAndText();
    updateOKButton();
}

void zmr_SharingWindowController::setMarkAndText() {
    // When the verdict is neither of the two tested here, both the red and the green pair are
    // hidden.
    const EQuotaVerdict verdict = m_Model.verdict(m_UserSelectionSize);
    const bool red = verdict == EQuotaVerdict::kOverQuota;
    const bool green = verdict == EQuotaVerdict::kFits;
    m_RedText->setVisible(red);
    m_RedExclamationmark->setVisible(red);
    m_GreenText->setVisible(green);
    m_GreenCheckmark->setVisible(green);
}

void zmr_SharingWindowController::updateOKButton() {
    // The model may give no answer, in which case the button keeps its present state.
    if (auto enabled = m_Model.okEnabled(m_UserSelectionSize, m_ComputationInProgress)) m_OkButton->setEnabled(*enabled);
}

void zmr_SharingWindowController::setQuotaSize(int64_t bytes) {
    m_Model.setQuotaSize(bytes);
    setMarkAndText();
    updateOKButton();
}

void zmr_SharingWindowController::reloadQuota() {
    // Loading replaces the whole set of values, so a quota fixed by the options is remembered and
    // put back. It is read from the model and not from the options, because setQuotaSize may have
    // changed it: opened with 100 and later set to 200, the window keeps 200.
    const int64_t setupQuota = m_Model.quota().quota;
    m_Model.setQuotaValues(m_Options.loadQuota ? m_Options.loadQuota() : std::nullopt);
    if (m_Options.quota) m_Model.setQuotaSize(setupQuota);
    setMarkAndText();
    updateOKButton();
}

void zmr_SharingWindowController::filterControlsChanged() {
    // Done before the settings check, so the boxes follow the radio buttons even without an
    // account.
    for (auto* box : m_Categories) box->setEnabled(m_OnlyThese->isChecked());
    if (!m_SettingsLoaded) return;
    m_FilterSettings->setIncludeAllFiles(m_AllFiles->isChecked());
    for (size_t i = 0; i < 7; ++i) m_FilterSettings->setPredefIncludeFilter(kCategoryKeys[i], m_Categories[i]->isChecked());
    filtersChanged();
}

void zmr_SharingWindowController::filtersChanged() {
    // Requests made under the old filters would report sizes that no longer apply, so they are
    // cancelled before the new filters are set.
    m_FolderScanner->cancelAllRequests();
    if (m_Options.folderPatterns) {
        int32_t mb = m_FilterSettings->maxFileSize();
        m_FolderScanner->setFilters(std::make_shared<zmr_FilterList>(m_FilterSettings->includeFilterList()),
                                    std::make_shared<zmr_FilterList>(m_FilterSettings->excludeFilterList()),
                                    *m_Options.folderPatterns, mb <= 0 ? INT64_MAX : static_cast<int64_t>(mb) * 1048576);
    } else {
        m_FolderScanner->reloadFilterSettings(*m_FilterSettings);
    }
    // Reset so that computationStarted does not return early when the new scan begins, and so that
    // OK is judged correctly if no folder is selected and no scan follows.
    m_ComputationInProgress = false;
    startScanTopLevelFolders();
}

void zmr_SharingWindowController::refreshExcludeInfo() {
    m_ExcludeFilterInfo->setText(QString::fromStdString(
        CSharingWindowModel::excludeSummary(m_ExcludeFiltersArray.size(), m_Model.excludedFiles().size())));
}

void zmr_SharingWindowController::okSharingWindow() {
    if (m_Closed) return;
    plist_t pairs = zmr_FileSystemItem::getPathsAndFlags();
    const std::string error = m_Model.save(pairs, *m_StorageSettings, *m_FilterSettings);
    // The list is owned by this method and freed before the error check, so both ways out release
    // it.
    plist_free(pairs);
    if (!error.empty()) {
        // Nothing closes: the user sees why and may try again or cancel.
        VLOG(1, "Backup selection not saved: " << error);
        m_ErrorLabel->setText(QString::fromStdString(error));
        m_ErrorLabel->setVisible(true);
        return;
    }
    closeDialogWithReturnCode(1);
}

void zmr_SharingWindowController::cancelSharingWindow() { closeDialogWithReturnCode(0); }

// Escape arrives here. The base version would close the dialog without stopping the scanner and
// without calling finished.
void zmr_SharingWindowController::reject() { closeDialogWithReturnCode(0); }

void zmr_SharingWindowController::closeEvent(QCloseEvent* event) {
    if (!m_Closed) {
        // The event is refused and the dialog ended through the common path instead. Once m_Closed
        // is set, a later close event goes on to QDialog.
        event->ignore();
        closeDialogWithReturnCode(0);
        return;
    }
    QDialog::closeEvent(event);
}

void zmr_SharingWindowController::closeDialogWithReturnCode(int code) {
    if (m_Closed) return;
    m_FolderScanner->cancelAllRequests();
    m_FolderScanner->stop();
    // Read while the tree is still whole; a cancelled dialog reports 0.
    const int64_t size = code == 1 ? zmr_FileSystemItem::getSelectionSizeOfTree() : 0;
    // Set before done(), so that a close event or reject() triggered by it, and scanner reports
    // still queued, find the window already closed.
    m_Closed = true;
    // Moved into a local so that the call after done() needs nothing from the window, which
    // deletes itself on closing. The callback may be empty.
    auto finished = std::move(m_Options.finished);
    done(code);
    if (finished) finished(code == 1, size);
}

}  // namespace velko::client::backup
