/*
 * Drives the server update with a long pseudo-random run and checks rules that must hold whatever
 * the order of events. Each round reads the current rows, picks one of ten actions and runs it in
 * a transaction of its own, so a refused action leaves no trace in the next round. Known refusals
 * are counted, while another exception or a broken rule is written to a failure text that ends the
 * run. The ids, names, times and sizes come from small pools, so that the events keep running into
 * each other.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Agent/sync/update/ServerUpdate.h"
#include "Agent/sync/update/testing/ServerUpdateTestSupport.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateFixture;

// The condition is pasted into the statement as it stands, so callers pass fixed SQL text; "1"
// selects the whole table. The returned items are copies of the rows at the time of reading and do
// not follow later changes.
std::vector<CSyncItemPtr> Rows(CItemsDb& items, const char* where) {
    std::vector<CSyncItemPtr> rows;
    sqlite3x::sqlite3_command command(items.Connection(), std::string("select * from sync_items where ") + where);
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) rows.emplace_back(new CSyncItem(reader));
    return rows;
}

// Empty when every row has its own server file id and reaches the project's root folder without
// a cycle; otherwise what is wrong.
std::string CheckRows(CItemsDb& items, long long projectRoot) {
    {
        // Rows without a server file id are left out, since many local files may lack one at the
        // same time.
        sqlite3x::sqlite3_command command(items.Connection(),
                                          "select srv_file_id from sync_items where srv_file_id is not null "
                                          "group by srv_file_id having count(*) > 1");
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (reader.read()) return "two rows with server file id " + reader.getstring(0);
    }
    // The parent links are loaded once and followed in memory. For row 9 in folder 5 below root 1
    // the walk goes from 5 to 1 and stops there.
    std::map<long long, long long> parents;
    for (const CSyncItemPtr& row : Rows(items, "1")) parents[row->id()] = row->parent_id();
    for (auto [id, parent] : parents) {
        // The root folder's own parent is 0, which the walk would report as lying outside the
        // project.
        if (id == projectRoot) continue;
        // The starting row is in the set from the beginning, so a loop that leads back to it is
        // found: with 9 below 5 and 5 below 9, the second step meets 9 again.
        std::set<long long> seen{id};
        long long at = parent;
        while (at != projectRoot) {
            // The lookup has to come before parents[at], which would add an entry with parent 0
            // for an unknown id instead of failing.
            if (at == 0 || !parents.count(at)) return "row " + std::to_string(id) + " is outside its project";
            if (!seen.insert(at).second) return "parent cycle through " + std::to_string(at);
            at = parents[at];
        }
    }
    return std::string();
}

// 10,000 random service events (folders, files, new versions, renames, file deletes) between
// random local changes, placements and commits: the rows stay one per server file id, inside the
// project, without cycles, and the only refusals are the consistency errors of the collision and
// name-conflict rules.
TEST(ServerUpdatePropertyTest, RandomServiceEventsOverRandomLocalStatesKeepTheRowsConsistent) {
    CServerUpdateFixture f;
    // The run's tens of thousands of detail lines are not what it looks at.
    f.m_Engine.m_Log.SetTraceLevel(1);
    // The whole message is compared, so an error whose wording changes must be changed here too,
    // or the run stops at its first occurrence.
    const std::set<std::string> allowed = {"Sync item parent cycle", "Item type mismatch",
                                           "Update of item with different fileid",
                                           "Request create item which already exists",
                                           "Sync item cannot make unique name", "Invalid conflict item"};
    // "a.txt" and "A.txt" differ only in case, so that name conflicts of this kind occur as well.
    const char* const names[] = {"a.txt", "A.txt", "b.doc", "c", "d", "e.pdf"};
    std::map<std::string, int> refusals;
    std::string failure;
    int event = 0;
    f.RunBare([&] {
        // The fixed seed makes a failure repeatable with the same build. Another compiler may
        // produce other events, because several numbers are drawn inside the arguments of one call
        // and C++ does not fix the order in which these are evaluated.
        std::mt19937 random(20261214);
        // The count must not be 0, as the remainder would be undefined. This is why the actions
        // below test their lists for emptiness before they pick; the folder list has at least the
        // project's root folder.
        auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
        CItemsDb& items = f.E().ItemsDb();
        const long long root = f.m_Project->id();
        for (event = 0; event < 10000 && failure.empty(); ++event) {
            // Both lists are read again in every round, because the round before may have added,
            // changed or deleted rows.
            std::vector<CSyncItemPtr> folders = Rows(items, "item_type=2");
            std::vector<CSyncItemPtr> files = Rows(items, "item_type=1");
            CSyncItemPtr folder = folders[pick(folders.size())];
            const std::string name = names[pick(std::size(names))];
            // An exception leaves the block before the commit, and the transaction's destructor
            // then rolls the action back. A break inside the switch still reaches the commit.
            sqlite3x::sqlite3_transaction transaction(f.E().SyncDb());
            try {
                switch (pick(10)) {
                // With 15 folder ids, a known folder is soon announced again under another parent,
                // which may even lie below the folder itself.
                case 0:
                    f.Update().CreateFolder(folder.Get(), "d" + std::to_string(pick(15)), long(pick(3)), name,
                                            EItemPermissions(PERM_SUBSCRIBED + PERM_PROJECT_UPDATE),
                                            long(pick(3)));
                    break;
                case 1:
                case 2: {
                    SServerCreateFile request;
                    request.m_RootId = f.m_RootId;
                    request.m_Parent = folder;
                    request.m_ServerFileId = "f" + std::to_string(pick(40));
                    request.m_ServerLut = std::to_string(pick(5));
                    request.m_Name = name;
                    request.m_Size = static_cast<long long>(pick(3));
                    request.m_Mtime = long(pick(3));
                    request.m_Md5 = "m" + std::to_string(pick(3));
                    // About half of the requests expect the time and size of a randomly chosen
                    // file, which need not be the one the request is about, so the expectation is
                    // met in some cases and missed in others.
                    if (!files.empty() && pick(2)) {
                        CSyncItemPtr against = files[pick(files.size())];
                        request.m_ExpectedMtime = against->mtime();
                        request.m_ExpectedSize = against->size();
                    }
                    f.Update().CreateFile(request);
                    break;
                }
                case 3:
                    if (!files.empty()) {
                        // A local change of any kind.
                        CSyncItemPtr file = files[pick(files.size())];
                        const ESyncItemStatus statuses[] = {AgentDirty,   DirtyRejected,  PendingDelete,
                                                            AgentObsolete, NewPlaceholder, InSync};
                        file->set_status(statuses[pick(std::size(statuses))]);
                        file->set_flags(pick(2) ? uint32_t(FLAG_NOTIFY_DIRTY) : 0u);
                        file->set_mtime(long(pick(3)));
                        // One changed file in four loses its server file id, and a later service
                        // event can then bring the same id for a new row.
                        if (pick(4) == 0) file->set_srv_file_id_null();
                        items.Update(file.Get(), NO_SYNC_OPERATION);
                    }
                    break;
                case 4: {
                    // The content arrived, or the folder was made: placed and committed.
                    std::vector<CSyncItemPtr> waiting = Rows(items, "status in (2, 7)");
                    if (waiting.empty()) break;
                    CSyncItemPtr item = waiting[pick(waiting.size())];
                    // A folder has no content to put in place, so it goes straight to the commit,
                    // while a file must be made pending first.
                    if (!item->IsFolder()) f.Update().SetItemPending(item.Get(), nullptr);
                    f.Update().CommitItemCreated(item.Get());
                    break;
                }
                case 5: {
                    // A new local file, never sent.
                    CSyncItemPtr local =
                        f.AddRow(folder->id(), ITEM_TYPE_FILE, name, AgentDirty,
                                 FLAG_NOTIFY_DIRTY, nullptr, nullptr, long(pick(3)), static_cast<long long>(pick(3)));
                    (void)local;
                    break;
                }
                case 6:
                    if (!files.empty()) {
                        CSyncItemPtr file = files[pick(files.size())];
                        CDirectoryEntry entry;
                        // The entry carries the file's own local name but a random time and size
                        // from 0 to 2, so it sometimes agrees with the row and sometimes does not.
                        entry.m_Name = file->LocalName();
                        entry.m_ModificationTime = long(pick(3));
                        entry.m_Size = static_cast<long long>(pick(3));
                        f.Update().MergeWithLocalFile(file.Get(), entry);
                    }
                    break;
                case 7: {
                    // The service renames a file or a folder.
                    std::vector<CSyncItemPtr> renamable = Rows(items, "parent_id!=0");
                    // The condition above leaves out the project's root folder. The new name may
                    // already belong to a neighbour in the same folder.
                    if (renamable.empty()) break;
                    f.Update().RequestRename(renamable[pick(renamable.size())].Get(), name);
                    break;
                }
                case 8:
                    if (!files.empty()) {
                        // The service deletes a file, of the version the agent holds or not.
                        CSyncItemPtr file = files[pick(files.size())];
                        // The checksum is drawn in each delete but passed in only about half of
                        // them, so deletes with and without one are both tried.
                        const std::string md5 = "m" + std::to_string(pick(3));
                        f.Update().RequestDeleteFile(file.Get(), std::to_string(pick(5)), long(pick(3)),
                                                     static_cast<long long>(pick(3)), pick(2) ? &md5 : nullptr, -1);
                    }
                    break;
                case 9: {
                    // The disk work of a rename or a file delete is done.
                    std::vector<CSyncItemPtr> renamed = Rows(items, "flags & 2 and parent_id!=0");
                    std::vector<CSyncItemPtr> deleted = Rows(items, "status=6 and item_type=1");
                    // If the draw is 0 or no rename is waiting, the round turns to a waiting
                    // delete. With neither available it commits an empty transaction.
                    if (pick(2) && !renamed.empty()) f.Update().CommitItemRenamed(renamed[pick(renamed.size())].Get());
                    else if (!deleted.empty()) f.Update().CommitItemDeleted(deleted[pick(deleted.size())].Get());
                    break;
                }
                }
                transaction.commit();
            } catch (const CConsistencyError& e) {
                if (!allowed.count(e.Message())) failure = "event " + std::to_string(event) + ": " + e.what();
                // Refusals are counted by message, so the end of the test can tell whether the run
                // met the conflicts it needs.
                ++refusals[e.Message()];
            } catch (const std::exception& e) {
                failure = "event " + std::to_string(event) + ": " + e.what();
            }
            // CheckRows reads the whole table, so it runs after every 50th event and after the
            // last. A failure reported after event 150 therefore arose in events 101 to 150.
            if (failure.empty() && (event % 50 == 0 || event == 9999)) {
                const std::string wrong = CheckRows(items, root);
                if (!wrong.empty()) failure = "after event " + std::to_string(event) + ": " + wrong;
            }
        }
    });
    EXPECT_EQ("", failure);
    // The loop also ends at the first failure, so this count confirms that the full run took
    // place.
    EXPECT_EQ(10000, event);
    // The run must have met the collisions it is about.
    EXPECT_GT(refusals["Update of item with different fileid"] + refusals["Item type mismatch"], 0);
}

}  // namespace
}  // namespace velko::sync
