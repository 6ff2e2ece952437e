#pragma once
// The base of the service-defined sync lists. One object per list lives in the lists manager for
// the engine's whole life; between the engine's start and stop it mirrors the service's list in
// its table "sync_list_<name>", applies the snapshots the service sends, answers queries, and
// carries the list's online commands.
//
// An online command (add a favorite, add a comment …) is written into its entry's "_cmd" column
// first, so the user interface sees the change at once and the command survives a restart; a
// CSyncListCommand then sends it, and the service's answer settles the entry. "_cmd" holds
// {"attrs": the entry's key, "payload": the request as sent, "update": EUpdateType,
// "reqId": the user interface's request id}, in that order.
//
// States: 2 up to date (after Initialize, or when a pending update is answered), 0 update
// required (the next request to the service includes the list), 1 update pending (asked, no
// answer yet).
//
// Engine thread only. Every change of an entry is reported to the engine's core client as
// NotifySyncListItemChanged; a snapshot's changes are reported once it is committed. Malformed
// list data and JSON assertions end only the list's update (logged, nothing written); statement
// failures throw sqlite3x::database_error with nothing written.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Agent/sync/store/ListSnapshot.h"
#include "Agent/sync/store/ListTable.h"
#include "common/data/InternalDump.h"
#include "common/data/Json.h"

namespace velko::sync {

class CUpdateEngine;
class CListsManager;

class CSyncListFactory {
public:
    using Allocator = rapidjson::Document::AllocatorType;
    // What the service's acceptance of a command does to its entry.
    enum EUpdateType : int32_t {
        UPDATE_KEEP = 0,     // written back as the command left it
        UPDATE_REFRESH = 1,  // written back; the list is fetched again
        UPDATE_REMOVE = 2,   // the entry goes
    };
    enum EState : int32_t { STATE_REQUIRED = 0, STATE_PENDING = 1, STATE_UP_TO_DATE = 2 };

    CSyncListFactory(const std::string& name, long expirationDelay);
    virtual ~CSyncListFactory();
    CSyncListFactory(const CSyncListFactory&) = delete;
    CSyncListFactory& operator=(const CSyncListFactory&) = delete;

    virtual void Initialize(CUpdateEngine* engine);
    virtual void Halt();
    virtual bool IsValid();
    virtual bool ProcessUpdate(rapidjson::Value& update);
    virtual bool ProcessItems(rapidjson::Value& items);
    virtual void FindItems(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator, int limit);
    virtual bool FindItem(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator);
    virtual void AddItem(const rapidjson::Value& item);
    virtual void UpdateItem(const rapidjson::Value& item);
    virtual void RemoveItem(const rapidjson::Value& item);
    virtual bool ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request);
    virtual std::string GetCommand(const rapidjson::Value& cmd);
    virtual void ProcessCommandResponse(const rapidjson::Value& cmd, bool success, const std::string& response);
    virtual void ProcessOnlineResponse(rapidjson::Document& item, const rapidjson::Value& cmd, bool success,
                                       rapidjson::Document& response);
    virtual void SetUpdateRequired();
    virtual void SetPendingUpdate();
    virtual void SetUpdateFinished();

    const std::string& Name() const { return m_Definition.name; }
    const SListTableDefinition& Definition() const { return m_Definition; }
    long ExpirationDelay() const { return m_ExpirationDelay; }
    int32_t State() const { return m_State; }
    CUpdateEngine* Engine() const { return m_Engine; }
    const std::string& KeyMember() const { return m_KeyMember; }
    void SetManager(CListsManager* manager) { m_Manager = manager; }

    long LastUpdated();
    void GetItems(rapidjson::Document& result);
    void FindItems(rapidjson::Document& result, const rapidjson::Value& filter, int limit) {
        FindItems(result, filter, result.GetAllocator(), limit);
    }
    bool FindItem(rapidjson::Document& result, const rapidjson::Value& filter) {
        return FindItem(result, filter, result.GetAllocator());
    }
    bool HasCommandColumn() const;
    void LoadCommands();
    void ScheduleCommand(const rapidjson::Value& entry);
    void UpdateCommand(int requestId, const rapidjson::Value& attrs, const rapidjson::Value& payload,
                       const rapidjson::Value& changes, EUpdateType update);
    void InternalDump(CInternalDump& dump);

protected:
    void AddColumn(const char* name, const char* type, int kind, bool key = false) {
        m_Definition.columns.push_back(SListTableColumn{name, type, kind, key});
    }
    // Reported at once, or after the commit while a snapshot is being applied.
    void Notify(EListEntryChange change, const rapidjson::Value& entry);
    void RequestListsUpdate();
    // Whether the entries of this list's data must be objects (the recents list's are values).
    virtual bool EntriesAreObjects() const { return true; }
    static bool IsNotModified(const rapidjson::Value& update);

    SListTableDefinition m_Definition;
    long m_ExpirationDelay;
    CUpdateEngine* m_Engine = nullptr;
    CListsManager* m_Manager = nullptr;
    std::string m_KeyMember;
    int32_t m_State = STATE_UP_TO_DATE;

private:
    bool CheckListData(rapidjson::Value& update, std::string& reason);
    void DropDeferred();

    bool m_Deferring = false;
    rapidjson::Document m_Deferred{rapidjson::kArrayType};
    std::vector<EListEntryChange> m_DeferredChanges;
};

}  // namespace velko::sync
