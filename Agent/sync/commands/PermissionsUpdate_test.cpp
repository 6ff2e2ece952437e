// Permission violations and their fixes on a started engine over a real database file with the
// virtual clock: which local changes are listed with which fixes (with and without the move
// fixes), the topmost item of a denied subtree, deleted folders with changed files, the fixes
// on disk and in the table with their 5 s report, the service's permission update and its error
// answers, and a parent chain that runs in a circle.
#include "Agent/sync/commands/PermissionsUpdate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Agent/sync/commands/testing/ItemCommandFixture.h"

namespace velko::sync {
namespace {

using perms::CViolationList;
using perms::CViolationListPtr;
using Strings = std::vector<std::string>;

constexpr uint16_t kNotifyErrorsType = 227;

struct SItem {
    const char* key;  // how the test names it
    const char* parent;  // key of the parent, "" for the project folder
    ESyncItemType type;
    const char* fileId;  // "" for none
    ESyncItemStatus status;
    uint32_t flags;
    EItemPermissions perms;
    const char* serverName = "";  // "" for none
};

class PermissionsUpdateTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override { SetUpEngine(); }
    void TearDown() override { m_Core->Halt(); }

    // The rows in one go, parents first; the ids by key.
    void Plant(const std::vector<SItem>& items) {
        OnEngine([&] {
            sqlite3x::sqlite3_transaction transaction(Engine().ItemsDb().Connection(), true);
            for (const SItem& i : items) {
                const long long parent = *i.parent ? m_Ids.at(i.parent) : m_Project;
                CSyncItemPtr item = testing::NewItem(parent, i.type, i.key, i.perms);
                if (*i.fileId) item->set_srv_file_id(i.fileId);
                if (*i.serverName) item->set_server_name(i.serverName);
                item->set_status(i.status);
                item->set_flags(i.flags);
                Engine().ItemsDb().Create(item.Get(), NO_SYNC_OPERATION);
                m_Ids[i.key] = item->id();
            }
            transaction.commit();
        });
    }
    std::string PathOf(const std::string& key) {
        return Read<std::string>([&] {
            CSyncItemPtr item = Engine().ItemsDb().Load(m_Ids.at(key));
            return item ? Engine().PathCache().Path(item.Get()) : std::string();
        });
    }
    // Each violation as "<key> perms reason {actions} 'param' selected", sorted.
    Strings List(bool disableMove, int limit = 250, unsigned long* total = nullptr) {
        CViolationListPtr list = m_Core->GetPermissionsViolationList(disableMove, limit);
        Strings out;
        if (!list) return {"no list"};
        if (total) *total = list->Total();
        const std::string project = m_RootPath + "/Proj/";
        for (const perms::CViolationPtr& v : list->Violations()) {
            std::string key = v->m_Path.rfind(project, 0) == 0 ? v->m_Path.substr(project.size()) : v->m_Path;
            std::string text = key + " " + std::to_string(v->m_Perms) + " " + std::to_string(v->m_Reason) + " {";
            for (perms::EActionType a : v->m_Actions) text += std::to_string(a) + ",";
            text += "} '" + v->m_Param + "' " + std::to_string(v->m_Selected);
            // The id is the item's whose path it names.
            auto named = m_Ids.find(v->m_Path.substr(v->m_Path.rfind('/') + 1));
            if (named != m_Ids.end()) {
                EXPECT_EQ(v->m_Id, named->second) << key;
            }
            out.push_back(text);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void Fix(CViolationListPtr list, const std::string& defaultFolder) {
        m_Core->FixPermissions(list, defaultFolder);
        Settle();
    }
    CViolationListPtr One(const std::string& key, perms::EActionType selected, const std::string& param = "") {
        CViolationListPtr list(new CViolationList());
        perms::CViolationPtr v(new perms::CViolation(m_Ids.at(key), PathOf(key), "", PERM_NONE, ACCESS_DENIED));
        v->AddAction(selected);
        v->m_Param = param;
        list->Add(v);
        return list;
    }
    size_t Reports() { return Requests({kNotifyErrorsType}).size(); }
    // The service answers the connect's report, so only new ones count.
    void Answer227() {
        for (const testing::SRequest& r : Requests({kNotifyErrorsType})) Commit(r.msgId);
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::map<std::string, long long> m_Ids;
};

const std::vector<SItem> kTree = {
    // A rename the rights refuse (update only): back to the service's name.
    {"new.txt", "", ITEM_TYPE_FILE, "f1", AgentDirty, FLAG_NOTIFY_RENAME, PERM_UPDATE, "orig.txt"},
    // A rename onto a name that exists: back to its own name.
    {"dup.txt", "", ITEM_TYPE_FILE, "f2", DirtyRejected, 0, PERM_OWNER},
    // A folder made where making is refused, with a file made inside: only the folder.
    {"NewDir", "", ITEM_TYPE_FOLDER, "", AgentDirty, 0, PERM_UPDATE},
    {"inner.txt", "NewDir", ITEM_TYPE_FILE, "", AgentDirty, 0, PERM_UPDATE},
    // A delete the rights refuse: the service's file comes back.
    {"gone.txt", "", ITEM_TYPE_FILE, "f3", AgentObsolete, 0, PERM_UPDATE},
    // A folder the service deleted that holds a changed file: the folder stands for the file.
    {"Del", "", ITEM_TYPE_FOLDER, "f4", PendingDelete, 0, PERM_OWNER},
    {"mod.txt", "Del", ITEM_TYPE_FILE, "f5", DirtyRejected, FLAG_NOTIFY_DIRTY, PERM_OWNER},
    {"mod2.txt", "Del", ITEM_TYPE_FILE, "f6", DirtyRejected, FLAG_NOTIFY_DIRTY, PERM_OWNER},
    // Allowed changes and settled items are no violations.
    {"fine.txt", "", ITEM_TYPE_FILE, "f7", AgentDirty, FLAG_NOTIFY_DIRTY, PERM_OWNER},
    {"made.txt", "", ITEM_TYPE_FILE, "", AgentDirty, 0, PERM_OWNER},
    {"still.txt", "", ITEM_TYPE_FILE, "f8", InSync, 0, PERM_VIEW},
};

TEST_F(PermissionsUpdateTest, EachRefusedChangeIsListedOnceWithItsFixesAndWithoutMovesWhenAsked) {
    Plant(kTree);
    // Actions: 1 delete, 2 rename, 3 move, 4 create.
    EXPECT_EQ(List(false), (Strings{"Del 0 8 {3,1,} '' 3", "NewDir 1064 3 {3,1,} '' 3", "dup.txt 1124 6 {2,} 'dup.txt' 2",
                                    "gone.txt 1064 5 {4,} '' 4", "new.txt 1064 4 {2,} 'orig.txt' 2"}));
    EXPECT_EQ(List(true), (Strings{"Del 0 8 {1,} '' 1", "NewDir 1064 3 {1,} '' 1", "dup.txt 1124 6 {2,} 'dup.txt' 2",
                                   "gone.txt 1064 5 {4,} '' 4", "new.txt 1064 4 {2,} 'orig.txt' 2"}));
    unsigned long total = 0;
    EXPECT_EQ(List(false, 2, &total).size(), 2u);
    EXPECT_EQ(total, 5u);
}

TEST_F(PermissionsUpdateTest, SiblingFoldersDeletedUnderADeletedProjectAreListedAsTheProject) {
    Plant({{"A", "", ITEM_TYPE_FOLDER, "fa", PendingDelete, 0, PERM_OWNER},
           {"a.txt", "A", ITEM_TYPE_FILE, "fa1", DirtyRejected, FLAG_NOTIFY_DIRTY, PERM_OWNER},
           {"B", "", ITEM_TYPE_FOLDER, "fb", PendingDelete, 0, PERM_OWNER},
           {"b.txt", "B", ITEM_TYPE_FILE, "fb1", DirtyRejected, FLAG_NOTIFY_DIRTY, PERM_OWNER}});
    EXPECT_EQ(List(false), (Strings{"A 0 8 {3,1,} '' 3", "B 0 8 {3,1,} '' 3"}));
    Change(m_Project, [](CSyncItem& item) { item.set_status(PendingDelete); });
    EXPECT_EQ(List(false), (Strings{m_RootPath + "/Proj 0 8 {3,1,} '' 3"}));
}

TEST_F(PermissionsUpdateTest, APlantedParentCycleEndsTheListWithAConsistencyError) {
    // Settled folders, so nothing else of the engine walks them first; a rename onto an
    // existing name inside.
    Plant({{"X", "", ITEM_TYPE_FOLDER, "fx", InSync, 0, PERM_OWNER},
           {"Y", "X", ITEM_TYPE_FOLDER, "fy", InSync, 0, PERM_OWNER},
           {"y.txt", "Y", ITEM_TYPE_FILE, "fy1", DirtyRejected, 0, PERM_OWNER}});
    ASSERT_EQ(List(false), (Strings{"X/Y/y.txt 1124 6 {2,} 'y.txt' 2"}));
    // X under Y under X, written into the file behind the tables' back.
    OnEngine([&] {
        sqlite3x::sqlite3_command command(Engine().ItemsDb().Connection(), "update sync_items set parent_id=? where id=?");
        command.bind(1, m_Ids.at("Y"));
        command.bind(2, m_Ids.at("X"));
        command.executenonquery();
    });
    EXPECT_FALSE(m_Core->GetPermissionsViolationList(false, 250));
    EXPECT_GE(m_Log.Count("Sync item parent cycle"), 1u) << m_Log.All();
}

TEST_F(PermissionsUpdateTest, FixesActOnDiskAndInTheTableAndReportFiveSecondsLater) {
    velko::testing::CEnvGuard data("XDG_DATA_HOME", m_Folder.Path() + "/data");
    const std::string project = m_RootPath + "/Proj";
    const std::string target = m_Folder.Path() + "/target";
    // On disk before the rows: the scheduler takes up the planted rows at once, and the
    // service's delete of "Del" would find an empty place and drop the row.
    ::mkdir(target.c_str(), 0700);
    for (const char* name : {"NewDir", "Del"}) ::mkdir((project + "/" + name).c_str(), 0700);
    m_Folder.Write("mpf/Proj/NewDir/inner.txt", "made");
    m_Folder.Write("mpf/Proj/Del/mod.txt", "changed");
    m_Folder.Write("mpf/Proj/dup.txt", "dup");
    m_Folder.Write("target/Del", "taken");
    Plant(kTree);
    Answer227();
    const size_t before = Reports();

    // Delete: to the freedesktop Trash.
    Fix(One("NewDir", perms::ACTION_DELETE), "");
    EXPECT_FALSE(Exists(project + "/NewDir"));
    EXPECT_TRUE(Exists(m_Folder.Path() + "/data/Trash/files/NewDir/inner.txt"));
    EXPECT_TRUE(Exists(m_Folder.Path() + "/data/Trash/info/NewDir.trashinfo"));
    // Move into a folder where the name is taken: another free name, both kept.
    Fix(One("Del", perms::ACTION_MOVE), target);
    EXPECT_FALSE(Exists(project + "/Del"));
    EXPECT_TRUE(Exists(target + "/Del"));
    EXPECT_TRUE(Exists(target + "/Del 1/mod.txt")) << m_Log.All();
    // Rename: the service's name is applied again.
    Fix(One("new.txt", perms::ACTION_RENAME), "");
    const testing::SItemRow renamed = Row(m_Ids.at("new.txt"));
    EXPECT_EQ(renamed.status, ServerDirty);
    EXPECT_EQ(renamed.flags, uint32_t(FLAG_REQ_RENAME));
    // Move without a default folder: to the trash.
    Fix(One("dup.txt", perms::ACTION_MOVE, target), "");
    EXPECT_FALSE(Exists(project + "/dup.txt"));
    EXPECT_TRUE(Exists(m_Folder.Path() + "/data/Trash/files/dup.txt"));
    EXPECT_FALSE(Exists(target + "/dup.txt"));
    // Create: the service's version of the deleted file is asked for again.
    Fix(One("gone.txt", perms::ACTION_CREATE), "");
    EXPECT_NE(Row(m_Ids.at("gone.txt")).status, AgentObsolete);

    // Fixes for items in none of their statuses, for a gone item and "leave it" do nothing.
    m_Log.Clear();
    CViolationListPtr none(new CViolationList());
    for (auto [key, action] : std::vector<std::pair<const char*, perms::EActionType>>{
             {"still.txt", perms::ACTION_DELETE}, {"still.txt", perms::ACTION_CREATE},
             {"fine.txt", perms::ACTION_RENAME}, {"made.txt", perms::ACTION_CREATE}, {"made.txt", perms::ACTION_NONE}})
        none->Add(One(key, action)->Violations()[0]);
    perms::CViolationPtr lost(new perms::CViolation(999999, "/x", "", PERM_NONE, ACCESS_DENIED));
    lost->AddAction(perms::ACTION_DELETE);
    none->Add(lost);
    Fix(none, target);
    EXPECT_EQ(m_Log.Count(" fix for: "), 0u);
    EXPECT_EQ(m_Log.Count("Fix violations: total=6"), 1u) << m_Log.All();

    // One report 5 s after the last change. The scheduler takes up the rows the fixes changed
    // when the loop reaches its timers; a denial among them is a change too, so the clock moves
    // only once those due now have run.
    TimerFence();
    Settle();
    EXPECT_EQ(Reports(), before);
    Advance(5.0);
    EXPECT_TRUE(WaitFor([&] { return Reports() == before + 1; })) << m_Log.All();
}

TEST_F(PermissionsUpdateTest, TheServicesUpdateStoresTheLevelAndAnswersItsErrors) {
    Plant({{"Sub", "", ITEM_TYPE_FOLDER, "s1", InSync, 0, PERM_OWNER},
           {"s.txt", "Sub", ITEM_TYPE_FILE, "s2", InSync, 0, PERM_OWNER}});
    struct SCase {
        StringMap params;
        std::string answer;  // "" for the plain acknowledgement
        int level;           // of Sub afterwards
    } cases[] = {
        {{{"permissions", "20"}}, "INVALID_PARAMETER", PERM_OWNER},
        {{{"folderid", "s1"}}, "INVALID_PARAMETER", PERM_OWNER},
        {{{"folderid", "s1"}, {"permissions", "0"}, {"onsubpath", "Y"}}, "INVALID_PARAMETER", PERM_OWNER},
        {{{"folderid", "nope"}, {"permissions", "20"}}, "FILE_NOT_FOUND", PERM_OWNER},
        {{{"folderid", "s2"}, {"permissions", "20"}}, "SYNC_ERROR", PERM_OWNER},
        {{{"folderid", "s1"}, {"permissions", "20"}}, "", PERM_SUBSCRIBED + 20},
        {{{"folderid", "s1"}, {"permissions", "15"}, {"onsubpath", "Y"}}, "", 15},
    };
    uint32_t id = 500;
    for (const SCase& c : cases) {
        ++id;
        m_Core->RequestUpdatePermissions(id, c.params);
        Settle();
        const std::string expected = c.answer.empty() ? "SendClientMessage(32," + std::to_string(id) + ",)"
                                                      : "SendClientMessage(4," + std::to_string(id) + "," + c.answer + ")";
        EXPECT_EQ(m_Agent.CountCalls(expected), 1u) << expected;
        EXPECT_EQ(Row(m_Ids.at("Sub")).permissions, c.level) << expected;
    }
    // The level went down to the folder's file too, and a report is due.
    EXPECT_EQ(Row(m_Ids.at("s.txt")).permissions, 15);
    EXPECT_TRUE(Read<bool>([&] { return Engine().ErrorManager().ViolationTimerArmed(); }));
    EXPECT_EQ(m_Log.Count("Sync error, expected folder: "), 1u);
}

TEST_F(PermissionsUpdateTest, TheErrorReportCountsAtMostAThousandViolations) {
    std::vector<SItem> many;
    std::vector<std::string> names;
    names.reserve(1200);
    for (int i = 0; i < 1200; ++i) names.push_back("g" + std::to_string(i));
    for (const std::string& name : names)
        many.push_back({name.c_str(), "", ITEM_TYPE_FILE, name.c_str(), AgentObsolete, 0, PERM_UPDATE});
    Plant(many);
    const size_t before = Reports();
    OnEngine([&] { Engine().ErrorManager().SendNotifyErrorMessage(); });
    ASSERT_EQ(Reports(), before + 1);
    EXPECT_EQ(Requests({kNotifyErrorsType}).back().body,
              R"({ "errors": [], "violations": { "count":1000, "fixable":1000} })");
}

}  // namespace
}  // namespace velko::sync
