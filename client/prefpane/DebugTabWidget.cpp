/*
 * Builds the debug tab's controls and connects them to a CDebugTabModel, for which the widget also
 * acts as the host. An edit travels from a control's signal through Shown, which collects the
 * values of all controls, into the model's Save. In the other direction ShowValues fills the
 * editable controls, while ModelChanged fills the read-only ones and the lists. While m_Showing is
 * set, signals caused by the tab's own updates are ignored and nothing is saved. All of this
 * relies on the controls being created before the model, and the model before the first refresh.
 */
#include "client/prefpane/DebugTabWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include "client/common/ui/GuiThreadCalls.h"
#include "client/common/ui/MessageBox.h"
#include "common/system/DesktopOpen.h"

namespace velko::prefpane {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The title doubles as the accessible name, so screen readers announce the box by the text it
// shows.
QCheckBox* Box(const QString& title, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    box->setAccessibleName(title);
    return box;
}

}  // namespace

CDebugTabWidget::CDebugTabWidget(CDebugTabModel::SPlaces places, IAgentNotifier& notifier, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(tr("Debug"));
    auto* layout = new QVBoxLayout(this);

    auto* settings = new QGroupBox(tr("Agent diagnostics"), this);
    auto* form = new QFormLayout(settings);
    m_TraceLevel = new QComboBox(settings);
    m_TraceLevel->setAccessibleName(tr("Trace level"));
    // The tag is stored as the item's data. Shown reads the level back from there and ShowValues
    // searches by it, so neither depends on the position or the wording of an entry.
    for (const auto& [tag, title] : TraceLevelChoices()) m_TraceLevel->addItem(Q(title), tag);
    form->addRow(tr("Trace level:"), m_TraceLevel);
    m_Printing = Box(tr("Printing enabled"), settings);
    m_ShareInfoDebug = Box(tr("Share info debugging"), settings);
    m_Outbound = Box(tr("Report outbound traffic"), settings);
    m_Inbound = Box(tr("Report inbound traffic"), settings);
    for (QCheckBox* box : {m_Printing, m_ShareInfoDebug, m_Outbound, m_Inbound}) form->addRow(box);
    m_FileChunk = NumericField(tr("File chunk size"), ENumericField::kFileChunkSize);
    m_TcpChunk = NumericField(tr("TCP chunk size"), ENumericField::kTcpChunkSize);
    m_MaxUpload = NumericField(tr("Maximum upload bandwidth"), ENumericField::kMaxBandwidthUpload);
    m_MaxDownload = NumericField(tr("Maximum download bandwidth"), ENumericField::kMaxBandwidthDownload);
    m_Rescan = NumericField(tr("Full rescan interval"), ENumericField::kRescanInterval);
    form->addRow(tr("File chunk size:"), m_FileChunk);
    form->addRow(tr("TCP chunk size:"), m_TcpChunk);
    form->addRow(tr("Upload limit:"), m_MaxUpload);
    form->addRow(tr("Download limit:"), m_MaxDownload);
    form->addRow(tr("Full rescan interval:"), m_Rescan);
    m_TrafficLine = new QLabel(settings);
    m_TrafficLine->setAccessibleName(tr("Last traffic line"));
    m_TrafficLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(tr("Traffic:"), m_TrafficLine);
    m_ClientServer = new QLineEdit(settings);
    m_WebServer = new QLineEdit(settings);
    m_UpdateUrl = new QLineEdit(settings);
    for (auto [field, name] : {std::pair{m_ClientServer, tr("Agent service")}, std::pair{m_WebServer, tr("Web server")},
                               std::pair{m_UpdateUrl, tr("Update feed")}}) {
        // These fields only display what the model derives; no path leads from them back to a
        // file.
        field->setReadOnly(true);
        field->setAccessibleName(name);
        form->addRow(name + ":", field);
    }
    layout->addWidget(settings);

    m_ClientInfo = new QTableWidget(0, 2, this);
    m_ClientInfo->setAccessibleName(tr("Agent settings"));
    m_ClientInfo->setHorizontalHeaderLabels({tr("key"), tr("value")});
    m_ClientInfo->horizontalHeader()->setStretchLastSection(true);
    // The table is a view of the whole file, including keys this tab does not edit, so typing into
    // it is switched off.
    m_ClientInfo->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(m_ClientInfo, 1);

    auto* prints = new QGroupBox(tr("Accepted certificate fingerprints"), this);
    auto* printsLayout = new QVBoxLayout(prints);
    m_Fingerprints = new QListWidget(prints);
    m_Fingerprints->setAccessibleName(tr("Fingerprints"));
    m_Fingerprints->setSelectionMode(QAbstractItemView::ExtendedSelection);
    printsLayout->addWidget(m_Fingerprints);
    auto* addRow = new QHBoxLayout;
    m_FingerprintField = new QLineEdit(prints);
    m_FingerprintField->setAccessibleName(tr("Fingerprint to add"));
    m_AddFingerprint = new QPushButton(tr("Add"), prints);
    m_RemoveFingerprint = new QPushButton(tr("Remove"), prints);
    // Both buttons start disabled because the field is empty and no row is selected; the
    // connections below enable them.
    m_AddFingerprint->setEnabled(false);
    m_RemoveFingerprint->setEnabled(false);
    addRow->addWidget(m_FingerprintField, 1);
    addRow->addWidget(m_AddFingerprint);
    addRow->addWidget(m_RemoveFingerprint);
    printsLayout->addLayout(addRow);
    layout->addWidget(prints);

    auto* buttons = new QHBoxLayout;
    m_RebuildShareInfo = Box(tr("Rebuild share info on restart"), this);
    auto* restart = new QPushButton(tr("Restart Agent"), this);
    auto* showLog = new QPushButton(tr("Show Log"), this);
    auto* reset = new QPushButton(tr("Reset All Debug Settings"), this);
    buttons->addWidget(m_RebuildShareInfo);
    buttons->addStretch(1);
    for (QPushButton* button : {restart, showLog, reset}) {
        button->setAccessibleName(button->text());
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    // The handlers connected below use m_Model without a check, so it has to exist before any of
    // them can run. The model keeps a reference to this widget, and the widget owns the model, so
    // the reference cannot outlive its target.
    m_Model = std::make_unique<CDebugTabModel>(std::move(places), notifier, static_cast<IDebugTabHost&>(*this));

    // Connected only after the entries were added: the first addItem moves the current index from
    // -1 to 0 and would otherwise start a Save before there is a model.
    connect(m_TraceLevel, &QComboBox::currentIndexChanged, this, [this] { Save(); });
    for (QCheckBox* box : {m_Printing, m_ShareInfoDebug})
        connect(box, &QCheckBox::toggled, this, [this] { Save(); });
    // The traffic boxes do not use the widget's Save, since switching one off must also clear the
    // traffic line. For the same reason they have to test m_Showing themselves.
    for (QCheckBox* box : {m_Outbound, m_Inbound})
        connect(box, &QCheckBox::toggled, this, [this](bool on) {
            if (!m_Showing) m_Model->TrafficBoxChanged(on, Shown());
        });
    connect(m_FingerprintField, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_AddFingerprint->setEnabled(CDebugTabModel::CanAddFingerprint(text.toStdString()));
    });
    // Shared by the button and the Return key. Return arrives even while the button is disabled,
    // hence the check. The field is emptied whether or not the model added something, so a
    // duplicate simply disappears.
    auto add = [this] {
        if (!m_AddFingerprint->isEnabled()) return;
        m_Model->AddFingerprint(m_FingerprintField->text().toStdString());
        m_FingerprintField->clear();
        m_AddFingerprint->setEnabled(false);
    };
    connect(m_AddFingerprint, &QPushButton::clicked, this, add);
    connect(m_FingerprintField, &QLineEdit::returnPressed, this, add);
    connect(m_Fingerprints, &QListWidget::itemSelectionChanged, this,
            [this] { m_RemoveFingerprint->setEnabled(!m_Fingerprints->selectedItems().isEmpty()); });
    connect(m_RemoveFingerprint, &QPushButton::clicked, this, [this] {
        // Rows equal positions in the model's list because ModelChanged fills the widget in that
        // order. They are collected before the call, since the model's answer rebuilds the list
        // and drops the selection.
        std::vector<size_t> rows;
        for (const QModelIndex& index : m_Fingerprints->selectionModel()->selectedRows())
            rows.push_back(static_cast<size_t>(index.row()));
        m_Model->RemoveFingerprints(rows);
    });
    connect(restart, &QPushButton::clicked, this, [this] { m_Model->RestartAgent(m_RebuildShareInfo->isChecked()); });
    connect(showLog, &QPushButton::clicked, this, [this] { m_Model->OpenLog(); });
    connect(reset, &QPushButton::clicked, this, [this] {
        m_Model->ResetAll();
        // The reset changes the model's values but not the controls. Without this, the next Save
        // would read the old entries from the controls and write them back.
        ShowValues();
    });
    refresh();
    // Called in any case, so that the table, names and fingerprints match the model even when
    // refresh found no readable file.
    ModelChanged();
}

CDebugTabWidget::~CDebugTabWidget() = default;

// Uses editingFinished, which comes on Return or when the focus leaves, and not on each key. A
// half-typed entry such as "-" on the way to "-1" therefore raises no alert.
QLineEdit* CDebugTabWidget::NumericField(const QString& accessibleName, ENumericField kind) {
    auto* field = new QLineEdit(this);
    field->setAccessibleName(accessibleName);
    connect(field, &QLineEdit::editingFinished, this, [this, field, kind] { NumericFieldDone(field, kind); });
    return field;
}

void CDebugTabWidget::NumericFieldDone(QLineEdit* field, ENumericField kind) {
    if (m_Showing) return;
    // The replacement has to be in the field before Save reads it. With "1.5" as TCP chunk size
    // the alert is shown, "64" is put back and Save sees 64. Setting the text does not emit
    // editingFinished, so this does not call itself again.
    if (std::optional<std::string> reset = m_Model->CheckNumericField(kind, field->text().toStdString()))
        field->setText(Q(*reset));
    Save();
}

void CDebugTabWidget::refresh() {
    // When the file cannot be read, the model keeps its values and the controls are left as they
    // are.
    if (m_Model->Refresh()) ShowValues();
}

void CDebugTabWidget::onAgentEvent(const std::string& eventName,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    m_Model->OnAgentEvent(eventName, values);
}

void CDebugTabWidget::onSettingsChanged(const std::string& agentId, unsigned hint) {
    m_Model->OnSettingsChanged(agentId, hint);
    // The model decides whether the hint concerns it. If it ignored the hint, this shows the same
    // values again, and m_Showing keeps that from becoming a Save.
    ShowValues();
}

SDebugValues CDebugTabWidget::Shown() const {
    SDebugValues values;
    values.traceLevel = m_TraceLevel->currentData().toInt();
    values.printingEnabled = m_Printing->isChecked();
    values.shareInfoDebug = m_ShareInfoDebug->isChecked();
    values.inboundTraffic = m_Inbound->isChecked();
    values.outboundTraffic = m_Outbound->isChecked();
    // A field left wrong was put back by its check; what still does not parse keeps the file's.
    const SDebugValues& file = m_Model->Values();
    // Empty text, stray letters and numbers beyond 64 bits all fail to parse and give the
    // fallback. With "12x" in a field and 200 in the model the result is 200, so Save finds no
    // difference for that key.
    auto integer = [](const QLineEdit* field, int64_t fallback) {
        bool ok = false;
        const qlonglong value = field->text().trimmed().toLongLong(&ok);
        return ok ? int64_t(value) : fallback;
    };
    values.fileChunkSize = integer(m_FileChunk, file.fileChunkSize);
    values.tcpChunkSize = integer(m_TcpChunk, file.tcpChunkSize);
    values.maxBandwidthUpload = integer(m_MaxUpload, file.maxBandwidthUpload);
    values.maxBandwidthDownload = integer(m_MaxDownload, file.maxBandwidthDownload);
    bool ok = false;
    const float rescan = m_Rescan->text().trimmed().toFloat(&ok);
    values.fullRescanInterval = ok ? rescan : file.fullRescanInterval;
    return values;
}

// Each setter below can emit the same signal as a user's edit. Without the flag the first one
// would start a Save from a mix of new and old controls and write the old values over the new
// ones. Any early return added here must lower the flag again.
void CDebugTabWidget::ShowValues() {
    m_Showing = true;
    const SDebugValues& values = m_Model->Values();
    const int index = m_TraceLevel->findData(values.traceLevel);
    // findData answers -1 for a level that is not among the choices; the box then shows level 3,
    // the default in SDebugValues, instead of no selection.
    m_TraceLevel->setCurrentIndex(index >= 0 ? index : m_TraceLevel->findData(3));
    m_Printing->setChecked(values.printingEnabled);
    m_ShareInfoDebug->setChecked(values.shareInfoDebug);
    m_Inbound->setChecked(values.inboundTraffic);
    m_Outbound->setChecked(values.outboundTraffic);
    m_FileChunk->setText(QString::number(values.fileChunkSize));
    m_TcpChunk->setText(QString::number(values.tcpChunkSize));
    m_MaxUpload->setText(QString::number(values.maxBandwidthUpload));
    m_MaxDownload->setText(QString::number(values.maxBandwidthDownload));
    m_Rescan->setText(QString::number(values.fullRescanInterval));
    m_Showing = false;
}

void CDebugTabWidget::Save() {
    if (m_Showing) return;
    // The full set of values is passed each time; picking out the changed ones is left to the
    // model.
    m_Model->Save(Shown());
}

void CDebugTabWidget::ShowAlert(const std::string& text) {
    ui::SMessageBox box;
    box.title = QStringLiteral("Brimo Quillfen");
    box.text = Q(text);
    box.icon = QMessageBox::Warning;
    box.buttons = {tr("OK")};
    // With OK as the only button there is nothing to decide, so the answer is ignored.
    ui::ShowWindowModalMessageBox(this, box, [](int) {});
}

void CDebugTabWidget::OpenFile(const std::string& path, std::function<void(bool)> done) {
    // The opener is waited for on a thread of its own; the answer comes back on this loop, and
    // not at all once the tab is gone.
    QPointer<CDebugTabWidget> self(this);
    // The pointer is only looked at on this thread: the application object carries the answer.
    QThread* thread = QThread::create([self, path, done = std::move(done), queue = velko::ui::GuiThreadQueue()] {
        const bool opened = OpenFileForEditing(path);
        velko::ui::PostToGuiThread(queue, [self, done, opened] {
            // The callback comes from the model, which goes away with the widget; calling it after
            // that would reach a destroyed object. Testing self here, on the thread that also
            // destroys widgets, leaves no gap between the test and the call.
            if (self) done(opened);
        });
    });
    // The thread has no parent and removes itself when finished, so closing the tab neither waits
    // for the opener nor ends it.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Rebuilds the read-only half of the tab from the model. The editable controls are left out on
// purpose of the split: they change only through ShowValues, under its flag.
void CDebugTabWidget::ModelChanged() {
    if (!m_ClientInfo) return;
    m_TrafficLine->setText(Q(m_Model->TrafficLine()));
    m_ClientServer->setText(Q(m_Model->ClientServerName()));
    m_WebServer->setText(Q(m_Model->WebServerName()));
    m_UpdateUrl->setText(Q(m_Model->UpdateUrl()));
    const auto& info = m_Model->ClientInfo();
    m_ClientInfo->setRowCount(static_cast<int>(info.size()));
    for (size_t row = 0; row < info.size(); ++row) {
        // The table takes ownership of each new item and deletes the one it replaces; rows beyond
        // the new count were already dropped by setRowCount.
        m_ClientInfo->setItem(static_cast<int>(row), 0, new QTableWidgetItem(Q(info[row].first)));
        m_ClientInfo->setItem(static_cast<int>(row), 1, new QTableWidgetItem(Q(info[row].second)));
    }
    m_Fingerprints->clear();
    for (const std::string& fingerprint : m_Model->Fingerprints()) m_Fingerprints->addItem(Q(fingerprint));
    // The rebuilt list has no selected row, so there is nothing to remove until the user selects
    // again.
    m_RemoveFingerprint->setEnabled(false);
}

}  // namespace velko::prefpane
