// The project import on a started engine over real SQLite files (the sync database and an
// "import.db" written with SQL as the menu-bar application writes it) and real folders, with the
// virtual clock; the test answers for the service. Covers the stages and their events, the
// statistics, the item building and the moves, resuming from a stored stage, and the rows and
// listings that must never move or make anything.
#include "Agent/sync/commands/ProjectImportCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "Agent/sync/commands/CreateProjectRequest.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/ProjectManager.h"
#include "Agent/sync/import/ProjectImport.h"

namespace velko::sync {
namespace {

using testing::SRequest;

// Requests() and Last() filter by these three numbers: the subscription to a project, the request
// for its listing, and the init tree sent once the building is done.
constexpr uint16_t kSubscribe = 219;
constexpr uint16_t kStatus = 191;
constexpr uint16_t kInitResponse = 166;
// The same moment as the date attributes in Listing(), which spell it out as text. Change both
// together, because the first test compares it with the modification time of a moved file.
constexpr long kListedDate = 1500000000;

// A row for the "files" table of import.db. The path is normally relative to the import folder.
// Most md5 values here are plain labels such as "m-a", so those tests match rows to listed files
// by comparing text and not by hashing content.
struct SFileRow {
    std::string path;
    std::string md5;
    // The recorded size, which may differ from the size on disk: c-local.txt is recorded with 3
    // bytes but holds 6.
    long long size;
};

// Fixture for the import tests. It keeps running positions for the service's answers and reads
// engine state on the engine thread. Recorded events add up over a whole test, so a test with
// several runs compares against counts taken earlier.
class ProjectImportTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    // The final wait matters because a start for a folder whose import is still held joins that
    // import instead of inserting a new command. Without it, a test's first StartImport could meet
    // the start-up check.
    void SetUp() override {
        SetUpEngine();
        // Projects the import creates go to this master folder.
        OnEngine([&] {
            CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
            root->set_is_default(true);
            Engine().ProjectsDb().Update(root.Get());
        });
        ::mkdir(ImportPath().c_str(), 0700);
        // The master folder's own start-up check has nothing to resume yet: out of the way.
        ASSERT_TRUE(Drive([&] { return !Running(); }));
    }

    // The import folder sits inside the master folder. SetUp makes it, so the tests can place
    // files in it at once.
    std::string ImportPath() const { return m_RootPath + "/.Import"; }
    std::string DbFile() const { return ImportPath() + "/import.db"; }
    // Where the received listing is stored. A test can put a listing here to resume from a later
    // stage, or a folder here to make storing fail.
    std::string ProjectData() const { return ImportPath() + "/project-data.xml"; }

    // import.db with the given project rows (project id, stage) and file rows.
    void WriteImportDb(const std::vector<std::pair<std::string, int>>& projects, const std::vector<SFileRow>& files) {
        // Called where no database file exists yet; the test that needs a second database in the
        // same folder unlinks the old file first.
        sqlite3x::sqlite3_connection db;
        db.open(DbFile());
        CreateImportDatabaseSchema(db);
        for (const auto& [id, stage] : projects) {
            sqlite3x::sqlite3_command insert(db, "insert into project_list (project_id, req_xml, status) values (?,?,?)");
            insert.bind(1, id);
            // The prepared request is stored whole and goes out unchanged as the subscription's
            // body. The id is pasted in without escaping, so it must stay plain text.
            insert.bind(2, "<request><name>cl_sync_set_subscribe_list</name><projectid>" + id + "</projectid></request>");
            // The status column holds the stage to resume from. In these tests 0 is not yet
            // subscribed, 1 asks for the subscription again, 2 asks for the listing, 4 builds from
            // the stored listing, and 5 is the init tree.
            insert.bind(3, stage);
            insert.executenonquery();
        }
        for (const SFileRow& f : files) {
            sqlite3x::sqlite3_command insert(db, "insert into files (path, md5, size) values (?,?,?)");
            insert.bind(1, f.path);
            insert.bind(2, f.md5);
            insert.bind(3, f.size);
            insert.executenonquery();
        }
    }
    // Opens its own connection for each call, so it sees what the command has written to the file
    // and not the command's own view. Besides counts it also reads the stage, as any single number
    // will do.
    long long DbCount(const std::string& sql) {
        sqlite3x::sqlite3_connection db;
        db.open(DbFile());
        return db.executeint64(sql);
    }
    // Replaces existing content. Failure is not reported: without the parent folder no file
    // appears, so make the folder first.
    static void WriteFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Uses lstat, so a symbolic link counts as existing even when its target does not.
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Whole seconds, or -1 when the path cannot be read, which cannot be mistaken for the listed
    // date.
    static long MTime(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? long(st.st_mtime) : -1;
    }

    // With check set this is the start-up check, which leaves a row at stage 0 alone. Without it,
    // it stands for the user's request, which takes such a row up and reports a failed start when
    // there is nothing to import.
    void StartImport(bool check = false) {
        OnEngine([&] { CProjectImportCommand::Start(&Engine(), m_RootPath, check); });
        Settle();
    }
    bool Running() {
        return Read<bool>([&] { return CProjectImportCommand::IsRunning(&Engine(), m_RootPath); });
    }
    // Lets the scheduler run until pred holds (one listing node per run).
    bool Drive(const std::function<bool()>& pred, int steps = 300) {
        // Tests pred before each step, so a condition that already holds costs no virtual time.
        // The default of 300 steps is the limit after which a stuck import fails the test. pred
        // runs on the calling thread, so it must reach engine state through Read, as Running()
        // does.
        for (int i = 0; i < steps; ++i) {
            if (pred()) return true;
            Advance(0.5, 0.5);
        }
        // One more look, since the last Advance may have brought the condition about.
        return pred();
    }
    std::vector<std::pair<EImportEvent, StringMap>> Events() { return m_Agent.ImportEvents(); }
    // Names instead of enum values, so that a failed comparison prints a readable sequence.
    std::vector<std::string> EventNames() {
        std::vector<std::string> names;
        for (const auto& [event, params] : Events()) names.push_back(EnumString(event));
        return names;
    }
    // The maps of the events of one kind, in order.
    std::vector<StringMap> EventsOf(EImportEvent kind) {
        std::vector<StringMap> maps;
        for (const auto& [event, params] : Events())
            if (event == kind) maps.push_back(params);
        return maps;
    }
    bool HasEvent(EImportEvent kind) { return !EventsOf(kind).empty(); }
    // Without a matching request this returns an empty SRequest, whose msgId belongs to nothing.
    // Wait with Drive for the request before answering it.
    SRequest Last(uint16_t type) {
        auto requests = Requests({type});
        return requests.empty() ? SRequest{} : requests.back();
    }
    // Answers the next subscription, then the next listing request with the listing.
    void SubscribeAndList(const std::string& listing) {
        // The counter is the index of the request to answer. On the second call it is 1, so the
        // wait is for more than one subscription and the already answered one at index 0 is not
        // taken again. Uses ASSERT, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
        // well.
        const size_t subscription = m_Subscriptions++;
        ASSERT_TRUE(Drive([&] { return Requests({kSubscribe}).size() > subscription; }));
        Commit(Requests({kSubscribe})[subscription].msgId);
        // Listings are counted apart from subscriptions, because a resumed import may ask for one
        // without the other.
        const size_t list = m_Listings++;
        ASSERT_TRUE(Drive([&] { return Requests({kStatus}).size() > list; }));
        Commit(Requests({kStatus})[list].msgId, listing);
    }
    // Answers given by SubscribeAndList so far. Requests that a test answers by hand are not
    // counted, so mixing both ways in one test would shift the index.
    size_t m_Subscriptions = 0;
    size_t m_Listings = 0;
    long long ItemsWithFileId(const std::string& id) {
        // Expecting exactly 1 also catches an item made twice. The id goes into the SQL as it is,
        // so it may not contain a quote.
        return Read<long long>([&] {
            return Engine().SyncDb().executeint64("select count(*) from sync_items where srv_file_id='" + id + "'");
        });
    }
    // Holds for projects named "Imp"; tests with another project name build the path themselves.
    std::string ProjectFolder() const { return m_RootPath + "/Imp"; }
    // The project already held (as after the service's create-project request); its id.
    long long CreateProjectNow() {
        // An ASSERT in this lambda leaves the lambda and not the test, so a failure is recorded
        // while the caller goes on.
        OnEngine([&] {
            std::string name = "Imp";
            ASSERT_EQ(CCreateProjectRequest::Create(&Engine(), "p7", name, 42, "", PERM_OWNER, false, false, 0),
                      os::kSuccess);
            // The name is checked again after the call because ProjectFolder() relies on the
            // project keeping exactly this one.
            ASSERT_EQ(name, "Imp");
        });
        return Read<long long>([&] { return Engine().ItemsDb().FindItemWithFileId("p7", "")->id(); });
    }

    // A project "Imp" (p7) with a folder Docs holding four files, and one file at its top.
    static std::string Listing() {
        // Five files with 5 + 5 + 3 + 7 + 4 = 24 bytes. f1 and f2 share md5 and size, so they
        // compete for one local copy. The order of the elements decides the order of the events:
        // the content of Docs first, then top.txt.
        return "<project id=\"p7\" name=\"Imp\" perm=\"100\" owner=\"42\">"
               "<folder id=\"d1\" name=\"Docs\" perm=\"100\">"
               "<file id=\"f1\" name=\"a.txt\" size=\"5\" date=\"1500000000\" md5=\"m-a\" lut=\"L1\" key=\"K\"/>"
               "<file id=\"f2\" name=\"a copy.txt\" size=\"5\" date=\"1500000000\" md5=\"m-a\" lut=\"L2\"/>"
               "<file id=\"f3\" name=\"c.txt\" size=\"3\" date=\"1500000000\" md5=\"m-c\" lut=\"L3\"/>"
               "<file id=\"f4\" name=\"d.txt\" size=\"7\" date=\"1500000000\" md5=\"m-d\" lut=\"L4\"/>"
               "</folder>"
               "<file id=\"f5\" name=\"top.txt\" size=\"4\" date=\"1500000000\" md5=\"m-t\" lut=\"L5\"/>"
               "</project>";
    }
    // The local files of that listing: a.txt's content once, c.txt recorded with 3 bytes but 6 on
    // disk, top.txt; d.txt has no local copy.
    void PlaceLocalFiles() {
        ::mkdir((ImportPath() + "/old").c_str(), 0700);
        // The contents have the listed lengths, "hello" with 5 bytes and "tops" with 4. "grown!"
        // has 6 where the listing and the row say 3, which makes the file unfit to move.
        WriteFile(ImportPath() + "/old/a-local.txt", "hello");
        WriteFile(ImportPath() + "/c-local.txt", "grown!");
        WriteFile(ImportPath() + "/t.txt", "tops");
        // Three rows against five listed files: by recorded size 5 + 3 + 4 = 12 bytes match, the
        // figure the statistics event must give.
        WriteImportDb({{"p7", 0}}, {{"old/a-local.txt", "m-a", 5}, {"c-local.txt", "m-c", 3}, {"t.txt", "m-t", 4}});
    }
};

// Runs through the whole import: subscription, listing, statistics, building, init tree, finish.
// The service's three answers are given by hand, so the import cannot pass a stage before its
// answer.
TEST_F(ProjectImportTest, AnImportMovesTheMatchedFilesCountsTheRestAndReportsEachStageInOrder) {
    PlaceLocalFiles();
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    // The prepared request went out unchanged, the listing request names the import.
    EXPECT_EQ(Last(kSubscribe).body,
              "<request><name>cl_sync_set_subscribe_list</name><projectid>p7</projectid></request>");
    EXPECT_EQ(Last(kStatus).params, (StringMap{{"projectid", "p7"}, {"reason", "import"}}));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    Commit(Last(kInitResponse).msgId);
    ASSERT_TRUE(Drive([&] { return HasEvent(IMPORT_FINISHED); }));

    // c.txt has no event of its own. Its row matches by md5 and recorded size, so it is not
    // reported as not found, but the 6 bytes on disk keep it from being moved.
    EXPECT_EQ(EventNames(),
              (std::vector<std::string>{"IMPORT_STARTED", "IMPORT_REQ_SUBSCRIBE", "IMPORT_REQ_PROJECT_DATA",
                                        "IMPORT_STATISTICS", "IMPORT_FOLDER", "IMPORT_FILE", "IMPORT_FILE_NOT_FOUND",
                                        "IMPORT_FILE_NOT_FOUND", "IMPORT_FILE", "IMPORT_REQ_INIT",
                                        "IMPORT_FINISHED"}))
        << m_Log.All();
    // Five listed files; a.txt's one local copy counts once, c.txt's row still looks like a
    // match before anything is read from disk.
    const StringMap stats = EventsOf(IMPORT_STATISTICS).front();
    // The matches are f1, f3 and f5. f2 finds the single m-a row already counted for f1, and f4
    // has no row. The processed figures are 0 because this event comes before the building.
    EXPECT_EQ(stats, (StringMap{{"path", m_RootPath},
                                {"project_id", "p7"},
                                {"total_files", "5"},
                                {"total_size", "24"},
                                {"match_files", "3"},
                                {"match_size", "12"},
                                {"processed_files", "0"},
                                {"processed_size", "0"}}));
    EXPECT_EQ(EventsOf(IMPORT_FOLDER).front(), (StringMap{{"path", m_RootPath},
                                                         {"project_id", "p7"},
                                                         {"folder_path", ProjectFolder() + "/Docs"},
                                                         {"folderid", "d1"}}));
    const auto files = EventsOf(IMPORT_FILE);
    ASSERT_EQ(files.size(), 2u);
    // The whole map is compared, so an added or dropped parameter fails here. Success is reported
    // as an explicit error of "0" and not by leaving the key out, unlike the folder event above.
    EXPECT_EQ(files[0], (StringMap{{"path", m_RootPath},
                                   {"project_id", "p7"},
                                   {"file_path", ProjectFolder() + "/Docs/a.txt"},
                                   {"fileid", "f1"},
                                   {"error", "0"},
                                   {"size", "5"}}));
    EXPECT_EQ(files[1].at("file_path"), ProjectFolder() + "/top.txt");
    // The copy of a.txt and d.txt: nothing local left for them.
    EXPECT_EQ(EventsOf(IMPORT_FILE_NOT_FOUND)[0].at("fileid"), "f2");
    EXPECT_EQ(EventsOf(IMPORT_FILE_NOT_FOUND)[1].at("fileid"), "f4");
    EXPECT_EQ(EventsOf(IMPORT_FINISHED).front(), (StringMap{{"path", m_RootPath}}));

    // The moved files with the listed time; the grown one stays where it was, without its row.
    EXPECT_EQ(ReadFile(ProjectFolder() + "/Docs/a.txt"), "hello");
    // The time comes from the listing; the local file was written just now and would otherwise
    // show the current time.
    EXPECT_EQ(MTime(ProjectFolder() + "/Docs/a.txt"), kListedDate);
    EXPECT_EQ(ReadFile(ProjectFolder() + "/top.txt"), "tops");
    EXPECT_FALSE(Exists(ImportPath() + "/old/a-local.txt"));
    EXPECT_TRUE(Exists(ImportPath() + "/c-local.txt"));
    EXPECT_FALSE(Exists(ProjectFolder() + "/Docs/c.txt"));
    // Three rows went in. Two left with their moved files, the third because its file no longer
    // had the recorded size.
    EXPECT_EQ(DbCount("select count(*) from files"), 0);
    // The project's row goes too, so a later start-up check has nothing left to resume.
    EXPECT_EQ(DbCount("select count(*) from project_list"), 0);
    // Items for the project, the folder and the moved files; the others come by download.
    for (const char* id : {"p7", "d1", "f1", "f5"}) EXPECT_EQ(ItemsWithFileId(id), 1) << id;
    // No item may stand for a file that is not in place, or the engine would treat it as already
    // present.
    for (const char* id : {"f2", "f3", "f4"}) EXPECT_EQ(ItemsWithFileId(id), 0) << id;
    // The init tree tells the service what is here.
    const std::string init = Last(kInitResponse).body;
    // a.txt must be named as held, and d.txt must not, since it has no local copy.
    EXPECT_NE(init.find("a.txt"), std::string::npos) << init;
    EXPECT_EQ(init.find("d.txt"), std::string::npos) << init;
    EXPECT_FALSE(Running());
}

// A project list received during an import does not know the imported project. If it still counted
// as current after the finish, questions would be answered from a list without p7.
TEST_F(ProjectImportTest, AFinishedImportLeavesNoListOfBeforeToAnswerFrom) {
    PlaceLocalFiles();
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    // The service's list arrives while the import is under way: p7 not held yet.
    OnEngine([&] {
        CProjectManager& manager = Engine().ProjectManager();
        // Asks for a list and then completes that request with a prepared response that names p9
        // alone, as if it had been written before p7 was subscribed.
        manager.RequestUpdateList(0);
        SProjectListResponse response;
        response.m_AcceptMode = "1";
        SProjectInfo other;
        other.ProjectId = "p9";
        other.Name = "Other";
        response.m_Projects = {other};
        ASSERT_TRUE(manager.CompleteListRequestForTests(PROJECT_LIST_RECEIVED, response));
    });
    // The list has to be current before the finish, or the last check would prove nothing.
    ASSERT_TRUE(Read<bool>([&] { return Engine().ProjectManager().ListIsCurrent(); }));
    Commit(Last(kInitResponse).msgId);
    // A limit of four steps keeps the virtual time between the commit and the next check short.
    ASSERT_TRUE(Drive([&] { return HasEvent(IMPORT_FINISHED); }, 4));
    EXPECT_FALSE(Read<bool>([&] { return Engine().ProjectManager().ListIsCurrent(); }));
}

TEST_F(ProjectImportTest, ATakenDestinationKeepsBothFilesAndTheImportRow) {
    PlaceLocalFiles();
    // The project must exist before the import so that a file can already lie at the place where
    // top.txt would go.
    CreateProjectNow();
    // "mine" has the same 4 bytes in length as the listed top.txt, so equal size alone must not
    // pass for the imported file.
    WriteFile(ProjectFolder() + "/top.txt", "mine");
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    const auto files = EventsOf(IMPORT_FILE);
    // A move that fails is still reported as IMPORT_FILE, with the error code in place of "0". So
    // there are two events here, although one file moved.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].at("fileid"), "f5");
    EXPECT_EQ(files[1].at("error"), std::to_string(int(os::kFileExistsError)));
    EXPECT_EQ(ReadFile(ProjectFolder() + "/top.txt"), "mine");
    EXPECT_EQ(ReadFile(ImportPath() + "/t.txt"), "tops");
    // The row stays with its file, in contrast to a successful move, which removes both from the
    // import folder.
    EXPECT_EQ(DbCount("select count(*) from files where path='t.txt'"), 1);
    EXPECT_EQ(ItemsWithFileId("f5"), 0);
}

TEST_F(ProjectImportTest, TwoRowsAreImportedOneAfterTheOtherWithOneFinish) {
    // Without file rows the listed files are reported as not found and the import still runs to
    // its end.
    WriteImportDb({{"p7", 0}, {"p8", 0}}, {});
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); }));
    Commit(Last(kInitResponse).msgId);
    // The second row starts over with its own subscription.
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList("<project id=\"p8\" name=\"Second\" perm=\"100\" owner=\"42\"/>"));
    // Counts to two because the first project's init request stays in the record; merely waiting
    // for one to be there would return at once.
    ASSERT_TRUE(Drive([&] { return Requests({kInitResponse}).size() == 2; }));
    Commit(Last(kInitResponse).msgId);
    ASSERT_TRUE(Drive([&] { return HasEvent(IMPORT_FINISHED); }));
    const auto started = EventsOf(IMPORT_STARTED);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].at("project_id"), "p7");
    EXPECT_EQ(started[1].at("project_id"), "p8");
    // IMPORT_FINISHED stands for the whole folder and not for one project, while IMPORT_STARTED
    // comes per row.
    EXPECT_EQ(EventsOf(IMPORT_FINISHED).size(), 1u);
    EXPECT_EQ(ItemsWithFileId("p8"), 1);
    // A project without content still gets its folder.
    EXPECT_TRUE(Exists(m_RootPath + "/Second"));
}

TEST_F(ProjectImportTest, ARequestWhileAnImportOfTheFolderIsHeldJoinsIt) {
    WriteImportDb({{"p7", 0}}, {});
    // Taken as a starting point, because SetUp's start-up check may already have logged its
    // insertion.
    const size_t inserted = m_Log.Count("Insert sync command ProjectImportCommand", 4);
    // The start-up check not yet run, then the user's request twice.
    OnEngine([&] {
        // The three starts share one engine-thread call, so the scheduler gets no turn between
        // them and the first command is still held when the others arrive.
        CProjectImportCommand::Start(&Engine(), m_RootPath, true);
        CProjectImportCommand::Start(&Engine(), m_RootPath, false);
        CProjectImportCommand::Start(&Engine(), m_RootPath, false);
    });
    // A start-up check alone would ignore a row at stage 0. That a subscription goes out shows
    // that the joining request was taken over by the held command.
    ASSERT_TRUE(Drive([&] { return !Requests({kSubscribe}).empty(); }));
    // Leaves time for a second command or a second subscription to show up before the counts are
    // compared.
    Advance(10, 1);
    EXPECT_EQ(m_Log.Count("Insert sync command ProjectImportCommand", 4), inserted + 1);
    // The never subscribed row is taken up once.
    EXPECT_EQ(Requests({kSubscribe}).size(), 1u);
    EXPECT_EQ(EventsOf(IMPORT_STARTED).size(), 1u);
}

// How an import starts and ends at the service's answers, each on a fresh engine.
class ProjectImportEdges;
// One row of the table below: what the service does, and what must be left behind. The run
// function gets the fixture by reference, which is why the class is declared ahead of it.
struct SEdgeCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores, as GoogleTest requires.
    const char* name;
    std::function<void(ProjectImportEdges&)> run;
    // The complete sequence; one event too many fails the case just as one too few.
    std::vector<std::string> events;
    const char* error;  // "error" of the last event; null: none
    int stage;          // the row's stage afterwards; -1: no row
    bool waiting = false;  // the command still waits for the service
};

// The table's lambdas are not members of the fixture, so the inherited members they use are made
// public here. A new case that needs another helper needs another using line.
class ProjectImportEdges : public ProjectImportTest, public ::testing::WithParamInterface<SEdgeCase> {
public:
    // Public access for the table's functions.
    using ProjectImportTest::Commit;
    using ProjectImportTest::Drive;
    using ProjectImportTest::Error;
    using ProjectImportTest::Last;
    using ProjectImportTest::ProjectData;
    using ProjectImportTest::Requests;
    using ProjectImportTest::StartImport;
    using ProjectImportTest::SubscribeAndList;
    using ProjectImportTest::WriteImportDb;
    using ProjectImportTest::DbFile;
    using ProjectImportTest::m_Core;
};

TEST_P(ProjectImportEdges, EventsAndStoredStage) {
    const SEdgeCase& c = GetParam();
    // A lambda's ASSERT leaves only the lambda; this wrapper stops the test too, before the
    // expectations add confusing failures.
    ASSERT_NO_FATAL_FAILURE(c.run(*this));
    // Gives late or repeated events time to arrive, so that the comparison below would catch them.
    Advance(5, 0.5);
    EXPECT_EQ(EventNames(), c.events) << m_Log.All();
    const auto events = Events();
    // The start-up check on a never subscribed row reports nothing, so there may be no last event
    // to look at.
    if (!events.empty()) {
        const StringMap& last = events.back().second;
        if (c.error) {
            ASSERT_TRUE(last.count("error"));
            EXPECT_EQ(last.at("error"), c.error);
        } else {
            // The message is evaluated only when the check fails, that is when "error" is there,
            // so at() does not throw for a map without it.
            EXPECT_FALSE(last.count("error")) << last.at("error");
        }
    }
    // With -1 the table is not read; a start without a database has no project_list to ask.
    if (c.stage >= 0) {
        EXPECT_EQ(DbCount("select status from project_list"), c.stage);
    }
    EXPECT_EQ(Running(), c.waiting);
}

// Cases that begin at stage 0 use the user's request, except the one showing that the start-up
// check ignores that stage. Cases that begin at stage 1 or 2 use the start-up check and so also
// test resuming.
const SEdgeCase kEdges[] = {
    {"NoDatabaseOnRequest", [](ProjectImportEdges& t) { t.StartImport(); }, {"IMPORT_START_FAILED"}, "2", -1},
    {"NoProjectRowOnRequest",
     [](ProjectImportEdges& t) {
         // The database is there but has no project to import, which gives another error than a
         // missing database: "12" instead of "2".
         t.WriteImportDb({}, {});
         t.StartImport();
     },
     {"IMPORT_START_FAILED"},
     "12",
     -1},
    {"StartUpIgnoresANeverSubscribedRow",
     [](ProjectImportEdges& t) {
         t.WriteImportDb({{"p7", 0}}, {});
         t.StartImport(true);
         EXPECT_TRUE(t.Requests({kSubscribe}).empty());
     },
     {},
     nullptr,
     0},
    {"SubscriptionRefused",
     [](ProjectImportEdges& t) {
         t.WriteImportDb({{"p7", 0}}, {});
         t.StartImport();
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kSubscribe}).empty(); }));
         // The refusal is passed on as the event's error, and the stage stays 0, so the next
         // attempt has to come from the user.
         t.Error(t.Last(kSubscribe).msgId, "TRY_LATER");
     },
     {"IMPORT_STARTED", "IMPORT_REQ_SUBSCRIBE", "IMPORT_SUBSCRIPTION_FAILED"},
     "TRY_LATER",
     0},
    {"ExistsForAProjectNotHeldGoesOnWithTheListing",
     [](ProjectImportEdges& t) {
         t.WriteImportDb({{"p7", 0}}, {});
         t.StartImport();
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kSubscribe}).empty(); }));
         // EXISTS means the service already has the subscription. As p7 is not held here, the
         // import goes on as if it had been granted and waits at stage 2 for the listing.
         t.Error(t.Last(kSubscribe).msgId, "EXISTS");
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kStatus}).empty(); }));
     },
     {"IMPORT_STARTED", "IMPORT_REQ_SUBSCRIBE", "IMPORT_REQ_PROJECT_DATA"},
     nullptr,
     2,
     true},
    {"ExistsForAProjectHeldFails",
     [](ProjectImportEdges& t) {
         // The same answer as in the case before, but for a project that is held: here it ends the
         // import and the listing is not asked for.
         t.WriteImportDb({{"p1", 0}}, {});
         t.StartImport();
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kSubscribe}).empty(); }));
         t.Error(t.Last(kSubscribe).msgId, "EXISTS");
     },
     {"IMPORT_STARTED", "IMPORT_REQ_SUBSCRIBE", "IMPORT_SUBSCRIPTION_FAILED"},
     "EXISTS",
     0},
    {"ListingRefused",
     [](ProjectImportEdges& t) {
         // Stage 1 is taken up at start-up and subscribes again, since no answer was recorded for
         // it.
         t.WriteImportDb({{"p7", 1}}, {});
         t.StartImport(true);
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kSubscribe}).empty(); }));
         t.Commit(t.Last(kSubscribe).msgId);
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kStatus}).empty(); }));
         // Puts the row back to stage 0, so a later start-up check does not keep asking for a
         // listing that was refused.
         t.Error(t.Last(kStatus).msgId, "NOT_FOUND");
     },
     {"IMPORT_STARTED", "IMPORT_REQ_SUBSCRIBE", "IMPORT_REQ_PROJECT_DATA", "IMPORT_PROJECT_DATA_REQ_FAILED"},
     "NOT_FOUND",
     0},
    {"AListingThatCannotBeStored",
     [](ProjectImportEdges& t) {
         // Stage 2 goes straight to the listing request. The folder made at the place of the
         // stored listing keeps it from being written; that is reported as OUT_OF_DISK_SPACE and
         // the row falls back to stage 0.
         t.WriteImportDb({{"p7", 2}}, {});
         ::mkdir(t.ProjectData().c_str(), 0700);
         t.StartImport(true);
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kStatus}).empty(); }));
         t.Commit(t.Last(kStatus).msgId, "<project id=\"p7\" name=\"Imp\"/>");
     },
     {"IMPORT_STARTED", "IMPORT_REQ_PROJECT_DATA", "IMPORT_PROJECT_DATA_REQ_FAILED"},
     "OUT_OF_DISK_SPACE",
     0},
    {"AListingNotStartingWithItsProject",
     [](ProjectImportEdges& t) {
         t.WriteImportDb({{"p7", 2}}, {});
         t.StartImport(true);
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kStatus}).empty(); }));
         // Well-formed, but the outermost element is a folder. The statistics still pass; the
         // building then fails for lack of a project, and the row stays at stage 4.
         t.Commit(t.Last(kStatus).msgId, "<folder id=\"d1\" name=\"Docs\"/>");
     },
     {"IMPORT_STARTED", "IMPORT_REQ_PROJECT_DATA", "IMPORT_STATISTICS", "IMPORT_PROJECT_FOLDER_FAILED"},
     "1",
     4},
    {"TheInitTreeRefused",
     [](ProjectImportEdges& t) {
         t.WriteImportDb({{"p7", 2}}, {});
         t.StartImport(true);
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kStatus}).empty(); }));
         // The smallest listing that gets through the building: a project without content goes
         // directly from the statistics to the init request.
         t.Commit(t.Last(kStatus).msgId, "<project id=\"p7\" name=\"Imp\" perm=\"100\" owner=\"42\"/>");
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kInitResponse}).empty(); }));
         // The row stays at stage 5, so the items already built are not put back to an earlier
         // stage.
         t.Error(t.Last(kInitResponse).msgId, "TRY_LATER");
     },
     {"IMPORT_STARTED", "IMPORT_REQ_PROJECT_DATA", "IMPORT_STATISTICS", "IMPORT_REQ_INIT", "IMPORT_REQ_INIT_FAILED"},
     "TRY_LATER",
     5},
    {"AConnectionLostWhileWaitingAsksAgainOnReconnect",
     [](ProjectImportEdges& t) {
         t.WriteImportDb({{"p7", 0}}, {});
         t.StartImport();
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kSubscribe}).empty(); }));
         // The loss must reach the command before the connection returns; without the Settle in
         // between, the two changes could pass as none.
         t.m_Core->SetConnected(false);
         t.Settle();
         t.m_Core->SetConnected(true);
         // The first request counts as lost, so a second one goes out and IMPORT_REQ_SUBSCRIBE is
         // reported again. The answer is then given to the second.
         ASSERT_TRUE(t.Drive([&] { return t.Requests({kSubscribe}).size() == 2; }));
         t.Commit(t.Last(kSubscribe).msgId);
         ASSERT_TRUE(t.Drive([&] { return !t.Requests({kStatus}).empty(); }));
     },
     {"IMPORT_STARTED", "IMPORT_REQ_SUBSCRIBE", "IMPORT_DISCONNECTED", "IMPORT_REQ_SUBSCRIBE",
      "IMPORT_REQ_PROJECT_DATA"},
     nullptr,
     2,
     true},
};

// Uses the case's name for the test, so a failing row can be found and run by name instead of by
// its index.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectImportEdges, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<SEdgeCase>& info) { return info.param.name; });

TEST_F(ProjectImportTest, ARestartAtStageFourReportsTheStoredStatisticsAndBuildsAtOnce) {
    // Stage 4 means that the listing was stored and the statistics were counted; only the building
    // and what follows are still to do.
    WriteImportDb({{"p7", 4}}, {});
    {
        sqlite3x::sqlite3_connection db;
        db.open(DbFile());
        // These figures differ on purpose from what Listing() would give, 5 files and 24 bytes.
        // Seeing 9 in the event proves that it comes from the row and was not counted again.
        db.executenonquery("update project_list set total_files=9, total_size=90, match_files=2, match_size=20");
    }
    // Stands in for the listing that the earlier run would have stored; the building reads it from
    // here.
    WriteFile(ProjectData(), Listing());
    StartImport(true);
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    // No subscription and no listing asked for.
    EXPECT_TRUE(Requests({kSubscribe}).empty());
    EXPECT_TRUE(Requests({kStatus}).empty());
    const auto names = EventNames();
    // The later names depend on the listed files and are left to the first test; here the order of
    // the first three is what counts.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "IMPORT_STARTED");
    EXPECT_EQ(names[1], "IMPORT_STATISTICS");
    EXPECT_EQ(names[2], "IMPORT_FOLDER");
    EXPECT_EQ(EventsOf(IMPORT_STATISTICS).front().at("total_files"), "9");
    EXPECT_EQ(EventsOf(IMPORT_STATISTICS).front().at("match_size"), "20");
}

TEST_F(ProjectImportTest, AnImportStoppedWithTheEngineResumesAndImportsEachFileOnce) {
    PlaceLocalFiles();
    // The engine stops while the items are built, as the first file has moved.
    bool stopped = false;  // engine thread
    OnEngine([&] {
        // The action runs inside the event, in the middle of the building. The command must
        // therefore bear being dropped while it is reporting.
        m_Agent.m_OnImportEvent = [&](EImportEvent event) {
            // Acts on the first moved file alone; otherwise the resumed import would be dropped
            // again at its next one.
            if (event != IMPORT_FILE || stopped) return;
            stopped = true;
            CProjectImportCommand::DropAll(&Engine());
        };
    });
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    ASSERT_TRUE(Drive([&] { return !Running(); }));
    // Removed on the engine thread, where it is called. It refers to a local variable of this test
    // and must not outlive it.
    OnEngine([&] { m_Agent.m_OnImportEvent = nullptr; });
    EXPECT_EQ(EventsOf(IMPORT_FILE).size(), 1u);
    // The building had begun, so stage 4 is on disk and the next start continues from the stored
    // listing.
    EXPECT_EQ(DbCount("select status from project_list"), 4);
    // The master folder starts it again at the next engine start.
    StartImport(true);
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    Commit(Last(kInitResponse).msgId);
    ASSERT_TRUE(Drive([&] { return HasEvent(IMPORT_FINISHED); }));
    // Each file moved once, each item made once.
    EXPECT_EQ(EventsOf(IMPORT_FILE).size(), 2u);
    // The resumed building goes through the listing from its beginning and meets p7, d1 and f1
    // again; it must recognise them instead of making second items.
    for (const char* id : {"p7", "d1", "f1", "f5"}) EXPECT_EQ(ItemsWithFileId(id), 1) << id;
    EXPECT_EQ(ReadFile(ProjectFolder() + "/Docs/a.txt"), "hello");
    EXPECT_EQ(ReadFile(ProjectFolder() + "/top.txt"), "tops");
    // One of each over both runs: the resumed import used the stored listing and did not trouble
    // the service again.
    EXPECT_EQ(Requests({kSubscribe}).size(), 1u);
    EXPECT_EQ(Requests({kStatus}).size(), 1u);
}

TEST_F(ProjectImportTest, AListingThatCannotBeReadLeavesTheImportFolderAndItsFiles) {
    PlaceLocalFiles();
    StartImport();
    // Breaks off inside the folder.
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList("<project id=\"p7\" name=\"Imp\" owner=\"42\"><folder id=\"d1\" "
                                             "name=\"Docs\"><file id=\"f1\" name=\"a.txt\" size=\"5\" md5=\"m-a\"/>"
                                             "<file id=\"f9\" na"));
    // The import ends by itself at the unreadable listing; it neither waits for the service nor
    // reaches the init request.
    ASSERT_TRUE(Drive([&] { return !Running(); })) << m_Log.All();
    EXPECT_EQ(m_Log.Count("Project Import status for [" + m_RootPath + "] failed: exception", 1), 1u) << m_Log.All();
    EXPECT_TRUE(Exists(DbFile()));
    // The element of f1 is complete before the text breaks off and has a matching row, yet its
    // file is not moved.
    EXPECT_EQ(ReadFile(ImportPath() + "/old/a-local.txt"), "hello");
    EXPECT_EQ(ReadFile(ImportPath() + "/t.txt"), "tops");
    // The unreadable listing is not kept, while the database and its three rows are, so a new
    // attempt can still find the local files.
    EXPECT_FALSE(Exists(ProjectData()));
    EXPECT_EQ(DbCount("select count(*) from files"), 3);
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    // Finishing would say that the folder is done with; the last event must be a failure instead.
    EXPECT_NE(events.back().first, IMPORT_FINISHED);
    EXPECT_EQ(events.back().second.at("error"), "1");
}

// Rows of import.db that lead elsewhere: never moved, read or made an item.
TEST_F(ProjectImportTest, HostileImportRowsMoveNothing) {
    velko::testing::CTempFolder outside;
    // Its 5 bytes equal the listed size of a.txt, and the rows carry the md5 of a.txt, so nothing
    // but the kind of path can keep it from being taken.
    const std::string secret = outside.Path() + "/secret.txt";
    WriteFile(secret, "hello");
    ::mkdir((ImportPath() + "/sub").c_str(), 0700);
    ::symlink(secret.c_str(), (ImportPath() + "/link.txt").c_str());
    ::symlink(outside.Path().c_str(), (ImportPath() + "/linked").c_str());
    ::mkfifo((ImportPath() + "/fifo").c_str(), 0600);
    // Paths that climb out, an absolute path, a link to a file, a path through a linked folder,
    // and a pipe under two spellings. Opening a pipe for reading blocks without a writer, so the
    // import has to reject it by its type.
    WriteImportDb({{"p7", 0}}, {{"../secret.txt", "m-a", 5},
                                {secret, "m-a", 5},
                                {"sub/../../secret.txt", "m-a", 5},
                                {"link.txt", "m-a", 5},
                                {"linked/secret.txt", "m-a", 5},
                                {"fifo", "m-a", 5},
                                {"./fifo", "m-a", 5}});
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    EXPECT_EQ(ReadFile(secret), "hello");
    EXPECT_FALSE(Exists(ProjectFolder() + "/Docs/a.txt"));
    EXPECT_EQ(ItemsWithFileId("f1"), 0);
    EXPECT_TRUE(EventsOf(IMPORT_FILE).empty());
    // These rows are dropped before the matches are counted, unlike c-local.txt in the first test,
    // which counted as a match until its file was looked at.
    EXPECT_EQ(EventsOf(IMPORT_STATISTICS).back().at("match_files"), "0");
    // The hostile rows are gone from the database.
    EXPECT_EQ(DbCount("select count(*) from files"), 0);
}

// The building edge cases of the listing, against the folders on disk.
TEST_F(ProjectImportTest, FoldersThatCannotBeMadeAreLeftOutWithTheirContent) {
    // Both files would match by md5 and size; whether they move depends only on the folder that
    // the listing puts them in.
    WriteFile(ImportPath() + "/in.txt", "inner");
    WriteFile(ImportPath() + "/after.txt", "after");
    WriteImportDb({{"p7", 0}}, {{"in.txt", "m-in", 5}, {"after.txt", "m-after", 5}});
    // The project folder must be there first, since the obstacles are placed inside it.
    CreateProjectNow();
    // A file where the folder "Blocked" would go; "Here" already exists.
    WriteFile(ProjectFolder() + "/Blocked", "x");
    ::mkdir((ProjectFolder() + "/Here").c_str(), 0700);
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(
        "<project id=\"p7\" name=\"Imp\" perm=\"100\" owner=\"42\">"
        "<folder id=\"b1\" name=\"Blocked\"><folder id=\"b2\" name=\"Empty\"/>"
        "<folder id=\"b3\" name=\"Deep\"><file id=\"f1\" name=\"in.txt\" size=\"5\" md5=\"m-in\"/></folder>"
        "<file id=\"f2\" name=\"x.txt\" size=\"1\" md5=\"m-x\"/></folder>"
        "<folder id=\"e1\" name=\"AlsoBlocked\"/>"
        "<folder id=\"h1\" name=\"Here\"><file id=\"f3\" name=\"after.txt\" size=\"5\" md5=\"m-after\"/></folder>"
        "</project>"));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    const auto folders = EventsOf(IMPORT_FOLDER);
    // Three events for five listed folders: b1 with its error, then e1 and h1. b2 and b3 lie
    // inside b1 and are passed over in silence.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].at("folderid"), "b1");
    EXPECT_EQ(folders[0].at("error"), std::to_string(int(os::kFileExistsError)));
    // An empty folder element written after the failed one is built normally.
    EXPECT_EQ(folders[1].at("folderid"), "e1");
    // After a failed folder the building has to find the end of that folder's content again. An
    // empty element has no content of its own, so it shows whether the skipping stops in time.
    EXPECT_FALSE(folders[1].count("error"));
    // An existing folder counts as made.
    EXPECT_EQ(folders[2].at("folderid"), "h1");
    EXPECT_FALSE(folders[2].count("error"));
    // Nothing inside the blocked folder: no events, no items; its sibling's file moved.
    const auto files = EventsOf(IMPORT_FILE);
    // f2 lies directly in the blocked folder and f1 one level deeper; neither is reported, not
    // even as not found.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].at("fileid"), "f3");
    EXPECT_TRUE(EventsOf(IMPORT_FILE_NOT_FOUND).empty());
    // b1 is included: the folder that could not be made gets no item either.
    for (const char* id : {"b1", "b2", "b3", "f1", "f2"}) EXPECT_EQ(ItemsWithFileId(id), 0) << id;
    EXPECT_EQ(ReadFile(ProjectFolder() + "/Here/after.txt"), "after");
    // A matching file whose destination was left out stays in the import folder.
    EXPECT_EQ(ReadFile(ImportPath() + "/in.txt"), "inner");
}

TEST_F(ProjectImportTest, AFolderPendingDeleteIsSkippedAndItsSiblingsGoUnderItsParent) {
    WriteImportDb({{"p7", 0}}, {});
    StartImport();
    // The project and a folder of it already known, the folder being deleted.
    ASSERT_TRUE(Drive([&] { return !Requests({kSubscribe}).empty(); }));
    // Added while the subscription is unanswered, so that the building finds the folder already on
    // its way out. This is why the answers are given by hand here and not through
    // SubscribeAndList.
    const long long gone = Add(CreateProjectNow(), ITEM_TYPE_FOLDER, "Gone", "g1", PendingDelete, 0);
    Commit(Last(kSubscribe).msgId);
    ASSERT_TRUE(Drive([&] { return !Requests({kStatus}).empty(); }));
    Commit(Last(kStatus).msgId,
           "<project id=\"p7\" name=\"Imp\" perm=\"100\" owner=\"42\">"
           "<folder id=\"g1\" name=\"Gone\"><folder id=\"g2\" name=\"Inner\"/><file id=\"f1\" name=\"x\"/></folder>"
           "<folder id=\"s1\" name=\"Sibling\"/></project>");
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    EXPECT_EQ(m_Log.Count("Detected delete during import - skipping", 3), 1u);
    const auto folders = EventsOf(IMPORT_FOLDER);
    ASSERT_EQ(folders.size(), 1u);
    // The path has no "Gone" in it: after the skipped folder the building is back at the project
    // as parent.
    EXPECT_EQ(folders[0].at("folder_path"), ProjectFolder() + "/Sibling");
    EXPECT_EQ(ItemsWithFileId("g2"), 0);
    EXPECT_EQ(ItemsWithFileId("f1"), 0);
    // The import must not bring a folder back that is being deleted, so its status stays as it
    // was.
    EXPECT_EQ(Row(gone).status, int(PendingDelete));
}

TEST_F(ProjectImportTest, ACommitOutOfOrderIsOnlyLogged) {
    WriteImportDb({{"p7", 0}}, {});
    // A commit comes while the items are built (the subscription's message id again, now that
    // nothing waits for it).
    bool delivered = false;  // engine thread
    OnEngine([&] {
        m_Agent.m_OnImportEvent = [&](EImportEvent event) {
            // Docs is the one folder listed, and its event comes during the building, when the
            // command waits for no answer. The flag keeps the delivery to one.
            if (event != IMPORT_FOLDER || delivered) return;
            delivered = true;
            CCommand* import = nullptr;
            auto find = [&](CCommand* c) {
                if (c->Kind() == PROJECT_IMPORT_COMMAND) import = c;
                // Returning false ends the traversal, so it stops at the first import command.
                return !import;
            };
            Scheduler().Traverse(find);
            ASSERT_NE(import, nullptr);
            CCommandContext context(&Engine(), import);
            import->ProcessCommitResponse(1, context, "late");
        };
    });
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList(Listing()));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); }));
    // The action refers to the local flag, so it is taken out before the test ends.
    OnEngine([&] { m_Agent.m_OnImportEvent = nullptr; });
    // The logged status names the building stage, which shows that the commit really arrived in
    // the middle of it.
    EXPECT_EQ(m_Log.Count("Out of order commit: status=import_items payload=late", 2), 1u) << m_Log.All();
    // The building went on as before.
    EXPECT_EQ(EventsOf(IMPORT_FILE_NOT_FOUND).size(), 5u);
}

// An import into a master folder that is not the default one makes its projects there.
TEST_F(ProjectImportTest, AProjectIsMadeInTheMasterFolderOfItsImport) {
    const std::string other = m_Folder.Path() + "/default-mpf";
    ::mkdir(other.c_str(), 0700);
    OnEngine([&] {
        CSyncRootPtr root = Engine().ProjectsDb().LoadRoot(m_RootId);
        // The mark moves from this folder to another one, so a project made in the default folder
        // would land in the wrong place.
        root->set_is_default(false);
        Engine().ProjectsDb().Update(root.Get());
        CSyncRootPtr elsewhere(new CSyncRoot(FS_TYPE_REGULAR, MASTER_PROJECT_FOLDER, other, true));
        Engine().ProjectsDb().Create(elsewhere.Get());
    });
    WriteImportDb({{"p7", 0}}, {});
    StartImport();
    ASSERT_NO_FATAL_FAILURE(SubscribeAndList("<project id=\"p7\" name=\"Imp\" perm=\"100\" owner=\"42\">"
                                             "<folder id=\"d1\" name=\"Docs\" perm=\"100\"/></project>"));
    ASSERT_TRUE(Drive([&] { return !Requests({kInitResponse}).empty(); })) << m_Log.All();
    EXPECT_TRUE(Exists(ProjectFolder() + "/Docs"));
    // Checked from the other side too: the project must not appear in the default folder as well.
    EXPECT_FALSE(Exists(other + "/Imp"));
    EXPECT_EQ(EventsOf(IMPORT_FOLDER).at(0).at("folder_path"), ProjectFolder() + "/Docs");
}

// The test's action at the command's test points (engine thread); cleared when the test ends,
// even when it fails.
std::function<void(const char*)> g_AtPoint;  // engine thread while set
// Installs an action for the command's test points for as long as it lives. The hook itself
// captures nothing and reaches the action through g_AtPoint, so only one guard may be alive at a
// time.
class CTestPointGuard {
public:
    explicit CTestPointGuard(std::function<void(const char*)> action) {
        // The action is stored before the hook is installed, so a point reached at once already
        // finds it.
        g_AtPoint = std::move(action);
        CProjectImportCommand::SetTestHook([](const char* point) { g_AtPoint(point); });
    }
    ~CTestPointGuard() {
        // The reverse order of the constructor: first the hook goes, then the action, so that no
        // point calls an empty function, which would throw.
        CProjectImportCommand::SetTestHook(nullptr);
        g_AtPoint = nullptr;
    }
    // A copy's destructor would remove the hook while the first guard still needs it.
    CTestPointGuard(const CTestPointGuard&) = delete;
    CTestPointGuard& operator=(const CTestPointGuard&) = delete;
};

// A crash between a file's move into the project and its record leaves the file in place, its
// import row, and no item. The next run records the file where it is, once; a file of the same
// size but other content at that place is the user's and is not taken.
TEST_F(ProjectImportTest, AMoveCutOffBeforeItsRecordIsRecordedWhenTheImportResumes) {
    // A real digest is needed here, unlike the labels elsewhere, because the resumed import has to
    // tell the moved file from another one of equal size by its content.
    const std::string helloMd5 = "5d41402abc4b2a76b9719d911017c592";  // "hello"
    struct SCase {
        const char* what;
        // Both passes share one engine, so each has its own project, name and file id; items of
        // the first pass cannot be counted in the second.
        const char* project;
        const char* name;
        const char* file;
        bool replaced;  // the user put a file of the same size in its place before the restart
    };
    const SCase cases[] = {{"the moved file", "p7", "Imp", "f1", false},
                           {"the user's file put in its place", "p8", "Imp2", "f2", true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string listing = std::string("<project id=\"") + c.project + "\" name=\"" + c.name +
                                    "\" perm=\"100\" owner=\"42\"><folder id=\"d-" + c.project +
                                    "\" name=\"Docs\" perm=\"100\"><file id=\"" + c.file +
                                    "\" name=\"a.txt\" size=\"5\" date=\"1500000000\" md5=\"" + helloMd5 +
                                    "\" lut=\"L1\"/></folder></project>";
        ::unlink(DbFile().c_str());
        ::mkdir((ImportPath() + "/old").c_str(), 0700);
        WriteFile(ImportPath() + "/old/a-local.txt", "hello");
        WriteImportDb({{c.project, 0}}, {{"old/a-local.txt", helloMd5, 5}});
        // Requests and events of the first pass are still recorded in the second, so the checks
        // below look at what was added.
        const size_t filesBefore = EventsOf(IMPORT_FILE).size();
        const size_t initsBefore = Requests({kInitResponse}).size();
        {
            CTestPointGuard guard([&](const char* point) {
                // The hook reports other points by name as well; the action is meant for the one
                // right after the move.
                if (std::string(point) != "import-file-moved") return;
                // As a kill there: nothing after the move happens.
                CProjectImportCommand::DropAll(&Engine());
                // The exception leaves the command's code at this point, so the steps after the
                // move are not run. The command was dropped just before, so the failure has
                // nothing left to work on.
                throw std::runtime_error("killed after the move");
            });
            StartImport();
            ASSERT_NO_FATAL_FAILURE(SubscribeAndList(listing));
            ASSERT_TRUE(Drive([&] { return !Running(); })) << m_Log.All();
        }
        const std::string placed = m_RootPath + "/" + c.name + "/Docs/a.txt";
        // Confirms the state that the case is about before resuming: file in its new place, no
        // item, import row still there, stage 4. If one of these were off, the checks after the
        // restart would test something else.
        ASSERT_EQ(ReadFile(placed), "hello") << m_Log.All();
        ASSERT_EQ(ItemsWithFileId(c.file), 0) << m_Log.All();
        ASSERT_EQ(DbCount("select count(*) from files"), 1) << m_Log.All();
        ASSERT_EQ(DbCount("select status from project_list"), 4) << m_Log.All();
        // "world" has 5 bytes like "hello", so the size agrees and the md5 does not.
        if (c.replaced) WriteFile(placed, "world");

        StartImport(true);
        ASSERT_TRUE(Drive([&] { return Requests({kInitResponse}).size() > initsBefore; })) << m_Log.All();
        Commit(Last(kInitResponse).msgId);
        // Waits for the command to end and not for IMPORT_FINISHED, which is already among the
        // recorded events in the second pass.
        ASSERT_TRUE(Drive([&] { return !Running(); }));
        EXPECT_EQ(ItemsWithFileId(c.file), c.replaced ? 0 : 1);
        EXPECT_EQ(ReadFile(placed), c.replaced ? "world" : "hello");
        // The name that a second copy beside the first might get; it must not appear in either
        // case.
        EXPECT_FALSE(Exists(m_RootPath + "/" + c.name + "/Docs/a (1).txt"));
        // The row goes in both cases: its source was moved away, so it can no longer match
        // anything.
        EXPECT_EQ(DbCount("select count(*) from files"), 0);
        const auto files = EventsOf(IMPORT_FILE);
        if (c.replaced) {
            // The user's file is neither reported as imported nor as a failed import.
            EXPECT_EQ(files.size(), filesBefore);
        } else {
            // One more than before: the run that was cut off had not reported the file, and the
            // resumed one does so once, as a success and with the place where it already lies.
            ASSERT_EQ(files.size(), filesBefore + 1);
            EXPECT_EQ(files.back().at("error"), "0");
            EXPECT_EQ(files.back().at("file_path"), placed);
        }
    }
}

}  // namespace
}  // namespace velko::sync
