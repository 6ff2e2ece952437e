#pragma once
// The eight service-defined sync lists and their exchange with the service and the user
// interface. Lists are fetched on demand: none is asked for until something marks it as needing
// an update (a request for it from the user interface, a command that changes it, a missing
// user, the service's notice for a list already stored); from then on it is refreshed whenever
// its stored copy has expired. A request ("cl_req_lists") that the service leaves unanswered for
// 300 s is sent again for the lists still pending.
//
// Engine thread only: the engine's notifications, the engine's calls and the response timer
// (armed on the engine loop). Between the engine's start and stop the lists are initialised and
// entered in m_Lists; outside that span every request finds no list.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Agent/sync/engine/ListCommands.h"
#include "Agent/sync/engine/SyncLists.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "common/data/InternalDump.h"
#include "common/data/Json.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CListsManagerClient {
public:
    virtual void NotifySyncListUpdated(const std::string& name, bool changed, long lastUpdated) = 0;
    virtual void NotifySyncList(const std::string& name, const rapidjson::Value& items, const rapidjson::Value& filter,
                                long lastUpdated) = 0;

protected:
    ~CListsManagerClient() = default;
};

class CListsManager : public CUpdateEngineClient, public CTarget, public CListsManagerClient {
public:
    static constexpr double kResponseTimeout = 300.0;

    CListsManager();
    ~CListsManager();
    CListsManager(const CListsManager&) = delete;
    CListsManager& operator=(const CListsManager&) = delete;

    void Initialize(CUpdateEngine* engine) override;
    void OnNotifyEngineStarted() override;
    void OnNotifyEngineStopped() override;
    void OnNotifyConnected(bool connected) override;

    // The body of "srv_listdata".
    void ProcessListDataUpdate(const std::string& body);
    // Marks every stored list first when asked to, then sends a request for the lists due.
    void RequestUpdate(bool markStored);
    // The user interface's request for lists: names separated by ",".
    void RequestLists(const std::string& names);
    void ProcessOnlineRequest(int requestId, std::unique_ptr<rapidjson::Document> request);
    void SendRequestLists();
    void NotifyListDataUpdated(CSyncListFactory* list, bool changed);
    void NotifySyncList(CSyncListFactory* list, const rapidjson::Value& filter);
    // The answer to a lists request (the lists' data come as srv_listdata): taken.
    bool HandleResponse(uint16_t type, uint32_t id, const std::string& body);
    void OnResponseTimeout(CTimer*);
    void InternalDump(CInternalDump& dump);

    void AddClient(CListsManagerClient* client);
    void RemoveClient(CListsManagerClient* client);

    // As its own client: forwards to the engine's core client.
    void NotifySyncListUpdated(const std::string& name, bool changed, long lastUpdated) override;
    void NotifySyncList(const std::string& name, const rapidjson::Value& items, const rapidjson::Value& filter,
                        long lastUpdated) override;

    // The list of that name while the engine runs; null otherwise.
    CSyncListFactory* Find(const std::string& name) const;
    CSyncListUsers& Users() { return m_Users; }
    CSyncListFavorites& Favorites() { return m_Favorites; }
    CSyncListPublicLinks& PublicLinks() { return m_PublicLinks; }
    CSyncListProjects& Projects() { return m_Projects; }
    bool ResponseTimerArmed() const { return m_ResponseTimer.IsRegistered(); }

private:
    CTimer m_ResponseTimer;
    std::map<std::string, CSyncListFactory*> m_Lists;
    std::vector<CListsManagerClient*> m_Clients;
    CSyncListComments m_Comments;
    CSyncListFavorites m_Favorites;
    CSyncListGroups m_Groups;
    CSyncListPublicLinks m_PublicLinks;
    CSyncListLocks m_Locks;
    CSyncListProjects m_Projects;
    CSyncListRecents m_Recents;
    CSyncListUsers m_Users;
};

}  // namespace velko::sync
