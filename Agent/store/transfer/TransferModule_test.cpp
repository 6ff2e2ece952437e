// The transfer module against a session over a fake transport, on the virtual clock: pushed
// files and their chunks, the confinement of service paths, time-outs, LAN sinks under racing
// aborts, restores, folder listings and notices.
#include "Agent/store/transfer/TransferModule.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "Agent/shell/session/SessionTestSupport.h"
#include "common/base/StopRequest.h"
#include "common/config/StorageConfiguration.h"
#include "common/data/Xml.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using session_test::SessionFixture;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

// Builds the XML body of a service request. Values go through EscapeXmlString, while the id and
// the keys are inserted as they are, so a key has to be a valid element name. The handler is
// chosen by the type passed to Deliver, not by this id: several tests pass "x" as the id and still
// reach the handler they mean.
std::string Request(const std::string& id, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string body = "<request id=\"" + id + "\"><parameters>";
    for (const auto& [k, v] : params) body += "<" + k + ">" + EscapeXmlString(v) + "</" + k + ">";
    return body + "</parameters></request>";
}

// Builds the body of a chunk message: three 32-bit numbers, most significant byte first, then the
// data. Chunk(5, 1, "world") gives 00 00 00 05, 00 00 00 01, 00 00 00 05 and the five letters, 17
// bytes in all. lengthDelta falsifies the announced length without touching the data: "zz" with a
// delta of 1 announces 3 bytes and carries 2.
std::string Chunk(uint32_t fileId, uint32_t chunkId, const std::string& data, int lengthDelta = 0) {
    std::string b;
    for (uint32_t v : {fileId, chunkId, uint32_t(int64_t(data.size()) + lengthDelta)})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

using velko::testing::Exists;

// Runs one module against the fixture's session. Requests go in through Deliver; what comes out is
// read back from two places, the messages in m_Transport.sent (Replies) and the events caught by
// the sink (Events).
class TransferModuleTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // The sink goes in before Initialize and the login, so an event posted during either would
        // be caught as well. It takes the lock because the module uses several threads and Events
        // may read the list meanwhile.
        m_Module.SetEventSink([this](const std::string& name, const auto& values) {
            std::lock_guard<std::mutex> lock(m_EventsLock);
            m_Events.push_back({name, std::map<std::string, std::string>(values.begin(), values.end())});
        });
        // Initialize has to come before the login: the message handlers are registered when the
        // session authenticates, and without them the Deliver calls of the tests would reach
        // nothing.
        ASSERT_TRUE(m_Module.Initialize(m_Config.get(), m_Session.get()));
        LogIn();
        m_Restores = m_Home + "/Restores";
    }
    void TearDown() override {
        // Halt comes before the base class takes the session and configuration down, since the
        // module was given plain pointers to both. Some tests have already called Halt in their
        // body, so a second call must be harmless.
        m_Module.Halt();
        SessionFixture::TearDown();
    }
    // Replaces the whole folder configuration by one with this single folder selected; folders
    // selected by an earlier call are gone afterwards.
    void Backup(const std::string& folder) {
        CFolderConfiguration::Ptr folders(new CFolderConfiguration);
        folders->SetTopLevelPathStored(folder, true);
        m_Config->m_StorageConfiguration->SetFolderConfiguration(folders);
    }
    // Collects the answers to one message id in the order they were sent. Typed answers such as
    // cl_resp_folder_list are neither cl_ok nor cl_error and pass by the numeric bound. The result
    // is a copy, so a test can call this again after more chunks and compare: index 0 is the first
    // answer, back() the latest.
    std::vector<session_test::SSent> Replies(unsigned id) {
        std::vector<session_test::SSent> out;
        for (const auto& s : m_Transport.sent)
            if (s.id == id && (s.type == msgtype::cl_ok || s.type == msgtype::cl_error || s.type >= 89)) out.push_back(s);
        return out;
    }
    // Announces a pushed file and returns the message id under which its replies are found. The
    // date is in milliseconds: the default 1600000000000 becomes a modification time of 1600000000
    // seconds.
    unsigned PushFile(const std::string& path, uint32_t fileId, const std::string& date = "1600000000000") {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_transfer_file, id,
                Request("srv_transfer_file", {{"filename", path}, {"file-id", std::to_string(fileId)}, {"file-date", date}}));
        return id;
    }
    // Each chunk travels as a message with an id of its own, so an error about the chunk itself is
    // answered under that id and not under the file's. A test that wants it reads m_NextId just
    // before the call.
    void SendChunk(uint32_t fileId, uint32_t chunkId, const std::string& data, int lengthDelta = 0) {
        Deliver(msgtype::srv_post_file_chunk, m_NextId++, Chunk(fileId, chunkId, data, lengthDelta));
    }
    // Answers that come from another thread through the main loop: this thread's loop runs
    // until the first is sent.
    std::vector<session_test::SSent> AwaitReplies(unsigned id) {
        // The result of Pump is not looked at: if no answer comes, the list returned is empty and
        // the caller's check of its size fails.
        velko::testing::Pump(*m_Loop, [&] { return !Replies(id).empty(); });
        return Replies(id);
    }
    // Only posts the request. The listing is made on another thread, so the answer has to be
    // fetched with AwaitReplies; a refusal is there at once and can be read with Replies.
    unsigned ListFolder(const std::string& path, const char* subfolders = "1", const char* files = "1") {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_req_folder_list, id,
                Request("srv_req_folder_list",
                        {{"path", path}, {"include-subfolders", subfolders}, {"include-files", files}}));
        return id;
    }
    // The values of the events with this name, oldest first, copied under the lock so that the
    // caller can go through them while the module posts more.
    std::vector<std::map<std::string, std::string>> Events(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_EventsLock);
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& [n, v] : m_Events)
            if (n == name) out.push_back(v);
        return out;
    }

    // Members are destroyed in reverse order, so the event list and its lock go before the module
    // whose sink refers to them. This works because TearDown has halted the module by then.
    CTransferModule m_Module;
    std::string m_Restores;
    // Generated ids start at 65536, well away from the small ids written out by hand, such as 501
    // to 504 in the test of the notices.
    unsigned m_NextId = 0x10000;
    std::mutex m_EventsLock;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> m_Events;
};

// Two lifetimes are told apart here: the handlers come and go with the login, while the service
// pointer stays published from Initialize until Halt.
TEST_F(TransferModuleTest, HandlersFollowTheLoginAndTheServiceIsPublishedWhileInitialised) {
    EXPECT_EQ(CAgentService<CTransferService>::s_Instance, static_cast<CTransferService*>(&m_Module));
    // These are fourteen types for the fourteen handlers the header declares. They are written as
    // plain numbers, so a change of the constants in msgtype would show up here; a failure prints
    // the number that has no handler.
    for (unsigned type : {71u, 72u, 85u, 86u, 87u, 88u, 91u, 92u, 93u, 94u, 121u, 122u, 123u, 217u})
        EXPECT_TRUE(m_Session->Dispatcher().HasHandler(type)) << type;
    // A disconnect takes the handlers away but leaves the module initialised, so it can still fill
    // in the client configuration below.
    m_Module.OnDisconnected();
    EXPECT_FALSE(m_Session->Dispatcher().HasHandler(msgtype::srv_post_file_chunk));
    TStringMap configuration;
    m_Module.OnRequestClientConfiguration(configuration);
    EXPECT_EQ(configuration["default_restore_folder"], m_Restores);
    m_Module.Halt();
    EXPECT_EQ(CAgentService<CTransferService>::s_Instance, nullptr);
}

// Follows one push through its whole life. The push message is answered twice: once with the path
// when the file is accepted, and once with an empty body when it has been put in its place.
TEST_F(TransferModuleTest, APushedFileArrivesInOrderAndTheEmptyChunkEndsIt) {
    const std::string path = m_Restores + "/in/sub/doc ü.txt";
    const unsigned id = PushFile(path, 5);
    auto replies = Replies(id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, msgtype::cl_ok);
    EXPECT_EQ(replies[0].payload, path);
    EXPECT_TRUE(m_Module.ProgressTimerArmed());
    SendChunk(5, 0, "hello ");
    SendChunk(5, 1, "world");
    EXPECT_FALSE(Exists(path));  // written beside it until complete
    // One progress interval (0.5 s). Both chunks arrived within it, so they are reported together
    // as 6 + 5 = 11 bytes in a single event.
    Advance(0.5);
    auto progress = Events("restore_transfered");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["chunk-size"], "11");
    // An empty chunk with the next number in the sequence marks the end; this is what renames the
    // temporary onto the final name and sends the second reply.
    SendChunk(5, 2, "");
    replies = Replies(id);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].type, msgtype::cl_ok);
    EXPECT_EQ(replies[1].payload, "");
    EXPECT_EQ(ReadFile(path), "hello world");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The announced 1600000000000 ms divided by 1000. The mode below is a fixed 0644, not that of
    // the temporary's first creation being left to chance.
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(m_Module.TransferCount(), 0u);
    Advance(1.0);
    EXPECT_FALSE(m_Module.ProgressTimerArmed());  // nothing left to report
}

TEST_F(TransferModuleTest, PushedFilesOutsideTheAllowedFoldersAreRefusedAndNothingIsCreated) {
    const std::string backedUp = m_Home + "/Documents";
    ASSERT_TRUE(CreateFolder(backedUp, true));
    Backup(backedUp);
    ASSERT_TRUE(CreateFolder(m_Home + "/elsewhere", true));
    ASSERT_EQ(symlink((m_Home + "/elsewhere").c_str(), (backedUp + "/link").c_str()), 0);
    // The path with the NUL byte is built with an explicit length of 8 (six characters, the NUL
    // and "b"); without it the string would end at the NUL and the case would test "/tmp/a"
    // instead.
    const std::string cases[] = {
        m_Home + "/notbackedup/f",           // neither restore nor backup folder
        m_Restores + "/../escape/f",         // ".." component
        backedUp + "/link/f",                // a link on the way
        backedUp + "/link/new/f",            // a link on the way, folders to create behind it
        "relative/f",                        // not absolute
        "/f",                                // nothing to write below
        std::string("/tmp/a\0b", 8),         // NUL byte
        backedUp,                            // the backed-up folder itself
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // The same file id serves for all the cases. That works because a refused push registers
        // no transfer; if one did, the next case would be refused for its id and prove nothing
        // about its path.
        const unsigned id = PushFile(path, 9);
        auto replies = Replies(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, msgtype::cl_error);
        EXPECT_EQ(replies[0].payload, "8:Err_InvalidRequest");
    }
    // The refusal has to come before any folder is created, also behind the link, where a
    // recursive creation would have reached into "elsewhere".
    EXPECT_FALSE(Exists(m_Home + "/notbackedup"));
    EXPECT_FALSE(Exists(m_Home + "/escape"));
    EXPECT_FALSE(Exists(m_Home + "/elsewhere/f"));
    EXPECT_FALSE(Exists(m_Home + "/elsewhere/new"));
    EXPECT_EQ(m_Module.TransferCount(), 0u);
    // Inside the backed-up folder it is written.
    const unsigned id = PushFile(backedUp + "/new/f.txt", 10);
    // The counterpart to the refusals: the missing folder "new" is created on the way, because it
    // lies below a selected folder and no link leads there.
    ASSERT_EQ(Replies(id).size(), 1u);
    SendChunk(10, 0, "x");
    SendChunk(10, 1, "");
    EXPECT_EQ(ReadFile(backedUp + "/new/f.txt"), "x");
}

// With the home folder selected, a pushed file still stays out of an excluded subfolder and out
// of the agent's own folders (settings with the certificate pins, secret-store files, logs,
// cache); a restore never writes there either, whatever its destination.
TEST_F(TransferModuleTest, PushedAndRestoredFilesStayOutOfExclusionsAndTheAgentsOwnFolders) {
    // The home folder is selected and one subfolder taken out again, so the paths below do lie
    // under a backup folder. They have to be refused by the exclusion or as the agent's own, which
    // shows in the error: "5:Err_ReadOnly", not the "8:Err_InvalidRequest" of a path outside.
    CFolderConfiguration::Ptr folders(new CFolderConfiguration);
    folders->SetTopLevelPathStored(m_Home, true);
    folders->SetPathStored(m_Home + "/excluded", false);
    m_Config->m_StorageConfiguration->SetFolderConfiguration(folders);
    const std::string pins = m_Home + "/.config/com.brimo.zmr/finger_prints.plist";
    ASSERT_TRUE(WriteFile(pins, "pins"));
    const std::string cases[] = {
        m_Home + "/excluded/f",
        pins,
        m_Home + "/.config/com.brimo.zmr/new/f",
        m_Home + "/.local/share/com.brimo.zmr/keyring/R1.key",
        m_Home + "/.local/state/com.brimo.zmr/BrimoQuillfen.log",
        m_Home + "/.cache/com.brimo.zmr/f",
    };
    // The six cases use the ids 91 to 96, which keeps them apart from 98 and 99 in the restore
    // part further down.
    uint32_t fileId = 90;
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const unsigned id = PushFile(path, ++fileId);
        auto replies = Replies(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, msgtype::cl_error);
        EXPECT_EQ(replies[0].payload, "5:Err_ReadOnly");
        // The service may send the chunks together with the request, before it learns of the
        // refusal. They must not reach the disk either. The check below holds both for a path that
        // does not exist and for the pins file, which exists and must keep its content.
        SendChunk(fileId, 0, "evil");
        SendChunk(fileId, 1, "");
        EXPECT_FALSE(Exists(path) && ReadFile(path) == "evil");
    }
    EXPECT_EQ(ReadFile(pins), "pins");
    EXPECT_FALSE(Exists(m_Home + "/excluded"));
    EXPECT_EQ(m_Module.TransferCount(), 0u);

    // Restores: a destination in the settings folder is refused at the announcement, a file or
    // folder there is refused inside a restore to the home folder.
    const unsigned start = m_NextId++;
    Deliver(msgtype::srv_notify_restore_start, start,
            Request("x", {{"restore-id", "C1"}, {"path", m_Home + "/.config/com.brimo.zmr"}}));
    EXPECT_EQ(Replies(start).back().payload, "5:Err_ReadOnly");
    // The home folder itself is accepted as a destination, so the check cannot end at the
    // announcement: each file and folder asked for inside this restore has to be compared with the
    // agent's own folders again.
    Deliver(msgtype::srv_notify_restore_start, m_NextId++, Request("x", {{"restore-id", "H1"}, {"path", m_Home}}));
    const unsigned file = m_NextId++;
    Deliver(msgtype::srv_req_restore_file, file,
            Request("x", {{"restore-id", "H1"}, {"filename", pins}, {"file-id", "99"}, {"size", "4"}}));
    EXPECT_EQ(Replies(file).back().payload, "5:Err_ReadOnly");
    const unsigned folder = m_NextId++;
    Deliver(msgtype::srv_req_restore_folder, folder,
            Request("x", {{"restore-id", "H1"}, {"name", m_Home + "/.local/state/com.brimo.zmr/sub"}}));
    EXPECT_EQ(Replies(folder).back().payload, "5:Err_ReadOnly");
    EXPECT_FALSE(Exists(m_Home + "/.local/state/com.brimo.zmr/sub"));
    // The temporary is checked too, since a restore writes "<name>.restore" beside the target
    // first.
    EXPECT_FALSE(Exists(pins + ".restore"));
    EXPECT_EQ(ReadFile(pins), "pins");
    // The rest of the home folder is still the service's to restore into.
    const unsigned ok = m_NextId++;
    Deliver(msgtype::srv_req_restore_file, ok,
            Request("x", {{"restore-id", "H1"}, {"filename", m_Home + "/doc.txt"}, {"file-id", "98"}, {"size", "1"}}));
    SendChunk(98, 0, "d");
    SendChunk(98, 1, "");
    EXPECT_EQ(Replies(ok).back().type, msgtype::cl_ok);
    EXPECT_EQ(ReadFile(m_Home + "/doc.txt"), "d");
}

// However a download over an existing file ends early, the file stays byte for byte.
TEST_F(TransferModuleTest, AnExistingFileSurvivesAbortsBadChunksAndDisconnects) {
    const std::string path = m_Restores + "/keep.bin";
    const std::string old(1000, 'o');
    ASSERT_TRUE(CreateFolder(m_Restores, true));
    // The local kAbortChunk is an enumerator with the value 0 and hides nothing of the module's
    // constant of that name; the chunk number that aborts is written out as 0xFFFFFFFF where it is
    // sent.
    enum EEnd { kAbortChunk, kOutOfOrder, kLengthMismatch, kDisconnect, kTooLong };
    for (EEnd end : {kAbortChunk, kOutOfOrder, kLengthMismatch, kDisconnect}) {
        SCOPED_TRACE(int(end));
        // The old content is written anew for each way of ending, so a file damaged in one round
        // cannot make the next one fail or pass by mistake. The file ids run from 20 to 23.
        ASSERT_TRUE(WriteFile(path, old));
        const uint32_t fileId = 20 + uint32_t(end);
        const unsigned id = PushFile(path, fileId);
        SendChunk(fileId, 0, "new data");
        if (end == kAbortChunk) SendChunk(fileId, 0xFFFFFFFF, "");
        if (end == kOutOfOrder) SendChunk(fileId, 5, "zz");
        if (end == kLengthMismatch) {
            // The id is noted first because the complaint about a wrong length is sent under the
            // chunk's own message id. The chunk announces 2 + 1 = 3 bytes and carries 2. The abort
            // chunk afterwards makes sure that the transfer is over before the common checks.
            const unsigned chunkId = m_NextId;
            SendChunk(fileId, 1, "zz", 1);
            auto replies = Replies(chunkId);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].payload, "8:Err_InvalidRequest");
            SendChunk(fileId, 0xFFFFFFFF, "");
        }
        // Logging in again brings the handlers back that the disconnect removed.
        if (end == kDisconnect) {
            m_Module.OnDisconnected();
            m_Module.OnAuthenticated();
        }
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(m_Module.TransferCount(), 0u);
        // A chunk out of order ends the transfer itself, so here the error is the second reply to
        // the push, after the cl_ok that accepted it.
        if (end == kOutOfOrder) {
            auto replies = Replies(id);
            ASSERT_EQ(replies.size(), 2u);
            EXPECT_EQ(replies[1].payload, "8:Err_InvalidRequest");
        }
        // Only the target is left in the folder.
        int entries = 0;
        // Counts the names other than "." and "..": strcmp gives non-zero for a difference, so the
        // expression adds 1 for each real entry. A temporary left behind would make it 2, and a
        // folder that cannot be opened leaves it at 0, which fails as well.
        if (DIR* d = opendir(m_Restores.c_str())) {
            while (dirent* e = readdir(d)) entries += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
            closedir(d);
        }
        EXPECT_EQ(entries, 1);
    }
}

TEST_F(TransferModuleTest, ASecondDownloadOfTheSameIdIsRefusedAndTheFirstGoesOn) {
    const unsigned first = PushFile(m_Restores + "/a", 3);
    const unsigned second = PushFile(m_Restores + "/b", 3);
    ASSERT_EQ(Replies(second).size(), 1u);
    EXPECT_EQ(Replies(second)[0].payload, "8:Err_InvalidRequest");
    // An empty chunk as number 0 is a complete file of no bytes. It must go to the first request
    // of this id: "a" appears and "b" does not.
    SendChunk(3, 0, "");
    EXPECT_EQ(Replies(first).size(), 2u);
    EXPECT_TRUE(Exists(m_Restores + "/a"));
    EXPECT_FALSE(Exists(m_Restores + "/b"));
}

// Uses the module as the sync engine does, through InitTransfer with no message id. Results then
// come by the finished function, and nothing is sent to the service.
TEST_F(TransferModuleTest, ServiceCallersWithoutAMessageGetNoReplyAndSilentTransfersEndAfter900Seconds) {
    struct SEnd {
        int calls = 0;
        CTransferService::EResult result = CTransferService::TRANSFER_OK;
    } end;
    CTransferRequest r;
    r.fileId = 40;
    r.path = m_Home + "/sync-download";
    r.fileSize = 10;
    r.finished = [&](uint32_t, CTransferService::EResult result, const std::string&, const std::string&) {
        ++end.calls;
        end.result = result;
    };
    const size_t sentBefore = m_Transport.sent.size();
    ASSERT_TRUE(m_Module.InitTransfer(r));
    EXPECT_FALSE(m_Module.InitTransfer(r));  // the same id again
    CTransferRequest bad = r;
    bad.fileId = 41;
    // Unlike a push, a transfer started through the service interface gets no folders created for
    // it: the folder has to be there already.
    bad.path = m_Home + "/missing-folder/x";
    EXPECT_FALSE(m_Module.InitTransfer(bad));
    EXPECT_EQ(m_Transport.sent.size(), sentBefore);  // message id 0: nothing goes out
    SendChunk(40, 0, "abc");
    Advance(600);
    EXPECT_EQ(end.calls, 0);  // 600 s of silence: still waiting
    // The time-out is 900 s, but it is looked for by a scan every 300 s, so the end may come up to
    // one interval later. 600 + 700 = 1300 s of silence lies beyond 1200 s and covers that.
    Advance(700);
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.result, CTransferService::TRANSFER_ABORTED);
    // The three bytes are found under the final name itself: a transfer of this kind is written in
    // place, and a time-out leaves what has arrived. The result is TRANSFER_ABORTED and not
    // TRANSFER_FAILED.
    EXPECT_EQ(ReadFile(r.path), "abc");  // kept for a resume
    EXPECT_EQ(m_Module.TransferCount(), 0u);
}

// A caller without a message id (two-way sync) answers the service itself: it must tell a
// refusal at the cap, which only lasts until a transfer ends, from the others.
TEST_F(TransferModuleTest, ARefusalAtTheCapIsToldToACallerWithoutAMessageAsBusy) {
    std::vector<uint32_t> ended;
    // The finished function keeps a reference to `ended`, so no transfer made here may still be
    // running when the test body returns; the aborts at the end see to that.
    auto request = [&](uint32_t fileId, const std::string& path) {
        CTransferRequest r;
        r.fileId = fileId;
        r.path = path;
        r.fileSize = 3;
        r.finished = [&ended](uint32_t id, CTransferService::EResult, const std::string&, const std::string&) {
            ended.push_back(id);
        };
        return r;
    };
    // Takes the ids 100 to 163, which fills the 64 places.
    for (uint32_t i = 0; i < CTransferModule::kMaxTransfers; ++i)
        ASSERT_TRUE(m_Module.InitTransfer(request(100 + i, m_Home + "/held" + std::to_string(i))));
    // The 65th file's first chunk came before the engine asked for it.
    SendChunk(500, 0, "abc");
    EXPECT_EQ(m_Module.HeldChunkRuns(), 1u);
    const size_t sentBefore = m_Transport.sent.size();
    struct SCase {
        const char* name;
        uint32_t fileId;
        std::string path;
        bool busy;
    } cases[] = {
        {"at the cap", 500, m_Home + "/last", true},
        {"an id already running", 100, m_Home + "/again", false},
    };
    for (const SCase& c : cases) {
        // Starts with the opposite of the expected answer, so the check fails if InitTransfer
        // leaves the flag untouched. The second case is refused while the cap is reached too,
        // which shows that a duplicate id is reported as such and not as busy.
        bool busy = !c.busy;
        CTransferRequest r = request(c.fileId, c.path);
        r.refusedBusy = &busy;
        EXPECT_FALSE(m_Module.InitTransfer(r)) << c.name;
        EXPECT_EQ(busy, c.busy) << c.name;
    }
    EXPECT_EQ(m_Transport.sent.size(), sentBefore);  // nobody to reply to
    // The refused sending's chunks are not kept: the service sends the file anew.
    EXPECT_EQ(m_Module.HeldChunkRuns(), 0u);
    EXPECT_EQ(m_Module.HeldChunkBytes(), 0u);

    // One ends: the file sent again is taken and arrives.
    SendChunk(100, 0, "abc");
    SendChunk(100, 1, "");
    EXPECT_EQ(ended, std::vector<uint32_t>{100});
    bool busy = true;
    CTransferRequest again = request(501, m_Home + "/last");
    again.refusedBusy = &busy;
    ASSERT_TRUE(m_Module.InitTransfer(again));
    EXPECT_FALSE(busy);
    SendChunk(501, 0, "xyz");
    SendChunk(501, 1, "");
    EXPECT_EQ(ReadFile(m_Home + "/last"), "xyz");
    // Ends the ids 101 to 163 while `ended`, which their finished functions write to, still
    // exists. Halt in TearDown would come too late for that.
    for (uint32_t i = 1; i < CTransferModule::kMaxTransfers; ++i) m_Module.AbortTransfer(100 + i, true);
    EXPECT_EQ(m_Module.TransferCount(), 0u);
}

// A caller's bound on a download (a print's document): an announced size beyond it is refused
// at once, and the chunk that would pass it ends the download unwritten, its file removed.
TEST_F(TransferModuleTest, ADownloadEndsAtTheChunkThatWouldPassItsBound) {
    struct SEnd {
        int calls = 0;
        CTransferService::EResult result = CTransferService::TRANSFER_OK;
        std::string error;
    } end;
    CTransferRequest r;
    r.fileId = 44;
    r.path = m_Home + "/bounded";
    r.maxBytes = 5;
    r.finished = [&](uint32_t, CTransferService::EResult result, const std::string& error, const std::string&) {
        ++end.calls;
        end.result = result;
        end.error = error;
    };
    // A copy with an announced size of 6 against a bound of 5. The request itself announces no
    // size, so there the bound can take effect only through the bytes as they arrive.
    CTransferRequest announced = r;
    announced.fileId = 45;
    announced.path = m_Home + "/announced";
    announced.fileSize = 6;
    EXPECT_FALSE(m_Module.InitTransfer(announced));
    EXPECT_FALSE(Exists(announced.path));
    ASSERT_TRUE(m_Module.InitTransfer(r));
    SendChunk(44, 0, "abc");
    // 3 + 2 = 5 bytes reach the bound exactly and are still written. The next byte would make 6:
    // it is not written, the transfer fails, and the five bytes already on disk are removed with
    // the file.
    SendChunk(44, 1, "de");
    EXPECT_EQ(end.calls, 0);
    EXPECT_EQ(ReadFile(r.path), "abcde");
    SendChunk(44, 2, "f");
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.result, CTransferService::TRANSFER_FAILED);
    EXPECT_EQ(end.error, "4:Err_OutOfDisk");
    EXPECT_FALSE(Exists(r.path));
    EXPECT_EQ(m_Module.TransferCount(), 0u);
}

// A LAN worker deposits while other threads abort: no deposit writes after the abort closed
// the file, each handler is used until the LAN side lets go, and nothing leaks or is freed early.
TEST_F(TransferModuleTest, LanDepositsRaceAbortsSafely) {
    // The rounds take turns by their number modulo 3: 0 is aborted from another thread (removing
    // the file when the round is even), 1 is dropped by a login on the main loop, and 2 runs to
    // its end undisturbed. So 14 of the 40 rounds meet an abort by id and 13 a login.
    constexpr int kRounds = 40;
    std::atomic<int> finishedCalls{0};
    for (int round = 0; round < kRounds; ++round) {
        CTransferRequest r;
        r.fileId = 1000 + uint32_t(round);
        r.path = m_Home + "/lan-" + std::to_string(round);
        r.fileSize = -1;
        r.finished = [&](uint32_t, CTransferService::EResult, const std::string&, const std::string&) { ++finishedCalls; };
        r.progress = [](uint32_t, uint32_t) {};
        fsa::IFileTransferHandler* handler = m_Module.InitLanTransfer(0, r);
        ASSERT_NE(handler, nullptr);
        // A starting signal: both threads spin until it is set, so that the deposits and the abort
        // begin as close together as possible.
        std::atomic<bool> go{false};
        std::thread feeder([&] {
            while (!go) std::this_thread::yield();
            const std::string block(4096, 'b');
            for (int i = 0; i < 200; ++i) {
                // An answer other than 0 is the last use of the handler: the module may release it
                // during that call, so touching it again would be a use of freed memory.
                const int answer = handler->DepositChunk(block.data(), uint32_t(block.size()));
                if (answer != 0) return;  // the handler is gone for us
            }
            // The deposit of no bytes ends the file after 200 blocks of 4096, or 819200 bytes,
            // when nobody aborted before.
            handler->DepositChunk("", 0);
        });
        std::thread aborter([&] {
            while (!go) std::this_thread::yield();
            if (round % 3 == 0) m_Module.AbortTransfer(r.fileId, round % 2 == 0);
        });
        go = true;
        if (round % 3 == 1) m_Module.OnAuthenticated();  // a login drops every LAN transfer
        // Lets the main loop work while the deposits go on, so the progress timer reads the byte
        // counts of a transfer that is being written.
        Run();                                          // the progress timer reads alongside
        m_Loop->RunInMode(0, false);
        // Both threads refer to the variables of this round and must be joined before it ends. The
        // half second after that gives the progress timer another turn with the transfer over.
        feeder.join();
        aborter.join();
        Advance(0.5);
    }
    // Exactly one finished call per round, whoever ended the file: an abort and a deposit that
    // both reported the end would give more than 40, a lost one fewer.
    EXPECT_EQ(finishedCalls.load(), kRounds);
    EXPECT_EQ(m_Module.LanTransferCount(), 0u);
}

TEST_F(TransferModuleTest, ALanHandlerAbortedByTheModuleAnswersOneAtTheNextDeposit) {
    const std::string path = m_Home + "/lan";
    // The file already holds three of the six bytes. The LAN transfer goes on after them, which is
    // why BytesCopied starts at 3 and not at 0.
    ASSERT_TRUE(WriteFile(path, "abc"));
    CTransferRequest r;
    r.fileId = 7;
    r.path = path;
    r.fileSize = 6;
    CTransferService::EResult result = CTransferService::TRANSFER_OK;
    r.finished = [&](uint32_t, CTransferService::EResult res, const std::string&, const std::string&) { result = res; };
    r.progress = [](uint32_t, uint32_t) {};
    fsa::IFileTransferHandler* handler = m_Module.InitLanTransfer(0, r);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->BytesCopied(), 3u);
    EXPECT_EQ(handler->DepositChunk("d", 1), 0);
    // The caller hears of the abort at once, through the finished function, but the handler stays
    // valid: the LAN side still has its pointer and has to learn of the end by its next deposit.
    m_Module.AbortTransfer(7, false);
    EXPECT_EQ(result, CTransferService::TRANSFER_ABORTED);
    EXPECT_EQ(m_Module.LanTransferCount(), 1u);  // kept until the LAN side lets go
    // The 1 tells the LAN side that it is over, and this call also gives up its hold, so the count
    // falls to 0 and the handler must not be used afterwards. The "e" is not written.
    EXPECT_EQ(handler->DepositChunk("e", 1), 1);
    EXPECT_EQ(m_Module.LanTransferCount(), 0u);
    EXPECT_EQ(ReadFile(path), "abcd");
}

// --- Streaming sources ------------------------------------------------------------------------

TEST_F(TransferModuleTest, AStreamingSourceFollowsARunningDownloadToItsEnd) {
    const std::string folder = m_Restores + "/in";
    const std::string path = folder + "/grow.bin";
    PushFile(path, 9);
    SendChunk(9, 0, "hello ");
    std::string written;  // the download writes beside the final name until it is complete
    // The folder was created for this push, so its single entry is the temporary. Its name is
    // looked up and not assumed.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) written = entry.path().string();
    ASSERT_FALSE(written.empty());
    std::atomic<int> wakes{0};
    fsa::StreamingRequest request;
    // The content id is the file id of the push, which ties the source to the running download.
    // The first path is the temporary as it is now, the second the name it will have when
    // complete.
    request.contentId = 9;
    request.firstPath = written;
    request.secondPath = path;
    request.dataAvailable = [&](fsa::IStreamingSource*) { ++wakes; };
    fsa::IStreamingSource* source = m_Module.InitStreamingSource(request);
    ASSERT_NE(source, nullptr);
    char buffer[64];
    // Gives back the status with the bytes read. In this test 0 comes with data, 1 with nothing
    // while the download still runs, and 4 once it has ended and all was read.
    auto read = [&] {
        const auto r = source->Read(buffer, sizeof buffer);
        return std::make_pair(int(r.status), std::string(buffer, r.bytes));
    };
    using P = std::pair<int, std::string>;
    EXPECT_EQ(read(), P(0, "hello "));
    EXPECT_EQ(read(), P(1, ""));
    // Reading on after a 1 is possible because the download wakes the source with each new chunk.
    // The first chunk came before the source existed, so this is the first wake.
    SendChunk(9, 1, "world");
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(read(), P(0, "world"));
    EXPECT_EQ(read(), P(1, ""));
    SendChunk(9, 2, "");
    EXPECT_EQ(wakes.load(), 2);  // once more at the end, after the source was let go
    EXPECT_EQ(read(), P(4, ""));
    m_Module.ReleaseStreamingSource(source);
}

TEST_F(TransferModuleTest, StreamingSourcesOpenTheFinishedFileWithItsCheckAndHonourRanges) {
    const std::string content = "0123456789abcdefghij";
    const std::string done = m_Home + "/done.txt";
    ASSERT_TRUE(WriteFile(done, content));
    struct stat st {};
    ASSERT_EQ(stat(done.c_str(), &st), 0);
    ASSERT_EQ(symlink(done.c_str(), (m_Home + "/link").c_str()), 0);
    // With the content "0123456789abcdefghij", offset 5 and range 4 give the bytes 5 to 8, "5678";
    // a range of 3 without an offset counts from the start and gives "012". An expected empty
    // string stands for a source that opens but reports a changed file, and a null pointer for no
    // source at all. Cases with the time 0 open although the file's real time differs, so 0 is not
    // compared.
    const struct {
        const char* name;
        std::string first, second;
        int64_t time, chunkOffset, range;
        const char* expected;  // null: no source
    } cases[] = {
        {"second path when the first is missing", m_Home + "/missing", done, st.st_mtime, -1, -1, "0123456789abcdefghij"},
        {"first path when it is there", done, m_Home + "/missing", 0, -1, -1, "0123456789abcdefghij"},
        {"a partial request", "", done, st.st_mtime, 5, 4, "5678"},
        {"a range without a chunk offset", "", done, st.st_mtime, -1, 3, "012"},
        {"a changed time is seen at the first read", "", done, st.st_mtime - 10, -1, -1, ""},
        {"nothing to open", "", m_Home + "/missing", 0, -1, -1, nullptr},
        {"a link in place of the file", "", m_Home + "/link", 0, -1, -1, nullptr},
        {"a link as the first path is not passed over", m_Home + "/link", done, 0, -1, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsa::StreamingRequest request;
        // The second path is tried when the first is missing or empty. A link as the first path is
        // different: it ends the attempt, although the second names a good file.
        request.firstPath = c.first;
        request.secondPath = c.second;
        request.size = int64_t(content.size());
        request.modificationTime = c.time;
        request.chunkOffset = c.chunkOffset;
        request.range = c.range;
        fsa::IStreamingSource* source = m_Module.InitStreamingSource(request);
        if (!c.expected) {
            EXPECT_EQ(source, nullptr);
            continue;
        }
        ASSERT_NE(source, nullptr);
        char buffer[64];
        const auto r = source->Read(buffer, sizeof buffer);
        // The first character of `expected` is zero just for the empty string, so it selects
        // between the two statuses.
        EXPECT_EQ(r.status, *c.expected ? fsa::IStreamingSource::kReadData : fsa::IStreamingSource::kReadModified);
        if (*c.expected) {
            EXPECT_EQ(std::string(buffer, r.bytes), c.expected);
        }
        m_Module.ReleaseStreamingSource(source);
    }
}

// --- Restores ---------------------------------------------------------------------------------

class RestoreTest : public TransferModuleTest {
protected:
    // The path is sent with a slash at its end, which the module has to drop: the event of the
    // announcement is expected without it. The reply is not handed out, so a test that needs it
    // sends the message itself.
    void Start(const std::string& restoreId, const std::string& path, int files = 2, int bytes = 10) {
        Deliver(msgtype::srv_notify_restore_start, m_NextId++,
                Request("srv_notify_restore_start", {{"restore-id", restoreId},
                                                      {"path", path + "/"},
                                                      {"file-count", std::to_string(files)},
                                                      {"byte-count", std::to_string(bytes)}}));
    }
    // Asks for one file and returns the message id. The offset is the number of bytes the service
    // takes as present already; the timestamp is in milliseconds and becomes 1500000000 s on the
    // finished file.
    unsigned File(const std::string& restoreId, const std::string& name, uint32_t fileId, size_t size,
                  uint64_t offset = 0, const std::string& meta = "") {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_req_restore_file, id,
                Request("srv_req_restore_file", {{"restore-id", restoreId},
                                                  {"filename", name},
                                                  {"file-id", std::to_string(fileId)},
                                                  {"size", std::to_string(size)},
                                                  {"timestamp", "1500000000000"},
                                                  {"start-offset", std::to_string(offset)},
                                                  {"meta-info", meta}}));
        return id;
    }
};

TEST_F(RestoreTest, ARestoreCreatesItsFoldersWritesRestoreFilesAndReplacesTheOldOnlyAtTheEnd) {
    const std::string dest = m_Home + "/dest";
    Start("R1", dest);
    EXPECT_FALSE(Exists(dest));  // outside ~/Restores: nothing is created at the announcement
    ASSERT_EQ(Events("restore_start").size(), 1u);
    EXPECT_EQ(Events("restore_start")[0]["path"], dest);
    // The first folder request creates the whole way down, "dest" included. Restored folders get
    // the mode 0700 and the time of the request, 1400000000 s.
    Deliver(msgtype::srv_req_restore_folder, m_NextId++,
            Request("srv_req_restore_folder", {{"restore-id", "R1"}, {"name", dest + "/a/b/"}, {"timestamp", "1400000000000"}}));
    struct stat st {};
    ASSERT_EQ(stat((dest + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1400000000);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(Events("restore_folder").size(), 1u);

    const std::string target = dest + "/a/b/f.txt";
    ASSERT_TRUE(WriteFile(target, "old version"));
    const unsigned id = File("R1", target, 77, 6);
    EXPECT_EQ(ReadFile(target), "old version");
    SendChunk(77, 0, "new");
    // Status of a file in progress: its ".restore" size.
    const unsigned statusId = m_NextId++;
    // The status is asked for under the final name, where the old version (11 bytes) still lies;
    // the answer of 3 bytes has to come from the ".restore" beside it.
    Deliver(msgtype::srv_req_restore_status, statusId, Request("srv_req_restore_status", {{"path", target}}));
    auto status = Replies(statusId);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].type, msgtype::cl_resp_restore_status);
    EXPECT_NE(status[0].payload.find("<exists>1</exists>"), std::string::npos);
    EXPECT_NE(status[0].payload.find("<bytes-transferred>3</bytes-transferred>"), std::string::npos);
    EXPECT_EQ(ReadFile(target), "old version");
    SendChunk(77, 1, "ver");
    SendChunk(77, 2, "");
    EXPECT_EQ(ReadFile(target), "newver");
    EXPECT_FALSE(Exists(target + ".restore"));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    auto replies = Replies(id);
    // A restored file is answered once, at its end. A push gets a reply at the start as well, so
    // the two must not be treated alike.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, msgtype::cl_ok);
    auto ends = Events("restore_file_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["success"], "1");
    // The totals stay as announced, while the two counts run down to what is left: 2 - 1 = 1 file
    // and 10 - 6 = 4 bytes.
    auto s = m_Module.RestoreStatus();
    EXPECT_EQ(s.totalFiles, 2);
    EXPECT_EQ(s.fileCount, 1);
    EXPECT_EQ(s.byteCount, 4);
    Deliver(msgtype::srv_notify_restore_end, m_NextId++,
            Request("srv_notify_restore_end", {{"restore-id", "R1"}, {"end-reason", "0"}}));
    // The end message removes the record, so the sum over the restores is 0 again.
    EXPECT_EQ(m_Module.RestoreStatus().totalFiles, 0);
}

TEST_F(RestoreTest, RestorePathsOutsideTheRestoreOrThroughLinksAreRefused) {
    const std::string dest = m_Home + "/dest";
    ASSERT_TRUE(CreateFolder(dest, true));
    ASSERT_TRUE(CreateFolder(m_Home + "/outside", true));
    ASSERT_EQ(symlink((m_Home + "/outside").c_str(), (dest + "/link").c_str()), 0);
    Start("R2", dest);
    // A name outside, one with "..", two through a link (the second with a folder to create behind
    // it) and a relative one. They share the file id 5, which works because none of the refused
    // requests leaves a transfer.
    for (const std::string& name : {m_Home + "/outside/f", dest + "/../outside/f", dest + "/link/f", dest + "/link/new/f",
                                    std::string("relative")}) {
        SCOPED_TRACE(name);
        const unsigned id = File("R2", name, 5, 3);
        auto replies = Replies(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].payload, "8:Err_InvalidRequest");
    }
    for (const std::string& name : {m_Home + "/outside/d", dest + "/link/d"}) {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_req_restore_folder, id, Request("srv_req_restore_folder", {{"restore-id", "R2"}, {"name", name}}));
        ASSERT_EQ(Replies(id).size(), 1u);
        EXPECT_EQ(Replies(id)[0].payload, "8:Err_InvalidRequest");
    }
    EXPECT_FALSE(Exists(m_Home + "/outside/f"));
    EXPECT_FALSE(Exists(m_Home + "/outside/f.restore"));
    EXPECT_FALSE(Exists(m_Home + "/outside/new"));
    EXPECT_FALSE(Exists(m_Home + "/outside/d"));
    EXPECT_EQ(m_Module.TransferCount(), 0u);
}

// A path beyond the file system's limits is refused with the request's error before it is kept,
// split, expanded or echoed: no restore record, no folder, no listing.
TEST_F(RestoreTest, PathsBeyondTheFileSystemsLimitsAreRefusedFirst) {
    // The two paths break different limits of Linux: the first exceeds the 4096 bytes of a path
    // with components of one letter each, the second has a single component of 256 bytes where 255
    // are allowed.
    std::string deep;
    while (deep.size() < 5000) deep += "/a";
    const std::string longName = m_Restores + "/" + std::string(256, 'n');
    // A valid restore for the folder and file requests below, so that they fail for their path and
    // not because the restore is unknown.
    Start("R0", m_Restores + "/ok");
    for (const std::string& path : {deep, longName}) {
        SCOPED_TRACE(path.substr(0, 60));
        const std::vector<std::pair<unsigned, std::string>> requests = {
            {msgtype::srv_notify_restore_start,
             Request("x", {{"restore-id", "R9"}, {"path", path}, {"file-count", "1"}, {"byte-count", "1"}})},
            {msgtype::srv_notify_restore_resume,
             Request("x", {{"restore-id", "R9"}, {"path", path}, {"file-count", "1"}, {"byte-count", "1"}})},
            {msgtype::srv_req_restore_folder, Request("x", {{"restore-id", "R0"}, {"name", path}})},
            {msgtype::srv_req_restore_file, Request("x", {{"restore-id", "R0"}, {"filename", path}, {"file-id", "3"}})},
            {msgtype::srv_req_restore_status, Request("x", {{"path", path}})},
            {msgtype::srv_req_query_restore, Request("x", {{"path", path}})},
            {msgtype::srv_req_folder_list, Request("x", {{"path", path}, {"include-subfolders", "1"}})},
            {msgtype::srv_transfer_file, Request("x", {{"filename", path}, {"file-id", "4"}})},
        };
        for (const auto& [type, body] : requests) {
            SCOPED_TRACE(MessageTypeName(type));
            const unsigned id = m_NextId++;
            Deliver(type, id, body);
            auto replies = Replies(id);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].type, msgtype::cl_error);
            EXPECT_EQ(replies[0].payload, "8:Err_InvalidRequest");
        }
    }
    // R0 was announced with 2 files and R9 with 1, so a record kept for R9 by either the start or
    // the resume would make this 3.
    EXPECT_EQ(m_Module.RestoreStatus().totalFiles, 2);  // R0 only
    EXPECT_EQ(m_Module.TransferCount(), 0u);
    EXPECT_FALSE(Exists(m_Restores + "/a"));
}

// A hostile service asks for folder after folder, each one level deeper: each request costs the
// look-ups of its new level, not of the whole path again, and below kMaxRestoreDepth levels no
// folder is made.
TEST_F(RestoreTest, DeeperAndDeeperFoldersCostTheirNewLevelAndTheDepthIsBounded) {
    const std::string dest = m_Restores + "/deep";
    ASSERT_TRUE(CreateFolder(dest, true));
    Start("D1", dest);
    // Sends one folder request and boils the answer down to a string, "cl_ok" or the error text.
    // More or fewer answers than one give a text that matches neither.
    auto folder = [&](const std::string& path, const std::string& meta = "") {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_req_restore_folder, id,
                Request("x", {{"restore-id", "D1"}, {"name", path}, {"timestamp", "1400000000000"}, {"meta-info", meta}}));
        auto replies = Replies(id);
        if (replies.size() != 1) return std::string("no single answer");
        return replies[0].type == msgtype::cl_ok ? std::string("cl_ok") : replies[0].payload;
    };
    std::string path = dest;
    for (size_t level = 1; level <= CTransferModule::kMaxRestoreDepth; ++level) {
        path += "/d";
        const uint64_t before = ConfinedLookups();
        // Every other level also carries meta-info ("AAAA" is two bytes in hex), so the bound on
        // the look-ups includes the levels where an attribute is stored.
        ASSERT_EQ(folder(path, level % 2 ? "" : "AAAA"), "cl_ok") << level;
        const uint64_t cost = ConfinedLookups() - before;
        // Level 1 is left out because the restore's own path has to be opened first. From then on
        // the bound is the same for level 2 and level 256; a walk from the top would grow with the
        // depth and soon pass 8.
        if (level > 1) {
            ASSERT_LE(cost, 8u) << "level " << level;
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1400000000);
    // Level 257. The path is some 500 characters longer than the destination, far from the limit
    // on path lengths, so it is the depth that is refused. The file request below would need the
    // same folder and fails in the same way.
    EXPECT_EQ(folder(path + "/d"), "3:Err_InvalidPath");
    EXPECT_FALSE(Exists(path + "/d"));
    const unsigned file = File("D1", path + "/d/f", 61, 1);
    EXPECT_EQ(Replies(file).back().payload, "3:Err_InvalidPath");
    // Elsewhere in the restore the walk starts at its folder again.
    EXPECT_EQ(folder(dest + "/d/e"), "cl_ok");
    EXPECT_TRUE(Exists(dest + "/d/e"));
}

// A FIFO waiting at a file's ".restore" place is refused at once: opening it for writing would
// hold the main loop until some reader came (here a watchdog, after two seconds).
TEST_F(RestoreTest, AFifoAtTheRestorePlaceIsRefusedWithoutWaiting) {
    const std::string dest = m_Restores + "/fifo";
    Start("R5", dest);
    ASSERT_TRUE(CreateFolder(dest, true));
    const std::string target = dest + "/f";
    ASSERT_EQ(mkfifo((target + ".restore").c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        // Opening the reading end lets a writer blocked in open go on, so a module that does wait
        // fails the check on the time and does not hang the test. The descriptor stays open until
        // the request has returned.
        const int reader = open((target + ".restore").c_str(), O_RDONLY | O_NONBLOCK);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reader >= 0) close(reader);
    });
    const auto start = std::chrono::steady_clock::now();
    const unsigned id = File("R5", target, 41, 3);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Set before the join, since the watchdog waits for it in both of its loops. A request that
    // returns at once stays well below the 1 s allowed, while one that waits for the watchdog
    // takes about 2 s.
    done = true;
    watchdog.join();
    EXPECT_LT(seconds, 1.0);
    ASSERT_EQ(Replies(id).size(), 1u);
    EXPECT_EQ(Replies(id)[0].type, msgtype::cl_error);
    EXPECT_EQ(m_Module.TransferCount(), 0u);
}

// Two transfers of one name would share one ".restore": the second is refused while the first
// runs, and the file answered complete never changes afterwards.
TEST_F(RestoreTest, ASecondTransferOfANameInFlightIsRefused) {
    const std::string dest = m_Restores + "/twice";
    Start("R6", dest);
    const std::string target = dest + "/f";
    const unsigned first = File("R6", target, 51, 3);
    const unsigned second = File("R6", target, 52, 3);
    ASSERT_EQ(Replies(second).size(), 1u);
    EXPECT_EQ(Replies(second)[0].payload, "10:Err_FileBusy");
    SendChunk(51, 0, "abc");
    SendChunk(51, 1, "");
    ASSERT_EQ(Replies(first).size(), 1u);
    EXPECT_EQ(Replies(first)[0].type, msgtype::cl_ok);
    // Chunks of the refused transfer still arrive. They must neither open the finished file again
    // nor leave anything beside it.
    SendChunk(52, 0, "XYZ");
    EXPECT_EQ(ReadFile(target), "abc");
    // Once the first is done, the name is free again.
    const unsigned third = File("R6", target, 53, 1);
    SendChunk(53, 0, "z");
    SendChunk(53, 1, "");
    EXPECT_EQ(Replies(third).back().type, msgtype::cl_ok);
    EXPECT_EQ(ReadFile(target), "z");
}

// A start offset past the announced size would leave the size unchecked: refused, whatever the
// ".restore" on disk holds.
TEST_F(RestoreTest, AStartOffsetBeyondTheSizeIsRefused) {
    const std::string dest = m_Restores + "/offset";
    Start("R7", dest);
    ASSERT_TRUE(CreateFolder(dest, true));
    const std::string target = dest + "/f";
    ASSERT_TRUE(WriteFile(target + ".restore", "0123456789"));
    // Size 9 with offset 10. The ".restore" holds exactly 10 bytes, so the offset agrees with the
    // disk and only the comparison with the announced size can refuse it.
    const unsigned beyond = File("R7", target, 61, 9, 10);
    ASSERT_EQ(Replies(beyond).size(), 1u);
    EXPECT_EQ(Replies(beyond)[0].payload, "8:Err_InvalidRequest");
    SendChunk(61, 0, std::string(5000, 'x'));
    EXPECT_EQ(ReadFile(target + ".restore"), "0123456789");
    EXPECT_FALSE(Exists(target));
    // At exactly the size the file is complete with the empty chunk.
    const unsigned exact = File("R7", target, 62, 10, 10);
    SendChunk(62, 0, "");
    EXPECT_EQ(Replies(exact).back().type, msgtype::cl_ok);
    EXPECT_EQ(ReadFile(target), "0123456789");
}

// Counts at the edges of 64 bits neither overflow the resume's remainder nor the status sums.
TEST_F(RestoreTest, CountsAtTheEdgesOf64BitsSaturate) {
    const std::string max = "9223372036854775807", min = "-9223372036854775808";
    // The remainder of a resume is the announced number less the completed one, here the largest
    // value less the smallest and the reverse; neither difference fits into 64 bits.
    Deliver(msgtype::srv_notify_restore_resume, m_NextId++,
            Request("x", {{"restore-id", "N1"}, {"path", m_Restores + "/n1"}, {"file-count", max},
                          {"transfers-completed", min}, {"byte-count", min}, {"bytes-completed", max}}));
    Deliver(msgtype::srv_notify_restore_start, m_NextId++,
            Request("x", {{"restore-id", "N2"}, {"path", m_Restores + "/n2"}, {"file-count", max}, {"byte-count", max}}));
    const auto status = m_Module.RestoreStatus();
    EXPECT_EQ(status.totalFiles, INT64_MAX);
    EXPECT_EQ(status.fileCount, INT64_MAX);
    // N1's negative byte count has to be taken as 0: added as it stands, the smallest and the
    // largest value would give -1. The sum of the two file counts would overflow and stays at the
    // largest value.
    EXPECT_EQ(status.totalBytes, INT64_MAX);
    EXPECT_EQ(status.byteCount, 0);  // N1: 0 - max, N2: + max
}

// Transfers and restores the service starts and never feeds or ends are bounded: descriptors
// and records stop at a fixed number however many headers arrive.
TEST_F(RestoreTest, TransfersAndRestoresInFlightAreBounded) {
    for (uint32_t i = 0; i < CTransferModule::kMaxTransfers; ++i) {
        const unsigned id = PushFile(m_Restores + "/t" + std::to_string(i), 1000 + i);
        ASSERT_EQ(Replies(id).back().type, msgtype::cl_ok);
    }
    const unsigned refused = PushFile(m_Restores + "/over", 2000);
    EXPECT_EQ(Replies(refused).back().payload, "10:Err_FileBusy");
    EXPECT_EQ(m_Module.TransferCount(), CTransferModule::kMaxTransfers);
    // An empty chunk completes the first push, and its place is free again at once.
    SendChunk(1000, 0, "");  // one ends: room for another
    const unsigned again = PushFile(m_Restores + "/over", 2000);
    EXPECT_EQ(Replies(again).back().type, msgtype::cl_ok);
    // The loop also passes 1000, which has ended, and 1064, which was never taken. Aborting an id
    // that is not running has to change nothing.
    for (uint32_t i = 0; i <= CTransferModule::kMaxTransfers; ++i) m_Module.AbortTransfer(1000 + i, true);
    m_Module.AbortTransfer(2000, true);
    ASSERT_EQ(m_Module.TransferCount(), 0u);

    // Restores: the first one has a file running, so the least recently used other one goes.
    Start("busy", m_Restores + "/busy");
    File("busy", m_Restores + "/busy/f", 3000, 5);
    // With "busy" these make 1 + 31 = 32 restores, the bound, so "new" is one too many. "busy" is
    // the oldest but has a file under way, which leaves "r1" as the next in age.
    for (size_t i = 1; i < CTransferModule::kMaxRestores; ++i) Start("r" + std::to_string(i), m_Restores + "/r");
    Start("new", m_Restores + "/new");
    auto ends = Events("restore_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["restore-id"], "r1");
    // Requests of the dropped restore are refused like those of a cancelled one; the running one goes on.
    EXPECT_EQ(Replies(File("r1", m_Restores + "/r/x", 3001, 1)).back().payload, "9:Err_CancelledByUser");
    SendChunk(3000, 0, "abcde");
    SendChunk(3000, 1, "");
    EXPECT_EQ(ReadFile(m_Restores + "/busy/f"), "abcde");
    // Many more announcements keep the number of records where it is.
    for (int i = 0; i < 200; ++i) Start("more" + std::to_string(i), m_Restores + "/m");
    Deliver(msgtype::srv_notify_restore_end, m_NextId++, Request("x", {{"restore-id", "more199"}}));
    // After the loop 32 records are left, and ending the last one makes it 31. Each was announced
    // with 2 files, so the sum is 62; a bound that leaked would give more.
    EXPECT_EQ(m_Module.RestoreStatus().totalFiles, int64_t(2 * (CTransferModule::kMaxRestores - 1)));
}

TEST_F(RestoreTest, AResumedFileContinuesFromItsRestoreFile) {
    const std::string dest = m_Restores + "/r";
    Start("R3", dest);
    const std::string target = dest + "/big";
    File("R3", target, 8, 6);
    SendChunk(8, 0, "abc");
    // A disconnect keeps the partial ".restore" for a resume, in contrast to the user's cancel,
    // which removes it.
    m_Module.OnDisconnected();  // the partial ".restore" stays
    m_Module.OnAuthenticated();
    EXPECT_EQ(ReadFile(target + ".restore"), "abc");
    Deliver(msgtype::srv_notify_restore_resume, m_NextId++,
            Request("srv_notify_restore_resume", {{"restore-id", "R3"}, {"path", dest}, {"file-count", "1"},
                                                   {"transfers-completed", "0"}, {"byte-count", "6"},
                                                   {"bytes-completed", "3"}}));
    // The file comes under a new id with the full size of 6 and an offset of 3, and its chunks
    // count from 0 again. "abc" from before the disconnect and "def" make up the size, so the
    // rename can take place.
    const unsigned id = File("R3", target, 9, 6, 3);
    SendChunk(9, 0, "def");
    SendChunk(9, 1, "");
    EXPECT_EQ(Replies(id).back().type, msgtype::cl_ok);
    EXPECT_EQ(ReadFile(target), "abcdef");
}

// Meta-info the file system will not keep (here: more than an extended attribute may hold) is
// lost, but never silently: the log names the path and the reason. Before, the result was
// ignored for a folder and for a file alike.
TEST_F(RestoreTest, MetaInfoTheFileSystemRefusesIsLoggedWithThePathAndTheReason) {
    const std::string dest = m_Restores + "/m";
    Start("R5", dest);
    const std::string oversized(2 * 70000, 'A');  // hex: 70,000 bytes, past the 64 KiB limit
    // Copied into a string at once, because a later strerror call may reuse its buffer.
    const std::string reason = strerror(E2BIG);
    struct SCase {
        const char* what;
        std::string path;
    };
    const SCase cases[] = {{"folder", dest + "/folder"}, {"file", dest + "/file.bin"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A logger for each case, so a line written for the folder cannot satisfy the check for
        // the file.
        CMemoryLogger log(1);
        unsigned id = 0;
        if (std::string(c.what) == "folder") {
            id = m_NextId++;
            Deliver(msgtype::srv_req_restore_folder, id,
                    Request("srv_req_restore_folder", {{"restore-id", "R5"},
                                                       {"name", c.path + "/"},
                                                       {"timestamp", "1400000000000"},
                                                       {"meta-info", oversized}}));
        } else {
            id = File("R5", c.path, 13, 3, 0, oversized);
            SendChunk(13, 0, "abc");
            SendChunk(13, 1, "");
        }
        // The content arrived all the same.
        EXPECT_EQ(Replies(id).back().type, msgtype::cl_ok);
        // Path, call and reason have to stand in one and the same line; spread over several they
        // would not tell a reader which file lost its meta-info.
        bool named = false;
        for (const std::string& line : log.Lines())
            named = named || (line.find(c.path) != std::string::npos && line.find("setxattr") != std::string::npos &&
                              line.find(reason) != std::string::npos);
        EXPECT_TRUE(named) << ::testing::PrintToString(log.Lines());
    }
}

TEST_F(RestoreTest, CancelRemovesRestoreFilesAndRefusesLaterRequests) {
    const std::string dest = m_Restores + "/c";
    Start("R4", dest);
    const unsigned id = File("R4", dest + "/f", 11, 10);
    SendChunk(11, 0, "abc");
    // The cancel arrives as an event from a desktop program, not from the service. It removes the
    // partial file, answers the file request still open and posts both end events.
    m_Module.OnAgentEvent("cancel_restore", {{"restore-id", "R4"}});
    EXPECT_FALSE(Exists(dest + "/f.restore"));
    EXPECT_EQ(Replies(id).back().payload, "9:Err_CancelledByUser");
    auto ends = Events("restore_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["end-reason"], "9:Err_CancelledByUser");
    EXPECT_EQ(Events("restore_file_end").back()["success"], "0");
    // The service may not have heard of the cancel yet, so further requests for the same restore
    // id have to be refused, and with the cancel as the reason.
    const unsigned later = File("R4", dest + "/g", 12, 10);
    EXPECT_EQ(Replies(later).back().payload, "9:Err_CancelledByUser");
    EXPECT_FALSE(Exists(dest + "/g.restore"));
}

TEST_F(RestoreTest, QueryRestoreProposesAFreeDatedFolder) {
    const time_t now = 1615107903;  // a fixed instant; the name is in local time
    const std::string base = m_Tmp.Path();
    const std::string first = CTransferModule::ProposeRestoreFolder(base, now);
    // The expected name is worked out in the local zone of the machine, so the test does not
    // depend on it. In UTC it is "2021-3-7 9.05.03": month, day and hour are not padded, minutes
    // and seconds are.
    struct tm local {};
    localtime_r(&now, &local);
    char expected[64];
    snprintf(expected, sizeof expected, "%d-%d-%d %d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(first, base + "/" + expected);
    // Creating each proposed folder takes its name, which makes the next proposal go on to the
    // suffix "-1" and then "-2". The proposal by itself creates nothing.
    ASSERT_TRUE(CreateFolder(first, false));
    EXPECT_EQ(CTransferModule::ProposeRestoreFolder(base, now), first + "-1");
    ASSERT_TRUE(CreateFolder(first + "-1", false));
    EXPECT_EQ(CTransferModule::ProposeRestoreFolder(base, now), first + "-2");

    // A question mark and an empty path both ask for a proposal. It lies below the default restore
    // folder and is reported as not existing.
    for (const char* path : {"?", ""}) {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_req_query_restore, id, Request("srv_req_query_restore", {{"path", path}}));
        auto replies = Replies(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, msgtype::cl_resp_query_restore);
        EXPECT_NE(replies[0].payload.find("<destination-exists>false</destination-exists>"), std::string::npos);
        EXPECT_NE(replies[0].payload.find(EscapeString(m_Restores + "/")), std::string::npos);
    }
}

// --- Folder listings and commands -------------------------------------------------------------

TEST_F(TransferModuleTest, FolderListingsLeaveOutHiddenNamesLinksAndSpecialFilesAndStayWellFormed) {
    const std::string root = m_Home + "/tree";
    ASSERT_TRUE(CreateFolder(root + "/sub/deeper", true));
    ASSERT_TRUE(WriteFile(root + "/file one.txt", "12345"));
    ASSERT_TRUE(WriteFile(root + "/.hidden", "x"));
    ASSERT_TRUE(CreateFolder(root + "/.hiddendir", true));
    ASSERT_TRUE(WriteFile(root + "/sub/deeper/leaf", "y"));
    // Followed, this link would lead back to the root of the listing without end.
    ASSERT_EQ(symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);  // a link back up
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    // Without subfolders the direct child "sub" is still named but not entered, so "deeper" is
    // missing; without files just the folders remain. "hidden" covers both the hidden file and the
    // hidden folder.
    struct SCase {
        const char* subfolders;
        const char* files;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"1", "1", {"name=\"file%20;one.txt\" size=\"5\"", "name=\"deeper\"", "name=\"leaf\""}, {"hidden", "loop", "pipe"}},
        {"0", "1", {"name=\"file%20;one.txt\"", "<folder name=\"sub\""}, {"deeper", "hidden", "pipe"}},
        {"1", "0", {"name=\"deeper\""}, {"file one", "leaf", "pipe"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.subfolders) + c.files);
        auto replies = AwaitReplies(ListFolder(root, c.subfolders, c.files));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, msgtype::cl_resp_folder_list);
        const std::string& xml = replies[0].payload;
        // The answer is parsed and not just searched, so a name that broke the XML would be
        // noticed. Names appear in escaped form, a space as "%20;".
        CXmlTree tree = CXmlTree::CreateFromString(xml);
        EXPECT_EQ(tree.FindNode("response").Attribute("id"), "cl_resp_folder_list") << xml;
        EXPECT_NE(xml.find("<path>" + EscapeString(root) + "</path>"), std::string::npos) << xml;
        for (const auto& s : c.present) EXPECT_NE(xml.find(s), std::string::npos) << s << "\n" << xml;
        for (const auto& s : c.absent) EXPECT_EQ(xml.find(s), std::string::npos) << s << "\n" << xml;
        EXPECT_NE(xml.find("allow_backup=\"true\""), std::string::npos);
    }
    // The top level: the existing standard folders, named by their folder names.
    ASSERT_TRUE(CreateFolder(m_Home + "/Documents", true));
    // Asks for the top level without subfolders or files. "Documents" was created just above and
    // so appears; "Pictures" does not exist in this home folder and must be absent.
    const auto top = AwaitReplies(ListFolder("/", "0", "0"));
    ASSERT_EQ(top.size(), 1u);
    const std::string xml = top[0].payload;
    EXPECT_NE(xml.find("<path>/</path>"), std::string::npos);
    EXPECT_NE(xml.find("<shortcut name=\"Documents\" allow_backup=\"true\">" + EscapeString(m_Home + "/Documents") +
                       "</shortcut>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("Pictures"), std::string::npos);
    EXPECT_EQ(xml.find("<volume"), std::string::npos);
}

// A listing of a whole tree takes as long as the disk needs ("//" with subfolders: every
// folder of the computer). It runs on a thread of its own while the main loop goes on answering
// (here a restore status, while the listing is held at its start); at most kMaxListings wait or
// run, one more is refused at once.
TEST_F(TransferModuleTest, ListingsRunOffTheMainLoopWhichGoesOnAnsweringAndAreBounded) {
    const std::string root = m_Home + "/tree";
    ASSERT_TRUE(CreateFolder(root + "/a/b", true));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    std::thread::id listingThread;
    // The gate holds the listing thread until the promise is fulfilled, for at most 5 s, so a
    // failing test does not hang. The thread's id is a plain variable: the main thread reads it
    // after the answers have come.
    m_Module.SetListingGate([&] {
        if (entered.fetch_add(1) == 0) listingThread = std::this_thread::get_id();
        released.wait_for(std::chrono::seconds(5));
    });
    std::vector<unsigned> lists;
    // Fills the four places: one listing stands at the gate and the others wait behind it on the
    // same thread.
    for (size_t i = 0; i < CTransferModule::kMaxListings; ++i) lists.push_back(ListFolder(root));
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return entered.load() >= 1; }));
    for (unsigned id : lists) EXPECT_TRUE(Replies(id).empty()) << id;

    const unsigned status = m_NextId++;
    // Answered inside Deliver, without turning the loop, although the listing thread is being
    // held.
    Deliver(msgtype::srv_req_restore_status, status, Request("x", {{"path", root}}));
    EXPECT_EQ(Replies(status).size(), 1u);
    const unsigned busy = ListFolder(root);
    ASSERT_EQ(Replies(busy).size(), 1u);
    EXPECT_EQ(Replies(busy)[0].type, msgtype::cl_error);
    EXPECT_EQ(Replies(busy)[0].payload, "10:Err_FileBusy");

    // Releases the gate for good: the waiting listings pass it one after the other without a
    // further signal.
    release.set_value();
    for (unsigned id : lists) {
        auto replies = AwaitReplies(id);
        ASSERT_EQ(replies.size(), 1u) << id;
        EXPECT_EQ(replies[0].type, msgtype::cl_resp_folder_list);
        EXPECT_NE(replies[0].payload.find("<folder name=\"b\""), std::string::npos) << replies[0].payload;
    }
    EXPECT_NE(listingThread, std::this_thread::get_id());
    // Room again once the answers went out.
    EXPECT_EQ(AwaitReplies(ListFolder(root))[0].type, msgtype::cl_resp_folder_list);
}

// A stop (SIGTERM) ends a listing under way at its next entry; the incomplete listing is not
// sent, and Halt does not wait for the rest of the walk.
TEST_F(TransferModuleTest, AStopRequestEndsAListingUnderWayWithoutAnAnswer) {
    const std::string root = m_Home + "/tree";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(CreateFolder(root + "/f" + std::to_string(i) + "/inner", true));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    m_Module.SetListingGate([&] {
        entered = true;
        released.wait_for(std::chrono::seconds(5));
    });
    // The stop request holds for the whole process, so it is cleared before the test and again by
    // the guard below, also when an ASSERT leaves the body early. Left set, it would end the
    // listings of later tests.
    ClearStopRequestForTest();
    struct SClearStop {
        ~SClearStop() { ClearStopRequestForTest(); }
    } clearStop;
    const unsigned id = ListFolder(root);
    ASSERT_TRUE(velko::testing::WaitUntil([&] { return entered.load(); }));
    // The stop comes while the thread is still at the gate, before the walk has begun; this is why
    // the log speaks of 0 entries.
    RequestStop();
    release.set_value();
    EXPECT_TRUE(velko::testing::Pump(*m_Loop, [&] { return m_Log.Contains("given up after 0 entries"); }));
    // Called here and not left to TearDown, because the gate refers to variables of this body and
    // the listing thread must be finished before they go. Running the loop afterwards would
    // deliver an answer if one had been posted.
    m_Module.Halt();
    Run();
    EXPECT_TRUE(Replies(id).empty());
}

// Puts a script in place of the desktop's opener and publishes a small two-way sync service, so
// "edit" runs its full course and each document opened can be read from a file.
class ExecuteCommandTest : public TransferModuleTest {
protected:
    void SetUp() override {
        TransferModuleTest::SetUp();
        // A recording stand-in for the desktop opener.
        m_Bin = m_Tmp.Path() + "/bin";
        ASSERT_TRUE(CreateFolder(m_Bin, true));
        m_Record = m_Tmp.Path() + "/opened";
        // Appends its first argument as a line to the record, so the record shows which paths were
        // opened and in what order. It must be executable and come first in PATH to be found
        // before a real xdg-open.
        ASSERT_TRUE(WriteFile(m_Bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_Record + "'\n"));
        chmod((m_Bin + "/xdg-open").c_str(), 0755);
        const char* path = getenv("PATH");
        m_Path.emplace("PATH", m_Bin + ":" + (path ? path : "/usr/bin:/bin"));
        CAgentService<CTwoWaySyncService>::s_Instance = &m_Sync;
    }
    void TearDown() override {
        // Withdrawn before the rest is taken down: the global pointer refers to a member of this
        // fixture and would dangle in the next test.
        CAgentService<CTwoWaySyncService>::s_Instance = nullptr;
        TransferModuleTest::TearDown();
    }
    // The two-way sync service as the transfer module reaches it: ids of synced files.
    struct SFileIds final : CTwoWaySyncService {
        std::map<std::string, std::string>& files;
        explicit SFileIds(std::map<std::string, std::string>& f) : files(f) {}
        // An unknown id gives an empty path. The look-up by count comes first because the index
        // operator would add an entry for each unknown id.
        std::string GetPathForFileId(const std::string& id) override { return files.count(id) ? files[id] : std::string(); }
    };
    // Sends one command and gives back "ok", the text of the error, or "(none)" when nothing was
    // answered, so that a silent handler cannot be taken for a successful one.
    std::string Execute(const std::string& command, const std::string& fileId) {
        const unsigned id = m_NextId++;
        Deliver(msgtype::srv_execute_command, id,
                Request("srv_execute_command", {{"command", command}, {"fileid", fileId}, {"folderid", "-1"},
                                                 {"filename", "doc"}, {"parentid", "3"}, {"lut", "9"}}));
        auto replies = Replies(id);
        return replies.empty() ? "(none)" : replies[0].type == msgtype::cl_ok ? "ok" : replies[0].payload;
    }
    std::string m_Bin, m_Record;
    std::optional<velko::testing::CEnvGuard> m_Path;
    std::map<std::string, std::string> m_Files;
    // Holds a reference to m_Files and is therefore declared after it; files a test adds later are
    // seen by the module at once.
    SFileIds m_Sync{m_Files};
};

TEST_F(ExecuteCommandTest, EditRefusesProgramsLaunchersAndScriptsAndOpensAPlainDocument) {
    const std::string dir = m_Home + "/synced";
    ASSERT_TRUE(CreateFolder(dir, true));
    // The mode 0614 has just the execute bit of the group, so one bit anywhere has to count. The
    // ELF mark is written as two literals because the E would otherwise be read as a further hex
    // digit of the escape.
    struct SCase {
        const char* name;
        const char* content;
        mode_t mode;
        bool opens;
    } cases[] = {
        {"report.odt", "plain", 0644, true},
        {"tool", "\x7f" "ELF", 0755, false},
        {"only-group-x", "data", 0614, false},
        {"app.desktop", "[Desktop Entry]\nExec=x\n", 0644, false},
        {"APP.DESKTOP", "[Desktop Entry]\n", 0644, false},
        {"run.txt", "#!/bin/sh\necho\n", 0644, false},
        // By content type, whatever the execute bits: programs for an interpreter or emulator.
        {"game.jar", "PK\x03\x04 archive", 0644, false},
        {"setup.exe", "MZ\x90\x00 program", 0644, false},
        {"tool.py", "import os\n", 0644, false},
        {"entry", "[Desktop Entry]\nType=Application\nExec=x\n", 0644, false},
        {"notes.txt", "just words\n", 0644, true},
    };
    int id = 1;
    std::string expectedOpened;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        ASSERT_TRUE(WriteFile(path, c.content));
        // Sets the mode explicitly, since the one a new file gets depends on the process's umask.
        chmod(path.c_str(), c.mode);
        m_Files[std::to_string(id)] = path;
        EXPECT_EQ(Execute("edit", std::to_string(id++)), c.opens ? "ok" : "Error opening file");
        if (c.opens) expectedOpened += path + "\n";
    }
    // A link to a program counts as the program.
    ASSERT_EQ(symlink((dir + "/tool").c_str(), (dir + "/innocent.txt").c_str()), 0);
    m_Files["99"] = dir + "/innocent.txt";
    EXPECT_EQ(Execute("edit", "99"), "Error opening file");
    // Compared once at the end: the record must hold report.odt and notes.txt in this order and
    // nothing else, so a refused file that was opened all the same would show here.
    EXPECT_EQ(ReadFile(m_Record), expectedOpened);
    // Unknown locally: the desktop programs are told instead.
    EXPECT_EQ(Execute("edit", "12345"), "ok");
    auto events = Events("execute_command");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["file-id"], "12345");
    EXPECT_EQ(events[0]["parent-id"], "3");
    EXPECT_EQ(Execute("frobnicate", "1"), "Unknown command");
    // "openfolder" does not start the opener: the desktop programs get an event with the local
    // path. Id 1 belongs to the first case, report.odt.
    EXPECT_EQ(Execute("openfolder", "1"), "ok");
    EXPECT_EQ(Events("execute_command").back()["file-path"], dir + "/report.odt");
}

TEST_F(TransferModuleTest, NoticesAreAcknowledgedAndPassedOn) {
    // The event differs from the request in two places, as checked below: the link text sent is
    // "More" and the one passed on is "Details", and the escaped "a%20;b" is decoded to "a b".
    Deliver(msgtype::srv_notify_user_message, 501,
            Request("srv_notify_user_message", {{"message-id", "m1"}, {"message-text", "Hello"}, {"link-text", "More"},
                                                 {"URL", "https://x/y"}, {"fileId", "-1"}, {"message-delivery", "a%20;b"}}));
    Deliver(msgtype::srv_notify_upgrade_message, 502, Request("srv_notify_upgrade_message", {{"message-text", "Upgrade"}}));
    Deliver(msgtype::srv_notify_upgrade_action, 503, Request("srv_notify_upgrade_action", {{"action", "install"}}));
    // No two-way sync service is published in this fixture, so the id cannot be turned into a
    // path; the command gets an error where the three notices get cl_ok.
    Deliver(msgtype::srv_execute_command, 504, Request("srv_execute_command", {{"command", "edit"}, {"fileid", "1"}}));
    for (unsigned id : {501u, 502u, 503u}) {
        ASSERT_EQ(Replies(id).size(), 1u) << id;
        EXPECT_EQ(Replies(id)[0].type, msgtype::cl_ok);
    }
    EXPECT_EQ(Replies(504)[0].payload, "File/Folder doesn't exist");  // no two-way sync
    auto user = Events("user_message");
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0]["link-url"], "https://x/y");
    EXPECT_EQ(user[0]["link-text"], "Details");
    EXPECT_EQ(user[0]["message-delivery"], "a b");
    EXPECT_EQ(Events("upgrade_action")[0]["action"], "install");
}

}  // namespace
}  // namespace velko
