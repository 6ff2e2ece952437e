/*
 * Keeps the named sync lists up to date with the service and tells registered clients about them.
 * Engine start enters the lists in m_Lists, and engine stop empties it, so Find gives null outside
 * a run. SendRequestLists asks in one message for the lists that need it and marks them pending;
 * ProcessListDataUpdate hands arriving data to the lists, notifies the clients and asks for what
 * is still required. A connection change or the response timer turns pending lists back to
 * required, without which they would not be requested again.
 */
#include "Agent/sync/engine/ListsManager.h"

#include <algorithm>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

CListsManager::CListsManager() : m_ResponseTimer(this, &CListsManager::OnResponseTimeout) {
    for (CSyncListFactory* list : std::initializer_list<CSyncListFactory*>{
             &m_Comments, &m_Favorites, &m_Groups, &m_PublicLinks, &m_Locks, &m_Projects, &m_Recents, &m_Users})
        list->SetManager(this);
}

// The timer calls back into this object, so it must be stopped before the object goes.
CListsManager::~CListsManager() { m_ResponseTimer.Unregister(); }

void CListsManager::Initialize(CUpdateEngine* engine) {
    // A repeated call keeps the first engine.
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
}

CSyncListFactory* CListsManager::Find(const std::string& name) const {
    auto it = m_Lists.find(name);
    return it == m_Lists.end() ? nullptr : it->second;
}

void CListsManager::AddClient(CListsManagerClient* client) {
    // A client is entered once, so adding it again does not double its notices.
    if (std::find(m_Clients.begin(), m_Clients.end(), client) == m_Clients.end()) m_Clients.push_back(client);
}

void CListsManager::RemoveClient(CListsManagerClient* client) {
    m_Clients.erase(std::remove(m_Clients.begin(), m_Clients.end(), client), m_Clients.end());
}

void CListsManager::OnNotifyEngineStarted() {
    for (CSyncListFactory* list : std::initializer_list<CSyncListFactory*>{
             &m_Comments, &m_Favorites, &m_Groups, &m_PublicLinks, &m_Locks, &m_Projects, &m_Recents, &m_Users}) {
        list->Initialize(m_Engine);
        m_Lists[list->Name()] = list;
    }
    // The manager is its own client, and passes the notices on to the core client.
    AddClient(this);
    // Without a connection this only marks the stored lists; OnNotifyConnected sends the request
    // later.
    RequestUpdate(true);
}

void CListsManager::OnNotifyEngineStopped() {
    // Pending commands live in the tables; the lists schedule them again at the next start, so
    // the scheduler must not keep (and send) the ones of this run as well.
    CUpdateScheduler& scheduler = m_Engine->UpdateScheduler();
    // Collected first and finished afterwards, so the scheduler's commands do not change while
    // they are traversed.
    std::vector<CCommand*> listCommands;
    auto collect = [&listCommands](CCommand* command) {
        // Compares addresses, not text: Kind() of a list command returns this very array. JSON
        // requests have another kind and are left alone.
        if (command->Kind() == CSyncListCommand::SYNC_LIST_COMMAND) listCommands.push_back(command);
        return true;
    };
    scheduler.Traverse(collect);
    for (CCommand* command : listCommands) {
        scheduler.SetFinished(command);
        scheduler.PostprocessCommand(nullptr, command, platform::Clock().Now());
    }
    for (auto& [name, list] : m_Lists) list->Halt();
    m_Lists.clear();
    RemoveClient(this);
    m_ResponseTimer.Unregister();
}

void CListsManager::OnNotifyConnected(bool connected) {
    m_ResponseTimer.Unregister();
    // An answer awaited on the old connection never comes, and with the timer stopped nothing
    // would ask again for a list that was never stored.
    for (auto& [name, list] : m_Lists)
        if (list->State() == CSyncListFactory::STATE_PENDING) list->SetUpdateRequired();
    // The stored lists are asked for again even if they were valid, as a change notice may have
    // been missed while offline. If the engine has not started yet, OnNotifyEngineStarted does
    // this instead.
    if (connected && m_Engine && m_Engine->Status() == CUpdateEngine::ENGINE_STARTED) RequestUpdate(true);
}

void CListsManager::RequestUpdate(bool markStored) {
    if (markStored) {
        // Marks the lists that have a stored record. A record whose name is not in m_Lists is
        // passed over.
        CListsDb(m_Engine->SyncDb()).TraverseLists([this](CListInfo* info) {
            if (CSyncListFactory* list = Find(info->lid())) list->SetUpdateRequired();
        });
    }
    // The marks stay, so the next connection finds these lists still required.
    if (!m_Engine->UpdateScheduler().m_Connected) return;
    VLOG(4, "CListsManager request update");
    SendRequestLists();
}

void CListsManager::SendRequestLists() {
    if (!m_Engine || !m_Engine->UpdateScheduler().m_Connected) {
        VLOG(4, "Send request lists postponed");
        return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("lists");
    writer.StartArray();
    int written = 0;
    for (auto& [name, list] : m_Lists) {
        // Leaving out pending lists lets this method be called freely: a list already asked for is
        // not asked for twice.
        if (list->IsValid() || list->State() == CSyncListFactory::STATE_PENDING) continue;
        CListInfoPtr info = CListInfo::Find(m_Engine->SyncDb(), name);
        // A list that was never stored goes out only if it was explicitly required, so lists
        // nobody asked for are not fetched.
        if (!info && list->State() != CSyncListFactory::STATE_REQUIRED) continue;
        writer.StartObject();
        writer.Key("id");
        writer.String(name.c_str(), rapidjson::SizeType(name.size()));
        // The stored version lets an unchanged list be recognised. A request for a new and a
        // stored list looks like
        // {"lists":[{"id":"favorites"},{"id":"users","md5":"x","timestamp":5}]}.
        if (info && info->has_md5()) {
            writer.Key("md5");
            writer.String(info->md5().c_str(), rapidjson::SizeType(info->md5().size()));
        }
        if (info && info->has_timestamp()) {
            writer.Key("timestamp");
            writer.Int64(info->timestamp());
        }
        writer.EndObject();
        list->SetPendingUpdate();
        ++written;
    }
    writer.EndArray();
    writer.EndObject();
    // Returns before the timer is touched, so a wait for an earlier request keeps its deadline.
    if (written == 0) return;
    const std::string text(buffer.GetString(), buffer.GetSize());
    VLOG(4, "Request sync lists: " << text);
    const uint32_t id = m_Engine->SendAwaitedRequest(LIST_MSG_CL_REQ_LISTS, text);
    if (id != 0) m_Engine->RegisterResponseHandler(id, this, &CListsManager::HandleResponse);
    m_ResponseTimer.Unregister();
    // Started even when no message id was given: the lists are already pending, and the timeout is
    // what makes them required again. One timer serves all pending lists, so each new request
    // extends the wait of the earlier ones.
    m_ResponseTimer.RegisterAsTimer(kResponseTimeout, 0);
}

// Takes nothing from the answer; list contents are handled by ProcessListDataUpdate.
bool CListsManager::HandleResponse(uint16_t, uint32_t, const std::string&) { return true; }

// Expects one object with a member for each list. An unknown name is skipped and the members after
// it are still processed.
void CListsManager::ProcessListDataUpdate(const std::string& body) {
    rapidjson::Document data;
    if (!json::ParseObject(data, body)) {
        VLOG(2, "Sync list data refused: not a JSON object" << " (" << body.size() << " bytes)");
        return;
    }
    for (auto member = data.MemberBegin(); member != data.MemberEnd(); ++member) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        CSyncListFactory* list = Find(name);
        if (!list) {
            VLOG(3, "Update for unknown sync list: " << name);
            continue;
        }
        const bool changed = list->ProcessUpdate(member->value);
        // Called for unchanged lists too, so a client learns that its request was answered.
        NotifyListDataUpdated(list, changed);
    }
}

void CListsManager::NotifyListDataUpdated(CSyncListFactory* list, bool changed) {
    const long lastUpdated = list->LastUpdated();
    // Works on a copy, so a client may add or remove clients during the call.
    for (CListsManagerClient* client : std::vector<CListsManagerClient*>(m_Clients))
        client->NotifySyncListUpdated(list->Name(), changed, lastUpdated);
    // Asks for lists that became required in the meantime. Lists further on in the same data are
    // still pending here and so are not requested again.
    SendRequestLists();
}

void CListsManager::NotifySyncList(CSyncListFactory* list, const rapidjson::Value& filter) {
    rapidjson::Document items;
    list->FindItems(items, filter, 0);
    json::RemoveNullValues(items);
    if (items.IsArray()) {
        // Clears the rows as well: {"id":1,"nm":"ann","mail":null} reaches the clients as
        // {"id":1,"nm":"ann"}.
        for (auto& entry : items.GetArray())
            if (entry.IsObject()) json::RemoveNullValues(entry);
    }
    const long lastUpdated = list->LastUpdated();
    for (CListsManagerClient* client : std::vector<CListsManagerClient*>(m_Clients))
        client->NotifySyncList(list->Name(), items, filter, lastUpdated);
}

void CListsManager::RequestLists(const std::string& names) {
    size_t start = 0;
    for (;;) {
        const size_t comma = names.find(',', start);
        // Names are taken exactly as written, without trimming: "favorites, users" looks up "
        // users", which is logged as invalid.
        const std::string part = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (CSyncListFactory* list = Find(part)) {
            // Clients get the present contents at once, even if outdated; newer data is reported
            // when it arrives.
            NotifySyncList(list, rapidjson::Value());
            if (!list->IsValid() && list->State() != CSyncListFactory::STATE_PENDING) list->SetUpdateRequired();
        } else {
            VLOG(1, "RequestLists: invalid sync list name " << part);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Sent after the loop, so that all the names share one message.
    SendRequestLists();
}

void CListsManager::ProcessOnlineRequest(int requestId, std::unique_ptr<rapidjson::Document> request) {
    if (!request) return;
    if (request->IsObject()) {
        auto command = request->FindMember("command");
        if (command != request->MemberEnd()) {
            for (auto& [name, list] : m_Lists) {
                // The first list that accepts the command ends the search. The document is still
                // owned here and is freed on return, so a list must copy what it wants to keep.
                if (list->ProcessOnlineRequest(requestId, command->value, *request)) return;
            }
        }
    }
    // Also reached by a request that is not an object or has no "command" member. Ownership of the
    // document passes to the new command.
    m_Engine->UpdateScheduler().Process(new CBrowseOnlineCommand(requestId, std::move(request)), true);
}

void CListsManager::OnResponseTimeout(CTimer*) {
    m_ResponseTimer.Unregister();
    if (!m_Engine) return;
    // Pending lists must become required first, or SendRequestLists would skip them. If it sends,
    // it starts the timer again, so the request repeats until an answer comes; without a
    // connection the lists wait for the next one.
    VELKO_SYNC_GUARD(m_Engine, "CListsManager::OnResponseTimeout", 0, false, {
        VLOG(1, "Sync Lists response timeout" << " (" << kResponseTimeout << " s)");
        for (auto& [name, list] : m_Lists)
            if (list->State() == CSyncListFactory::STATE_PENDING) list->SetUpdateRequired();
        SendRequestLists();
    })
}

void CListsManager::NotifySyncListUpdated(const std::string& name, bool changed, long lastUpdated) {
    // The core client may be absent, in which case the notice is dropped.
    if (m_Engine && m_Engine->CoreClient()) m_Engine->CoreClient()->NotifySyncListUpdated(name, changed, lastUpdated);
}

void CListsManager::NotifySyncList(const std::string& name, const rapidjson::Value& items,
                                   const rapidjson::Value& filter, long lastUpdated) {
    if (m_Engine && m_Engine->CoreClient()) m_Engine->CoreClient()->NotifySyncList(name, items, filter, lastUpdated);
}

void CListsManager::InternalDump(CInternalDump& dump) {
    dump.Dump("m_ResponseTimer", m_ResponseTimer.IsRegistered());
    dump.StartVariable("m_Lists");
    dump.IncreaseIndent();
    for (auto& [name, list] : m_Lists) {
        dump.StartVariable(name.c_str());
        dump.IncreaseIndent();
        list->InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable(name.c_str());
    }
    dump.DecreaseIndent();
    dump.EndVariable("m_Lists");
}

}  // namespace velko::sync
