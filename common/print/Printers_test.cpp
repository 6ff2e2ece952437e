#include "common/print/Printers.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/print/testing/SchedulerJobs.h"
#include "tests/support/CupsServer.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"

namespace velko::print {
namespace {

using velko::testing::CCupsServer;
using velko::testing::CEnvGuard;

// The test's thread talks to one private scheduler; libcups keeps the server per thread.
class PrintersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CCupsServer::Available()) GTEST_SKIP() << "cupsd is not installed";
        ASSERT_TRUE(m_Server.Start({{"office", "Office laser", true, false},
                                    {"lab", "", false, false},
                                    {"broken", "Broken one", false, true}}))
            << m_Server.ErrorLog();
        m_Env.emplace("CUPS_SERVER", m_Server.ServerName());
        cupsSetServer(nullptr);
    }
    void TearDown() override {
        m_Env.reset();
        cupsSetServer(nullptr);
    }
    int OpenDocument(const std::string& text) {
        const std::string path = m_Files.Write("doc", text);
        return open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }

    CCupsServer m_Server;
    velko::testing::CTempFolder m_Files;
    std::optional<CEnvGuard> m_Env;
};

TEST_F(PrintersTest, ListsEveryQueueWithStateDefaultAndName) {
    std::vector<SPrinterInfo> printers = ListPrinters();
    ASSERT_EQ(printers.size(), 3u);
    struct SCase {
        const char* id;
        const char* name;
        const char* state;
        bool isDefault;
    } cases[] = {
        {"broken", "Broken one", "stopped", false},
        {"lab", "lab", "ready", false},
        {"office", "Office laser", "ready", true},
    };
    for (const SCase& c : cases) {
        std::optional<SPrinterInfo> info = FindPrinter(c.id);
        ASSERT_TRUE(info) << c.id;
        EXPECT_EQ(info->name, c.name) << c.id;
        EXPECT_STREQ(StateText(info->state), c.state) << c.id;
        EXPECT_EQ(info->isDefault, c.isDefault) << c.id;
        EXPECT_FALSE(info->isRemote) << c.id;
    }
    EXPECT_FALSE(FindPrinter("gone"));
    EXPECT_FALSE(FindPrinter(""));
    EXPECT_EQ(DefaultPrinterId(), "office");
}

TEST_F(PrintersTest, StateTextsOfTheService) {
    for (auto [state, text] : std::vector<std::pair<int, const char*>>{
             {3, "ready"}, {4, "processing"}, {5, "stopped"}, {0, "unknown"}, {6, "unknown"}, {-1, "unknown"}})
        EXPECT_STREQ(StateText(state), text) << state;
}

TEST_F(PrintersTest, JobKeepsTheDocumentNameAndCopies) {
    const std::string pdf = "%PDF-1.4\n" + std::string(200000, 'x') + "\n%%EOF\n";
    struct SCase {
        std::string printer;
        int copies;
        int expectedCopies;
        const char* queue;
    } cases[] = {{"", 3, 3, "office"}, {"lab", 0, 1, "lab"}, {"lab", -4, 1, "lab"}};
    for (const SCase& c : cases) {
        const int fd = OpenDocument(pdf);
        std::string error;
        ASSERT_TRUE(PrintPdf({c.printer, "report.pdf", c.copies}, fd, error)) << error;
        close(fd);
        std::vector<print_test::SJob> jobs = print_test::JobsOf(c.queue);
        ASSERT_FALSE(jobs.empty());
        const print_test::SJob& job = jobs.back();
        EXPECT_EQ(job.name, "report.pdf");
        EXPECT_EQ(job.copies, c.expectedCopies) << c.printer << " " << c.copies;
        EXPECT_EQ(m_Server.DocumentOf(job.id), pdf);
    }
}

TEST_F(PrintersTest, UnknownPrinterFailsWithoutJob) {
    const int fd = OpenDocument("%PDF-1.4\n");
    std::string error;
    EXPECT_FALSE(PrintPdf({"gone", "x.pdf", 1}, fd, error));
    EXPECT_NE(error.find("gone"), std::string::npos) << error;
    close(fd);
    EXPECT_EQ(m_Server.KeptDocumentCount(), 0u);
}

TEST(PrintersWithoutScheduler, NothingListedAndNothingPrinted) {
    CEnvGuard server("CUPS_SERVER", "127.0.0.1:" + std::to_string(velko::testing::FreePort()));
    cupsSetServer(nullptr);
    EXPECT_TRUE(ListPrinters().empty());
    EXPECT_FALSE(DefaultPrinterId());
    std::string error;
    EXPECT_FALSE(PrintPdf({"", "x.pdf", 1}, 0, error));
    EXPECT_FALSE(error.empty());
    cupsSetServer(nullptr);
}

}  // namespace
}  // namespace velko::print
