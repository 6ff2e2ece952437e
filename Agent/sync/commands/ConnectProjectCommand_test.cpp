// Connecting a project of the service to a folder already on disk: the merge of the service's
// listing with the local folder as a table on real folders and a real SQLite file (each link
// option, with the local files the service's side replaces in the user's Trash, hostile names, a
// listing of another project, a project already connected, a folder in a root), and the connect
// command's road of requests and statuses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Agent/sync/commands/ConnectProjectCommand.h"
#include "Agent/sync/commands/ProjectConnect.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/SyncErrors.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

// A folder's listing as the directory scanner gives it: hidden names left out, links not followed.
CDirectoryScannerResultPtr ListFolder(const std::string& path) {
    CDirectoryScannerResultPtr result(new CDirectoryScannerResult());
    result->m_Path = path;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        result->m_Error = errno;
        return result;
    }
    while (dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        auto* entry = new CDirectoryEntry();
        entry->m_Name = d->d_name;
        if (entry->Load(path + "/" + d->d_name) != 0) {
            delete entry;
            continue;
        }
        result->m_Entries.PushBack(entry);
    }
    ::closedir(dir);
    return result;
}

void WriteDatedFile(const std::string& path, const std::string& content, long mtime) {
    std::ofstream(path) << content;
    struct utimbuf times {mtime, mtime};
    ::utime(path.c_str(), &times);
}

using velko::testing::Exists;

// "<name>:<original path>" of each file in the Trash under data, with its record; "?" for a
// file without one.
std::string TrashContent(const std::string& data) {
    std::map<std::string, std::string> found;
    const std::string trash = data + "/Trash";
    if (DIR* dir = ::opendir((trash + "/files").c_str())) {
        while (dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            std::ifstream info(trash + "/info/" + name + ".trashinfo");
            std::string line, path = "?";
            while (std::getline(info, line))
                if (line.rfind("Path=", 0) == 0) path = line.substr(5);
            found[name] = path;
        }
        ::closedir(dir);
    }
    std::string out;
    for (auto& [name, path] : found) out += name + ":" + path + " ";
    return out;
}

class ProjectConnectTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpEngine());
        m_Local = m_Folder.Path() + "/Local";
        ::mkdir(m_Local.c_str(), 0700);
        // The user's Trash of these tests: inside the test's folder, never the real one.
        m_Data = m_Folder.Path() + "/data";
        m_DataHome = std::make_unique<velko::testing::CEnvGuard>("XDG_DATA_HOME", m_Data);
        CProjectConnect::SetScanRequesterForTests(
            [this](CDirectoryScannerClient*, const std::string& path) { m_ScansAsked.push_back(path); });
    }
    void TearDown() override { CProjectConnect::SetScanRequesterForTests(nullptr); }

    // Runs a whole merge on the engine thread, answering each folder scan with the folder's real
    // listing, and returns the rows it left: "<path below the project>=<status>,<flags>,<mtime>" in
    // path order, or "error: <text>".
    std::string Merge(int option, const std::string& listing, const std::string& projectId = "p9") {
        return Read<std::string>([&]() -> std::string {
            CProjectConnect merge(&Engine(), {}, m_Local, projectId, option, nullptr);
            try {
                merge.ProcessMemory(listing.data(), listing.size());
                for (int steps = 0; steps < 100000; ++steps) {
                    if (!m_ScansAsked.empty()) {
                        const std::string path = m_ScansAsked.back();
                        m_ScansAsked.clear();
                        merge.ProcessFolderScanResult(ListFolder(path));
                    }
                    if (merge.ProcessScanResult()) break;
                }
                m_HiddenDuring = Exists(m_Local + "/.connect/project-data.xml");
                merge.CleanupFolder();
            } catch (const std::exception& e) {
                merge.CleanupFolder();
                return std::string("error: ") + e.what();
            }
            return Rows(projectId);
        });
    }
    // Engine thread.
    std::string Rows(const std::string& projectId) {
        CSyncItemPtr top = Engine().ItemsDb().FindItemWithFileId(projectId, std::string());
        if (!top) return "no project";
        std::map<std::string, std::string> rows;
        rows["/"] = std::to_string(top->status()) + "," + std::to_string(top->flags());
        std::vector<std::pair<long long, std::string>> open{{top->id(), ""}};
        while (!open.empty()) {
            const long long id = open.back().first;
            const std::string prefix = open.back().second;
            open.pop_back();
            Engine().ItemsDb().TraverseFolder(id, [&](CSyncItem* child) {
                const std::string path = prefix + "/" + child->LocalName();
                rows[path] = std::to_string(child->status()) + "," + std::to_string(child->flags()) + "," +
                             std::to_string(child->mtime());
                if (child->IsFolder()) open.emplace_back(child->id(), path);
            });
        }
        std::string out;
        for (auto& [path, row] : rows) out += path + "=" + row + " ";
        return out;
    }

    // Removes the project's rows and root, for the next case.
    void Forget(const std::string& projectId, const std::string& path) {
        OnEngine([&] {
            if (CSyncItemPtr top = Engine().ItemsDb().FindItemWithFileId(projectId, std::string()))
                Engine().ItemsDb().Delete(top.Get(), NO_SYNC_OPERATION);
            if (CSyncRootPtr root = Engine().PathCache().FindProjectRootForPath(path))
                if (root->path() == path) Engine().ProjectsDb().Delete(root.Get());
        });
    }

    std::string m_Local;
    std::string m_Data;
    std::unique_ptr<velko::testing::CEnvGuard> m_DataHome;
    std::vector<std::string> m_ScansAsked;  // engine thread
    bool m_HiddenDuring = false;
};

// The local folder: a.txt (mtime 100), b.txt (local only), report.txt, a hidden file, a folder
// "sub" with s.txt; the listing: a.txt (its date per case), c.txt (service only), Report.txt, sub
// with t.txt.
std::string ConnectListing(long aDate) {
    return "<project id=\"p9\" name=\"Plans\" perm=\"100\" owner=\"5\">"
           "<file id=\"fa\" name=\"a.txt\" size=\"1\" date=\"" + std::to_string(aDate) + "\" lut=\"L1\"/>"
           "<file id=\"fc\" name=\"c.txt\" size=\"1\" date=\"300\" lut=\"L2\"/>"
           "<file id=\"fr\" name=\"Report.txt\" size=\"1\" date=\"300\" lut=\"L3\"/>"
           "<folder id=\"ds\" name=\"sub\" perm=\"100\"><file id=\"ft\" name=\"t.txt\" size=\"1\" date=\"7\"/></folder>"
           "</project>";
}

TEST_F(ProjectConnectTest, EachLinkOptionGivesItsRows) {
    // Statuses: 0 InSync, 1 AgentDirty, 2 ServerDirty, 6 PendingDelete; flags 64 missing, 8 req-update.
    // Trash: the local files a merge gave up, in the user's Trash with the path they came from.
    struct SCase {
        const char* what;
        int option;
        long aDate;
        std::string rows;
        std::string trash;
    };
    const std::string L = m_Local;
    const SCase cases[] = {
        {"agent live: the listing as in sync", 0, 200,
         "/=0,0 /Report.txt=0,0,300 /a.txt=0,0,200 /c.txt=0,0,300 /sub=0,0,0 /sub/t.txt=0,0,7 ", ""},
        {"server live, listing newer", 1, 200,
         "/=0,0 /Report.txt=2,64,300 /a.txt=2,64,100 /b.txt=6,0,100 /c.txt=2,64,300 /report.txt=6,0,100 "
         "/sub=0,0,0 /sub/s.txt=6,0,100 /sub/t.txt=2,64,7 ",
         "a.txt:" + L + "/a.txt b.txt:" + L + "/b.txt report.txt:" + L + "/report.txt s.txt:" + L + "/sub/s.txt "},
        {"server live, same date: a.txt kept", 1, 100,
         "/=0,0 /Report.txt=2,64,300 /a.txt=0,0,100 /b.txt=6,0,100 /c.txt=2,64,300 /report.txt=6,0,100 "
         "/sub=0,0,0 /sub/s.txt=6,0,100 /sub/t.txt=2,64,7 ",
         "b.txt:" + L + "/b.txt report.txt:" + L + "/report.txt s.txt:" + L + "/sub/s.txt "},
        {"latest version, listing newer", 2, 200,
         "/=0,0 /Report.txt=2,64,300 /a.txt=2,64,100 /c.txt=2,64,300 /sub=0,0,0 /sub/t.txt=2,64,7 ", ""},
        {"latest version, local newer", 2, 50,
         "/=0,0 /Report.txt=2,64,300 /a.txt=1,0,50 /c.txt=2,64,300 /sub=0,0,0 /sub/t.txt=2,64,7 ", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        os::RecursiveRemoveFolder(m_Local);
        os::RecursiveRemoveFolder(m_Data);
        ::mkdir(m_Local.c_str(), 0700);
        const size_t callsBefore = m_Agent.Calls().size();
        WriteDatedFile(m_Local + "/a.txt", "a", 100);
        WriteDatedFile(m_Local + "/b.txt", "b", 100);
        WriteDatedFile(m_Local + "/report.txt", "r", 100);
        WriteDatedFile(m_Local + "/.hidden", "h", 100);
        ::mkdir((m_Local + "/sub").c_str(), 0700);
        WriteDatedFile(m_Local + "/sub/s.txt", "s", 100);
        EXPECT_EQ(Merge(c.option, ConnectListing(c.aDate)), c.rows);
        EXPECT_TRUE(m_HiddenDuring);
        EXPECT_FALSE(Exists(m_Local + "/.connect"));
        EXPECT_EQ(TrashContent(m_Data), c.trash);
        // What went to the Trash is gone from the folder, the rest is still there.
        for (const char* name : {"a.txt", "b.txt", "report.txt", "sub/s.txt"}) {
            const std::string path = m_Local + "/" + name;
            EXPECT_NE(Exists(path), c.trash.find(":" + path + " ") != std::string::npos) << name;
        }
        EXPECT_TRUE(Exists(m_Local + "/.hidden"));
        // One notice for the merge, with the number of files.
        std::vector<std::string> notices;
        const auto calls = m_Agent.Calls();
        for (size_t i = callsBefore; i < calls.size(); ++i)
            if (calls[i].rfind("NotifyDroppedChanges", 0) == 0) notices.push_back(calls[i]);
        const size_t moved = size_t(std::count(c.trash.begin(), c.trash.end(), ' '));
        if (moved == 0) {
            EXPECT_TRUE(notices.empty());
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{"NotifyDroppedChanges(5," + m_Local + "," +
                                                        std::to_string(moved) + ")"});
        }
        // A fresh database for the next case.
        Forget("p9", m_Local);
    }
}

TEST_F(ProjectConnectTest, HostileNamesFromTheListingNeverBecomeRowsOrPaths) {
    const std::string listing =
        "<project id=\"p9\" name=\"Plans\" perm=\"100\">"
        "<file id=\"h1\" name=\"..\"/><file id=\"h2\" name=\".\"/><file id=\"h3\" name=\"\"/>"
        "<file id=\"h4\" name=\"../escape.txt\"/><file id=\"h5\" name=\"a%2F;b\"/>"
        "<folder id=\"h6\" name=\"..\"><file id=\"h7\" name=\"deep.txt\"/></folder>"
        "<folder id=\"h8\" name=\"%2E;%2E;\"><file id=\"h9\" name=\"deeper.txt\"/></folder>"
        "<file id=\"p1\" name=\"steals-the-mpf-project.txt\"/>"
        "</project>";
    for (int option : {0, 1}) {
        SCOPED_TRACE(option);
        const std::string rows = Merge(option, listing);
        ASSERT_EQ(rows.rfind("/=", 0), 0u) << rows;
        for (const char* bad : {"/..=", "/.=", "deep.txt", "deeper.txt", "steals"})
            EXPECT_EQ(rows.find(bad), std::string::npos) << bad << " in " << rows;
        // Every row is one name directly below the project.
        std::istringstream in(rows);
        for (std::string row; in >> row;) {
            const std::string path = row.substr(0, row.find('='));
            EXPECT_EQ(path.find('/', 1), std::string::npos) << row;
        }
        // The service's id of the other project's folder was not taken over.
        EXPECT_EQ(Row(m_Project).name, "Proj");
        EXPECT_FALSE(Exists(m_Folder.Path() + "/escape.txt"));
        Forget("p9", m_Local);
    }
}

TEST_F(ProjectConnectTest, ListingsThatCannotBeMergedCreateNothing) {
    struct SCase {
        const char* what;
        std::string folder;  // "" for the test's local folder
        std::string listing;
        std::string result;
    };
    const SCase cases[] = {
        {"another project's listing", "", "<project id=\"other\" name=\"X\"></project>",
         "error: Project merge: Project ID mismatch"},
        {"no project element", "", "<folder id=\"x\" name=\"x\"></folder>",
         "error: Project merge: could not find project element"},

        {"a folder in the master project folder", "/mpf/Proj/inner", "<project id=\"p9\" name=\"X\"></project>",
         "error: Project merge: path lies in a sync root: "},
        {"a folder holding the master project folder", "/", "<project id=\"p9\" name=\"X\"></project>",
         "error: Project merge: path holds "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string saved = m_Local;
        if (!c.folder.empty()) {
            m_Local = c.folder == "/" ? m_Folder.Path() : m_Folder.Path() + c.folder;
            ::mkdir(m_Local.c_str(), 0700);
        }
        const std::string result = Merge(0, c.listing);
        EXPECT_EQ(result.substr(0, c.result.size()), c.result);
        EXPECT_TRUE(Read<bool>([&] { return Engine().PathCache().FindProjectRootForPath(saved) == nullptr; }));
        EXPECT_TRUE(Read<bool>([&] { return !Engine().ItemsDb().FindItemWithFileId("p9", std::string()); }));
        m_Local = saved;
    }
    // A fault found inside the tree keeps what was written before it (the connect command then
    // goes on and cleans up), but reports the listing's error.
    EXPECT_EQ(Merge(0, "<project id=\"p9\" name=\"X\"><folder id=\"x\" name=\"x\"><project id=\"p9\"/>"
                       "</folder></project>"),
              "error: Invalid element reading project XML");
    EXPECT_FALSE(Exists(m_Local + "/.connect"));
}

TEST_F(ProjectConnectTest, AProjectAlreadyConnectedIsLeftAloneAndTenThousandFilesGiveTwoProgressReports) {
    std::string listing = "<project id=\"p1\" name=\"Proj\" perm=\"100\"><file id=\"z\" name=\"z.txt\"/></project>";
    EXPECT_EQ(Merge(1, listing, "p1").substr(0, 6), "/=0,0 ");
    EXPECT_EQ(m_Agent.CountCalls("ConnectStatus(p1,4,0)"), 1u);
    EXPECT_EQ(Row(m_Project).exists, true);
    EXPECT_TRUE(m_ScansAsked.empty());

    listing = "<project id=\"p9\" name=\"Big\" perm=\"100\">";
    for (int i = 0; i < 10000; ++i) listing += "<file id=\"f" + std::to_string(i) + "\" name=\"" + std::to_string(i) + "\"/>";
    listing += "</project>";
    ASSERT_EQ(Merge(0, listing).substr(0, 6), "/=0,0 ");
    std::vector<std::string> progress;
    for (const std::string& call : m_Agent.Calls())
        if (call.rfind("ConnectStatus(p9,3,", 0) == 0) progress.push_back(call);
    EXPECT_EQ(progress, (std::vector<std::string>{"ConnectStatus(p9,3,5000)", "ConnectStatus(p9,3,10000)"}));
}

// The command's road through the service's requests, for option 0 and option 1 (whose folder
// scans come back through the scanner's relay).
class ConnectProjectCommandTest : public ProjectConnectTest {
protected:
    void SetUp() override {
        ProjectConnectTest::SetUp();
        // Scans answered as the scanner does: later, from another thread, to the client asked.
        CProjectConnect::SetScanRequesterForTests([this](CDirectoryScannerClient* client, const std::string& path) {
            std::lock_guard<std::mutex> g(m_ScannersLock);
            m_Scanners.emplace_back([client, path] { client->OnDirectoryScanCompleted(ListFolder(path)); });
        });
    }
    void TearDown() override {
        std::lock_guard<std::mutex> g(m_ScannersLock);
        for (std::thread& t : m_Scanners) t.join();
        ProjectConnectTest::TearDown();
    }
    std::mutex m_ScannersLock;
    std::vector<std::thread> m_Scanners;  // guarded by m_ScannersLock
    std::vector<std::string> ConnectStatuses() {
        std::vector<std::string> out;
        for (const std::string& call : m_Agent.Calls())
            if (call.rfind("ConnectStatus(", 0) == 0) out.push_back(call);
        return out;
    }
};

TEST_F(ConnectProjectCommandTest, TheConnectWalksItsRequestsAndEndsWithTheInit) {
    for (int option : {0, 1}) {
        SCOPED_TRACE(option);
        const std::string id = option == 0 ? "p9" : "p10";
        const std::string local = m_Folder.Path() + "/Local" + std::to_string(option);
        ::mkdir(local.c_str(), 0700);
        WriteDatedFile(local + "/a.txt", "a", 100);
        ::mkdir((local + "/sub").c_str(), 0700);
        const size_t subscriptions = Requests({173}).size();
        m_Core->RequestConnectProject(local + "/", id, option, {{"tag", "t"}});
        ASSERT_TRUE(WaitFor([&] { return Requests({173}).size() > subscriptions; })) << m_Log.All();
        const testing::SRequest subscribe = Requests({173}).back();
        EXPECT_EQ(subscribe.params, (StringMap{{"folderid", id}, {"hassource", "true"}, {"projectid", id}}));
        Commit(subscribe.msgId);
        ASSERT_TRUE(WaitFor([&] { return Requests({223}).size() == size_t(2 * option + 1); })) << m_Log.All();
        const testing::SRequest suspend = Requests({223}).back();
        EXPECT_NE(suspend.body.find("projectid=\"" + id + "\" suspend=\"y\" reason=\"ProjectMerge\""), std::string::npos)
            << suspend.body;
        Commit(suspend.msgId);
        ASSERT_TRUE(WaitFor([&] { return Requests({191}).size() == size_t(option + 1); })) << m_Log.All();
        const testing::SRequest listing = Requests({191}).back();
        EXPECT_EQ(listing.params, (StringMap{{"projectid", id}, {"reason", "Connect Project"}}));
        Commit(listing.msgId, "<project id=\"" + id + "\" name=\"Plans\" perm=\"100\">"
                              "<file id=\"a" + id + "\" name=\"a.txt\" date=\"200\"/>"
                              "<folder id=\"s" + id + "\" name=\"sub\" perm=\"100\"></folder></project>");
        ASSERT_TRUE(WaitFor([&] { return Requests({223}).size() == size_t(2 * option + 2); })) << m_Log.All();
        const testing::SRequest resume = Requests({223}).back();
        EXPECT_NE(resume.body.find("suspend=\"n\" reason=\"ProjectMerge\""), std::string::npos) << resume.body;
        EXPECT_FALSE(Exists(local + "/.connect"));
        Commit(resume.msgId);
        ASSERT_TRUE(WaitFor([&] { return Requests({166}).size() == size_t(option + 1); })) << m_Log.All();
        Commit(Requests({166}).back().msgId);
        ASSERT_TRUE(WaitFor([&] { return ConnectStatuses().size() >= size_t(2 * option + 2); })) << m_Log.All();
        const std::vector<std::string> expected{"ConnectStatus(" + id + ",0,0)", "ConnectStatus(" + id + ",1,0)"};
        const std::vector<std::string> got = ConnectStatuses();
        EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), expected);
        const std::string rows = Read<std::string>([&] { return Rows(id); });
        // req-connect (65536) is gone from the top folder; option 1 downloads over the older a.txt.
        EXPECT_EQ(rows.substr(0, 6), "/=0,0 ");
        if (option == 1) {
            EXPECT_NE(rows.find("/a.txt=2,64,100"), std::string::npos) << rows;
        }
    }
}

TEST_F(ConnectProjectCommandTest, RefusalsAndALinkOptionOutsideTheRangeEndWithStatusTwo) {
    m_Core->RequestConnectProject(m_Local, "p9", 3, {});
    ASSERT_TRUE(WaitFor([&] { return !ConnectStatuses().empty(); }));
    EXPECT_EQ(ConnectStatuses(), std::vector<std::string>{"ConnectStatus(p9,2,0)"});
    EXPECT_TRUE(Requests({173}).empty());

    // "EXISTS" for a project this agent holds: failed.
    m_Core->RequestConnectProject(m_RootPath + "/Proj", "p1", 0, {});
    ASSERT_TRUE(WaitFor([&] { return Requests({173}).size() == 1; }));
    Error(Requests({173})[0].msgId, "EXISTS");
    ASSERT_TRUE(WaitFor([&] { return ConnectStatuses().size() == 3; }));
    EXPECT_EQ(ConnectStatuses()[2], "ConnectStatus(p1,2,0)");

    // "EXISTS" for a project unknown here: the connect goes on to the suspension; refused there.
    m_Core->RequestConnectProject(m_Local, "p9", 0, {});
    ASSERT_TRUE(WaitFor([&] { return Requests({173}).size() == 2; }));
    Error(Requests({173})[1].msgId, "EXISTS");
    ASSERT_TRUE(WaitFor([&] { return Requests({223}).size() == 1; })) << m_Log.All();
    Error(Requests({223})[0].msgId, "TRY_LATER");
    ASSERT_TRUE(WaitFor([&] { return ConnectStatuses().size() == 5; }));
    EXPECT_EQ(ConnectStatuses()[4], "ConnectStatus(p9,2,0)");
    EXPECT_FALSE(Read<bool>([&] { return Engine().ProjectFolders().IsRecovering(m_Local); }));

    // "EXISTS" for a project known here only from a merge that stopped before its end (the agent
    // was stopped): the connect goes on to the suspension.
    OnEngine([&] {
        CSyncItemPtr top = Engine().ItemsDb().FindItemWithFileId("p1", std::string());
        top->SetFlag(FLAG_REQ_CONNECT);
        Engine().ItemsDb().Update(top.Get(), NO_SYNC_OPERATION);
    });
    m_Core->RequestConnectProject(m_RootPath + "/Proj", "p1", 0, {});
    ASSERT_TRUE(WaitFor([&] { return Requests({173}).size() == 3; }));
    Error(Requests({173})[2].msgId, "EXISTS");
    ASSERT_TRUE(WaitFor([&] { return Requests({223}).size() == 2; })) << m_Log.All();
    Error(Requests({223})[1].msgId, "TRY_LATER");
    ASSERT_TRUE(WaitFor([&] { return ConnectStatuses().size() == 7; }));
    EXPECT_EQ(ConnectStatuses()[6], "ConnectStatus(p1,2,0)");
}

// The service never answers the listing request: after the request's time-out the connect ends
// as failed, the project's folder is no longer held, and the suspension made for the merge is
// lifted on the service (it would last as long as the connection).
TEST_F(ConnectProjectCommandTest, AConnectWhoseListingNeverComesEndsFailedAndLiftsTheHoldAndTheSuspension) {
    m_Core->RequestConnectProject(m_Local, "p9", 0, {});
    ASSERT_TRUE(WaitFor([&] { return Requests({173}).size() == 1; }));
    Commit(Requests({173})[0].msgId);
    ASSERT_TRUE(WaitFor([&] { return Requests({223}).size() == 1; })) << m_Log.All();
    Commit(Requests({223})[0].msgId);
    ASSERT_TRUE(WaitFor([&] { return Requests({191}).size() == 1; })) << m_Log.All();
    // The engine call that sent the request (and took its deadline) is over before the clock moves.
    Settle();
    EXPECT_TRUE(Read<bool>([&] { return Engine().ProjectFolders().IsRecovering(m_Local); }));
    Advance(419, 10);
    EXPECT_EQ(ConnectStatuses(), std::vector<std::string>{"ConnectStatus(p9,0,0)"});
    EXPECT_EQ(Requests({223}).size(), 1u);
    Advance(2);
    ASSERT_TRUE(WaitFor([&] { return ConnectStatuses().size() == 2; })) << m_Log.All();
    Settle();
    EXPECT_EQ(ConnectStatuses()[1], "ConnectStatus(p9,2,0)");
    EXPECT_FALSE(Read<bool>([&] { return Engine().ProjectFolders().IsRecovering(m_Local); }));
    const std::vector<testing::SRequest> suspends = Requests({223});
    ASSERT_EQ(suspends.size(), 2u);
    EXPECT_NE(suspends[1].body.find("projectid=\"p9\" suspend=\"n\" reason=\"ProjectMerge\""), std::string::npos)
        << suspends[1].body;
}

}  // namespace
}  // namespace velko::sync
