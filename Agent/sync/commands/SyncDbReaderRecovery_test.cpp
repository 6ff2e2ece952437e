// The rebuild of one project's rows from a listing, on a started engine over a real SQLite file
// and a project folder on disk: the edge cases as a table of rows before, listing, rows after;
// hostile listings (names that would leave or alias their folder, deep nesting) as a table of
// their own. Beside the commands' tests: the fixture offers the command kinds, which stay offered
// for the rest of the binary.
#include "Agent/sync/update/SyncDbReaderRecovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/SyncErrors.h"

namespace velko::sync {
namespace {

using testing::SItemRow;

// Runs the rebuild reader on the engine thread and reads the resulting rows back for the checks.
// The helpers are public because the case tables' lambdas call them through a RebuildReaderTest
// reference, which a test class derived from this one could not do with protected members.
class RebuildReaderTest : public ::testing::Test, public testing::CItemCommandFixture {
public:
    void SetUp() override { SetUpEngine(); }

    // The last part matches the name that Listing gives the project element, so disk and listing
    // speak of the same folder.
    std::string ProjectPath() const { return m_RootPath + "/Proj"; }

    // Runs the reader over the listing; the error text, empty when it went through.
    std::string Apply(const std::string& xml, bool full = false, const std::string& projectId = "p1") {
        // Exceptions are turned into text inside the call, on the engine thread. The prefix tells
        // the reader's own refusals ("recovery: ") from errors of the XML parsing ("xml: "), so a
        // case can expect one kind exactly.
        return Read<std::string>([&]() -> std::string {
            try {
                // The reader lives only inside this block: its destructor has run by the time
                // Apply returns, on success and on a fault alike. The test of the paused scheduler
                // depends on that.
                CSyncDbReaderRecovery reader(&Engine(), ProjectPath(), projectId, FS_TYPE_REGULAR,
                                             MASTER_PROJECT_FOLDER, false, full);
                reader.ProcessMemory(xml.data(), xml.size());
                return "";
            } catch (const CSyncDbRecoveryError& e) {
                return std::string("recovery: ") + e.what();
            } catch (const CProjectXmlException& e) {
                return std::string("xml: ") + e.what();
            }
        });
    }
    // The row with that server id; parent id in *parent.
    SItemRow BySrvId(const std::string& srvId, long long* parent = nullptr, long long* id = nullptr) {
        // Id 0 stands for "no such row". The caller then gets 0 in *id and a default SItemRow,
        // while *parent keeps whatever it held before, so check that the row exists before
        // trusting the parent.
        long long rowId = Read<long long>([&]() -> long long {
            CSyncItemPtr item = Engine().ItemsDb().FindItemWithFileId(srvId, std::string());
            if (!item) return 0;
            if (parent) *parent = item->parent_id();
            return item->id();
        });
        if (id) *id = rowId;
        return rowId ? Row(rowId) : SItemRow();
    }
    // The condition goes into the SQL text as it is; the default "1" holds for every row.
    long long Count(const std::string& where = "1") {
        return Read<long long>([&] {
            return Engine().SyncDb().executeint64("select count(*) from sync_items where " + where);
        });
    }
    // Writes a file whose size and time a case can match against the size and date of its listing.
    void WriteFile(const std::string& path, const std::string& content, long mtime) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // A failed ASSERT leaves only this helper, not the test that called it; the loop over the
        // cases therefore asks for fatal failures itself.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
        // The time is set after the writing, since a write would move it to the present. Access
        // and modification time get the same whole second.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

// Wraps the elements in a valid project start. Passing another id gives the listing of a foreign
// project, which the reader refuses.
std::string Listing(const std::string& inner, const std::string& id = "p1") {
    return "<project id=\"" + id + "\" name=\"Proj\" owner=\"77\" perm=\"100\">" + inner + "</project>";
}

// Each case prepares rows, applies one listing and compares the error text exactly, an empty text
// meaning success. A null before or after means there is nothing to prepare or to check beyond the
// error and the project row.
TEST_F(RebuildReaderTest, TheEdgeCasesOfARepairAndAFullRebuild) {
    struct SCase {
        const char* what;
        std::function<void(RebuildReaderTest&)> before;
        std::string xml;
        bool full;
        std::string error;
        std::function<void(RebuildReaderTest&)> after;
    };
    const SCase cases[] = {
        {"a foreign project id changes nothing",
         [](RebuildReaderTest& t) { t.Add(t.m_Project, ITEM_TYPE_FOLDER, "keep", "k1", InSync, 0); },
         Listing("", "other"), false, "recovery: Project ID mismatch",
         [](RebuildReaderTest& t) { EXPECT_TRUE(t.BySrvId("k1").exists); }},
        {"a listing that does not start with the project",
         nullptr, "<folder id=\"x\" name=\"x\"/>", false, "recovery: Could not found project element", nullptr},
        {"a second project start inside the tree",
         nullptr, Listing("<folder id=\"f\" name=\"f\"><project id=\"p1\"/></folder>"), false,
         "recovery: Invalid element reading project XML", nullptr},
        {"the document ends inside the tree: the reader's error", nullptr,
         "<project id=\"p1\" name=\"Proj\"><folder id=\"f\" name=\"f\">", false, "xml: Parsing error",
         nullptr},
        {"a folder the listing lacks goes with its subtree, a PendingDelete child stays",
         [](RebuildReaderTest& t) {
             // All three rows are missing from the listing, which names only n1. The folder and
             // its child must go, and only the status PendingDelete keeps d1.
             long long gone = t.Add(t.m_Project, ITEM_TYPE_FOLDER, "gone", "g1", InSync, 0);
             t.Add(gone, ITEM_TYPE_FILE, "inner", "g2", InSync, 0);
             t.Add(t.m_Project, ITEM_TYPE_FILE, "deleting", "d1", PendingDelete, 0);
         },
         Listing("<file id=\"n1\" name=\"new.txt\" size=\"3\" date=\"50\" lut=\"L\"/>"), false, "",
         [](RebuildReaderTest& t) {
             EXPECT_FALSE(t.BySrvId("g1").exists);
             EXPECT_FALSE(t.BySrvId("g2").exists);
             EXPECT_TRUE(t.BySrvId("d1").exists);
             SItemRow created = t.BySrvId("n1");
             EXPECT_EQ(created.status, InSync);
             EXPECT_EQ(created.flags, uint32_t(FLAG_RECOVERY));
             // The element has no perm attribute of its own, yet the row must come out with both
             // of these permissions.
             EXPECT_EQ(created.permissions, int(PERM_OWNER + PERM_SUBSCRIBED));
         }},
        {"a file found by id under another folder is made anew under the listed one",
         [](RebuildReaderTest& t) {
             // The file starts under a and is listed under b, with both folders present on each
             // side, so only its parent differs.
             long long a = t.Add(t.m_Project, ITEM_TYPE_FOLDER, "a", "fa", InSync, 0);
             t.Add(t.m_Project, ITEM_TYPE_FOLDER, "b", "fb", InSync, 0);
             t.Add(a, ITEM_TYPE_FILE, "x.txt", "fx", InSync, 0);
         },
         Listing("<folder id=\"fa\" name=\"a\"/><folder id=\"fb\" name=\"b\"><file id=\"fx\" name=\"x.txt\" "
                 "size=\"9\" date=\"90\" lut=\"L9\"/></folder>"),
         false, "",
         [](RebuildReaderTest& t) {
             long long parent = 0;
             SItemRow moved = t.BySrvId("fx", &parent);
             long long b = 0;
             t.BySrvId("fb", nullptr, &b);
             // The parent is compared with b's row id as read after the rebuild, so the check
             // holds whether or not b kept its row.
             EXPECT_EQ(parent, b);
             EXPECT_EQ(moved.srvLut, "L9");
             // The row was added with no flags, so FLAG_RECOVERY shows that the rebuild set it, as
             // it does for the new file n1 above.
             EXPECT_EQ(moved.flags, uint32_t(FLAG_RECOVERY));
         }},
        {"a ServerDirty file whose disk copy matches becomes InSync with no flags",
         [](RebuildReaderTest& t) {
             t.Add(t.m_Project, ITEM_TYPE_FILE, "here.txt", "h1", ServerDirty, FLAG_REQ_UPDATE);
             // Five bytes and time 500 agree with size="5" and date="500" in the listing, so no
             // download is needed and FLAG_REQ_UPDATE must be gone afterwards.
             t.WriteFile(t.ProjectPath() + "/here.txt", "12345", 500);
         },
         Listing("<file id=\"h1\" name=\"here.txt\" size=\"5\" date=\"500\" lut=\"LH\"/>"), false, "",
         [](RebuildReaderTest& t) {
             SItemRow row = t.BySrvId("h1");
             EXPECT_EQ(row.status, InSync);
             EXPECT_EQ(row.flags, 0u);
             EXPECT_EQ(row.srvLut, "LH");
         }},
        {"a ServerDirty file with nothing on disk or in the cache waits for its download",
         [](RebuildReaderTest& t) {
             // The row is like the one in the case before, but no file is written, so the rebuild
             // finds no copy to adopt.
             t.Add(t.m_Project, ITEM_TYPE_FILE, "away.txt", "w1", ServerDirty, FLAG_REQ_UPDATE);
         },
         Listing("<file id=\"w1\" name=\"away.txt\" size=\"5\" date=\"500\" lut=\"LW\"/>"), false, "",
         [](RebuildReaderTest& t) {
             SItemRow row = t.BySrvId("w1");
             EXPECT_EQ(row.status, ServerDirty);
             EXPECT_EQ(row.flags, uint32_t(FLAG_MISSING));
             // Until the download the local name is only the placeholder "-"; the real name is
             // held as the server name.
             EXPECT_EQ(row.name, "-");
             EXPECT_EQ(row.serverName, "away.txt");
         }},
        {"an InSync item renamed on the service is left to the engine's rename",
         [](RebuildReaderTest& t) { t.Add(t.m_Project, ITEM_TYPE_FOLDER, "old", "r1", InSync, 0); },
         Listing("<folder id=\"r1\" name=\"new\"/>"), false, "",
         [](RebuildReaderTest& t) {
             SItemRow row = t.BySrvId("r1");
             // The row keeps its local name and takes the new one as server name. ServerDirty with
             // FLAG_REQ_RENAME leaves the actual rename on disk to the engine.
             EXPECT_EQ(row.status, ServerDirty);
             EXPECT_EQ(row.flags, uint32_t(FLAG_REQ_RENAME | FLAG_RECOVERY));
             EXPECT_EQ(row.name, "old");
             EXPECT_EQ(row.serverName, "new");
         }},
        {"full mode makes every item anew, nothing is looked up",
         [](RebuildReaderTest& t) {
             // The old row sits directly in the project with a pending upload, while the listing
             // has the same id inside a folder. Had it been looked up and kept, its status or
             // flags would show through below.
             t.Add(t.m_Project, ITEM_TYPE_FILE, "stale.txt", "s1", AgentDirty, FLAG_UPLOAD);
         },
         Listing("<folder id=\"ff\" name=\"f\" onsubpath=\"Y\" perm=\"30\"><file id=\"s1\" name=\"stale.txt\"/>"
                 "</folder>"),
         true, "",
         [](RebuildReaderTest& t) {
             long long parent = 0;
             SItemRow file = t.BySrvId("s1", &parent);
             EXPECT_EQ(file.status, InSync);
             EXPECT_EQ(file.flags, uint32_t(FLAG_RECOVERY));
             long long folder = 0;
             SItemRow f = t.BySrvId("ff", nullptr, &folder);
             EXPECT_EQ(parent, folder);
             EXPECT_EQ(f.permissions, 30);  // on a sub-path: as listed
             // The file lists no perm and ends with its folder's 30 plus PERM_SUBSCRIBED, whereas
             // the folder has the bare 30.
             EXPECT_EQ(file.permissions, 30 + int(PERM_SUBSCRIBED));
             // Making every item anew must not add a second row for the project itself.
             EXPECT_EQ(t.Count("srv_file_id='p1'"), 1);
         }},
        {"a local name differing from the server name is kept as the original name",
         nullptr, Listing("<file id=\"l1\" name=\"Server.txt\" localname=\"Local.txt\"/>"), false, "",
         [](RebuildReaderTest& t) {
             SItemRow row = t.BySrvId("l1");
             EXPECT_EQ(row.name, "Local.txt");
         }},
        {"a lock in the listing is recorded",
         [](RebuildReaderTest& t) { t.Add(t.m_Project, ITEM_TYPE_FILE, "locked.txt", "lk", InSync, 0); },
         Listing("<file id=\"lk\" name=\"locked.txt\" lockid=\"5\" lockuserid=\"9\" lockusername=\"ann\" "
                 "lockkeepfor=\"60\"/>"),
         false, "",
         [](RebuildReaderTest& t) {
             // Counted in the lock table directly, because the lock is kept there and not in the
             // fields of the item row that the other cases compare.
             EXPECT_EQ(t.Read<long long>([&] {
                 return t.Engine().SyncDb().executeint64("select count(*) from file_locks where lock_id=5");
             }), 1);
         }},
        {"a failing lock write is logged and the rebuild goes on",
         [](RebuildReaderTest& t) {
             // The table stays dropped for the rest of this test, so a case that needs file_locks
             // has to stand before this one.
             t.OnEngine([&] { t.Engine().SyncDb().executenonquery("drop table file_locks"); });
         },
         Listing("<file id=\"q1\" name=\"one.txt\" lockid=\"5\"/><file id=\"q2\" name=\"two.txt\"/>"), false, "",
         [](RebuildReaderTest& t) {
             // The second file comes after the one whose lock failed, so its row proves that the
             // reading went on.
             EXPECT_TRUE(t.BySrvId("q2").exists);
             EXPECT_EQ(t.m_Log.Count("Failed to create lock: file ID q1 lock ID 5", 4), 1u);
         }},
    };
    // All cases share one engine and one project folder. The loop clears the rows but removes no
    // file from disk itself, so a new case that writes a file should use a name of its own.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a project with nothing below its folder.
        OnEngine([&] { Engine().ItemsDb().DeleteSubitems(m_Project); });
        if (c.before) c.before(*this);
        EXPECT_EQ(Apply(c.xml, c.full), c.error);
        if (c.after) c.after(*this);
        // Stops after a failed ASSERT in a helper such as WriteFile, since the later cases would
        // run on a broken state.
        if (::testing::Test::HasFatalFailure()) return;
        // The project folder keeps its row and its project.
        EXPECT_EQ(Count("srv_file_id='p1' and parent_id=0"), 1);
    }
}

// Calls CheckItemName on items built in memory, with no engine. The local name is "a" in every
// case, so server name "a" means the names agree and "b" means they differ.
TEST(CheckItemName, SettlesTheTwoNamesByStatus) {
    struct SCase {
        ESyncItemStatus status;
        uint32_t flags;
        const char* serverName;  // null: none
        ESyncItemStatus expectedStatus;
        uint32_t expectedFlags;
        bool namePresent;
        bool serverNamePresent;
    };
    // With InSync, an equal server name is dropped, while a differing one turns the item
    // ServerDirty and replaces FLAG_UPLOAD by the rename and recovery flags. AgentDirty keeps its
    // status and gains FLAG_REQ_RENAME, except where FLAG_NOTIFY_RENAME is already set.
    // ServerDirty and PendingUpdate pass unchanged, and AgentObsolete loses its local name. The
    // last three statuses lose the server name, and their flags become FLAG_RECOVERY alone.
    const SCase cases[] = {
        {InSync, 0, "a", InSync, 0, true, false},
        {InSync, FLAG_UPLOAD, "b", ServerDirty, FLAG_REQ_RENAME | FLAG_RECOVERY, true, true},
        {InSync, 0, nullptr, InSync, 0, true, false},
        {AgentDirty, FLAG_UPLOAD, "a", AgentDirty, FLAG_UPLOAD, true, false},
        {AgentDirty, FLAG_UPLOAD, "b", AgentDirty, FLAG_UPLOAD | FLAG_REQ_RENAME, true, true},
        {AgentDirty, FLAG_NOTIFY_RENAME, "b", AgentDirty, FLAG_NOTIFY_RENAME, true, true},
        {ServerDirty, FLAG_MISSING, "b", ServerDirty, FLAG_MISSING, true, true},
        {PendingUpdate, 0, "a", PendingUpdate, 0, true, true},
        {AgentObsolete, 0, "a", AgentObsolete, 0, false, true},
        {AgentObsolete, 0, "b", AgentObsolete, 0, false, true},
        {DirtyRejected, FLAG_UPLOAD, "b", DirtyRejected, FLAG_RECOVERY, true, false},
        {NewPlaceholder, 0, "a", NewPlaceholder, FLAG_RECOVERY, true, false},
        {PendingDelete, FLAG_UPLOAD, "b", PendingDelete, FLAG_RECOVERY, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(EnumString(c.status)) + " server " + (c.serverName ? c.serverName : "-"));
        CSyncItem item(ITEM_TYPE_FILE, "a");
        item.set_status(c.status);
        item.set_flags(c.flags);
        // Without this call the item has no server name at all, which differs from an empty one.
        if (c.serverName) item.set_server_name(c.serverName);
        CheckItemName(item);
        EXPECT_EQ(item.status(), c.expectedStatus);
        EXPECT_EQ(item.flags(), c.expectedFlags);
        EXPECT_EQ(item.has_name(), c.namePresent);
        // Presence is checked apart from the values, because the function settles the names by
        // clearing one of them.
        EXPECT_EQ(item.has_server_name(), c.serverNamePresent);
    }
}

// The foreign project id makes the reader throw, so the resume entry can only come from its
// cleanup while the exception passes.
TEST_F(RebuildReaderTest, TheSchedulerAndFolderStatusArePausedForTheReadersLifeEvenOnAFault) {
    // Entries from starting the engine must not count among those of the reader.
    m_Log.Clear();
    EXPECT_EQ(Apply(Listing("", "other")), "recovery: Project ID mismatch");
    std::vector<std::string> entries;
    std::istringstream lines(m_Log.All());
    for (std::string line; std::getline(lines, line);)
        if (line.find("Sync folder status p") != std::string::npos || line.find("Sync folder status r") != std::string::npos)
            entries.push_back(line);
    // The comparison of the whole list demands exactly one pause followed by one resume, so a
    // missing, doubled or swapped entry fails.
    EXPECT_EQ(entries, (std::vector<std::string>{"3 Sync folder status pause update",
                                                 "3 Sync folder status resume update"}));
    // The log entries cover the folder status only; the scheduler is asked directly whether it
    // runs again.
    EXPECT_FALSE(Read<bool>([&] { return Scheduler().IsPaused(); }));
}

// Names that would step out of their folder, alias it or cut a path: no row gets such a name and
// no item's path leaves the project folder.
TEST_F(RebuildReaderTest, HostileNamesNeverBecomeItems) {
    struct SCase {
        const char* what;
        std::string element;
        bool skipped;  // the element (and its subtree) is refused
    };
    // A separator or NUL byte, plain or escaped, does not cost the element its row; the row must
    // merely end up with names that pass the checks below. Names that come out as "." or "..", and
    // a missing name, refuse the element. In the case of the good name "fine" the local name ".."
    // alone is enough for that.
    const SCase cases[] = {
        {"a slash", "<folder id=\"h\" name=\"a/b\"><file id=\"hc\" name=\"c\"/></folder>", false},
        {"an escaped slash", "<file id=\"h\" name=\"%2F;etc%2F;passwd\"/>", false},
        {"a local name with a slash", "<file id=\"h\" name=\"ok\" localname=\"..%2F;..%2F;x\"/>", false},
        {"dot dot", "<folder id=\"h\" name=\"..\"><file id=\"hc\" name=\"escape\"/></folder>", true},
        {"dot", "<folder id=\"h\" name=\".\"><file id=\"hc\" name=\"alias\"/></folder>", true},
        {"dot dot as a local name", "<file id=\"h\" name=\"fine\" localname=\"..\"/>", true},
        {"an escaped dot dot", "<file id=\"h\" name=\"%2E;%2E;\"/>", true},
        {"a NUL byte", "<file id=\"h\" name=\"a%00;b\"/>", false},
        {"no name at all", "<file id=\"h\" size=\"1\"/>", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        OnEngine([&] { Engine().ItemsDb().DeleteSubitems(m_Project); });
        // The log is not cleared between cases, so the count before the run is the base: a refused
        // element must add exactly one entry, an accepted one none.
        const size_t refusals = m_Log.Count("Project XML element skipped, invalid name", 1);
        // A refusal is no error of the whole listing. The file behind the element shows that the
        // reader finds its way back to the project level after skipping a subtree.
        EXPECT_EQ(Apply(Listing(c.element + "<file id=\"after\" name=\"after.txt\"/>")), "");
        EXPECT_EQ(BySrvId("h").exists, !c.skipped);
        EXPECT_EQ(m_Log.Count("Project XML element skipped, invalid name", 1), refusals + (c.skipped ? 1 : 0));
        EXPECT_TRUE(BySrvId("after").exists);
        if (c.skipped) {
            // A child with a harmless name must not turn up elsewhere once its folder was refused.
            EXPECT_FALSE(BySrvId("hc").exists);
        }
        // The closing slash matters: without it, a sibling folder whose name merely starts with
        // Proj would pass the prefix check.
        const std::string root = ProjectPath() + "/";
        OnEngine([&] {
            // Rows with parent 0 are left out, since the project folder is itself the root that
            // the paths are measured against.
            sqlite3x::sqlite3_command command(Engine().SyncDb(), "select id from sync_items where parent_id!=0");
            sqlite3x::sqlite3_reader reader = command.executereader();
            std::vector<long long> ids;
            while (reader.read()) ids.push_back(reader.getint64(0));
            // The ids were collected first, so loading the items does not run between two steps of
            // the query.
            for (long long id : ids) {
                CSyncItemPtr item = Engine().ItemsDb().Load(id);
                const std::string name = item->LocalName();
                EXPECT_TRUE(IsSafePathComponent(name)) << "[" << name << "]";
                EXPECT_TRUE(IsSafePathComponent(item->ServerSideName())) << item->ServerSideName();
                const std::string path = Engine().PathCache().Path(item.Get());
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test. It would still accept a path like Proj/../x, which the next check
                // rules out.
                EXPECT_EQ(path.rfind(root, 0), 0u) << path;
                EXPECT_EQ(path.find("/../"), std::string::npos) << path;
            }
        });
    }
}

// Running out of stack would end the whole test binary, so getting any error text back is already
// part of the proof. The listing is well formed at both depths; only its nesting gives a reason to
// refuse it.
TEST_F(RebuildReaderTest, ADeepListingIsRefusedWithoutExhaustingTheStack) {
    for (size_t depth : {size_t(1200), size_t(100000)}) {
        std::string xml = "<project id=\"p1\" name=\"Proj\">";
        // One level takes at most 38 characters here, 29 for the start tag with a five-digit
        // number and 9 for the end tag, so 40 per level also covers the project element and the
        // text never has to grow.
        xml.reserve(depth * 40);
        for (size_t i = 0; i < depth; ++i) xml += "<folder id=\"d" + std::to_string(i) + "\" name=\"d\">";
        for (size_t i = 0; i < depth; ++i) xml += "</folder>";
        xml += "</project>";
        const std::string error = Apply(xml);
        // The nesting may be stopped by the reader's own limit or already by the parsing, so any
        // of the three texts is accepted; an empty one, meaning success, is not.
        EXPECT_TRUE(error == "recovery: Project XML nested too deep" || error == "xml: Parsing error" ||
                    error == "recovery: Invalid element reading project XML")
            << depth << ": " << error;
        // Rows made before the refusal may stay, but their number is bound by the limit and not by
        // the depth of the listing. The loop does not clear them between the two depths, so the
        // second check counts what both runs left.
        EXPECT_LE(Count("item_type=2"), static_cast<long long>(CSyncDbReaderRecovery::kMaxDepth + 1));
    }
}

}  // namespace
}  // namespace velko::sync
