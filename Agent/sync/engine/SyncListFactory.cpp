/*
 * Keeps one service list in a local SQLite table and carries its online commands. A snapshot goes
 * through ProcessUpdate: CheckListData refuses or trims bad data before any row is written,
 * ProcessItems merges the rest in one transaction, and Notify holds the changes back until the
 * commit. A command goes through UpdateCommand, which stores it in the entry's _cmd column and
 * schedules it; GetCommand and ProcessCommandResponse later act only if the row still holds that
 * same command. Initialize must come first, as the table methods use m_Engine untested.
 */
#include "Agent/sync/engine/SyncListFactory.h"

#include <cmath>
#include <set>

#include "Agent/sync/engine/ListCommands.h"
#include "Agent/sync/engine/ListsManager.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/Loggable.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

bool IsNotNullColumn(const SListTableColumn& column) {
    std::string type = column.type;
    for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
    return type.find("not null") != std::string::npos;
}

// Unlike IsNotNullColumn this compares case-sensitively, so a key column's type has to start with
// lowercase "integer" for CheckListData to check its keys.
bool IsIntegerKey(const SListTableColumn& column) { return column.key && column.type.rfind("integer", 0) == 0; }

}  // namespace

CSyncListFactory::CSyncListFactory(const std::string& name, long expirationDelay) : m_ExpirationDelay(expirationDelay) {
    m_Definition.name = name;
}

CSyncListFactory::~CSyncListFactory() = default;

void CSyncListFactory::Initialize(CUpdateEngine* engine) {
    m_Engine = engine;
    m_State = STATE_UP_TO_DATE;
    // A list without columns has no table and is done here; its key member stays unset and no
    // commands are loaded.
    if (m_Definition.columns.empty()) return;
    // The index must exist before CheckListData looks m_KeyMember up in it, and the table before
    // LoadCommands reads it.
    m_Definition.DoIndex();
    CListTable(engine->SyncDb(), m_Definition).CreateTable();
    m_KeyMember = ListKeyMember(m_Definition);
    if (HasCommandColumn()) LoadCommands();
}

void CSyncListFactory::Halt() { m_Engine = nullptr; }

// Without an engine or a connection the list counts as valid, since it could not be fetched
// anyway. Otherwise it must be up to date and younger than its delay: with a last update at 1000
// and a delay of 10800 it is valid at 11799 and not at 11800. A list with no stored record has a
// last update of 0.
bool CSyncListFactory::IsValid() {
    if (!m_Engine || !m_Engine->UpdateScheduler().m_Connected) return true;
    if (m_State != STATE_UP_TO_DATE) return false;
    return platform::UnixNow() < LastUpdated() + m_ExpirationDelay;
}

bool CSyncListFactory::IsNotModified(const rapidjson::Value& update) {
    if (!update.IsObject()) return false;
    auto timestamp = update.FindMember("timestamp");
    return timestamp != update.MemberEnd() && timestamp->value.IsString() &&
           std::string(timestamp->value.GetString(), timestamp->value.GetStringLength()) == "NOT_MODIFIED";
}

// Decides the fate of a snapshot before anything is written, and may shorten its items in place. A
// missing not-null value or a non-integer key refuses the whole list; an entry without a key, or
// with a key seen before, is only dropped.
bool CSyncListFactory::CheckListData(rapidjson::Value& update, std::string& reason) {
    if (EntriesAreObjects()) {
        if (!IsWellFormedListData(update, reason)) return false;
    } else {
        // The same checks, for entries that are plain values.
        rapidjson::Document probe(rapidjson::kObjectType);
        if (!update.IsObject()) {
            reason = "not an object";
            return false;
        }
        for (auto it = update.MemberBegin(); it != update.MemberEnd(); ++it)
            if (it->name != "items") probe.AddMember(rapidjson::Value(it->name, probe.GetAllocator()),
                                                     rapidjson::Value(it->value, probe.GetAllocator()),
                                                     probe.GetAllocator());
        auto items = update.FindMember("items");
        if (items == update.MemberEnd() || !items->value.IsArray()) {
            reason = items == update.MemberEnd() ? "no items" : "items is not an array";
            return false;
        }
        // The entries are not objects, so the shared check gets the other members with an empty
        // items array, and the entries get only the null test below.
        probe.AddMember("items", rapidjson::Value(rapidjson::kArrayType), probe.GetAllocator());
        if (!IsWellFormedListData(probe, reason)) return false;
        for (const auto& value : items->value.GetArray()) {
            if (value.IsNull()) {
                reason = "an item is null";
                return false;
            }
        }
        return true;
    }
    // What SQLite would refuse as a failing statement is refused here, before any is run: a key
    // that the integer key column cannot hold, and a column declared not null left empty.
    rapidjson::Value& items = update["items"];
    const SListTableColumn* key = nullptr;
    if (!m_KeyMember.empty()) {
        auto it = m_Definition.index.find(m_KeyMember);
        if (it != m_Definition.index.end() && IsIntegerKey(m_Definition.columns[it->second]))
            key = &m_Definition.columns[it->second];
    }
    std::set<long long> seen;
    // The index moves on only when an entry is kept, because Erase shifts the next one into its
    // place: of the keys 5, 5, 7 the second 5 goes at index 1, and 7 is then checked at index 1.
    for (rapidjson::SizeType i = 0; i < items.Size();) {
        rapidjson::Value& entry = items[i];
        for (const SListTableColumn& column : m_Definition.columns) {
            if (!IsNotNullColumn(column) || column.name[0] == '_') continue;
            auto member = entry.FindMember(column.name.c_str());
            if (member == entry.MemberEnd() || member->value.IsNull()) {
                reason = "an item has no " + column.name;
                return false;
            }
        }
        if (key) {
            auto member = entry.FindMember(key->name.c_str());
            if (member == entry.MemberEnd() || member->value.IsNull()) {
                // Without its key the row would take the next rowid, which a later row names as its
                // key: the insert would fail and the whole list with it.
                VLOG(2, "Sync list " << Name() << ": an item without " << key->name << " ignored");
                items.Erase(items.Begin() + i);
                continue;
            }
            if (!member->value.IsInt64()) {
                reason = "an item's " + key->name + " is not an integer";
                return false;
            }
            if (!seen.insert(member->value.GetInt64()).second) {
                // The first entry of a key wins; the table cannot hold a second one.
                VLOG(2, "Sync list " << Name() << ": duplicate " << key->name << " " << member->value.GetInt64()
                                     << " ignored");
                items.Erase(items.Begin() + i);
                continue;
            }
        }
        ++i;
    }
    return true;
}

// Returns whether the list changed. An unmodified or refused update gives false, and so does a
// JSON error, while other errors are passed on once the held-back notes are dropped.
bool CSyncListFactory::ProcessUpdate(rapidjson::Value& update) {
    // Done before the data is looked at, so a refused or unmodified answer ends the pending state
    // too.
    SetUpdateFinished();
    CSyncDb& db = m_Engine->SyncDb();
    if (IsNotModified(update)) {
        CListsDb(db).SetNotModified(Name());
        return false;
    }
    std::string reason;
    bool wellFormed = false;
    try {
        wellFormed = CheckListData(update, reason);
    } catch (const json::CJsonError& e) {
        reason = e.what();
    }
    if (!wellFormed) {
        VLOG(2, "Sync list " << Name() << " data refused: " << reason);
        return false;
    }
    long timestamp = -1;
    if (auto t = update.FindMember("timestamp"); t != update.MemberEnd() && t->value.IsInt64())
        timestamp = static_cast<long>(t->value.GetInt64());
    const rapidjson::Value& md5Value = update["md5"];
    const std::string md5 =
        md5Value.IsString() ? std::string(md5Value.GetString(), md5Value.GetStringLength()) : std::string();

    // From here Notify collects instead of reporting, so the core client hears nothing of changes
    // that may still be rolled back.
    m_Deferring = true;
    DropDeferred();
    bool changed = false;
    try {
        sqlite3x::sqlite3_transaction transaction(db);
        changed = ProcessItems(update["items"]);
        // The merge found no differing row, but the list still counts as changed if the service's
        // md5 differs from the stored one. That one is read before Update overwrites it.
        if (!changed) {
            CListInfoPtr stored = CListInfo::Find(db, Name());
            const std::string storedMd5 = stored && stored->has_md5() ? stored->md5() : std::string();
            changed = storedMd5 != md5;
        }
        CListsDb(db).Update(Name(), md5, timestamp);
        transaction.commit();
    } catch (const json::CJsonError& e) {
        m_Deferring = false;
        DropDeferred();
        VLOG(2, "Sync list " << Name() << " update refused: " << e.what());
        return false;
    } catch (...) {
        LogCurrentException("Sync list: deferred changes dropped; passing on", 4);
        m_Deferring = false;
        DropDeferred();
        throw;
    }
    m_Deferring = false;
    // The notes are moved into locals with m_Deferring already off; while it was on, Notify would
    // put each one back into the queue instead of reporting it.
    rapidjson::Document notes;
    notes.Swap(m_Deferred);
    std::vector<EListEntryChange> kinds;
    kinds.swap(m_DeferredChanges);
    for (rapidjson::SizeType i = 0; i < notes.Size(); ++i) Notify(kinds[i], notes[i]);
    return changed;
}

void CSyncListFactory::DropDeferred() {
    // A fresh document: the old one's pool goes with it (clearing would keep its memory).
    rapidjson::Document fresh(rapidjson::kArrayType);
    m_Deferred.Swap(fresh);
    m_DeferredChanges.clear();
}

bool CSyncListFactory::ProcessItems(rapidjson::Value& items) {
    rapidjson::Document scratch;
    return MergeListItems(m_Engine->SyncDb(), m_Definition, m_KeyMember, items, scratch.GetAllocator(),
                          [this](EListEntryChange change, const rapidjson::Value& entry) { Notify(change, entry); });
}

void CSyncListFactory::Notify(EListEntryChange change, const rapidjson::Value& entry) {
    if (m_Deferring) {
        // A deep copy, because the entry belongs to the merge and its memory may be gone by the
        // time of the commit.
        m_Deferred.PushBack(rapidjson::Value(entry, m_Deferred.GetAllocator()), m_Deferred.GetAllocator());
        m_DeferredChanges.push_back(change);
        return;
    }
    // EListEntryChange is cast by value, so EListItemChange has to number its kinds the same way.
    if (m_Engine && m_Engine->CoreClient())
        m_Engine->CoreClient()->NotifySyncListItemChanged(Name(), EListItemChange(change), entry);
}

void CSyncListFactory::FindItems(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator,
                                 int limit) {
    CListTableIterator it(m_Engine->SyncDb(), m_Definition, filter, limit, std::string());
    it.FetchToArray(result, allocator);
}

bool CSyncListFactory::FindItem(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator) {
    CListTableIterator it(m_Engine->SyncDb(), m_Definition, filter, 1, std::string());
    if (!it.Next()) {
        result.SetNull();
        return false;
    }
    it.Get(result, allocator);
    return true;
}

void CSyncListFactory::AddItem(const rapidjson::Value& item) { CListTable(m_Engine->SyncDb(), m_Definition).Add(item); }

void CSyncListFactory::UpdateItem(const rapidjson::Value& item) {
    CListTable(m_Engine->SyncDb(), m_Definition).Update(item);
}

void CSyncListFactory::RemoveItem(const rapidjson::Value& item) {
    CListTable(m_Engine->SyncDb(), m_Definition).Remove(item);
}

bool CSyncListFactory::ProcessOnlineRequest(int, rapidjson::Value&, rapidjson::Document&) { return false; }

void CSyncListFactory::SetUpdateRequired() {
    VLOG(4, "Sync list update required " << Name());
    m_State = STATE_REQUIRED;
}

void CSyncListFactory::SetPendingUpdate() { m_State = STATE_PENDING; }

void CSyncListFactory::SetUpdateFinished() {
    // An update required again while the answer was on its way stays required, because only the
    // pending state is turned into up to date.
    if (m_State == STATE_PENDING) m_State = STATE_UP_TO_DATE;
}

long CSyncListFactory::LastUpdated() {
    CListInfoPtr info = CListInfo::Find(m_Engine->SyncDb(), Name());
    return info ? info->last_updated() : 0;
}

void CSyncListFactory::GetItems(rapidjson::Document& result) { FindItems(result, rapidjson::Value(), 0); }

bool CSyncListFactory::HasCommandColumn() const {
    for (const SListTableColumn& column : m_Definition.columns)
        if (column.name == "_cmd") return true;
    return false;
}

void CSyncListFactory::LoadCommands() {
    rapidjson::Document rows(rapidjson::kArrayType);
    {
        // The inner block ends the iterator, and with it the open read, before the commands are
        // scheduled.
        CListTableIterator it(m_Engine->SyncDb(), m_Definition, "_cmd is not null");
        it.FetchToArray(rows);
    }
    for (const auto& row : rows.GetArray()) ScheduleCommand(row);
}

void CSyncListFactory::ScheduleCommand(const rapidjson::Value& entry) {
    const rapidjson::Value& cmd = entry["_cmd"];
    VLOG(4, "Schedule sync list command: " << LoggableJson(cmd));
    m_Engine->UpdateScheduler().Process(new CSyncListCommand(this, cmd), true);
}

// Stores a user's command in the row that matches attrs, or in a new row, and then schedules it.
// changes holds the values to show at once and may be null. A second command for the same entry
// replaces the first in _cmd, and GetCommand then gives the first one nothing to send.
void CSyncListFactory::UpdateCommand(int requestId, const rapidjson::Value& attrs, const rapidjson::Value& payload,
                                     const rapidjson::Value& changes, EUpdateType update) {
    // cmd is built with entry's allocator because it is later moved into entry, and a rapidjson
    // value must not outlive the allocator that holds its members.
    rapidjson::Document entry;
    auto& a = entry.GetAllocator();
    rapidjson::Value cmd(rapidjson::kObjectType);
    cmd.AddMember("attrs", rapidjson::Value(attrs, a), a);
    cmd.AddMember("payload", rapidjson::Value(payload, a), a);
    cmd.AddMember("update", int32_t(update), a);
    cmd.AddMember("reqId", requestId, a);
    if (FindItem(entry, attrs)) {
        auto member = entry.FindMember("_cmd");
        if (member == entry.MemberEnd()) entry.AddMember("_cmd", cmd, a);
        else member->value = cmd;
        if (!changes.IsNull()) MergeChanges(entry, changes, a);
        UpdateItem(entry);
        Notify(LIST_ENTRY_UPDATED, entry);
    } else {
        entry.CopyFrom(attrs, a);
        entry.RemoveMember("_cmd");
        entry.AddMember("_cmd", rapidjson::Value(), a);
        if (!changes.IsNull()) json::AddDefaultValues(entry, changes);
        entry["_cmd"] = cmd;
        AddItem(entry);
        rapidjson::Document copy;
        copy.CopyFrom(entry, copy.GetAllocator());
        json::RemoveNullValues(copy);
        Notify(LIST_ENTRY_ADDED, copy);
    }
    ScheduleCommand(entry);
}

// Returns the request to send, or an empty string if the entry is gone or holds another command by
// now. Comparing the whole object includes reqId, so two equal requests with different ids count
// as different.
std::string CSyncListFactory::GetCommand(const rapidjson::Value& cmd) {
    if (!cmd.IsObject() || !cmd.HasMember("attrs") || !cmd.HasMember("payload")) return std::string();
    rapidjson::Document entry;
    if (!FindItem(entry, cmd["attrs"])) return std::string();
    auto current = entry.FindMember("_cmd");
    if (current == entry.MemberEnd() || !(current->value == cmd)) return std::string();
    return json::ToString(cmd["payload"]);
}

void CSyncListFactory::ProcessCommandResponse(const rapidjson::Value& cmd, bool success, const std::string& response) {
    VLOG(4, Name() << " command response " << LoggableJsonText(response));
    rapidjson::Document entry;
    if (!cmd.IsObject() || !cmd.HasMember("attrs") || !FindItem(entry, cmd["attrs"])) {
        VLOG(2, Name() << " command response ignored " << LoggableJsonText(response) << ": item not found");
        return;
    }
    auto current = entry.FindMember("_cmd");
    if (current == entry.MemberEnd() || !(current->value == cmd)) {
        VLOG(2, Name() << " command response ignored " << LoggableJsonText(response) << ": command is different");
        return;
    }
    // Cleared before ProcessOnlineResponse, so the entry it writes back no longer carries the
    // settled command.
    current->value.SetNull();
    rapidjson::Document answer;
    json::ParseObject(answer, response);
    auto payload = cmd.FindMember("payload");
    // Members of the request fill the gaps in the answer; the comments list reads "command" and
    // "itemid" from it.
    if (payload != cmd.MemberEnd() && payload->value.IsObject()) json::AddDefaultValues(answer, payload->value);
    if (!success) {
        answer.RemoveMember("error");
        json::Add(answer, "error", response);
    }
    ProcessOnlineResponse(entry, cmd, success, answer);
    auto reqId = cmd.FindMember("reqId");
    const int requestId = reqId != cmd.MemberEnd() && reqId->value.IsInt() ? reqId->value.GetInt() : 0;
    if (m_Engine && m_Engine->CoreClient())
        m_Engine->CoreClient()->NotifyServerResponse("browse-command", requestId, json::ToString(answer));
}

void CSyncListFactory::ProcessOnlineResponse(rapidjson::Document& item, const rapidjson::Value& cmd, bool success,
                                             rapidjson::Document&) {
    if (!success) {
        // The stored md5 is reset along with the timestamp, so that the next snapshot compares
        // unequal in ProcessUpdate and counts as changed even if the merge finds no differing row.
        CListsDb(m_Engine->SyncDb()).Update(Name(), std::string(), -1);
        SetUpdateRequired();
        RequestListsUpdate();
        UpdateItem(item);
        return;
    }
    auto update = cmd.FindMember("update");
    const int type = update != cmd.MemberEnd() && update->value.IsInt() ? update->value.GetInt() : -1;
    switch (type) {
        case UPDATE_KEEP: UpdateItem(item); break;
        case UPDATE_REFRESH:
            SetUpdateRequired();
            RequestListsUpdate();
            UpdateItem(item);
            break;
        case UPDATE_REMOVE:
            // Reported before the removal; RemoveItem is virtual, so the marking lists can clear
            // their flag on the local item here too.
            Notify(LIST_ENTRY_REMOVED, item);
            RemoveItem(item);
            break;
        default: break;
    }
}

void CSyncListFactory::RequestListsUpdate() {
    if (m_Manager) m_Manager->RequestUpdate(false);
}

void CSyncListFactory::InternalDump(CInternalDump& dump) {
    dump.Dump("m_ExpirationDelay", static_cast<long long>(m_ExpirationDelay));
    dump.Dump("IsValid", IsValid());
}

}  // namespace velko::sync
