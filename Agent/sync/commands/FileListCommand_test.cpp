// The file list on a started engine: the document for the service's request 190 compared whole
// (golden texts) for the listing's edge cases, the temporary file's name and lifetime, and a
// reconnect during the listing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "Agent/sync/commands/FileListCommand.h"
#include "Agent/sync/commands/testing/ItemCommandFixture.h"
#include "Agent/sync/engine/ContentReqType.h"
#include "common/os/Files.h"
#include "tests/support/TempFolder.h"

namespace velko::sync {
namespace {

using Strings = std::vector<std::string>;
using velko::testing::WriteFile;

const std::string kListHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<projects>";
const std::string kListTail = "</projects>";

// Each test plants files below one project, p1, sends a list request and compares the whole
// document. File, Project and the two list constants assemble the expected text; Request waits for
// the normal scheduler to finish, while Stepwise drives the ticks itself so that a test can change
// the disk or the connection between two folders.
class FileListTest : public ::testing::Test, public testing::CItemCommandFixture {
protected:
    void SetUp() override {
        SetUpEngine();
        // Rows are written here for their annotations only: no command may act on them.
        OnEngine([&] { Scheduler().Pause(); });
        m_Proj = m_RootPath + "/Proj";
        // The project's root folder attributes: its id, its level without the subscription bit.
        m_ProjAttrs = " fileid=\"p1\" perm=\"" + std::to_string(PERM_OWNER & ~PERM_SUBSCRIBED) + "\"" +
                      ((PERM_OWNER <= 1023) ? " onsubpath=\"true\"" : "");
    }
    void TearDown() override { m_Core->Halt(); }

    // A file on disk with a fixed modification time; returns its path.
    std::string Plant(const std::string& path, const std::string& content, long mtime = 1600000000) {
        EXPECT_TRUE(CreateFolderForFile(path));
        EXPECT_TRUE(WriteFile(path, content));
        // The modification time ends up in the document's timestamp attribute, so it is fixed, and
        // File assumes the same default.
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(path.c_str(), times);
        return path;
    }
    static std::string File(const std::string& name, size_t size, const std::string& attrs = "",
                            long mtime = 1600000000) {
        return "<file name=\"" + name + "\" size=\"" + std::to_string(size) + "\" timestamp=\"" +
               std::to_string(mtime) + "\"" + attrs + "/>";
    }
    std::string Project(const std::string& inner) const {
        return "<project id=\"p1\" name=\"Proj\"" + m_ProjAttrs + ">" + inner + "</project>";
    }

    // The document sent for a new request, by the scheduler's own road.
    std::string Request(uint32_t msgId) {
        OnEngine([&] { Engine().RequestFileList(msgId); });
        // Waits for exactly one sent file with this message id, which an aborted or failed listing
        // never produces.
        EXPECT_TRUE(WaitFor([&] { return Sent(msgId).size() == 1; })) << m_Log.All();
        const auto sent = Sent(msgId);
        // A timeout yields an empty text, so the caller's comparison fails instead of indexing an
        // empty list.
        return sent.empty() ? std::string() : sent[0].content;
    }
    // Filters by message id, as several requests can be answered on the same agent.
    std::vector<testing::CRecordingAgent::SChunkedFile> Sent(uint32_t msgId) {
        std::vector<testing::CRecordingAgent::SChunkedFile> out;
        for (auto& file : m_Agent.ChunkedFiles())
            if (file.msgId == msgId) out.push_back(file);
        return out;
    }
    // The temporary files left in the configuration folder.
    Strings Leftovers() {
        Strings out;
        if (DIR* dir = ::opendir(m_Folder.Path().c_str())) {
            while (dirent* e = ::readdir(dir))
                if (std::string(e->d_name).rfind("sync_file_list_", 0) == 0) out.push_back(e->d_name);
            ::closedir(dir);
        }
        return out;
    }
    // Runs a request inside one engine call, one scheduler tick at a time, calling step before
    // each tick with the command (null once it is gone).
    void Stepwise(uint32_t msgId, const std::function<void(CFileListCommand*)>& step) {
        // Everything happens inside one engine call, so no other engine work can slip between step
        // and the tick it precedes.
        OnEngine([&] {
            Engine().RequestFileList(msgId);
            // With one scheduler tick per round, the limit turns a listing that never ends into a
            // failure instead of a hang.
            for (int i = 0; i < 200; ++i) {
                CFileListCommand* found = nullptr;
                auto find = [&](CCommand* c) {
                    // Kind returns this very array, so comparing the pointers is enough to justify
                    // the cast.
                    if (c->Kind() == CFileListCommand::FILE_LIST_COMMAND &&
                        static_cast<CFileListCommand*>(c)->MsgId() == msgId)
                        found = static_cast<CFileListCommand*>(c);
                    return !found;
                };
                Scheduler().Traverse(find);
                step(found);
                if (!found) return;
                Scheduler().OnTimer(nullptr);
            }
            ADD_FAILURE() << "the file list did not finish";
        });
    }

    std::string m_Proj, m_ProjAttrs;
};

// No files exist, so the document holds only the project element; its id comes from the project's
// folder row and its fileid from the item found for the path, both p1.
TEST_F(FileListTest, AnEmptyProjectCarriesItsRootFolderAttributes) {
    EXPECT_EQ(Request(40), kListHead + Project("") + kListTail);
    const auto sent = Sent(40);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 221);
    EXPECT_EQ(sent[0].header, "");
    // Handed over for deletion once opened for sending; nothing else is left behind.
    EXPECT_EQ(sent[0].path.rfind(m_Folder.Path() + "/sync_file_list_", 0), 0u);
    EXPECT_TRUE(Leftovers().empty());
}

// A, B and R&D are pushed on the folder stack as they are listed and popped from its front, so
// they come out as R&D, B, A, while C is written inside B. The hidden folder is never pushed, so
// inside.txt stays out as well.
TEST_F(FileListTest, FilesComeBeforeSubFoldersWhichAreListedInReverseOrderAndHiddenNamesNeverAppear) {
    Plant(m_Proj + "/b.txt", "bbb");
    Plant(m_Proj + "/a.txt", "a");
    Plant(m_Proj + "/.hidden", "x");
    Plant(m_Proj + "/.dir/inside.txt", "x");
    Plant(m_Proj + "/A/one.txt", "11");
    Plant(m_Proj + "/B/two.txt", "222");
    Plant(m_Proj + "/B/C/three.txt", "3");
    ::mkdir((m_Proj + "/R&D").c_str(), 0700);
    // The folder name R&D also checks the escaping of the name attribute, and its empty element
    // checks that a folder without entries is closed.
    const std::string doc = Request(41);
    EXPECT_EQ(doc, kListHead +
                       Project(File("a.txt", 1) + File("b.txt", 3) +
                               "<folder name=\"R&amp;D\"></folder>"
                               "<folder name=\"B\">" + File("two.txt", 3) +
                               "<folder name=\"C\">" + File("three.txt", 1) + "</folder></folder>"
                               "<folder name=\"A\">" + File("one.txt", 2) + "</folder>") +
                       kListTail);
}

// The files cover the branches of WriteFileAttributes and of the item lookup in ProcessEntries;
// loose.txt has no item and so carries only what the disk tells.
TEST_F(FileListTest, ItemsAnnotateTheirFilesAndFolders) {
    const long long folder = Add(m_Project, ITEM_TYPE_FOLDER, "Docs", "d1", InSync, 0, PERM_OWNER);
    ::mkdir((m_Proj + "/Docs").c_str(), 0700);
    Plant(m_Proj + "/Docs/plain.txt", "pp");
    Plant(m_Proj + "/Docs/sig.txt", "ssss");
    Plant(m_Proj + "/Docs/gone.txt", "g");
    Plant(m_Proj + "/Docs/renamed.txt", "rr");
    Plant(m_Proj + "/Docs/update.txt", "new");
    Plant(m_Proj + "/Docs/loose.txt", "l");
    const long long plain = Add(folder, ITEM_TYPE_FILE, "plain.txt", "f1", InSync, 0);
    // Equal md5 and signature must give no signature attribute; sig.txt below has different ones
    // and must give it.
    Change(plain, [](CSyncItem& i) {
        i.set_md5("m1");
        i.set_signature("m1");
    });
    const long long sig = Add(folder, ITEM_TYPE_FILE, "sig.txt", "f2", InSync, 0);
    Change(sig, [](CSyncItem& i) {
        i.set_md5("m2");
        i.set_signature("s2");
        // The expected servername shows the space as %20; and the angle brackets as entities.
        i.set_original_name("Sig <1>.txt");
    });
    Add(folder, ITEM_TYPE_FILE, "gone.txt", "f3", PendingDelete, 0);
    // Found by its node id although its name changed on disk.
    struct stat st {};
    ASSERT_EQ(::stat((m_Proj + "/Docs/renamed.txt").c_str(), &st), 0);
    const long long moved = Add(folder, ITEM_TYPE_FILE, "old-name.txt", "f4", InSync, 0);
    Change(moved, [&](CSyncItem& i) { i.set_node_id(static_cast<long long>(st.st_ino)); });
    // A downloaded original waiting in the file cache.
    const long long update = Add(folder, ITEM_TYPE_FILE, "update.txt", "105", PendingUpdate, 0);
    Change(update, [](CSyncItem& i) { i.set_srv_lut("7"); });
    const std::string cached = Read<std::string>([&] {
        CSyncItemPtr item = Engine().ItemsDb().Load(update);
        return Engine().FileCache().GetCachePath(item.Get(), REQ_TYPE_ORIGINAL);
    });
    ASSERT_FALSE(cached.empty());
    // Eleven bytes and a later time, so that the unapplied attributes cannot be confused with the
    // local file's 3 bytes and its timestamp.
    Plant(cached, "downloaded!", 1700000000);
    const std::string docs = " fileid=\"d1\" perm=\"" + std::to_string(PERM_OWNER & ~PERM_SUBSCRIBED) + "\"" +
                             ((PERM_OWNER <= 1023) ? " onsubpath=\"true\"" : "");
    EXPECT_EQ(Request(42),
              kListHead +
                  Project("<folder name=\"Docs\"" + docs + ">" + File("gone.txt", 1, " fileid=\"f3\" delete=\"true\"") +
                          File("loose.txt", 1) + File("plain.txt", 2, " fileid=\"f1\" md5=\"m1\"") +
                          File("renamed.txt", 2, " fileid=\"f4\"") +
                          File("sig.txt", 4,
                               " fileid=\"f2\" md5=\"m2\" signature=\"true\" servername=\"Sig%20;&lt;1&gt;.txt\"") +
                          File("update.txt", 3, " fileid=\"105\" unapplied_size=\"11\" unapplied_date=\"1700000000\"") +
                          "</folder>") +
                  kListTail);
}

// Three directories next to Proj test which projects count: Second has a server id and is listed,
// Unsent has a row without one, and Stray has no project at all. Sub must be closed before the
// second project starts.
TEST_F(FileListTest, TwoProjectsFollowEachOtherAndAProjectWithoutServerIdIsLeftOut) {
    OnEngine([&] {
        testing::AddProject(Engine(), m_RootId, "Second", "p2", PERM_OWNER);
        CSyncItemPtr unsent = testing::AddProject(Engine(), m_RootId, "Unsent", "", PERM_OWNER);
        // ProcessNextProject asks has_srv_file_id, so the column is set to null explicitly.
        unsent->set_srv_file_id_null();
        Engine().ItemsDb().Update(unsent.Get(), NO_SYNC_OPERATION);
    });
    ::mkdir((m_RootPath + "/Second").c_str(), 0700);
    ::mkdir((m_RootPath + "/Unsent").c_str(), 0700);
    ::mkdir((m_RootPath + "/Stray").c_str(), 0700);
    Plant(m_RootPath + "/Second/s.txt", "s");
    Plant(m_RootPath + "/Unsent/u.txt", "u");
    Plant(m_Proj + "/Sub/p.txt", "p");
    // Reuses everything from perm onward out of the first project's attributes; only the fileid
    // differs.
    const std::string second = "<project id=\"p2\" name=\"Second\"" +
                               std::string(" fileid=\"p2\"") + m_ProjAttrs.substr(m_ProjAttrs.find(" perm")) + ">" +
                               File("s.txt", 1) + "</project>";
    EXPECT_EQ(Request(43), kListHead + Project("<folder name=\"Sub\">" + File("p.txt", 1) + "</folder>") + second + kListTail);
}

// After outer is listed the stack is inner, F, P. The listing of inner then fails before anything
// is written for it, and F closes outer as usual.
TEST_F(FileListTest, ASubFolderThatCannotBeListedIsLeftOutAndItsParentStillCloses) {
    Plant(m_Proj + "/outer/inner/x.txt", "x");
    Plant(m_Proj + "/outer/o.txt", "o");
    Stepwise(44, [&](CFileListCommand* command) {
        // The inner folder vanishes after its parent was listed, before its own turn.
        if (command && command->NextFolder() == m_Proj + "/outer/inner") {
            ::unlink((m_Proj + "/outer/inner/x.txt").c_str());
            ::rmdir((m_Proj + "/outer/inner").c_str());
        }
    });
    const auto sent = Sent(44);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, kListHead + Project("<folder name=\"outer\">" + File("o.txt", 1) + "</folder>") + kListTail);
}

// Checks that the second file gets a different name and that two listings alive at the same time
// do not mix their text.
TEST_F(FileListTest, TwoRequestsWithinOneSecondEachGetTheirOwnWellFormedDocument) {
    Plant(m_Proj + "/a.txt", "a");
    Plant(m_Proj + "/Sub/b.txt", "b");
    // Both made before either runs: the virtual clock stands still, so the same second.
    OnEngine([&] {
        Engine().RequestFileList(45);
        Engine().RequestFileList(46);
    });
    ASSERT_TRUE(WaitFor([&] { return Sent(45).size() == 1 && Sent(46).size() == 1; })) << m_Log.All();
    const std::string expected =
        kListHead + Project(File("a.txt", 1) + "<folder name=\"Sub\">" + File("b.txt", 1) + "</folder>") + kListTail;
    EXPECT_EQ(Sent(45)[0].content, expected);
    EXPECT_EQ(Sent(46)[0].content, expected);
    EXPECT_NE(Sent(45)[0].path, Sent(46)[0].path);
    EXPECT_TRUE(Leftovers().empty());
}

// The connection changes while Sub is still on the stack, so the command is dropped with its
// temporary file open and only part of the document produced.
TEST_F(FileListTest, AReconnectDuringTheListingSendsNothingAndLeavesNoFile) {
    Plant(m_Proj + "/Sub/b.txt", "b");
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "reconnected" : "disconnected");
        const uint32_t id = connected ? 47 : 48;
        std::string path;
        Stepwise(id, [&](CFileListCommand* command) {
            // Once the project has started, the connection changes.
            if (command && command->NextFolder() == m_Proj + "/Sub") {
                path = command->FilePath();
                // The file must exist at this point; otherwise the check for its absence further
                // down would prove nothing.
                EXPECT_EQ(velko::testing::ModeOf(path) & S_IFMT, S_IFREG);
                Scheduler().OnNotifyConnected(connected);
            }
        });
        EXPECT_FALSE(path.empty());
        EXPECT_TRUE(Sent(id).empty());
        // ModeOf is expected to give 0 for a path that no longer exists.
        EXPECT_EQ(velko::testing::ModeOf(path), 0u);
        EXPECT_TRUE(Leftovers().empty());
        EXPECT_EQ(m_Log.Count(std::string("Sync file list request aborted - agent ") +
                                  (connected ? "reconnected" : "disconnected"),
                              4),
                  1u);
        // Restores the connected state, which the second round has changed.
        OnEngine([&] { Scheduler().OnNotifyConnected(true); });
    }
}

// The plain name of the current second is occupied, so OpenFile gets EEXIST and moves on to the
// name ending in _1.
TEST_F(FileListTest, ATemporaryNameStillTakenFromAnEarlierRunIsNotReused) {
    // Every name of the current second taken but the counter's next one.
    const long long seconds =
        static_cast<long long>(m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    const std::string stale = m_Folder.Path() + "/sync_file_list_" + std::to_string(seconds) + ".xml";
    ASSERT_TRUE(WriteFile(stale, "stale"));
    EXPECT_EQ(Request(49), kListHead + Project("") + kListTail);
    EXPECT_NE(Sent(49)[0].path, stale);
    // Untouched content shows that the exclusive create neither truncated nor replaced the older
    // file.
    EXPECT_EQ(velko::testing::ReadFile(stale), "stale");
    ::unlink(stale.c_str());
}

}  // namespace
}  // namespace velko::sync
