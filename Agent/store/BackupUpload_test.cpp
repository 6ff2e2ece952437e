// Backups over loopback: the store module with its engine and the real chunk module, over a
// real session and connection, against the service emulator, which keeps the versions it
// receives and rebuilds deltas on its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Agent/shell/session/testing/LoggedInSession.h"
#include "Agent/store/BackupTestSupport.h"
#include "Agent/store/ChunkTestSupport.h"
#include "Agent/store/StoreModule.h"
#include "common/data/Json.h"

namespace velko::backup_test {
namespace {

// The fixture opens a session against the emulator, attaches a store module and logs in. A test
// then writes files under one backed-up folder, makes the emulator ask for them through JSON
// control commands, and reads back the versions that arrived. Nothing is signalled to the test, so
// the helpers poll inside Pump until a condition holds or time runs out. State owned by the
// engine, such as its live requests and delta filters, is read inside PostAndWait. Tests that send
// one file several times wait for the earlier request to end first, since a version can show up
// before its request is gone.
struct SVersion {
    std::string md5, road, kind;
    long long size = 0, wireBytes = 0, offset = 0;
};

class BackupUploadTest : public session_test::CLoggedInSessionTest {
protected:
    // The work folder lies beside the backed-up folder, not inside it, so work copies never count
    // as files to back up. Only m_Root is stored as shared, which the refusal test relies on.
    void BeforeInitialize() override {
        m_Config->work_path = m_Tmp.Path() + "/work";
        m_Root = m_Tmp.Path() + "/files";
        ASSERT_TRUE(CreateFolder(m_Root, true));
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored(m_Root, true);
        CStorageConfiguration::Ptr storage(new CStorageConfiguration());
        storage->SetFolderConfiguration(folders);
        m_Config->m_StorageConfiguration = storage;
    }
    // The order matters: the sinks are set before Initialize so that they miss no event, and the
    // module is attached to the session before LogIn, after which the service can push messages.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSession());
        m_Log.SetTraceLevel(4);
        m_Module = std::make_unique<CStoreModule>();
        m_Module->Engine().ChunkModule().SetEventSink(&m_ChunkEvents);
        m_Module->Engine().SetEventSink(&m_Events);
        ASSERT_TRUE(m_Module->Initialize(m_Config.get(), m_Session.get()));
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }
    // The module holds the raw session pointer given to Initialize, so it halts before the session
    // stops. The check covers a StartSession that failed before the module was made.
    void TearDown() override {
        if (m_Module) m_Module->Halt();
        StopSession();
    }

    std::string Control(const std::string& request) { return m_Emulator.Control(request); }
    // Matches the emulator's exact spacing; the same JSON written without the blank after the
    // colon would count as a failure.
    bool ControlOk(const std::string& request) { return Control(request).find("\"ok\": true") != std::string::npos; }
    // Nothing is escaped, so the text must hold no quotes or backslashes.
    static std::string Quote(const std::string& text) { return "\"" + text + "\""; }

    // Writing an existing name again replaces its content under the same path, which is how the
    // tests change a file between versions.
    std::string File(const std::string& name, const std::string& content) {
        const std::string path = m_Root + "/" + name;
        EXPECT_TRUE(velko::testing::WriteFile(path, content));
        return path;
    }
    static long Mtime(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return long(st.st_mtime);
    }
    // Asks for the file as the service does; the pushed message's id.
    unsigned Request(const std::string& path, const std::string& extra = {}, long long size = -1, unsigned flags = 0) {
        // Zeroed first, so a missing file gives size 0 and timestamp 0 instead of garbage; the
        // refusal test asks for such a file on purpose.
        struct stat st {};
        stat(path.c_str(), &st);
        // A negative size means the file's real one, and another value lets a test lie about it.
        // The extra text is pasted in before the closing brace, so it has to begin with a comma.
        const std::string answer =
            Control("{\"op\": \"backup_request\", \"path\": " + Quote(path) + ", \"flags\": " + std::to_string(flags) +
                    ", \"size\": " + std::to_string(size >= 0 ? size : (long long)st.st_size) +
                    ", \"timestamp\": " + std::to_string(st.st_mtime) + extra + "}");
        rapidjson::Document doc;
        EXPECT_TRUE(json::ParseObject(doc, answer) && doc.HasMember("id")) << answer;
        return doc.HasMember("id") ? doc["id"].GetUint() : 0;
    }
    // The agent's answer to a pushed message: "cl_ok", "cl_error TEXT".
    std::string Ack(unsigned id) {
        std::string answer;
        // Each poll waits only 0.02 seconds in the emulator, so Pump gets control back often while
        // the agent prepares its answer.
        Pump([&] {
            answer = Control("{\"op\": \"ack\", \"id\": " + std::to_string(id) + ", \"timeout\": 0.02}");
            return answer.find("\"ok\": true") != std::string::npos;
        });
        rapidjson::Document doc;
        // Without an acknowledgement the raw answer is returned, so a failing comparison prints
        // what the emulator said.
        if (!json::ParseObject(doc, answer) || !doc.HasMember("ack")) return answer;
        std::string text = doc["ack"].GetString();
        if (text == "cl_error") text += std::string(" ") + doc["text"].GetString();
        return text;
    }
    // Waits for at least count versions of the path, in the emulator's order. On a timeout it
    // returns what the last poll saw, possibly nothing, so callers check the size before indexing.
    std::vector<SVersion> Versions(const std::string& path, size_t count, double seconds = 180) {
        std::vector<SVersion> out;
        Pump([&] {
            // Every poll reads the full list again; without the clear, versions seen earlier would
            // be counted twice.
            out.clear();
            rapidjson::Document doc;
            if (!json::ParseObject(doc, Control("{\"op\": \"backups\"}")) || !doc.HasMember("versions")) return false;
            const auto& all = doc["versions"];
            if (!all.HasMember(path.c_str())) return false;
            for (const auto& v : all[path.c_str()].GetArray()) {
                SVersion s;
                s.md5 = v["md5"].GetString();
                s.road = v["road"].GetString();
                s.kind = v["kind"].GetString();
                s.size = v["size"].GetInt64();
                s.wireBytes = v["wire_bytes"].GetInt64();
                s.offset = v["offset"].GetInt64();
                out.push_back(s);
            }
            return out.size() >= count;
        }, seconds);
        return out;
    }
    size_t LiveRequests() {
        size_t n = 0;
        // PostAndWait returns after the lambda has run, which is why capturing the local n by
        // reference works.
        m_Module->Engine().PostAndWait([&] { n = m_Module->Engine().Requests().Size(); });
        return n;
    }
    bool Idle() {
        return Pump([&] { return LiveRequests() == 0; });
    }
    void DeltaRules(const std::string& properties = {}) {
        // The XML travels inside a JSON string, so its quotes need a backslash that survives the
        // C++ literal too. An unescaped quote would end the JSON string early.
        const std::string xml = "<request><delta-configuration><filter destination=\\\"fast\\\" minimumsize=\\\"0\\\">"
                                "<fileextension>bin</fileextension></filter>" +
                                properties + "</delta-configuration></request>";
        unsigned id = 0;
        rapidjson::Document doc;
        std::string answer = Control("{\"op\": \"delta_conf\", \"xml\": \"" + xml + "\"}");
        ASSERT_TRUE(json::ParseObject(doc, answer) && doc.HasMember("id")) << answer;
        id = doc["id"].GetUint();
        ASSERT_EQ(Ack(id), "cl_ok");
    }
    // Pushes a file with push=true and waits for the committed version.
    SVersion Push(const std::string& path, size_t count, const std::string& serverMd5 = {}) {
        unsigned id = Request(path, ", \"push\": \"true\"" +
                                        (serverMd5.empty() ? std::string() : ", \"server_md5\": " + Quote(serverMd5)));
        // On the push road this error is the expected answer: it tells the service that the file
        // will come as a push instead of as the reply to its request.
        EXPECT_EQ(Ack(id), "cl_error PUSH_REQUIRED");
        auto versions = Versions(path, count);
        EXPECT_EQ(versions.size(), count);
        // The next push of the same path must not meet this request still live, so the helper
        // returns only after the engine has none left.
        EXPECT_TRUE(Idle());
        // An empty version stands in when nothing arrived, so callers can read its fields; the
        // size check above has already recorded the failure.
        return versions.empty() ? SVersion() : versions.back();
    }

    velko::testing::CTempFolder m_Tmp;
    std::string m_Root;
    CMemoryLogger m_Log{4};
    chunk_test::CRecordingSink m_ChunkEvents;
    CEventLog m_Events;
    // Declared last and so destroyed first, while the event sinks it points to and the temporary
    // folder still exist.
    std::unique_ptr<CStoreModule> m_Module;
};

TEST_F(BackupUploadTest, AnUnchangedFileTakesTheStoreRoadWithTheMessagePriorityOnly) {
    const std::string content = Bytes(700000, 1);
    const std::string path = File("store.doc", content);
    // A body priority of 0x88 would set the compressed and held bits as flags.
    Request(path, ", \"priority\": 136");
    auto v = Versions(path, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].md5, Md5Hex(content));
    EXPECT_EQ(v[0].road, "store");
    ASSERT_TRUE(Idle());
    std::string uploads = Control("{\"op\": \"uploads\"}");
    rapidjson::Document doc;
    ASSERT_TRUE(json::ParseObject(doc, uploads));
    const auto& up = doc["uploads"][0];
    EXPECT_EQ(up["request_type"].GetUint(), 3u);
    // The mask leaves out only bits 0x30. Had the body priority leaked in, 136 & 0xCF would give
    // 0x88 instead of 0.
    EXPECT_EQ(up["request_flags"].GetUint() & 0xCF, 0u);  // no priority, no compression, no hold
    // The message's own priority is the request's priority.
    Request(path, {}, -1, 3);
    // An unchanged file asked for again is still stored as a second version, hence the count of 2.
    ASSERT_EQ(Versions(path, 2).size(), 2u);
    ASSERT_TRUE(ControlOk("{\"op\": \"clear_uploads\"}"));
}

TEST_F(BackupUploadTest, RefusalsOfTheFileRequest) {
    velko::testing::CTempFolder outside;
    const std::string stranger = outside.Path() + "/x.doc";
    velko::testing::WriteFile(stranger, "x");
    // The file exists and is readable, so the refusal can only come from its lying outside the
    // shared folder.
    EXPECT_EQ(Ack(Request(stranger)), "cl_error FILE_NOT_SHARED");
    // The size is given because stat finds no file to take one from.
    EXPECT_EQ(Ack(Request(m_Root + "/missing.doc", {}, 5)), "cl_error FILE_NOT_FOUND");
    EXPECT_TRUE(Idle());
}

TEST_F(BackupUploadTest, AChangedFileOrPushTrueTakesThePushRoad) {
    const std::string content = Bytes(300000, 2);
    const std::string path = File("push.doc", content);
    // The service's size is not the file's: push road, whole.
    unsigned id = Request(path, {}, 12);
    // The service claims 12 bytes while the file has 300000, and that mismatch alone selects the
    // push road, without push=true.
    EXPECT_EQ(Ack(id), "cl_error PUSH_REQUIRED");
    auto v = Versions(path, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].md5, Md5Hex(content));
    EXPECT_EQ((v[0].road + " " + v[0].kind), "push native");
    EXPECT_TRUE(Idle());
    // The committed push left no work copy behind.
    const std::string copy = m_Module->Engine().WorkFilePath("backup", path, ".copy");
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
}

TEST_F(BackupUploadTest, DeltasUnderAFastRuleAndTheirLimits) {
    DeltaRules();
    std::string content = Bytes(8 << 20, 3);
    const std::string path = File("disk.bin", content);
    SVersion first = Push(path, 1);
    EXPECT_EQ(first.kind, "native");  // no base yet: whole, with its signature kept
    // A few bytes change in place: the delta carries them.
    for (size_t at : {size_t(100), size_t(5 << 20)}) content[at] ^= 0x5a;
    File("disk.bin", content);
    // The MD5 of the first version names the base that both sides hold, which a delta needs.
    SVersion second = Push(path, 2, first.md5);
    EXPECT_EQ(second.kind, "lfs-diff");
    EXPECT_EQ(second.md5, Md5Hex(content));
    // Two changed bytes in 8388608 must cost less than 65536 bytes on the wire, under 1/128 of the
    // file.
    EXPECT_LT(second.wireBytes, 64 * 1024);
    // The service reports a version it does not hold as ours: no delta.
    content[200] ^= 1;
    File("disk.bin", content);
    // Only one byte differs from the last version, so a delta would be tiny; going whole can only
    // be due to the MD5 that matches no kept base.
    SVersion third = Push(path, 3, std::string(32, '0'));
    EXPECT_EQ(third.kind, "native");
    EXPECT_EQ(third.md5, Md5Hex(content));
    // Rewritten whole: the delta would pass the maximum factor, the file goes whole.
    content = Bytes(8 << 20, 4);
    File("disk.bin", content);
    // The MD5 is right this time, so a delta is really tried; the log line checked at the end
    // shows that its size, not a missing base, made the file go whole.
    SVersion fourth = Push(path, 4, third.md5);
    EXPECT_EQ(fourth.kind, "native");
    EXPECT_EQ(fourth.md5, Md5Hex(content));
    EXPECT_TRUE(m_Log.Contains("exceeded max size"));
}

TEST_F(BackupUploadTest, PushListUploadsAnswerNothingAndEntriesLackingFieldsAreSkipped) {
    const std::string content = Bytes(200000, 5);
    const std::string path = File("listed.doc", content);
    // The first entry is complete and the second has no filesize. The list as a whole is still
    // acknowledged with cl_ok, and only the bad entry is dropped, with a log line.
    const std::string files = "[{\"path\": " + Quote(path) + ", \"filesize\": " + std::to_string(content.size()) +
                              ", \"timestamp\": " + std::to_string(Mtime(path)) + "}, {\"path\": " +
                              Quote(m_Root + "/no-size.doc") + ", \"timestamp\": 1}]";
    std::string answer = Control("{\"op\": \"push_list\", \"priority\": 2, \"files\": " + files + "}");
    rapidjson::Document doc;
    ASSERT_TRUE(json::ParseObject(doc, answer) && doc.HasMember("id")) << answer;
    EXPECT_EQ(Ack(doc["id"].GetUint()), "cl_ok");
    auto v = Versions(path, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].md5, Md5Hex(content));
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(m_Log.Contains("Push list parameter is missing; ignoring..."));
    rapidjson::Document errors;
    ASSERT_TRUE(json::ParseObject(errors, Control("{\"op\": \"client_errors\"}")));
    // The uploads answer no pushed message of their own, so an error carrying id 0 would be a
    // reply to nothing.
    for (const auto& e : errors["errors"].GetArray()) EXPECT_NE(e[0].GetUint(), 0u) << e[1].GetString();
}

TEST_F(BackupUploadTest, AnInvalidDeltaConfigurationIsRefusedAndTheOldOneStays) {
    DeltaRules();
    std::string answer = Control("{\"op\": \"delta_conf\", \"xml\": \"<request><delta-configuration>"
                                 "<filter destination=\\\"Fast\\\"/></delta-configuration></request>\"}");
    rapidjson::Document doc;
    ASSERT_TRUE(json::ParseObject(doc, answer) && doc.HasMember("id"));
    EXPECT_EQ(Ack(doc["id"].GetUint()), "cl_error Invalid Delta Backup Configuration XML");
    size_t filters = 0;
    m_Module->Engine().PostAndWait([&] { filters = m_Module->Engine().DeltaBackupConfiguration()->m_Filters.size(); });
    // DeltaRules installed one filter; a count of 0 would mean that the refused document had wiped
    // the working rules.
    EXPECT_EQ(filters, 1u);
}

TEST_F(BackupUploadTest, AStoreCutOffByADroppedConnectionResumesAtTheServicesOffset) {
    // The service stops reading at the drop: what it kept is shorter than the file, whatever the
    // socket buffers took in.
    const std::string content = Bytes(16 << 20, 6);
    const std::string path = File("big.doc", content);
    // The plan has to be in place before the request, or the upload could pass the fortieth chunk
    // without a drop.
    ASSERT_TRUE(ControlOk("{\"op\": \"upload_plan\", \"drop_after_chunks\": 40}"));
    Request(path);
    // The drop ends the store (the request is not live before the drop: it may not have arrived
    // yet); then the session logs in again, at once rather than after its back-off.
    ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() != kConnectionStatusLoggedIn; }));
    // The cut-off store must be gone before the new login, so that the resumed upload does not
    // meet it.
    ASSERT_TRUE(Idle());
    m_Session->Reconnect();
    ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }));
    std::string answer;
    // The resume is asked for repeatedly until the emulator accepts it; the accepted answer
    // carries the offset it will continue from.
    ASSERT_TRUE(Pump([&] {
        struct stat st {};
        stat(path.c_str(), &st);
        answer = Control("{\"op\": \"backup_resume\", \"path\": " + Quote(path) + ", \"size\": " +
                         std::to_string(content.size()) + ", \"timestamp\": " + std::to_string(st.st_mtime) + "}");
        return answer.find("\"ok\": true") != std::string::npos;
    })) << answer;
    rapidjson::Document doc;
    ASSERT_TRUE(json::ParseObject(doc, answer));
    const long long offset = doc["offset"].GetInt64();
    // An offset of 0 would be a fresh upload, and the checks below would then pass without any
    // resume.
    EXPECT_GT(offset, 0);
    auto v = Versions(path, 1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].md5, Md5Hex(content));
    EXPECT_EQ(v[0].offset, offset);
    // Only the rest may cross the wire: with 16777216 bytes and an offset of 1000000, exactly
    // 15777216. The MD5 check shows that the two parts join without a gap or overlap.
    EXPECT_EQ(v[0].wireBytes, (long long)content.size() - offset);
    EXPECT_TRUE(Idle());
}

}  // namespace
}  // namespace velko::backup_test
