#pragma once
// The service's list of the user's projects as the last list request returned it. The manager
// asks for a fresh list when something the list shows has changed locally, answers the agent's
// list requests (from the list while it is younger than 10 s), reports quota changes, and builds
// the entries of the subscribed projects from project_info and the local items.
//
// Engine thread only: its timer and the list command's callback run on the engine loop.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/commands/RequestProjectsCommand.h"
#include "Agent/sync/store/ItemsDb.h"
#include "Agent/sync/store/ProjectInfo.h"
#include "common/data/InternalDump.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

// The service's "syncacceptmode" of the last list; -1 until a list arrived.
enum EAcceptMode : int32_t { ACCEPT_MODE_UNKNOWN = -1 };

class CProjectManager;

// Turns subscribed project_info rows into list entries.
struct ProjectInfoListOp {
    CUpdateEngine* m_Engine;
    std::vector<SProjectInfo>* m_List;
    void operator()(CProjectInfo* row);
};

class CProjectManager : public CItemsDbClient, public CUpdateEngineClient, public CTarget, private CNoncopyable {
public:
    static constexpr double kLocalChangeDelay = 0.5;
    static constexpr double kOutOfQuotaDelay = 240.0;
    static constexpr long long kListValidSeconds = 10;

    CProjectManager();
    ~CProjectManager();

    // --- engine client ---
    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void OnNotifyEngineStarted() override;
    void OnNotifyConnected(bool connected) override;

    // --- items table client ---
    void OnItemCreated(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;
    void OnItemDeleted(CSyncItem* item, ESyncOperation operation) override;

    // Asks for the list after delay seconds (0: at once). An earlier request is never postponed.
    void RequestUpdateList(double delay);
    void ScheduleRequest();
    void NotifyProjectListChanged();
    void ProcessResponse(EProjectListResult result, SProjectListResponse& response);

    void RequestNotSubscribedProjects(const StringMap& params);
    void RequestSubscribedProjects(const StringMap& params);
    void GetProjectInfoList(std::vector<SProjectInfo>& list);
    static SProjectInfo FillProjectInfo(CProjectInfo* row, CSyncItem* item, CUpdateEngine* engine);

    void RequestSubscribe(const std::string& projectId, const std::string& folderId, const StringMap& params,
                          int64_t rootId);
    void RequestSubscribe(const std::string& projectId, const std::string& folderId, const StringMap& params,
                          EFsType type, const std::string& path);
    void RequestConnectProject(const std::string& path, const std::string& projectId, int mergeOption,
                               const StringMap& params);

    bool IsProjectSubscribed(const std::string& projectId) const;
    // Whether the project list holds the project at all (subscribed or not).
    bool IsProjectListed(const std::string& projectId) const;
    bool IsProjectInQuota(const std::string& projectId) const;
    void SetProjectOutOfQuota(const std::string& projectId, bool outOfQuota);
    void SetProjectOutOfQuota(CSyncItem* item, bool outOfQuota);
    void NotifyQuotaStatusChanged(const SProjectInfo& info);
    bool IsTopFolder(CSyncItem* item);

    void InternalDump(CInternalDump& dump) const;

    int32_t ChangeCount() const { return m_ChangeCount; }
    bool IsPopulated() const { return m_IsPopulated; }
    EAcceptMode AcceptMode() const { return m_AcceptMode; }
    const std::map<std::string, SProjectInfo>& Projects() const { return m_Projects; }
    bool TimerArmed() const { return m_Timer.IsRegistered(); }
    // The list request the scheduler holds (waiting to be sent or for its answer); null when none.
    CRequestProjectsCommand* PendingListCommand() const;
    // Tests that play the service without a reply document: the pending list request ends as if
    // its answer had come, with this result and response (false when none is pending).
    bool CompleteListRequestForTests(EProjectListResult result, SProjectListResponse& response);
    // List requests created so far (a request dropped because one was pending does not count).
    int ListRequests() const { return m_ListRequests; }
    // This computer changed its subscriptions (a subscription answered, an import finished): the
    // list held no longer says which projects it holds, so the next not-subscribed request asks
    // the service again instead of answering from it.
    void ListOutdated() { m_ValidTill = 0; }
    // Whether not-subscribed requests are answered from the held list now.
    bool ListIsCurrent() const;

private:
    void OnTimer(CTimer*);
    void ProcessListChange(const std::map<std::string, SProjectInfo>& previous);
    std::vector<SProjectInfo> NotSubscribedProjects();
    void Answer(EProjectListResult result, const StringMap& params, const std::vector<SProjectInfo>& projects);
    void CountChange() { ++m_ChangeCount; }

    long long m_ValidTill = 0;
    CTimer m_Timer;
    double m_TimerFireTime = 0;
    int32_t m_ChangeCount = 0;
    bool m_IsPopulated = false;
    EAcceptMode m_AcceptMode = ACCEPT_MODE_UNKNOWN;
    std::map<std::string, SProjectInfo> m_Projects;
    std::list<StringMap> m_NotSubscribedRequests;
    int m_ListRequests = 0;
};

}  // namespace velko::sync
