#pragma once
// The debug tab's widget over CDebugTabModel: the diagnostic settings, the key table, the
// traffic line, the fingerprint list and the restart, log and reset buttons. A QWidget the
// settings window hosts as a tab; it hands the agent's events and settings-changed
// notifications it receives to the model.
//
// GUI thread. The notifier outlives the widget.
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/prefpane/DebugTabModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace velko::prefpane {

class CDebugTabWidget : public QWidget, private IDebugTabHost {
    Q_OBJECT
public:
    CDebugTabWidget(CDebugTabModel::SPlaces places, IAgentNotifier& notifier, QWidget* parent = nullptr);
    ~CDebugTabWidget() override;

    CDebugTabModel& model() { return *m_Model; }
    // Reads the file again (the window calls it when the tab is shown).
    void refresh();
    void onAgentEvent(const std::string& eventName, const std::vector<std::pair<std::string, std::string>>& values);
    void onSettingsChanged(const std::string& agentId, unsigned hint);

private:
    void ShowAlert(const std::string& text) override;
    void OpenFile(const std::string& path, std::function<void(bool)> done) override;
    void ModelChanged() override;

    SDebugValues Shown() const;
    void ShowValues();
    void Save();
    void NumericFieldDone(QLineEdit* field, ENumericField kind);
    QLineEdit* NumericField(const QString& accessibleName, ENumericField kind);

    std::unique_ptr<CDebugTabModel> m_Model;
    bool m_Showing = false;  // values are being put into the controls: their signals save nothing
    QComboBox* m_TraceLevel = nullptr;
    QCheckBox* m_Printing = nullptr;
    QCheckBox* m_ShareInfoDebug = nullptr;
    QCheckBox* m_Inbound = nullptr;
    QCheckBox* m_Outbound = nullptr;
    QLineEdit* m_FileChunk = nullptr;
    QLineEdit* m_TcpChunk = nullptr;
    QLineEdit* m_MaxUpload = nullptr;
    QLineEdit* m_MaxDownload = nullptr;
    QLineEdit* m_Rescan = nullptr;
    QLabel* m_TrafficLine = nullptr;
    QLineEdit* m_ClientServer = nullptr;
    QLineEdit* m_WebServer = nullptr;
    QLineEdit* m_UpdateUrl = nullptr;
    QTableWidget* m_ClientInfo = nullptr;
    QListWidget* m_Fingerprints = nullptr;
    QLineEdit* m_FingerprintField = nullptr;
    QPushButton* m_AddFingerprint = nullptr;
    QPushButton* m_RemoveFingerprint = nullptr;
    QCheckBox* m_RebuildShareInfo = nullptr;
};

}  // namespace velko::prefpane
