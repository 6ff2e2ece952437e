/*
 * Brings a locally stored list table in line with a full snapshot from the service and reports
 * each added, updated or removed entry. ApplyListUpdate is the outer step: it checks the update,
 * opens a transaction, lets MergeListItems change the rows, stores the list's md5 and timestamp,
 * commits, and only then passes the recorded changes on. MergeListItems pairs rows with snapshot
 * entries, by a single key member through CSnapshotIndex or by the leading key columns, and each
 * entry is used at most once. Members whose names start with an underscore belong to the agent and
 * are neither taken from the service nor overwritten. MergeChanges stands apart and patches one
 * JSON value with another.
 */
#include "Agent/sync/store/ListSnapshot.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <strings.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/Logger.h"

namespace velko::sync {

namespace {

bool StartsWithUnderscore(const rapidjson::Value& name) { return name.GetStringLength() > 0 && name.GetString()[0] == '_'; }

// The service's entries never carry the agent's own members.
void DropPrivateMembers(rapidjson::Value& entry) {
    // RemoveMember puts the last member into the freed slot and returns that slot, so the iterator
    // must not advance after a removal or the moved member would go unchecked.
    for (auto it = entry.MemberBegin(); it != entry.MemberEnd();) {
        if (StartsWithUnderscore(it->name)) it = entry.RemoveMember(it);
        else ++it;
    }
}

// Groups key values that can be JSON-equal. Numbers go by their integral value where they have
// one, so 12 and 12.0 share a group; objects and arrays share one group that is searched in full.
bool KeyGroup(const rapidjson::Value& value, std::string& group) {
    // The leading letter keeps types apart: the string "12" becomes "s12" and the number 12
    // becomes "n12". A group only narrows the search; FindIn still compares the values themselves.
    switch (value.GetType()) {
        case rapidjson::kNullType: group = "0"; return true;
        case rapidjson::kFalseType: group = "f"; return true;
        case rapidjson::kTrueType: group = "t"; return true;
        case rapidjson::kStringType: group.assign("s").append(value.GetString(), value.GetStringLength()); return true;
        case rapidjson::kNumberType: {
            if (value.IsInt64()) {
                group = "n" + std::to_string(value.GetInt64());
            } else if (value.IsUint64()) {
                group = "u" + std::to_string(value.GetUint64());
            } else {
                const double d = value.GetDouble();
                // The bounds keep the cast inside the range of long long, since converting a
                // larger double is undefined. 12.0 becomes "n12" and 12.5 becomes "d12.500000".
                // With six decimals, close values can share a group, which the later comparison
                // sorts out.
                if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) group = "n" + std::to_string(static_cast<long long>(d));
                else group = "d" + std::to_string(d);
            }
            return true;
        }
        default: return false;
    }
}

// The snapshot's entries by key, built once per update; an entry matched once is used up, so
// among equal keys the first entry not yet matched wins.
class CSnapshotIndex {
public:
    // Stores positions in items and a reference to it, so the array must outlive the index and
    // keep its order and size. An entry without the key member is not indexed: Find cannot return
    // it, and it stays unused.
    CSnapshotIndex(rapidjson::Value& items, const std::string& keyMember) : m_Items(items), m_Used(items.Size(), false) {
        std::string group;
        for (rapidjson::SizeType i = 0; i < items.Size(); ++i) {
            auto key = items[i].FindMember(keyMember.c_str());
            if (key == items[i].MemberEnd()) continue;
            if (KeyGroup(key->value, group)) m_Groups[group].positions.push_back(i);
            else m_Complex.push_back(i);
        }
    }

    // The position of the first unused entry whose key equals value; -1 when none.
    long Find(const rapidjson::Value& value, const std::string& keyMember) {
        std::string group;
        if (!KeyGroup(value, group)) return FindIn(m_Complex, 0, value, keyMember);
        auto it = m_Groups.find(group);
        if (it == m_Groups.end()) return -1;
        // Moves past the used positions at the front for good, so many equal keys are not
        // rescanned each time. With positions {0, 3, 5} and entries 0 and 3 used, first becomes 2
        // and the search starts at entry 5.
        SGroup& g = it->second;
        while (g.first < g.positions.size() && m_Used[g.positions[g.first]]) ++g.first;
        return FindIn(g.positions, g.first, value, keyMember);
    }

    void Use(size_t position) { m_Used[position] = true; }
    bool IsUsed(size_t position) const { return m_Used[position]; }

private:
    struct SGroup {
        std::vector<size_t> positions;
        size_t first = 0;  // positions before it are used up
    };

    long FindIn(const std::vector<size_t>& positions, size_t from, const rapidjson::Value& value,
                const std::string& keyMember) {
        for (size_t i = from; i < positions.size(); ++i) {
            const size_t p = positions[i];
            if (m_Used[p]) continue;
            auto key = m_Items[static_cast<rapidjson::SizeType>(p)].FindMember(keyMember.c_str());
            // The key needs no check for being absent, because only entries that have it were
            // given a position. This holds as long as keyMember is the name passed to the
            // constructor.
            if (key->value == value) return static_cast<long>(p);
        }
        return -1;
    }

    rapidjson::Value& m_Items;
    std::vector<bool> m_Used;
    std::unordered_map<std::string, SGroup> m_Groups;
    std::vector<size_t> m_Complex;
};

// Without a key member: the first unused entry that agrees with the row on every leading key
// column both have, having compared at least one.
long FindByLeadingKeys(const rapidjson::Value& items, const CSnapshotIndex& index, const SListTableDefinition& definition,
                       const rapidjson::Value& row) {
    for (rapidjson::SizeType i = 0; i < items.Size(); ++i) {
        if (index.IsUsed(i)) continue;
        bool compared = false, equal = true;
        for (const SListTableColumn& column : definition.columns) {
            // Key columns stand first in the definition, so the first column that is not a key
            // ends the comparison.
            if (!column.key) break;
            auto a = items[i].FindMember(column.name.c_str());
            auto b = row.FindMember(column.name.c_str());
            // A key missing on either side is skipped and does not count as a difference. With
            // keys a and b, the row {a:1, b:2} matches the entry {a:1}, but an entry with neither
            // key is refused because nothing was compared.
            if (a == items[i].MemberEnd() || b == row.MemberEnd()) continue;
            compared = true;
            if (!(a->value == b->value)) {
                equal = false;
                break;
            }
        }
        if (compared && equal) return static_cast<long>(i);
    }
    return -1;
}

bool HasNullMember(const rapidjson::Value& entry) {
    for (auto it = entry.MemberBegin(); it != entry.MemberEnd(); ++it) {
        if (it->value.IsNull()) return true;
    }
    return false;
}

}  // namespace

// Gives a name only if the first column is a key and the second is not. An empty result, for no
// key or a compound one, makes MergeListItems match by leading key columns.
std::string ListKeyMember(const SListTableDefinition& definition) {
    const auto& columns = definition.columns;
    if (columns.empty() || !columns[0].key) return std::string();
    if (columns.size() > 1 && columns[1].key) return std::string();
    return columns[0].name;
}

// Checks the shape before anything is written; reason is set only when the result is false. The
// md5 must be present but may have any type.
bool IsWellFormedListData(const rapidjson::Value& update, std::string& reason) {
    if (!update.IsObject()) {
        reason = "not an object";
        return false;
    }
    if (!update.HasMember("md5")) {
        reason = "no md5";
        return false;
    }
    auto items = update.FindMember("items");
    if (items == update.MemberEnd()) {
        reason = "no items";
        return false;
    }
    if (!items->value.IsArray()) {
        reason = "items is not an array";
        return false;
    }
    for (const auto& entry : items->value.GetArray()) {
        if (!entry.IsObject()) {
            reason = "an item is not an object";
            return false;
        }
    }
    auto timestamp = update.FindMember("timestamp");
    // A missing timestamp or one that is not a number passes; ApplyListUpdate then stores -1.
    if (timestamp != update.MemberEnd() && timestamp->value.IsNumber()) {
        const auto& t = timestamp->value;
        // IsInt64 is tested first because GetInt64 may not be called on other numbers. A value
        // written as 5.0 is parsed as a double and is refused here too. The 32-bit range fits a
        // long on every platform.
        if (!t.IsInt64() || t.GetInt64() < std::numeric_limits<int32_t>::min() ||
            t.GetInt64() > std::numeric_limits<int32_t>::max()) {
            reason = "timestamp outside 32 bits";
            return false;
        }
    }
    return true;
}

// Returns whether any row was added, updated or removed. Rows are written one at a time, so the
// caller should hold a transaction, as ApplyListUpdate does. The items are altered too: they lose
// their underscore members.
bool MergeListItems(CSyncDb& db, const SListTableDefinition& definition, const std::string& keyMember,
                    rapidjson::Value& items, rapidjson::Document::AllocatorType& allocator,
                    const CListEntryNotify& notify) {
    if (!items.IsArray()) throw json::CJsonError("list items are not an array");
    // Every entry is checked before the table is touched, so a malformed one throws while the rows
    // are still unchanged.
    for (auto& entry : items.GetArray()) {
        if (!entry.IsObject()) throw json::CJsonError("a list item is not an object");
        DropPrivateMembers(entry);
    }
    CListTable table(db, definition);
    rapidjson::Value rows;
    {
        // The rows are read into memory and the iterator ends with this block, before the loop
        // below starts to change the same table.
        CListTableIterator all(db, definition, rapidjson::Value(), 0, std::string());
        all.FetchToArray(rows, allocator);
    }
    CSnapshotIndex index(items, keyMember);
    bool changed = false;
    for (auto& row : rows.GetArray()) {
        // Stays -1 for a row without the key member, which is then treated like one missing from
        // the snapshot.
        long found = -1;
        if (!keyMember.empty()) {
            auto key = row.FindMember(keyMember.c_str());
            if (key != row.MemberEnd()) found = index.Find(key->value, keyMember);
        } else {
            found = FindByLeadingKeys(items, index, definition, row);
        }
        if (found < 0) {
            auto command = row.FindMember("_cmd");
            if (command != row.MemberEnd() && !command->value.IsNull()) continue;  // kept until answered
            // The table gets the row with its nulls; they are stripped afterwards, for the
            // notification only.
            table.Remove(row);
            json::RemoveNullValues(row);
            notify(LIST_ENTRY_REMOVED, row);
            changed = true;
            continue;
        }
        const rapidjson::Value& counterpart = items[static_cast<rapidjson::SizeType>(found)];
        bool rowChanged = false;
        // Walks the row's members, so a snapshot member the row lacks is ignored, and one the
        // snapshot lacks is cleared. The row {id:1, name:"a", size:3} against {id:1, name:"b"}
        // becomes {id:1, name:"b", size:null} and gives one update.
        for (auto member = row.MemberBegin(); member != row.MemberEnd(); ++member) {
            if (StartsWithUnderscore(member->name)) continue;
            auto theirs = counterpart.FindMember(member->name);
            if (theirs != counterpart.MemberEnd()) {
                if (member->value != theirs->value) {
                    member->value.CopyFrom(theirs->value, allocator);
                    rowChanged = true;
                }
            } else if (!member->value.IsNull()) {
                member->value.SetNull();
                rowChanged = true;
            }
        }
        if (rowChanged) {
            table.Update(row);
            json::RemoveNullValues(row);
            notify(LIST_ENTRY_UPDATED, row);
            changed = true;
        }
        // Needed for unchanged rows as well: an entry not marked here would be added again by the
        // loop below.
        index.Use(static_cast<size_t>(found));
    }
    for (rapidjson::SizeType i = 0; i < items.Size(); ++i) {
        if (index.IsUsed(i)) continue;
        table.Add(items[i]);
        // Observers see entries without nulls. They are stripped from a copy so that the caller's
        // items keep them, and the copy is made only when there is a null to strip.
        if (HasNullMember(items[i])) {
            rapidjson::Value copy(items[i], allocator);
            json::RemoveNullValues(copy);
            notify(LIST_ENTRY_ADDED, copy);
        } else {
            notify(LIST_ENTRY_ADDED, items[i]);
        }
        changed = true;
    }
    return changed;
}

bool ApplyListUpdate(CSyncDb& db, const SListTableDefinition& definition, const std::string& keyMember,
                     rapidjson::Value& update, rapidjson::Document::AllocatorType& allocator,
                     const CListEntryNotify& notify) {
    const std::string& name = definition.name;
    // Comes before the shape check, because a NOT_MODIFIED answer need not carry md5 or items and
    // would be refused there.
    if (update.IsObject()) {
        auto timestamp = update.FindMember("timestamp");
        if (timestamp != update.MemberEnd() && timestamp->value.IsString() &&
            std::string(timestamp->value.GetString(), timestamp->value.GetStringLength()) == "NOT_MODIFIED") {
            CListsDb(db).SetNotModified(name);
            return false;
        }
    }
    std::string reason;
    if (!IsWellFormedListData(update, reason)) {
        VLOG(2, "Sync list " << name << " data refused: " << reason);
        return false;
    }
    long timestamp = -1;
    if (auto t = update.FindMember("timestamp"); t != update.MemberEnd() && t->value.IsInt64())
        timestamp = static_cast<long>(t->value.GetInt64());
    const rapidjson::Value& md5Value = update["md5"];
    const std::string md5 = md5Value.IsString() ? std::string(md5Value.GetString(), md5Value.GetStringLength())
                                                : std::string();

    // Reported once the rows are committed: a change that is rolled back was never made.
    rapidjson::Document scratch;
    // Declared after scratch so that it is destroyed first: the recorded values use memory owned
    // by scratch's allocator.
    std::vector<std::pair<EListEntryChange, rapidjson::Value>> changes;
    auto record = [&](EListEntryChange change, const rapidjson::Value& entry) {
        // A copy is needed because the rows are local to MergeListItems and are gone by the time
        // the changes are reported.
        changes.emplace_back(change, rapidjson::Value(entry, scratch.GetAllocator()));
    };
    bool changed = false;
    try {
        // Leaving the block without a commit rolls back. A CJsonError ends as false with no
        // notifications, while other exceptions reach the caller.
        sqlite3x::sqlite3_transaction transaction(db);
        changed = MergeListItems(db, definition, keyMember, update["items"], allocator, record);
        // With identical rows, a different md5 still counts as a change; a list with no stored md5
        // is compared as if it were empty.
        if (!changed) {
            CListInfoPtr stored = CListInfo::Find(db, name);
            const std::string storedMd5 = stored && stored->has_md5() ? stored->md5() : std::string();
            changed = storedMd5 != md5;
        }
        // Runs even when nothing changed, so the timestamp is renewed, and inside the transaction,
        // so md5 and rows are stored together or not at all.
        CListsDb(db).Update(name, md5, timestamp);
        transaction.commit();
    } catch (const json::CJsonError& e) {
        VLOG(2, "Sync list " << name << " update refused: " << e.what());
        return false;
    }
    for (const auto& [change, entry] : changes) notify(change, entry);
    return changed;
}

// Objects are merged member by member; anything else, arrays included, is replaced whole. {a:1,
// b:{c:2, d:3}} with {b:{c:5}, e:null} gives {a:1, b:{c:5, d:3}, e:null}: a null is stored and
// does not remove the member.
void MergeChanges(rapidjson::Value& target, const rapidjson::Value& changes,
                  rapidjson::Document::AllocatorType& allocator) {
    if (!target.IsObject() || !changes.IsObject()) {
        target.CopyFrom(changes, allocator);
        return;
    }
    for (auto it = changes.MemberBegin(); it != changes.MemberEnd(); ++it) {
        auto mine = target.FindMember(it->name);
        if (mine == target.MemberEnd()) {
            // Name and value are both copied with target's allocator, so ownership stays with
            // target. AddMember may move the members, which is why the look-up is repeated in each
            // round.
            target.AddMember(rapidjson::Value(it->name, allocator), rapidjson::Value(it->value, allocator), allocator);
        } else {
            MergeChanges(mine->value, it->value, allocator);
        }
    }
}

}  // namespace velko::sync
