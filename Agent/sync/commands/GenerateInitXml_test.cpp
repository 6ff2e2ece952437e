// The init tree and the configuration reply on a started engine over a real database file:
// golden documents for what is written and what is left out, the purge of the service's changes
// not yet applied, the service's init request (answer, tree, full scan) and the configuration
// JSON for paths holding quotation marks, backslashes and line breaks.
#include <gtest/gtest.h>

#include "Agent/sync/commands/GenerateConfiguration.h"
#include "Agent/sync/commands/GenerateInitXml.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/FileCache.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/data/Json.h"
#include "common/system/Volumes.h"

namespace velko::sync {
namespace {

using testing::SItemRow;

// The documents are compared byte for byte, line breaks included, so a change in the writer's
// layout fails these tests just as a changed attribute does.
constexpr char kInitHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<request id=\"cl_sync_resp_init\"><parameters>";
constexpr char kInitTail[] = "</parameters>\n</request>\n";

class GenerateInitXmlTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        SetUpEngine();
        // Rows are written as the tests say; no command may take them on meanwhile.
        OnEngine([&] { Scheduler().Pause(); });
    }
    // Halts the engine while the fixture's members still exist; they are destroyed after
    // TearDown().
    void TearDown() override { m_Core->Halt(); }

    long long File(long long parent, const std::string& name, const std::string& fileId,
                   ESyncItemStatus status = InSync, uint32_t flags = 0) {
        return Add(parent, ITEM_TYPE_FILE, name, fileId, status, flags);
    }
    long long Folder(long long parent, const std::string& name, const std::string& fileId,
                     ESyncItemStatus status = InSync, uint32_t flags = 0, EItemPermissions perms = PERM_OWNER) {
        return Add(parent, ITEM_TYPE_FOLDER, name, fileId, status, flags, perms);
    }
    struct SResult {
        bool done = false;
        std::string text;
        int64_t leftOut = 0;
    };
    // Makes a fresh generator for each call, so the purge list and the counter start empty. It
    // lives wholly inside the lambda, and only plain values come back to the test. A root of 0
    // stands for the fixture's project folder.
    SResult Generate(bool purge = false, bool abortOnRecovery = false, long long root = 0) {
        return Read<SResult>([&] {
            CGenerateInitXml generator(&Engine(), abortOnRecovery);
            generator.SetPurgeInput(purge);
            CSyncItemPtr item = Engine().ItemsDb().Load(root ? root : m_Project);
            SResult result;
            result.done = generator.Process(item.Get());
            result.text = generator.Text();
            result.leftOut = generator.LeftOutRecoveryItems();
            return result;
        });
    }
};

// Each row added here stands for one rule. The files with ids 11, 12, 13, 17 and 19 are written in
// the order they were added; the conflict copy and the ids 14, 15, 16 and 18 are left out.
TEST_F(GenerateInitXmlTest, TheTreeListsWhatTheServiceCanUseInTheFixedAttributeOrder) {
    const long long docs = Folder(m_Project, "Docs", "f1");
    File(docs, "a b.txt", "11");
    // Fills the optional attributes, so this one file fixes their order: servername, md5, lut,
    // lid. The name "local.txt" appears nowhere in the expected text, because the server name
    // replaces it.
    Change(File(docs, "local.txt", "12"), [](CSyncItem& i) {
        i.set_server_name("Server.txt");
        i.set_size(5);
        i.set_md5("abc");
        i.set_srv_lut("7");
        i.set_lock_id(9);
        i.set_original_name("SERVER.txt");
    });
    // Has the same status as "changed.txt" below; the conflict flag alone keeps it out.
    File(docs, "mine (conflict).txt", "", AgentDirty, FLAG_CONFLICT | FLAG_NOTIFY_DIRTY);
    File(docs, "changed.txt", "13", AgentDirty, FLAG_NOTIFY_DIRTY);
    File(docs, "gone.txt", "14", PendingDelete);
    File(docs, "placeholder.txt", "15", NewPlaceholder);
    // Differs from "renamed.txt" below only in lacking the rename flag, which decides whether a
    // ServerDirty file is written.
    File(docs, "unapplied.txt", "16", ServerDirty);
    File(docs, "renamed.txt", "17", ServerDirty, FLAG_REQ_RENAME);
    // No delete awaits its answer, so ProcessItem() lets this one through, and WriteItem() counts
    // it instead of writing it.
    File(docs, "obsolete.txt", "18", AgentObsolete, FLAG_RECOVERY);
    // Covers both kinds of escaping: the five XML characters become entities, and "%" becomes
    // "%25;". The blank in "a b.txt" above becomes "%20;".
    File(docs, "Q\"&'<x>%.txt", "19");
    const long long fresh = Folder(m_Project, "New", "", AgentDirty, FLAG_NOTIFY_DIRTY);
    // InSync but without a server id, so it is expected with dirty="Y" and with no id attribute.
    File(fresh, "n.txt", "");
    // Written with perm 40 and onsubpath, and with separate start and end tags although it is
    // empty, since folders never use the short form.
    Folder(m_Project, "Shared", "f2", InSync, 0, PERM_PROJECT_UPDATE);

    const SResult r = Generate();
    ASSERT_TRUE(r.done);
    // Only the obsolete item under recovery counts; the other rows left out don't.
    EXPECT_EQ(r.leftOut, 1);
    EXPECT_EQ(r.text,
              std::string(kInitHead) + "<projectid>p1</projectid>\n" +
                  "<project id=\"p1\" name=\"Proj\" perm=\"100\">"
                  "<folder id=\"f1\" name=\"Docs\" date=\"10\" perm=\"100\">"
                  "<file id=\"11\" name=\"a%20;b.txt\" size=\"0\" date=\"10\"/>\n"
                  "<file id=\"12\" name=\"Server.txt\" size=\"5\" date=\"10\" servername=\"SERVER.txt\" md5=\"abc\" "
                  "lut=\"7\" lid=\"9\"/>\n"
                  "<file id=\"13\" name=\"changed.txt\" size=\"0\" date=\"10\" dirty=\"Y\"/>\n"
                  "<file id=\"17\" name=\"renamed.txt\" size=\"0\" date=\"10\"/>\n"
                  "<file id=\"19\" name=\"Q&quot;&amp;&apos;&lt;x&gt;%25;.txt\" size=\"0\" date=\"10\"/>\n"
                  "</folder>\n"
                  "<folder name=\"New\" date=\"10\" perm=\"100\" dirty=\"Y\">"
                  "<file name=\"n.txt\" size=\"0\" date=\"10\" dirty=\"Y\"/>\n"
                  "</folder>\n"
                  "<folder id=\"f2\" name=\"Shared\" date=\"10\" perm=\"40\" onsubpath=\"Y\"></folder>\n"
                  "</project>\n" +
                  kInitTail);
}

// The same tree is generated twice and only the abort setting differs, so the recovery flag by
// itself must not stop an ordinary generation.
TEST_F(GenerateInitXmlTest, ARecoveryItemAbortsTheCheckersTreeButNotAnOrdinaryOne) {
    const long long docs = Folder(m_Project, "Docs", "f1");
    File(docs, "r.txt", "11", InSync, FLAG_RECOVERY);
    EXPECT_TRUE(Generate(false, false).done);
    const SResult aborted = Generate(false, true);
    EXPECT_FALSE(aborted.done);
    // The abort is logged once, where it is thrown; the levels it passes through on its way up add
    // no message of this kind.
    EXPECT_EQ(m_Log.Count("Sync init xml aborted: "), 1u);
}

// The root itself meets the filter here. Being left out isn't a failure: the result is still done,
// with neither a projectid nor a project element.
TEST_F(GenerateInitXmlTest, APendingDeleteRootWithoutIdLeavesParametersEmptyAndIsPurged) {
    Change(m_Project, [](CSyncItem& i) {
        i.set_status(PendingDelete);
        i.set_srv_file_id_null();
    });
    SResult r = Generate();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.text, std::string(kInitHead) + kInitTail);
    // Without the purge setting a generation leaves the row alone.
    EXPECT_TRUE(Row(m_Project).exists);

    // Now the root is queued by PurgeInputQueue(), and the purge after the empty document deletes
    // it. The text is the same as before; only the row shows the difference.
    r = Generate(true);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.text, std::string(kInitHead) + kInitTail);
    EXPECT_FALSE(Row(m_Project).exists);
}

// The five rows take the different ways through PurgeInputQueue(): delete taken back, row purged,
// rename forgotten, download kept, update forgotten.
TEST_F(GenerateInitXmlTest, PurgeInputDropsTheServicesUnappliedChangesButKeepsARunningDownload) {
    const long long taken = File(m_Project, "taken.txt", "21", PendingDelete, FLAG_NOTIFY_DIRTY);
    const long long fresh = File(m_Project, "x", "22", ServerDirty, FLAG_REQ_UPDATE);
    // Having no local name marks this file as known only to the service, which sends it to the
    // purge list.
    Change(fresh, [](CSyncItem& i) {
        i.set_name_null();
        i.set_server_name("fresh.txt");
    });
    const long long renamed = File(m_Project, "old.txt", "23", ServerDirty, FLAG_REQ_RENAME);
    Change(renamed, [](CSyncItem& i) { i.set_server_name("new.txt"); });
    const long long loading = File(m_Project, "loading.txt", "24", ServerDirty, FLAG_REQ_UPDATE);
    Change(loading, [](CSyncItem& i) { i.set_srv_lut("5"); });
    // Set up like "loading.txt" but with no download running, so the pair shows that the transfer
    // alone decides between keeping and forgetting the update.
    const long long placed = File(m_Project, "placed.txt", "25", ServerDirty, FLAG_REQ_UPDATE);
    // Puts the file in transfer before the generation; otherwise it would become InSync and be
    // listed.
    ASSERT_TRUE(Read<bool>([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(loading);
        SDownloadRequest request;
        return Engine().FileCache().RequestDownload(m_RootPath + "/.FileCache", item.Get(), REQ_TYPE_ORIGINAL, request);
    }));

    const SResult r = Generate(true);
    ASSERT_TRUE(r.done);
    // Two ids are missing for different reasons: 22 is purged, while 24 keeps its row but is still
    // a ServerDirty file without a rename. Id 23 appears under its old local name, not under
    // "new.txt".
    EXPECT_EQ(r.text, std::string(kInitHead) + "<projectid>p1</projectid>\n" +
                          "<project id=\"p1\" name=\"Proj\" perm=\"100\">"
                          "<file id=\"21\" name=\"taken.txt\" size=\"0\" date=\"10\"/>\n"
                          "<file id=\"23\" name=\"old.txt\" size=\"0\" date=\"10\"/>\n"
                          "<file id=\"25\" name=\"placed.txt\" size=\"0\" date=\"10\"/>\n"
                          "</project>\n" +
                          kInitTail);
    const SItemRow takenRow = Row(taken);
    EXPECT_EQ(takenRow.status, InSync);
    // Taking the delete back clears all flags, not just those that concern the delete.
    EXPECT_EQ(takenRow.flags, 0u);
    EXPECT_FALSE(Row(fresh).exists);
    const SItemRow renamedRow = Row(renamed);
    EXPECT_EQ(renamedRow.status, InSync);
    // The row reader shows a server name that is null as "-".
    EXPECT_EQ(renamedRow.serverName, "-");
    const SItemRow loadingRow = Row(loading);
    EXPECT_EQ(loadingRow.status, ServerDirty);
    // The update flag must survive, or the finished download would no longer belong to a wanted
    // update.
    EXPECT_EQ(loadingRow.flags, uint32_t(FLAG_REQ_UPDATE));
    EXPECT_EQ(Row(placed).status, InSync);
}

// Runs the whole request through the core: a refusal is message type 4 with the error code and no
// tree, a success is type 32 with an empty body and then exactly one request with the tree.
TEST_F(GenerateInitXmlTest, TheInitRequestIsAnsweredThenTheTreeFollowsAndAFullScanIsAsked) {
    struct SCase {
        const char* what;
        StringMap params;
        std::string answer;  // the client message recorded, "<id>" for the case's message id
        bool tree;
        bool scan;
    };
    const SCase cases[] = {
        {"no project id", {{"fullscan", "true"}}, "SendClientMessage(4,<id>,INVALID_PARAMETER)", false, false},
        {"unknown project", {{"projectid", "nope"}}, "SendClientMessage(4,<id>,FILE_NOT_FOUND)", false, false},
        {"known project", {{"projectid", "p1"}}, "SendClientMessage(32,<id>,)", true, false},
        {"full scan", {{"projectid", "p1"}, {"fullscan", "true"}}, "SendClientMessage(32,<id>,)", true, true},
        {"full scan only for \"true\"", {{"projectid", "p1"}, {"fullscan", "TRUE"}}, "SendClientMessage(32,<id>,)", true,
         false},
    };
    uint32_t msgId = 100;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A message id of its own for each case keeps an answer from being counted for another
        // one.
        ++msgId;
        m_Log.Clear();
        // Marks where this case begins in the list of sent requests, which keeps growing over the
        // loop.
        const size_t before = m_Agent.SentCount();
        m_Core->RequestInit(msgId, c.params);
        Settle();
        std::string answer = c.answer;
        answer.replace(answer.find("<id>"), 4, std::to_string(msgId));
        EXPECT_EQ(m_Agent.CountCalls(answer), 1u);
        const auto sent = m_Agent.SentFrom(before);
        // Asserted, not just expected, because sent[0] is read next.
        ASSERT_EQ(sent.size(), c.tree ? 1u : 0u);
        if (c.tree) {
            EXPECT_EQ(sent[0].type, 166);
            // None of the cases asks for a purge, so sending the tree changed no row and
            // generating it again must give the same text.
            EXPECT_EQ(sent[0].body, Generate().text);
        }
        // The scan is recognised by its log line, which also fixes the path as the project's local
        // folder.
        EXPECT_EQ(m_Log.Count("Starting full scan of projectid p1: " + m_RootPath + "/Proj"), c.scan ? 1u : 0u);
    }
}

// The configuration is frozen once the engine runs: the master folder is given at the start.
class GenerateConfigurationTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        CSyncConfigPtr config = testing::MakeConfig(m_Folder.Path());
        config->SetMasterProjectFolder(m_Mpf);
        SetUpEngine(config);
    }
    void TearDown() override { m_Core->Halt(); }

    // Holds a quotation mark, a backslash and a real line break. m_Folder belongs to a base class
    // and is therefore ready before this member is initialised.
    const std::string m_Mpf = m_Folder.Path() + "/mpf \"a\\b\nc";
};

TEST_F(GenerateConfigurationTest, TheReplyKeepsQuotesBackslashesAndLineBreaksInsideItsStrings) {
    const std::string mpf = m_Mpf;
    // Written raw, this path would close its string and its object and bring a pid of its own. The
    // three members and the pid 31 checked below show that it stays one value.
    const std::string external = m_Folder.Path() + "/ext \"}, \"pid\":1, \"x\":\"\\";
    OnEngine([&] {
        const int64_t rootId = testing::AddRoot(Engine(), external, EXTERNAL_PROJECT_FOLDER);
        testing::AddProject(Engine(), rootId, "Ext", "31");
        testing::AddProjectInfoRow(Engine(), testing::MakeProject("31", "Ext", true));
    });
    const std::string text = Read<std::string>([&] { return CGenerateConfiguration(&Engine()).BuildText(); });
    rapidjson::Document document;
    ASSERT_TRUE(json::ParseObject(document, text)) << text;
    std::vector<std::string> members;
    for (auto& m : document.GetObject()) members.push_back(m.name.GetString());
    // Members are visited in the order they were added, so this checks their order as well as
    // their names.
    EXPECT_EQ(members, (std::vector<std::string>{"mpfpath", "mpfvolume", "epf"}));
    EXPECT_EQ(document["mpfpath"].GetString(), mpf);
    EXPECT_STREQ(document["mpfvolume"].GetString(), os::GetVolumeType(mpf).c_str());
    ASSERT_TRUE(document["epf"].IsArray());
    ASSERT_EQ(document["epf"].Size(), 1u);
    const rapidjson::Value& entry = document["epf"][0];
    EXPECT_EQ(entry.MemberCount(), 3u);
    // A prefix test: the project's path must begin with the external root, and whatever follows it
    // is left open.
    EXPECT_EQ(std::string(entry["path"].GetString()).rfind(external, 0), 0u) << entry["path"].GetString();
    EXPECT_EQ(entry["pid"].GetUint64(), 31u);

    // The parameters don't change the answer, so the message must carry exactly the text built
    // directly above.
    m_Core->RequestConfiguration(78, {{"reason", "test"}});
    Settle();
    EXPECT_EQ(m_Agent.CountCalls("SendClientMessage(32,78," + text + ")"), 1u);
}

TEST_F(GenerateConfigurationTest, WithoutExternalProjectsTheListIsEmpty) {
    const std::string text = Read<std::string>([&] { return CGenerateConfiguration(&Engine()).BuildText(); });
    rapidjson::Document document;
    ASSERT_TRUE(json::ParseObject(document, text)) << text;
    ASSERT_TRUE(document["epf"].IsArray());
    EXPECT_EQ(document["epf"].Size(), 0u);
    // The last nine characters are the whole "epf" member and the closing brace, so the list is
    // written as an empty array, not left out, and comes last.
    EXPECT_EQ(text.substr(text.size() - 9), "\"epf\":[]}");
}

}  // namespace
}  // namespace velko::sync
