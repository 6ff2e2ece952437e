/*
 * Drives the print module without a network: a request goes as a message into the recording
 * session's dispatcher, the module's answers gather in that session and its events in the
 * recording manager, and a fake transfer service keeps the download requests. A test then plays
 * the download itself, writing the content to the request's path and calling its completion with a
 * result. A successful download is reported once the print thread is done, so such tests pump the
 * loop until a reply arrives. Tests that need printers start a private CUPS scheduler and are
 * skipped without one.
 */
#include "Agent/modules/PrintModule.h"

#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "Agent/modules/testing/RecordingSession.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/config/ConfigStore.h"
#include "common/print/Printers.h"
#include "common/print/testing/SchedulerJobs.h"
#include "tests/support/CupsServer.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using modules_test::CRecordingManager;
using modules_test::CRecordingSession;
using modules_test::SReply;
using velko::testing::CCupsServer;
using velko::testing::CEnvGuard;
using velko::testing::CTempFolder;

// Stands for the transfer module: keeps each download request; the test writes the file the
// way the download would and calls the completion.
class CFakeTransfers : public CTransferService {
public:
    bool InitTransfer(const CTransferRequest& request) override {
        if (!accept) return false;
        requests.push_back(request);
        return true;
    }
    fsa::IFileTransferHandler* InitLanTransfer(int64_t, const CTransferRequest&) override { return nullptr; }
    void RemoveLanTransfer(fsa::IFileTransferHandler*) override {}
    void AbortTransfer(uint32_t fileId, bool) override { aborted.push_back(fileId); }
    fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest&) override { return nullptr; }
    void ReleaseStreamingSource(fsa::IStreamingSource*) override {}

    // Writes the content through the request's own path, as the transfer module does.
    void Deliver(const CTransferRequest& request, const std::string& content) {
        // An ofstream opened with in as well neither creates nor empties the file, so the content
        // lands only if the module has already made the file.
        std::ofstream(request.path, std::ios::binary | std::ios::in) << content;
    }

    bool accept = true;
    std::vector<CTransferRequest> requests;
    std::vector<uint32_t> aborted;
};

// The values go into the XML as they are: a caller can send copies such as "many", but must escape
// markup itself. The sender holds an escaped ampersand and comes back as Ann & Bo in the messages
// to the user.
std::string PrintRequest(const std::string& fileId, const std::string& copies, const std::string& filename,
                         const std::string& jobId = "job-7") {
    return "<request><parameters><job-id>" + jobId + "</job-id><copies>" + copies + "</copies><filename>" + filename +
           "</filename><from_user>Ann &amp; Bo</from_user><file-id>" + fileId + "</file-id></parameters></request>";
}

std::string Status(const std::string& jobId, const std::string& status, const std::string& reason) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<print-file-status><job-id>" + jobId + "</job-id>\n<status>" +
           status + "</status>\n<reason>" + reason + "</reason>\n</print-file-status>\n";
}

// Leaving out names that begin with a dot drops "." and "..", but also a hidden file. A folder
// that cannot be opened counts as 0, so 0 does not show that the folder exists.
size_t FilesIn(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

class PrintModuleTest : public ::testing::Test {
protected:
    // The folders and variables are set before Initialize, so that the paths the module works out
    // lie inside the temporary home. The notification manager and the transfer service are
    // process-wide and must be in place before the module calls them.
    void SetUp() override {
        m_Runtime.emplace("XDG_RUNTIME_DIR", m_Home.MakeFolder("run"));
        m_Cache.emplace("XDG_CACHE_HOME", m_Home.MakeFolder("cache"));
        m_Config.emplace("XDG_CONFIG_HOME", m_Home.MakeFolder("config"));
        m_Home.MakeFolder("config/com.brimo.zmr");
        ClearConfigBasePath();
        SetNotificationManager(&m_Manager);
        CAgentService<CTransferService>::s_Instance = &m_Transfers;
        m_Module.Initialize(&m_Configuration, &m_Session);
        m_Module.OnAuthenticated();
    }
    void TearDown() override {
        // Halt goes first because it aborts open downloads through the transfer service, which is
        // unset on the next line. The module's destructor calls Halt once more, so it has to bear
        // being repeated.
        m_Module.Halt();
        CAgentService<CTransferService>::s_Instance = nullptr;
        SetNotificationManager(nullptr);
        ClearConfigBasePath();
        if (m_Server) {
            // The variable has to go before cupsSetServer(nullptr): that call makes CUPS take its
            // default again, which it reads from CUPS_SERVER.
            m_CupsEnv.reset();
            cupsSetServer(nullptr);
        }
    }
    // False tells the test to skip itself. The flags of the two printers show up in the expected
    // lists: office is the default, lab is stopped.
    bool StartScheduler() {
        if (!CCupsServer::Available()) return false;
        m_Server.emplace();
        if (!m_Server->Start({{"office", "Office laser", true, false}, {"lab", "Lab", false, true}})) return false;
        // The variable serves the print thread, because CUPS keeps the server chosen with
        // cupsSetServer separately for each thread. The next line makes this thread drop its old
        // server and read the variable too.
        m_CupsEnv.emplace("CUPS_SERVER", m_Server->ServerName());
        cupsSetServer(nullptr);
        m_Configuration.SetDefaultPrinterProvider(&print::DefaultPrinterId);  // as main does
        return true;
    }
    // Earlier replies are dropped first, so the result holds what was sent before DispatchMessage
    // returned. What comes later through the loop, such as the outcome of a print, is not in it.
    std::vector<SReply> Request(unsigned short type, const std::string& body, unsigned id = 77) {
        m_Session.replies.clear();
        CMessage message(type, id, 0, body);
        EXPECT_TRUE(m_Session.Dispatcher().DispatchMessage(message));
        return m_Session.replies;
    }
    // A print request the fake transfer accepted, then its download of content ended.
    std::vector<SReply> PrintAndDeliver(const std::string& copies, const std::string& filename,
                                        const std::string& content) {
        std::vector<SReply> accepted = Request(msgtype::srv_print_file, PrintRequest("42", copies, filename));
        EXPECT_EQ(accepted.size(), 1u);
        if (accepted.empty() || accepted[0].type != msgtype::cl_ok || m_Transfers.requests.empty()) return {};
        const CTransferRequest request = m_Transfers.requests.back();
        m_Transfers.Deliver(request, content);
        // The cl_ok of the request has to go, or the wait below would end on it at once.
        m_Session.replies.clear();
        request.finished(request.fileId, CTransferService::TRANSFER_OK, "", "");
        // The print thread's outcome comes back through this thread's loop.
        EXPECT_TRUE(velko::testing::Pump([&] { return !m_Session.replies.empty(); }));
        return m_Session.replies;
    }
    std::string PrintFolder() const { return m_Home.File("run/com.brimo.zmr/print"); }

    // Members are destroyed from last to first: the module goes before the configuration,
    // transfers, manager and session it works with, and the temporary home goes after all that use
    // its folders.
    CTempFolder m_Home;
    std::optional<CEnvGuard> m_Runtime, m_Cache, m_Config, m_CupsEnv;
    std::optional<CCupsServer> m_Server;
    CRecordingSession m_Session;
    CRecordingManager m_Manager;
    CFakeTransfers m_Transfers;
    CConfiguration m_Configuration;
    CPrintModule m_Module;
};

// Either remote access switch turns both requests into DISABLED, while the printing switch affects
// the print alone: the last case gets a printer list but a cl_error for the file.
TEST_F(PrintModuleTest, SwitchedOffAnswersDisabled) {
    struct SCase {
        bool allow, remote, printing;
        bool listDisabled, printDisabled;
    } cases[] = {
        {true, true, true, false, false}, {false, true, true, true, true}, {true, false, true, true, true},
        {true, true, false, false, true},  // printing off refuses the print, not the list
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.allow << c.remote << c.printing);
        m_Configuration.allow_remote_access = c.allow;
        m_Configuration.remote_access = c.remote;
        m_Configuration.printing_enabled = c.printing;
        std::vector<SReply> list = Request(msgtype::srv_req_printer_list, "");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].type, c.listDisabled ? msgtype::cl_error : msgtype::cl_resp_printer_list);
        if (c.listDisabled) {
            EXPECT_EQ(list[0].body, "DISABLED");
        }
        m_Transfers.requests.clear();
        std::vector<SReply> print = Request(msgtype::srv_print_file, PrintRequest("5", "1", "a.pdf"), 90);
        ASSERT_EQ(print.size(), 1u);
        EXPECT_EQ(print[0].id, 90u);
        EXPECT_EQ(print[0].type, c.printDisabled ? msgtype::cl_error : msgtype::cl_ok);
        if (c.printDisabled) {
            EXPECT_EQ(print[0].body, "DISABLED");
            EXPECT_TRUE(m_Transfers.requests.empty());
        }
        m_Module.Halt();  // forgets the accepted task and its file
        m_Module.Initialize(&m_Configuration, &m_Session);
        m_Module.OnAuthenticated();
    }
    EXPECT_EQ(FilesIn(PrintFolder()), 0u);
}

TEST_F(PrintModuleTest, RequestsThatGoNoFurther) {
    std::vector<SReply> corrupt = Request(msgtype::srv_print_file, "<nonsense");
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(corrupt[0].body, "Corrupted request");

    // Without a transfer service the refusal is a failed print status, not a cl_error, and it
    // carries the request's own id, 77.
    CAgentService<CTransferService>::s_Instance = nullptr;
    std::vector<SReply> noService = Request(msgtype::srv_print_file, PrintRequest("5", "1", "a.pdf"));
    ASSERT_EQ(noService.size(), 1u);
    EXPECT_EQ(noService[0].type, msgtype::cl_notify_print_file_status);
    EXPECT_EQ(noService[0].id, 77u);
    EXPECT_EQ(noService[0].body, Status("job-7", "failed", "transfer-service-not-available"));
    CAgentService<CTransferService>::s_Instance = &m_Transfers;

    // The transfer service answered the refusal itself: nothing more, no task, no file.
    m_Transfers.accept = false;
    EXPECT_TRUE(Request(msgtype::srv_print_file, PrintRequest("5", "1", "a.pdf")).empty());
    EXPECT_EQ(m_Module.TaskCount(), 0u);
    EXPECT_EQ(FilesIn(PrintFolder()), 0u);
}

TEST_F(PrintModuleTest, DownloadGoesToAPrivateFreshFile) {
    // Planted beforehand where a predictable name would have been.
    const std::string victim = m_Home.Write("victim", "keep me");
    // The folder exists already and is open to all. The chmod is needed because the umask narrows
    // mkdir's mode, for example 0777 to 0755 with 022; the module must bring it to 0700.
    mkdir(m_Home.File("run/com.brimo.zmr").c_str(), 0755);
    mkdir(PrintFolder().c_str(), 0777);
    chmod(PrintFolder().c_str(), 0777);
    symlink(victim.c_str(), (PrintFolder() + "/printXXXXXXXXXXXX").c_str());

    std::vector<SReply> accepted = Request(msgtype::srv_print_file, PrintRequest("42", "1", "docs/report.pdf"));
    ASSERT_EQ(accepted.size(), 1u);
    ASSERT_EQ(accepted[0].type, msgtype::cl_ok);
    EXPECT_TRUE(accepted[0].body.empty());
    ASSERT_EQ(m_Transfers.requests.size(), 1u);
    const CTransferRequest& request = m_Transfers.requests[0];
    EXPECT_EQ(request.fileId, 42u);
    EXPECT_EQ(request.messageId, 77u);
    EXPECT_EQ(request.fileSize, -1);
    EXPECT_EQ(request.confineRoot, PrintFolder());
    EXPECT_TRUE(request.confineNoLinks);
    EXPECT_EQ(request.path.rfind(PrintFolder() + "/print", 0), 0u) << request.path;

    struct stat folder {}, file {};
    ASSERT_EQ(lstat(PrintFolder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(request.path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    // Mode 0600 and size 0 show that the module made the file before the download began; the
    // victim's text shows that the planted link was not followed.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(file.st_size, 0);
    EXPECT_EQ(velko::testing::ReadFile(victim), "keep me");
}

// Tightening the mode does not help when the folder itself is a link, since the files would be
// made in elsewhere. The request fails before a download is asked for, with the reason also used
// for a failed transfer.
TEST_F(PrintModuleTest, FolderThatIsALinkIsRefused) {
    const std::string elsewhere = m_Home.MakeFolder("elsewhere");
    mkdir(m_Home.File("run/com.brimo.zmr").c_str(), 0700);
    ASSERT_EQ(symlink(elsewhere.c_str(), PrintFolder().c_str()), 0);
    std::vector<SReply> replies = Request(msgtype::srv_print_file, PrintRequest("42", "1", "a.pdf"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, Status("job-7", "failed", "transfer-of-file-failed"));
    EXPECT_TRUE(m_Transfers.requests.empty());
    EXPECT_EQ(FilesIn(elsewhere), 0u);
}

TEST_F(PrintModuleTest, CacheFolderWithoutRuntimeFolder) {
    m_Runtime.reset();
    CEnvGuard noRuntime("XDG_RUNTIME_DIR");
    std::vector<SReply> replies = Request(msgtype::srv_print_file, PrintRequest("42", "1", "a.pdf"));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(m_Transfers.requests.size(), 1u);
    EXPECT_EQ(m_Transfers.requests[0].confineRoot, m_Home.File("cache/com.brimo.zmr/print"));
}

// TRANSFER_CANCELLED is the result reported as aborted; TRANSFER_ABORTED counts as a failure in
// spite of its name. The message names report.pdf, the last part of the a/report.pdf asked for.
TEST_F(PrintModuleTest, UnsuccessfulDownloadsReportAndCleanUp) {
    struct SCase {
        CTransferService::EResult result;
        const char* reason;
        const char* text;
    } cases[] = {
        {CTransferService::TRANSFER_CANCELLED, "transfer-of-file-aborted", "Transfer of report.pdf from Ann & Bo aborted"},
        {CTransferService::TRANSFER_ABORTED, "transfer-of-file-failed", "Transfer of report.pdf from Ann & Bo failed"},
        {CTransferService::TRANSFER_FAILED, "transfer-of-file-failed", "Transfer of report.pdf from Ann & Bo failed"},
    };
    for (const SCase& c : cases) {
        m_Transfers.requests.clear();
        m_Manager.eventParameters.clear();
        ASSERT_EQ(Request(msgtype::srv_print_file, PrintRequest("42", "1", "a/report.pdf")).size(), 1u);
        ASSERT_EQ(m_Transfers.requests.size(), 1u);
        const CTransferRequest request = m_Transfers.requests[0];
        m_Session.replies.clear();
        // No pump is needed: an unsuccessful download has nothing for the print thread, so the
        // report is sent from within the completion.
        request.finished(request.fileId, c.result, "", "");
        ASSERT_EQ(m_Session.replies.size(), 1u);
        EXPECT_EQ(m_Session.replies[0].type, msgtype::cl_notify_print_file_status);
        EXPECT_EQ(m_Session.replies[0].body, Status("job-7", "failed", c.reason));
        // The service may answer the status message, so a handler for its id has to be waiting.
        EXPECT_TRUE(m_Session.Dispatcher().HasResponseHandler(m_Session.replies[0].id));
        ASSERT_EQ(m_Manager.eventParameters.size(), 1u);
        EXPECT_EQ(m_Manager.events.back(), "show_message");
        using TPairs = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(m_Manager.eventParameters[0], (TPairs{{"title", "Quillfen Printing"}, {"text", c.text}}));
        EXPECT_EQ(m_Module.TaskCount(), 0u);
        EXPECT_EQ(FilesIn(PrintFolder()), 0u);
        // A second completion for the same id finds no task.
        m_Session.replies.clear();
        request.finished(request.fileId, c.result, "", "");
        EXPECT_TRUE(m_Session.replies.empty());
    }
}

// Handing a document to the printer reads all of it: that happens on the print thread, and the
// main loop goes on meanwhile; the outcome comes back to it, and the file goes.
TEST_F(PrintModuleTest, TheDocumentIsHandedToThePrinterOffTheMainLoop) {
    std::thread::id printedOn;
    std::string printedName;
    // This runs on the print thread and writes plain variables of the test. They are read after
    // the outcome has come back through the loop, and so after the function has returned.
    m_Module.SetPrintFunction([&](const CPrintTask& task) {
        printedOn = std::this_thread::get_id();
        printedName = task.m_Name;
        return true;
    });
    ASSERT_EQ(Request(msgtype::srv_print_file, PrintRequest("42", "1", "a/report.pdf")).size(), 1u);
    ASSERT_EQ(m_Transfers.requests.size(), 1u);
    const CTransferRequest request = m_Transfers.requests[0];
    m_Transfers.Deliver(request, "%PDF-1.4\n");
    m_Session.replies.clear();
    request.finished(request.fileId, CTransferService::TRANSFER_OK, "", "");
    EXPECT_TRUE(m_Session.replies.empty());  // nothing is reported from within the completion
    ASSERT_TRUE(velko::testing::Pump([&] { return !m_Session.replies.empty(); }));
    EXPECT_NE(printedOn, std::this_thread::get_id());
    EXPECT_EQ(printedName, "report.pdf");
    ASSERT_EQ(m_Session.replies.size(), 1u);
    EXPECT_EQ(m_Session.replies[0].body, Status("job-7", "finished", ""));
    EXPECT_EQ(m_Module.TaskCount(), 0u);
    EXPECT_EQ(FilesIn(PrintFolder()), 0u);
}

// Halt during a hand-over waits for it to end; no file stays, and no outcome arrives after the
// module has gone.
TEST_F(PrintModuleTest, HaltDuringAHandOverWaitsForItAndNoOutcomeArrivesAfterwards) {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> firstEnded{false};
    // Only the first call blocks, so the second document waits behind it until the release.
    m_Module.SetPrintFunction([&, released](const CPrintTask&) {
        if (calls++ == 0) {
            started.set_value();
            released.wait();
            firstEnded = true;
        }
        return true;
    });
    for (const char* id : {"42", "43"}) {
        ASSERT_EQ(Request(msgtype::srv_print_file, PrintRequest(id, "1", "a.pdf")).size(), 1u);
        const CTransferRequest request = m_Transfers.requests.back();
        m_Transfers.Deliver(request, "%PDF-1.4\n");
        request.finished(request.fileId, CTransferService::TRANSFER_OK, "", "");
    }
    // Halt must meet a hand-over that has begun; without this wait it could come first and both
    // documents would be dropped.
    started.get_future().wait();
    // Halt blocks this thread until the first hand-over ends, so another thread has to do the
    // release.
    std::thread releaser([&] { release.set_value(); });
    m_Session.replies.clear();
    m_Module.Halt();
    EXPECT_TRUE(firstEnded);
    releaser.join();
    EXPECT_EQ(FilesIn(PrintFolder()), 0u);
    // A condition that stays false keeps the loop running for 0.05 seconds, so that an outcome
    // still on its way would turn up.
    velko::testing::Pump([] { return false; }, 0.05);
    EXPECT_TRUE(m_Session.replies.empty());
    m_Module.Initialize(&m_Configuration, &m_Session);
    m_Module.OnAuthenticated();
}

// A print request announces no size: its download may take print_document_limit_mb, 256 MiB
// unless set otherwise.
TEST_F(PrintModuleTest, ADocumentLargerThanTheSettingIsNotDownloadedWhole) {
    // The limit goes with the request as maxBytes: 256 MiB is 268435456 bytes and 3 MiB is
    // 3145728. The setting changes between two requests of a running module, so it has to be read
    // for each request.
    ASSERT_EQ(Request(msgtype::srv_print_file, PrintRequest("42", "1", "a.pdf")).size(), 1u);
    ASSERT_EQ(m_Transfers.requests.size(), 1u);
    EXPECT_EQ(m_Transfers.requests[0].maxBytes, 256 * 1024 * 1024);
    m_Configuration.print_document_limit_mb = 3;
    ASSERT_EQ(Request(msgtype::srv_print_file, PrintRequest("43", "1", "b.pdf")).size(), 1u);
    ASSERT_EQ(m_Transfers.requests.size(), 2u);
    EXPECT_EQ(m_Transfers.requests[1].maxBytes, 3 * 1024 * 1024);
}

TEST_F(PrintModuleTest, HaltAbortsDownloadsAndRemovesTheirFiles) {
    ASSERT_EQ(Request(msgtype::srv_print_file, PrintRequest("42", "1", "a.pdf")).size(), 1u);
    // The file is made on acceptance, before the download brings anything, hence the count of 1.
    // Halt has to stop the transfer as well as remove the file, or the download would go on
    // without a task.
    ASSERT_EQ(FilesIn(PrintFolder()), 1u);
    m_Module.Halt();
    EXPECT_EQ(m_Transfers.aborted, std::vector<uint32_t>{42});
    EXPECT_EQ(FilesIn(PrintFolder()), 0u);
    m_Module.Initialize(&m_Configuration, &m_Session);
    m_Module.OnAuthenticated();
}

TEST_F(PrintModuleTest, MessagesAreCutAtACharacterBoundary) {
    // A size of 1024 leaves 1023 bytes of text. In the second case the byte after the cut is \xc3,
    // the start of a character, so the cut stays at 1023; in the third it is the second half of a
    // character, which leaves 1022.
    struct SCase {
        std::string first;
        size_t size;
        size_t expected;
    } cases[] = {
        {std::string(2000, 'a'), 1024, 1023},
        {std::string(1010, 'a') + std::string(20, '\xc3') , 1024, 1023},
        {std::string(1022, 'a') + "\xc3\xa9", 1024, 1022},  // "é" would be cut in half
    };
    for (const SCase& c : cases) EXPECT_EQ(CPrintModule::FormatMessage("%s!", c.first, "", c.size).size(), c.expected);
    EXPECT_EQ(CPrintModule::FormatMessage("Now printing %s\nFrom %s", "r.pdf", "Ann", 1024), "Now printing r.pdf\nFrom Ann");
    // A translation is text, not a format: nothing but "%s" is replaced.
    EXPECT_EQ(CPrintModule::FormatMessage("%n%d%s%s%s 100%%", "a", "b", 1024), "%n%dab 100%");
}

TEST_F(PrintModuleTest, PrinterListOfTheTickedPrinters) {
    if (!StartScheduler()) GTEST_SKIP() << "no private CUPS scheduler";
    // Without a list the default printer; with one, only the ticked ones that exist. Texts are
    // escaped as every text of the protocol is (the blank too).
    std::vector<SReply> defaultOnly = Request(msgtype::srv_req_printer_list, "");
    ASSERT_EQ(defaultOnly.size(), 1u);
    EXPECT_EQ(defaultOnly[0].body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<printer-list><printer><id>office</id>\n<name>Office%20;"
              "laser</name>\n<status>ready</status>\n<default>1</default>\n<local>1</local>\n</printer>\n"
              "</printer-list>\n");
    // The list is written while the module runs, so it has to be read for each request. The entry
    // gone is ticked but is no printer, and office is not ticked although it is the default; that
    // leaves lab, listed even though it is stopped.
    m_Home.Write("config/com.brimo.zmr/printer_info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                 "<dict><key>printer_id</key><string>gone</string><key>user_check</key><true/></dict>"
                 "<dict><key>printer_id</key><string>lab</string><key>user_check</key><true/></dict>"
                 "<dict><key>printer_id</key><string>office</string><key>user_check</key><false/></dict>"
                 "</array></plist>\n");
    std::vector<SReply> ticked = Request(msgtype::srv_req_printer_list, "");
    ASSERT_EQ(ticked.size(), 1u);
    EXPECT_EQ(ticked[0].body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<printer-list><printer><id>lab</id>\n<name>Lab</name>\n"
              "<status>stopped</status>\n<default>0</default>\n<local>1</local>\n</printer>\n</printer-list>\n");
}

TEST_F(PrintModuleTest, PdfIsPrintedWithCopiesAndJobName) {
    if (!StartScheduler()) GTEST_SKIP() << "no private CUPS scheduler";
    const std::string pdf = "%PDF-1.7\n" + std::string(300000, 'p') + "\n%%EOF\n";
    struct SCase {
        // Copies that are not a positive number print one copy instead of failing the job.
        const char* copies;
        int expected;
    } cases[] = {{"2", 2}, {"0", 1}, {"-3", 1}, {"many", 1}};
    size_t printed = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.copies);
        m_Manager.eventParameters.clear();
        std::vector<SReply> replies = PrintAndDeliver(c.copies, "folder/report.pdf", pdf);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, Status("job-7", "finished", ""));
        ASSERT_EQ(m_Manager.eventParameters.size(), 1u);
        EXPECT_EQ(m_Manager.eventParameters[0][1].second, "Now printing report.pdf\nFrom Ann & Bo");
        std::vector<print_test::SJob> jobs = print_test::JobsOf("office");
        // One scheduler serves all the cases and keeps its jobs, so the count grows from 1 to 4.
        ASSERT_EQ(jobs.size(), ++printed);
        EXPECT_EQ(jobs.back().name, "report.pdf");
        EXPECT_EQ(jobs.back().copies, c.expected);
        EXPECT_EQ(m_Server->DocumentOf(jobs.back().id), pdf);
        EXPECT_EQ(FilesIn(PrintFolder()), 0u);
    }
}

TEST_F(PrintModuleTest, OnlyPdfIsPrinted) {
    if (!StartScheduler()) GTEST_SKIP() << "no private CUPS scheduler";
    // The name ends in .pdf each time, so the content has to decide. "%PDF" is one byte short of
    // the five needed, and " %PDF-1.4" has the mark, but not at the very start.
    for (const std::string& content : {std::string("#!/bin/sh\necho hi\n"), std::string("%!PS-Adobe-3.0\n"),
                                      std::string("%PDF"), std::string(), std::string(" %PDF-1.4\n")}) {
        SCOPED_TRACE(content);
        std::vector<SReply> replies = PrintAndDeliver("1", "x.pdf", content);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, Status("job-7", "failed", "failed-to-print-on-printer"));
        EXPECT_EQ(m_Manager.eventParameters.back()[1].second, "Printing of x.pdf from Ann & Bo failed");
    }
    EXPECT_EQ(m_Server->KeptDocumentCount(), 0u);
    EXPECT_TRUE(print_test::JobsOf("office").empty());
    EXPECT_EQ(FilesIn(PrintFolder()), 0u);
}

TEST_F(PrintModuleTest, ClientConfigurationSaysWhetherPrintingWorks) {
    const bool scheduler = StartScheduler();
    if (!scheduler) GTEST_SKIP() << "no private CUPS scheduler";
    struct SCase {
        bool printing, allow, remote;
        const char* expected;
    } cases[] = {{true, true, true, "true"}, {false, true, true, "false"}, {true, false, true, "false"},
                 {true, true, false, "false"}};
    // Each switch is turned off alone once, so each has to be enough for "false" on its own.
    for (const SCase& c : cases) {
        m_Configuration.printing_enabled = c.printing;
        m_Configuration.allow_remote_access = c.allow;
        m_Configuration.remote_access = c.remote;
        TStringMap configuration;
        m_Module.OnRequestClientConfiguration(configuration);
        EXPECT_EQ(configuration["print_enable"], c.expected);
    }
    m_Server->Stop();
    // The last case left remote access off. With every switch on again, the stopped scheduler is
    // what makes the answer "false".
    m_Configuration.printing_enabled = m_Configuration.allow_remote_access = m_Configuration.remote_access = true;
    TStringMap none;
    m_Module.OnRequestClientConfiguration(none);
    EXPECT_EQ(none["print_enable"], "false");
}

}  // namespace
}  // namespace velko
