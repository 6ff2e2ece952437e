#pragma once
// The desktop programs' picture of the first account's projects (agent "1"): the subscribed
// projects in the master project folder, the subscribed external ones, and those the user could
// subscribe to. It asks the agent for both lists, keeps the subscribed ones in the cache file
// "subscribed_projects.plist" (so they are known before the agent answers), announces changes to
// its clients once per loop turn, and turns subscription choices into requests to the agent.
//
// Thread: everything runs on the thread of the loop given at construction (the programs' main
// loop); the agent port delivers its events there and the timers fire there. Nothing blocks:
// the subscribable count comes by callback. The port and the loop must outlive the list.
//
// Failure: requests are fire-and-forget. An answer that does not parse changes nothing and
// writes nothing; a list is read up to kMaxProjects projects and kMaxAttributeBytes per value,
// the rest is dropped with a log line. A failed cache write is logged and the lists stay.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "platform/runloop/EventLoop.h"

namespace velko::projects {

inline constexpr char kProjectsListChanged[] = "projects_list_changed";
inline constexpr char kProjectsCacheFileName[] = "subscribed_projects.plist";
inline constexpr size_t kMaxProjects = 10000;
inline constexpr size_t kMaxAttributeBytes = 64 * 1024;
inline constexpr double kCreateExternalWaitSeconds = 180;
inline constexpr double kSubscribableCountWaitSeconds = 1;

// What a change announcement carries: "operation" ("1" while a create-external wait is pending)
// and "timed-out" ("1" after that wait ran out).
struct SProjectsChange {
    std::string Operation;
    std::string TimedOut;
};

// What the list needs of the first account's settings.
struct SProjectsSettings {
    std::set<std::string> Me;  // full name, user name, e-mail (non-empty ones)
    bool CalculateSynced = false;
    std::string MasterProjectFolder;
};

// A parsed project list answer (the bounded reader, usable alone).
struct SParsedProjectList {
    std::vector<CProject> Projects;
    size_t DroppedProjects = 0;
    size_t DroppedValues = 0;
};
// nullopt when the text is no XML document. The first "project-list" element among the root and
// its following siblings; every child of each "project" element becomes a text attribute, its
// text decoded with UnescapeString.
std::optional<SParsedProjectList> ParseProjectList(const std::string& xml);

class CProjectsList {
public:
    using TClient = std::function<void(const SProjectsChange& change)>;
    using TSettingsReader = std::function<SProjectsSettings()>;

    // cachePath: the cache file ("" = "subscribed_projects.plist" in the active configuration
    // folder); settings: how to read the first account's settings (null = its settings file).
    // Loads the cache and registers its agent events; does not send any request yet (Start).
    CProjectsList(IAgentPort& port, platform::CEventLoop& loop, std::string cachePath = std::string(),
                  TSettingsReader settings = nullptr);
    ~CProjectsList();
    CProjectsList(const CProjectsList&) = delete;
    CProjectsList& operator=(const CProjectsList&) = delete;

    // requestAll.
    void Start() { requestAll(); }

    // Clients are told of changes on a later loop pass, several changes of one pass as one.
    void AddClient(const void* client, TClient callback);
    void RemoveClient(const void* client);

    // --- Lists (copies) and counts
    std::vector<CProject> subscribedSyncProjects() const { return m_SubscribedSync; }
    std::vector<CProject> subscribedExternalProjects() const { return m_SubscribedExternal; }
    std::vector<CProject> subscribedProjects() const;
    std::vector<CProject> notSubscribedProjects() const { return m_NotSubscribed; }
    std::vector<CProject> projects() const;
    size_t subscribedProjectsCount() const { return m_SubscribedSync.size() + m_SubscribedExternal.size(); }
    size_t notSubscribedProjectsCount() const { return m_NotSubscribed.size(); }
    int64_t subscribedProjectsFiles() const { return m_SyncedFiles; }
    int64_t subscribedProjectsBytes() const { return m_SyncedBytes; }
    int64_t notSubscribedProjectsFiles() const { return m_NotSyncedFiles; }
    int64_t notSubscribedProjectsBytes() const { return m_NotSyncedBytes; }
    bool notSubscribedProjectsReceived() const { return m_NotSubscribedReceived; }

    // The not-archived not-subscribed projects (with known false only those whose "known" is
    // exactly "0"), given to `done`: at once when a not-subscribed list has arrived, else when
    // one arrives, else 1 after kSubscribableCountWaitSeconds (fail-safe). `done` runs on the
    // loop; a callback still waiting when the list is destroyed is never called.
    void subscribableProjectsCountWithKnown(bool known, std::function<void(size_t count)> done);
    // The same count when a not-subscribed list has arrived.
    std::optional<size_t> subscribableProjectsCount(bool known) const;

    // --- Look-ups (copies)
    std::optional<CProject> projectWithId(const std::string& id) const;
    std::optional<CProject> projectWithPath(const std::string& path) const;
    std::optional<CProject> projectWithName(const std::string& name) const;
    std::optional<CProject> mineProjectWithName(const std::string& name) const;
    // Over the subscribed projects with a local path, master-folder ones first; a path matches a
    // project folder when it is that folder or lies below it, by whole components.
    std::optional<CProject> projectForPath(const std::string& path) const;
    std::optional<std::string> projectNameForPath(const std::string& path) const;
    std::string relativePathForPath(const std::string& path) const;
    bool splitPath(const std::string& path, std::optional<std::string>& name, std::string& relativePath) const;

    // --- Requests to agent "1"
    void requestAll();
    void requestSubscribedProjects();
    void requestSubscribedProjectsCalculateSynced(bool calculate);
    // Whether later subscribed-projects requests ask for synced sizes; in memory only (the
    // settings file keeps its value, and a new list reads that again).
    void setCalculateSynced(bool calculate) { m_CalculateSynced = calculate; }
    void requestNotSubscribedProjects();
    void subscribeProject(const CProject& project, const std::optional<std::string>& path = std::nullopt,
                          const std::optional<std::string>& folderId = std::nullopt,
                          const std::optional<std::string>& mergeOption = std::nullopt);
    void partialySubscribeProject(const CProject* project);
    void getPartialInfo(const std::optional<std::string>& projectId);
    void setPathForProject(const std::optional<std::string>& path, const CProject* project);
    void unsubscribeProject(const std::string& projectId, const std::optional<std::string>& folderId = std::nullopt);
    void unsubscribeProjectPath(const std::string& path);
    void createEPPath(const std::string& path, const std::string& name);
    void createEPPath(const std::string& path, const std::string& name, const std::string& owner,
                      const std::string& password);
    void updateProjectOldPath(const std::string& oldPath, const std::string& newPath);
    void commitProjects();
    void startImportProjects(const std::vector<CProject>& projects, const std::string& sourcePath,
                             const std::optional<std::string>& projectRoot);

    // Drops the project with that id from the subscribed lists and announces the change.
    void removeProject(const std::string& projectId);
    // 0 starts a create-external wait (kCreateExternalWaitSeconds on the loop's clock) for that
    // id or path; any other value ends it.
    void setPendingSyncOperation(int operation, const std::string& projectId, const std::string& projectPath);
    bool existsPendingSyncOperationProject() const;
    bool isPendingSyncOperation() const { return m_PendingSyncOperation == 0; }

    void loadProjectList();
    bool storeProjectList();
    void loadSettings();
    const std::string& cachePath() const { return m_CachePath; }

    // Events, as the port delivers them (public for the programs' other dispatch routes).
    void handleSyncResponse(const TAgentEvent& event);
    void handleSyncStatus(const TAgentEvent& event);
    void handleProjectQuota(const TAgentEvent& event);
    void handleServerResponse(const TAgentEvent& event);
    void handleConnectionStatus(int status);

    // The text a subscribed-projects (subscribed = true) or not-subscribed answer is read as;
    // returns whether it changed the lists. Public for the tests and the fuzzer.
    bool parseProjectList(bool subscribed, const std::string& xml);

private:
    struct SWaiter {
        uint64_t Id;
        bool Known;
        std::function<void(size_t)> Done;
        platform::CEventLoop::Id Timer;
    };

    bool ApplyProjectList(bool subscribed, SParsedProjectList parsed);
    void SendSyncRequest(const std::string& command, TAgentEvent values = {});
    void Announce();
    void DeliverAnnouncement();
    void SortAll();
    void DecorateProject(CProject& project, bool subscribed) const;
    void AnswerWaiters();
    void FireWaiter(uint64_t id);
    std::vector<const CProject*> PathCandidates() const;
    const CProject* FindSubscribedByPath(const std::string& path) const;

    IAgentPort& m_Port;
    platform::CEventLoop& m_Loop;
    std::string m_CachePath;
    TSettingsReader m_SettingsReader;

    std::vector<CProject> m_SubscribedSync;
    std::vector<CProject> m_SubscribedExternal;
    std::vector<CProject> m_NotSubscribed;
    int64_t m_SyncedFiles = 0, m_SyncedBytes = 0, m_NotSyncedFiles = 0, m_NotSyncedBytes = 0;
    std::set<std::string> m_Me;
    bool m_CalculateSynced = false;
    std::string m_MasterProjectFolder;
    bool m_ProjectSubscribed = false;
    bool m_NotSubscribedReceived = false;

    int m_PendingSyncOperation = 1;
    std::string m_PendingProjectPath, m_PendingProjectId;
    bool m_TimedOut = false;
    platform::CEventLoop::Id m_Timer = 0;

    std::vector<std::pair<const void*, std::shared_ptr<TClient>>> m_Clients;
    platform::CEventLoop::Id m_AnnounceSource = 0;

    std::vector<SWaiter> m_Waiters;
    uint64_t m_NextWaiter = 1;
};

}  // namespace velko::projects
