#pragma once
// The backup folders tab's widget over CBackupTab: the folder table (name, path, status), the
// buttons to add folders (the selection window), remove the selected ones and show one in the
// file manager, and the backup-policy switch. Also the helper that turns a status line with a
// link into label markup.
//
// GUI thread. The tab model outlives the widget.
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "client/prefpane/BackupTab.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace velko::prefpane {

// Rich text for a label: the text escaped (names from disk are never read as markup), its link
// range an anchor to the link's address in the link's colour.
QString LinkedTextHtml(const SLinkedText& line);

class CBackupTabWidget : public QWidget {
    Q_OBJECT
public:
    // openFolder shows a folder in the file manager.
    CBackupTabWidget(CBackupTab& tab, std::function<void(const std::string&)> openFolder, QWidget* parent = nullptr);

    // Reads the model again (its host's BackupChanged).
    void refresh();
    QTableWidget* table() { return m_Table; }
    QPushButton* removeButton() { return m_Remove; }
    QCheckBox* policyBox() { return m_Policy; }

private:
    std::vector<size_t> SelectedRows() const;
    void UpdateButtons();

    CBackupTab& m_Tab;
    std::function<void(const std::string&)> m_OpenFolder;
    bool m_Updating = false;
    QTableWidget* m_Table = nullptr;
    QPushButton* m_Add = nullptr;
    QPushButton* m_Remove = nullptr;
    QPushButton* m_Show = nullptr;
    QCheckBox* m_Policy = nullptr;
};

}  // namespace velko::prefpane
