#pragma once
// LibreOffice as the office program of smart locking, seen through its lock files: a document
// NAME of a project folder is open for editing here while ".~lock.NAME#" beside it names this
// user's login and this host (LibreOfficeLockFiles.h); the lock file's removal closes it.
//
// What lock files cannot tell: window positions, focus, unsaved edits. So the backend reports
// one office process (kLockFilesPid, from the first document seen until the backend goes) whose
// "windows" are its open documents with a nominal rectangle, the newest one focused; saved
// states are unknown (no automatic lock: the popups show the state and offer Lock and Unlock);
// a document cannot be closed from here (a close answers kCloseFailed, later). Opening a file
// starts LibreOffice with the path as its argument.
//
// Where the desktop's windows can be seen (X11, SetWindowSource), an open document whose
// LibreOffice window is found by its title (MatchDocumentWindows) takes that window's id,
// rectangle, focus (the active window) and hidden state; the windows are looked at every
// kWindowPollSeconds while documents are open. The active window decides whether LibreOffice is
// frontmost: another program's window reports an unwatched process as activated; a change of
// the current desktop is reported as a desktop switch.
//
// Where LibreOffice's UNO bridge answers (SetBridge, LibreOfficeBridge.h), it adds what lock
// files cannot tell: a document's unsaved state (so the smart lock can lock on the first edit),
// closing a document (after storing it when asked to save) and opening a file in the running
// LibreOffice; and the frame's window, which matches a document to its X11 window ahead of the
// title. The bridge is asked on workers: its open documents every kBridgePollSeconds while
// documents are open, answers coming back on the loop's thread; an answer that arrives after the
// bridge was replaced or the backend has gone is dropped. While it does not answer, everything
// falls back to lock files alone (and opening starts LibreOffice).
//
// Each project root is followed by a CInotifyTree of its own (lock files only; links are never
// followed), and listed once when it starts being followed.
//
// GUI thread (the loop's); the loop outlives the backend.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/collaboration/OfficeBackend.h"
#include "client/statusapp/locking/LibreOfficeBridge.h"
#include "client/statusapp/locking/LibreOfficeLockFiles.h"
#include "client/statusapp/locking/X11Windows.h"
#include "platform/fsevents/InotifyTree.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

class CLibreOfficeBackend : public collab::IOfficeBackend {
public:
    // The identifier the smart-locking manager watches.
    static constexpr const char* kBundle = collab::kLibreOfficeIdentifier;
    static constexpr char kName[] = "LibreOffice";
    // No real process id is known from lock files; a value no process has.
    static constexpr int kLockFilesPid = -1;
    // Seconds inotify events are gathered before a folder is looked at again.
    static constexpr double kLatency = 0.3;
    static constexpr size_t kMaxNamesPerReport = 64;
    // Lock files carry no geometry: a nominal window rectangle that is not zero.
    static constexpr collab::SRect kNominalRect{0, 0, 1, 1};

    static constexpr double kWindowPollSeconds = 0.5;
    static constexpr double kBridgePollSeconds = 1.0;

    // Starts the program for a path (argv, no shell); default: "soffice" with the path.
    using TOpener = std::function<bool(const std::string& path)>;

    CLibreOfficeBackend(platform::CEventLoop& loop, SLockIdentity me, TOpener opener = {});
    ~CLibreOfficeBackend() override;
    CLibreOfficeBackend(const CLibreOfficeBackend&) = delete;
    CLibreOfficeBackend& operator=(const CLibreOfficeBackend&) = delete;

    // The project roots to follow: new ones are listed and watched, missing ones dropped (their
    // documents close).
    void SetProjectRoots(const std::vector<std::string>& roots);
    std::vector<std::string> ProjectRoots() const;
    // Looks at the named entries of folder again (inotify's report; tests).
    void LookAt(const std::string& folder, const std::vector<std::string>& names);
    // Looks at every lock file of folder again, and below it when recursive.
    void Rescan(const std::string& folder, bool recursive);
    // Documents open here now, by path.
    std::vector<std::string> OpenDocuments() const;
    // The desktop's windows (X11); null: none known, documents keep the nominal rectangle.
    using TWindowSource = std::function<SX11Snapshot()>;
    void SetWindowSource(TWindowSource source);
    bool HasWindowGeometry() const { return static_cast<bool>(m_WindowSource); }
    // Looks at the windows again now (the poll timer; tests).
    void PollWindows();

    // Hands a job to a worker thread; default: a detached thread per job.
    using TRunner = std::function<void(std::function<void()> job)>;
    // LibreOffice's UNO bridge; null: lock files only.
    void SetBridge(std::shared_ptr<ILibreOfficeBridge> bridge, TRunner runner = {});
    // Whether the bridge's last answer came from LibreOffice.
    bool BridgeUp() const { return m_BridgeUp; }
    // The badge's saved-state question for a document (runs on a worker); null without a bridge.
    std::function<std::optional<bool>()> SavedQuestion(const std::string& path) const;
    // Asks the bridge for the open documents now (the poll timer; tests).
    void PollBridge();

    // IOfficeBackend
    std::vector<collab::SOfficeProcess> RunningProcesses() override;
    std::optional<collab::SOfficeProcess> FrontmostProcess() override;
    std::vector<collab::SOfficeWindow> Windows(int pid) override;
    std::optional<bool> IsDocumentSaved(int pid, const std::string& path) override;
    void CloseDocument(int pid, const std::string& path, collab::ESaving saving, TCloseDone done) override;
    bool OpenDocument(int pid, const std::string& path) override;
    void SetListener(collab::IOfficeBackendListener* listener) override { m_Listener = listener; }

private:
    struct SRoot;
    struct SDocument {
        uint32_t windowId = 0;
        uint64_t openedOrder = 0;
    };

    // Whether the lock file at folder/name opens a document here; the document's path, or "".
    std::string OwnDocumentOf(const std::string& folder, const std::string& name) const;
    // Applies what one lock file now says; answers whether the open documents changed.
    bool Update(const std::string& folder, const std::string& name);
    bool CloseBelow(const std::string& folder, bool recursive);
    void Changed();
    // Matches the windows to the documents; answers what changed.
    struct SWindowChanges {
        bool windows = false, frontmost = false, desktop = false;
    };
    SWindowChanges LookAtWindows();
    void Report(const SWindowChanges& changes);
    collab::SOfficeProcess Process() const;
    struct SBridgeShared;
    using TBridgeResult = std::function<void(CLibreOfficeBackend&)>;
    // Runs job on a worker with the bridge; its result runs on the loop's thread unless the bridge
    // was replaced meanwhile or the backend is gone.
    void RunOnBridge(std::function<TBridgeResult(ILibreOfficeBridge&)> job);
    void DeliverBridgeResults();
    void TakeBridgeDocuments(const std::optional<std::vector<SBridgeDocument>>& documents);
    void AnswerClose(uint64_t ticket, int result);

    platform::CEventLoop& m_Loop;
    SLockIdentity m_Me;
    TOpener m_Opener;
    std::map<std::string, std::unique_ptr<SRoot>> m_Roots;
    std::map<std::string, SDocument> m_Documents;  // path -> window
    uint32_t m_NextWindowId = 1;
    uint64_t m_NextOrder = 1;
    bool m_Active = false;
    collab::IOfficeBackendListener* m_Listener = nullptr;
    std::vector<platform::CEventLoop::Id> m_Timers;
    TWindowSource m_WindowSource;
    SX11Snapshot m_Snapshot;
    std::map<std::string, SX11Window> m_Matched;  // document path -> its window
    bool m_Frontmost = false;
    platform::CEventLoop::Id m_WindowTimer = 0;

    std::shared_ptr<ILibreOfficeBridge> m_Bridge;
    TRunner m_Runner;
    std::shared_ptr<SBridgeShared> m_BridgeShared;
    uint64_t m_BridgeGeneration = 0;
    bool m_BridgeAsking = false;
    bool m_BridgeUp = false;
    std::map<std::string, SBridgeDocument> m_BridgeDocuments;  // by path
    platform::CEventLoop::Id m_BridgeTimer = 0;
    std::map<uint64_t, TCloseDone> m_PendingCloses;  // kept here: a callback never crosses threads
    uint64_t m_NextCloseTicket = 1;
};

// The title rule's matches with the frame windows the bridge told put first: an open document
// whose frame window is among the windows gets that window, which no other document keeps.
std::map<std::string, SX11Window> PreferFrameWindows(std::map<std::string, SX11Window> titleMatches,
                                                     const std::vector<std::string>& documentPaths,
                                                     const std::map<std::string, uint32_t>& frameWindows,
                                                     const std::vector<SX11Window>& windows);

// LibreOffice's program to start documents with ("soffice"), by argv.
bool StartLibreOfficeWith(const std::string& path);

}  // namespace velko::statusapp
