#pragma once
// The locked-files window's rules: the user's own locks (locked by this user, or unlock pending),
// a tick per row kept by the lock's item id, select-all over the rows that may be ticked (an
// unlock already pending cannot be), one "unlock" request to agent "1" per ticked file, unlocking
// offered only while connected, and the window closed when the last own lock goes. It also gives
// the status menu's entry ("1 locked file..." / "%d locked files...", hidden without own locks).
//
// Main thread only. The list, the agent channel and the revealer outlive the controller; the view
// (when set) too, or it is unset first.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/collaboration/LockedFilesList.h"
#include "client/statusapp/transfers/TransferPorts.h"

namespace velko::statusapp {

class ILockedFilesView {
public:
    virtual ~ILockedFilesView() = default;
    // Rows, ticks and buttons changed: redraw from the controller.
    virtual void Reload() = 0;
    virtual void BringToFront() = 0;
    virtual void CloseWindow() = 0;
};

struct SLockedFileRow {
    std::string fileID;
    std::string path;
    std::string relativePath;  // below its project
    std::string project;
    std::string team;
    long lockTime = 0;  // seconds since 1970
    bool selectable = false;  // not while its unlock is pending
    bool ticked = false;
};

// Where a path lies among the projects: the path below its project and the project's name.
struct SProjectNames {
    std::function<std::string(const std::string& path)> relativePath;
    std::function<std::string(const std::string& path)> projectName;
};

class CLockedFilesController {
public:
    CLockedFilesController(collab::LockedFilesList& list, collab::IAgentChannel& agent, SProjectNames projects,
                           IFileRevealer& revealer);
    ~CLockedFilesController();
    CLockedFilesController(const CLockedFilesController&) = delete;
    CLockedFilesController& operator=(const CLockedFilesController&) = delete;

    void SetView(ILockedFilesView* view) { m_View = view; }

    void show();
    void unlockFiles();
    void selectAllClicked(bool on);
    void setTicked(size_t row, bool on);
    // row < 0: a click outside the rows.
    void onDoubleClick(int row);
    void setConnected(bool connected);
    void projectsListChanged();

    size_t RowCount() const { return m_MyLocks.size(); }
    SLockedFileRow Row(size_t row) const;
    bool UnlockEnabled() const;
    bool SelectAllChecked() const;
    bool SelectAllEnabled() const;
    bool connected() const { return m_Connected; }

    // The status menu's entry.
    bool MenuItemVisible() const { return !m_MyLocks.empty(); }
    std::string MenuItemTitle() const;

private:
    void lockedFilesListChanged(const collab::Lock& changed);
    bool Ticked(const collab::Lock& lock) const;
    void Reload();

    collab::LockedFilesList& m_List;
    collab::IAgentChannel& m_Agent;
    SProjectNames m_Projects;
    IFileRevealer& m_Revealer;
    ILockedFilesView* m_View = nullptr;
    std::map<std::string, bool> m_SelectedFiles;  // item id -> tick
    std::vector<collab::Lock> m_MyLocks;
    uint64_t m_Observer = 0;
    bool m_Connected = false;
};

}  // namespace velko::statusapp
