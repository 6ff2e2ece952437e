// Random renames and deletes from the service, mixed with new folders and files, local changes
// and the commits after the disk work: the rows stay one per server file id, inside their
// project, without a cycle, and the only refusals are the consistency errors of the rules.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/update/DeleteFolderUpdater.h"
#include "Agent/sync/update/testing/ServerUpdateRows.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateRowsTest;

// The condition is pasted into the statement as it stands, so callers pass fixed SQL; "1" selects
// the whole table. The rows are copied into a vector and the reader ends with the call, which
// leaves the caller free to update or delete rows while going through the result.
std::vector<CSyncItemPtr> RenameRows(CItemsDb& items, const std::string& where) {
    std::vector<CSyncItemPtr> rows;
    sqlite3x::sqlite3_command command(items.Connection(), "select * from sync_items where " + where);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) rows.emplace_back(new CSyncItem(reader));
    return rows;
}

// Empty when every row has its own server file id and reaches its project's root folder without
// a cycle; otherwise what is wrong.
std::string CheckRenameRows(CItemsDb& items) {
    {
        // Rows without a server file id are left out: several of them may exist side by side, such
        // as new local items that were not sent yet.
        sqlite3x::sqlite3_command command(items.Connection(),
                                          "select srv_file_id from sync_items where srv_file_id is not null "
                                          "group by srv_file_id having count(*) > 1");
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (reader.read()) return "two rows with server file id " + reader.getstring(0);
    }
    // The parent links are read once into a map, so the climb below needs no query per level.
    std::map<long long, long long> parents;
    for (const CSyncItemPtr& row : RenameRows(items, "1")) parents[row->id()] = row->parent_id();
    for (const auto& [id, parent] : parents) {
        // The set starts with the row itself, so a cycle that leads back to the start is found
        // too. With 7 below 9 and 9 below 7, the climb from 7 adds 9, comes to 7 again, fails to
        // insert it and reports a cycle through 7.
        std::set<long long> seen{id};
        long long at = parent;
        // Parent 0 marks a project's root folder and ends the climb well. A parent id with no row
        // of its own means the row hangs outside its project.
        while (at != 0) {
            auto up = parents.find(at);
            if (up == parents.end()) return "row " + std::to_string(id) + " is outside its project";
            if (!seen.insert(at).second) return "parent cycle through " + std::to_string(at);
            at = up->second;
        }
    }
    return std::string();
}

class RenamesPropertyTest : public CServerUpdateRowsTest {};

// Each event reads the rows afresh, draws one of nine kinds and applies it to a random row. A
// refusal on the allowed list is counted and the run goes on; another exception or a broken
// invariant fills the failure text, which ends the loop.
TEST_F(RenamesPropertyTest, RandomRenamesAndDeletesOverRandomLocalStatesKeepTheRowsConsistent) {
    m_Log.SetTraceLevel(1);
    const std::set<std::string> allowed = {"Item type mismatch", "Update of item with different fileid",
                                           "Request create item which already exists",
                                           "Sync item cannot make unique name", "Invalid conflict item",
                                           "Sync item parent cycle"};
    // Few names make collisions frequent, and "a.txt" beside "A.txt" brings in pairs that differ
    // in case alone, which the conflict rules compare without regard to case.
    const char* const names[] = {"a.txt", "A.txt", "b.doc", "c", "d", "e.pdf"};
    std::map<std::string, int> refusals;
    std::map<int, int> done;
    std::string failure;
    int event = 0;
    OnEngine([&] {
        // The fixed seed repeats the same sequence of draws, so a reported event number can be
        // reached again. The modulo in pick avoids the standard distributions, whose results
        // differ between libraries.
        std::mt19937 random(20261215);
        auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
        CItemsDb& items = Engine().ItemsDb();
        for (event = 0; event < 10000 && failure.empty(); ++event) {
            std::vector<CSyncItemPtr> folders = RenameRows(items, "item_type=2");
            std::vector<CSyncItemPtr> files = RenameRows(items, "item_type=1");
            // The condition parent_id!=0 keeps project roots away from the events that delete or
            // rename. The folder list therefore still holds the root, and pick, which divides by
            // the count, gets no zero for it.
            std::vector<CSyncItemPtr> below = RenameRows(items, "parent_id!=0");
            CSyncItemPtr folder = folders[pick(folders.size())];
            const std::string name = names[pick(std::size(names))];
            const int kind = static_cast<int>(pick(9));
            try {
                if (kind == 8) {
                    // The service deletes a folder: walked to its end, one transaction per step.
                    std::vector<CSyncItemPtr> subfolders = RenameRows(items, "item_type=2 and parent_id!=0");
                    if (!subfolders.empty()) {
                        CSyncItemPtr target = subfolders[pick(subfolders.size())];
                        std::unique_ptr<SDeleteFolderUpdater> updater = Update().RequestDeleteFolder(0, target.Get());
                        CCommandContext context(&Engine(), target->id());
                        // The step limit keeps a walk that does not finish from hanging the run.
                        // The walk stays outside the transaction used for the other kinds because
                        // its steps bring their own.
                        for (int step = 0; updater && step < 1000 && updater->ProcessMore(context); ++step) {
                        }
                        ++done[kind];
                    }
                } else {
                    // A refusal thrown before the commit rolls the whole event back, so a rename
                    // that fails halfway leaves no changed row for the next event.
                    sqlite3x::sqlite3_transaction transaction(Engine().SyncDb());
                    CServerUpdate update = Update();
                    switch (kind) {
                        case 0:
                            // Fresh folder ids: a folder announced with the id of one of its
                            // own ancestors is the collision rules' business, not this test's.
                            update.CreateFolder(folder.Get(), "d" + std::to_string(event), long(pick(3)), name,
                                                EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE),
                                                long(pick(3)));
                            break;
                        case 1: {
                            SServerCreateFile request;
                            request.m_RootId = m_RootId;
                            request.m_Parent = folder;
                            // Only forty ids, "f0" to "f39", serve the whole run, so many requests
                            // name a file that already has a row, often in another folder or under
                            // another name.
                            request.m_ServerFileId = "f" + std::to_string(pick(40));
                            request.m_ServerLut = std::to_string(pick(3));
                            request.m_Name = name;
                            request.m_Size = static_cast<long long>(pick(3));
                            request.m_Mtime = long(pick(3));
                            request.m_Md5 = "m" + std::to_string(pick(3));
                            update.CreateFile(request);
                            break;
                        }
                        case 2:
                            if (!below.empty()) update.RequestRename(below[pick(below.size())].Get(), name);
                            break;
                        case 3:
                            if (!files.empty()) {
                                CSyncItemPtr file = files[pick(files.size())];
                                const std::string md5 = "m" + std::to_string(pick(3));
                                // The lut, mtime, size and md5 come from the same three values
                                // CreateFile uses, so the deleted version sometimes matches the
                                // row and sometimes does not. The coin toss for the md5 pointer
                                // switches RequestDeleteFile between comparing md5 and comparing
                                // mtime with size.
                                update.RequestDeleteFile(file.Get(), std::to_string(pick(3)), long(pick(3)),
                                                         static_cast<long long>(pick(3)), pick(2) ? &md5 : nullptr,
                                                         static_cast<long long>(pick(3)));
                            }
                            break;
                        case 4: {
                            // The disk rename is done.
                            std::vector<CSyncItemPtr> renamed = RenameRows(items, "flags & 2048 or flags & 2");
                            if (!renamed.empty()) update.CommitItemRenamed(renamed[pick(renamed.size())].Get());
                            break;
                        }
                        case 5: {
                            // The disk delete is done.
                            std::vector<CSyncItemPtr> deleted = RenameRows(items, "status=6 and parent_id!=0");
                            // CommitItemDeleted itself returns without a change for a row in a
                            // status other than PendingDelete.
                            if (!deleted.empty()) update.CommitItemDeleted(deleted[pick(deleted.size())].Get());
                            break;
                        }
                        case 6:
                            if (!below.empty()) {
                                // A local change of any kind.
                                CSyncItemPtr item = below[pick(below.size())];
                                const ESyncItemStatus statuses[] = {AgentDirty,    DirtyRejected,  PendingDelete,
                                                                    AgentObsolete, NewPlaceholder, InSync,
                                                                    ServerDirty};
                                // Status and flags are drawn independently, seven by five, so the
                                // 35 pairs include combinations that the server update alone would
                                // hardly produce. FLAG_REQ_RENAME can land on a row without a
                                // server name, which CommitItemRenamed must survive by keeping the
                                // local name.
                                item->set_status(statuses[pick(std::size(statuses))]);
                                const uint32_t flags[] = {0, FLAG_NOTIFY_DIRTY, FLAG_REQ_RENAME, FLAG_CONFLICT,
                                                          FLAG_UNSUBSCRIBE | FLAG_SEND_UNSUBSCRIBE};
                                item->set_flags(flags[pick(std::size(flags))]);
                                // One time in four the row loses its server file id, which frees
                                // that id for a later CreateFile.
                                if (pick(4) == 0) item->set_srv_file_id_null();
                                items.Update(item.Get(), NO_SYNC_OPERATION);
                            }
                            break;
                        case 7: {
                            // A new local item, never sent.
                            CSyncItemPtr local = testing::NewItem(folder->id(), pick(2) ? ITEM_TYPE_FILE
                                                                                        : ITEM_TYPE_FOLDER,
                                                                  name, PERM_UPDATE);
                            local->set_status(AgentDirty);
                            local->set_flags(FLAG_NOTIFY_DIRTY);
                            // The drawn name is often taken in the folder already, so it is made
                            // unique before the row is stored.
                            items.MakeUniqueInFolder(local.Get());
                            items.Create(local.Get(), NO_SYNC_OPERATION);
                            break;
                        }
                    }
                    transaction.commit();
                    // Reached only after the commit: refused events do not count, while an event
                    // that found no row to work on does.
                    ++done[kind];
                }
            } catch (const CConsistencyError& e) {
                // The conflict error of ResolveNameConflict arrives here as well. The comparison
                // uses the bare message, without the details that name the item.
                if (!allowed.count(e.Message()))
                    failure = "event " + std::to_string(event) + " (kind " + std::to_string(kind) + "): " + e.what();
                ++refusals[e.Message()];
            } catch (const std::exception& e) {
                failure = "event " + std::to_string(event) + " (kind " + std::to_string(kind) + "): " + e.what();
            }
            // Checking the whole table is slow, so it happens at events 0, 50, 100 and so on, and
            // once more at the last one. Damage reported after event 150 may thus stem from any
            // event from 101 on.
            if (failure.empty() && (event % 50 == 0 || event == 9999)) {
                const std::string wrong = CheckRenameRows(items);
                if (!wrong.empty()) failure = "after event " + std::to_string(event) + " (kind " + std::to_string(kind) + "): " + wrong;
            }
        }
    });
    EXPECT_EQ(failure, "");
    // After a failure the counter stands one past the failing event, so this shows how far the run
    // came.
    EXPECT_EQ(event, 10000);
    // Every kind of event happened, and the run met the name conflicts it is about.
    for (int kind = 0; kind < 9; ++kind) EXPECT_GT(done[kind], 0) << "kind " << kind;
    // Without this, a run whose names happened not to collide would pass and prove nothing about
    // the conflict rules.
    EXPECT_GT(refusals["Invalid conflict item"], 0);
}

}  // namespace
}  // namespace velko::sync
