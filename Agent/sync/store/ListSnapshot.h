#pragma once
// Applying the service's data for one sync list to its table: the checks on what the service
// sent, the merge of a full snapshot row by row, the stored version, and the JSON helpers the
// lists share (merging changes into an entry, texts fit for the log).
//
// Service entries never bring members whose names start with "_" (the agent's own bookkeeping,
// such as a pending command in "_cmd"): they are dropped before anything is compared or stored.
// Malformed list data is refused whole, logged, and leaves the list untouched; it never reaches
// SQLite as a failing statement.
//
// Engine thread only; the connection and the definition are borrowed for the call.
#include <functional>
#include <string>

#include "Agent/sync/store/ListTable.h"

namespace velko::sync {

// Entry changes reported while a snapshot is merged, with the values of the engine's list-item
// change: 0 added, 1 updated, 2 removed.
enum EListEntryChange : int32_t { LIST_ENTRY_ADDED = 0, LIST_ENTRY_UPDATED = 1, LIST_ENTRY_REMOVED = 2 };
using CListEntryNotify = std::function<void(EListEntryChange change, const rapidjson::Value& entry)>;

// The member that identifies an entry on its own: the first column's name when that column is a
// key and the second (if any) is not; otherwise empty (entries then match on their leading keys).
std::string ListKeyMember(const SListTableDefinition& definition);

// True for list data from the service that can be applied: an object with "md5" and "items",
// "items" an array of objects, a numeric "timestamp" an integer within 32 bits. Otherwise false
// with the reason.
bool IsWellFormedListData(const rapidjson::Value& update, std::string& reason);

// Merges a snapshot (an array of entry objects, consumed) into the list's table: stored rows the
// snapshot lacks are removed unless they carry a pending command, rows whose members differ are
// updated (a member the service stopped sending becomes null), the rest of the snapshot is added.
// Entries pair up by key, the first snapshot entry winning among equal keys. Returns whether
// anything changed. Runs inside the caller's transaction; changes are reported through notify as
// they are written (removed and updated rows without their null members).
bool MergeListItems(CSyncDb& db, const SListTableDefinition& definition, const std::string& keyMember,
                    rapidjson::Value& items, rapidjson::Document::AllocatorType& allocator,
                    const CListEntryNotify& notify);

// Applies one list's object of the service's list data in one transaction: "NOT_MODIFIED" only
// refreshes the list's time; otherwise the snapshot is merged and the version (md5, timestamp)
// stored. Returns whether the list changed (its rows, or its md5). Malformed data, or a JSON
// assertion on the way, ends only this list's update: logged, nothing written, false. The
// changes are reported after the commit, in the order they were made. Statement failures throw
// sqlite3x::database_error with nothing written.
bool ApplyListUpdate(CSyncDb& db, const SListTableDefinition& definition, const std::string& keyMember,
                     rapidjson::Value& update, rapidjson::Document::AllocatorType& allocator,
                     const CListEntryNotify& notify);

// When either is not an object target becomes a copy of changes; otherwise each member of
// changes is added to target when missing and merged into it when present.
void MergeChanges(rapidjson::Value& target, const rapidjson::Value& changes,
                  rapidjson::Document::AllocatorType& allocator);

}  // namespace velko::sync
