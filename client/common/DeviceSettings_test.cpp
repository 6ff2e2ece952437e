/*
 * Checks the settings classes against a test home, a private session bus and a local CUPS server.
 * Notifications are watched from a second process: Observe() starts it, the test stores, and
 * Received() posts a sentinel and returns the lines that arrived. That order is required, since an
 * observer started after the store would miss its post. The printer fixture builds on the
 * notification fixture and adds a print server with three queues. Tests that need a daemon are
 * skipped where it is not available.
 */
#include "client/common/DeviceSettings.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "client/common/testing/ClientTestHome.h"
#include "common/config/Configuration.h"
#include "common/notify/Notifications.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CupsServer.h"
#include "tests/support/TempFolder.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;
using velko::testing::CChildProcess;
using velko::testing::ReadFile;

constexpr double kLimit = 10;  // seconds; only reached when a test fails

TEST(RoutingAdapterSettings, DefaultsSettersAndIdentifiers) {
    CClientTestHome home;
    zmr_RoutingAdapterSettings s;
    EXPECT_FALSE(s.load()) << "no file";
    EXPECT_EQ(s.modeForId("en0"), -1);
    EXPECT_EQ(s.uploadSpeedForId("en0"), -1);
    EXPECT_FALSE(s.backupWhenRoamingForId("en0"));
    EXPECT_TRUE(s.useFastestSpeedForId("en0"));
    EXPECT_EQ(s.fastFromTimeForId("en0"), 0);
    EXPECT_EQ(s.fastToTimeForId("en0"), 28800);

    // The first setter call for an unknown id creates its entry, holding just the id and the key
    // that was set.
    s.setModeForId("en0", 1);
    ASSERT_EQ(plist_array_get_size(s.Entries()), 1u);
    EXPECT_EQ(plist_dict_get_size(s.findAdaperInfoForId("en0")), 2u) << "only id and mode";
    // Further setters for the same id must change the existing entry, so the array still has one
    // element afterwards.
    s.setModeForId("en0", 2);
    s.setUploadSpeed(-1, "en0");
    ASSERT_EQ(plist_array_get_size(s.Entries()), 1u);
    EXPECT_EQ(s.modeForId("en0"), 2);
    EXPECT_EQ(s.uploadSpeedForId("en0"), -1);

    ASSERT_TRUE(s.storeToSpecificPath(zmr_RoutingAdapterSettings::defaultFilename()));
    // The file's bytes are kept to show that a failed changeIdentifier() alters nothing: storing
    // again has to give the same content.
    const std::string before = ReadFile(zmr_RoutingAdapterSettings::defaultFilename());
    EXPECT_FALSE(s.changeIdentifier("wlan9", "wlan0"));
    ASSERT_TRUE(s.storeToSpecificPath(zmr_RoutingAdapterSettings::defaultFilename()));
    EXPECT_EQ(ReadFile(zmr_RoutingAdapterSettings::defaultFilename()), before);
    EXPECT_TRUE(s.changeIdentifier("en0", "eth0"));
    EXPECT_EQ(s.modeForId("eth0"), 2);

    // The rename to eth0 came after the last store and exists only in memory, so a second object
    // still finds mode 2 under en0.
    zmr_RoutingAdapterSettings again;
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.modeForId("en0"), 2);
}

// A session bus of this test process's own, made before anything of the process opens the bus:
// tests of other processes that post for agent "1" at the same time cannot reach our observer.
// It ends with the process (the daemon first, then its folder).
bool PrivateBus() {
    // Declared ahead of daemon because function statics are destroyed in reverse order; swapped,
    // the folder would go while the daemon still runs in it.
    static velko::testing::CTempFolder folder;
    static velko::testing::CChildProcess daemon;
    // Runs once per process, and a failure is remembered as well, so later tests skip without
    // trying to start the daemon again.
    static bool running = [] {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || folder.Path().empty()) return false;
        const std::string socket = folder.Path() + "/bus";
        // With --nofork the daemon stays the direct child, which lets the CChildProcess object
        // control its lifetime.
        if (!daemon.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket},
                          CChildProcess::SOptions()))
            return false;
        // The socket appears some time after the start. 500 sleeps of 10 ms bound the wait to
        // about 5 seconds.
        for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
        if (access(socket.c_str(), F_OK) != 0) return false;
        // Set only once the socket exists, so a failed start leaves the earlier bus address
        // untouched.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        return true;
    }();
    return running;
}

// Observes the settings-changed notifications for one agent in a second process; a sentinel
// posted after the store proves that the store posted exactly one.
class StoreNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    }
    // Returns after the peer has printed "ready", so a notification posted by the test from then
    // on is not too early to be seen.
    void Observe(const std::string& agentId) {
        ASSERT_TRUE(m_Peer.Start({VELKO_NOTIFY_PEER, "observe", "2", agentId}));
        ASSERT_TRUE(m_Peer.ReadUntilContains("ready\n", kLimit)) << m_Peer.Output();
    }
    // The lines after "ready", once the sentinel arrived.
    std::string Received(const std::string& agentId) {
        // Goes to the same agent as the store's own post, so it reaches the same observer. A store
        // that posted nothing, or posted twice, makes the returned text differ from the expected
        // two lines.
        NotifyAgentSettingsChanged(agentId, 0x7777);
        EXPECT_TRUE(m_Peer.ReadUntilContains("hint=0x7777", kLimit)) << m_Peer.Output();
        EXPECT_EQ(0, m_Peer.WaitExit(kLimit));
        const std::string out = m_Peer.Output();
        // "ready\n" is six characters long, so the result starts with the line after it.
        return out.substr(out.find("ready\n") + 6);
    }
    CChildProcess m_Peer;
};

TEST_F(StoreNotifications, AdapterStoreTellsAgentOne) {
    CClientTestHome home;
    zmr_RoutingAdapterSettings s;
    s.setModeForId("eth0", 0);
    Observe("1");
    ASSERT_TRUE(s.store());
    // The hints are compared as numbers, so this also fails if the value of
    // kHintAdapterConfiguration changes.
    EXPECT_EQ(Received("1"), "settings agent=1 hint=0x400\nsettings agent=1 hint=0x7777\n");
}

TEST_F(StoreNotifications, FingerprintStoreTellsTheAgentOfTheFolder) {
    CClientTestHome home;
    zmr_FingerprintSettings s(home.Account("2"));
    // Nothing has been stored in this home yet. The failed load leaves the object usable, with an
    // empty array to fill.
    EXPECT_FALSE(s.load());
    s.setFingerprintsArray({"ab12", "cd34"});
    Observe("2");
    ASSERT_TRUE(s.store());
    EXPECT_EQ(Received("2"), "settings agent=2 hint=0x800\nsettings agent=2 hint=0x7777\n");
    // Names the same folder by hand, so the load also proves that the store wrote to account_2
    // below the configuration folder.
    zmr_FingerprintSettings again(home.Config() + "/account_2");
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.getFingerprintsArray(), (std::vector<std::string>{"ab12", "cd34"}));
}

class PrintersSettings : public StoreNotifications {
protected:
    void SetUp() override {
        StoreNotifications::SetUp();
        // GTEST_SKIP in the base SetUp() returns only from that function, so this one has to stop
        // by itself before starting a server.
        if (IsSkipped()) return;
        if (!velko::testing::CCupsServer::Available()) GTEST_SKIP() << "cupsd is not installed";
        // The tests below expect office to be the default queue and broken to be the stopped one.
        ASSERT_TRUE(m_Server.Start({{"office", "Office laser", true, false},
                                    {"lab", "", false, false},
                                    {"broken", "Broken one", false, true}}))
            << m_Server.ErrorLog();
        m_Env.emplace("CUPS_SERVER", m_Server.ServerName());
        // Makes the CUPS library drop the server name it holds and take it from the environment
        // again. It has to follow the change of CUPS_SERVER, or an earlier server could still be
        // asked.
        cupsSetServer(nullptr);
    }
    // Also runs after a skipped SetUp(), when m_Env is empty and its reset does nothing. The
    // variable is put back before CUPS is told to look at it again.
    void TearDown() override {
        m_Env.reset();
        cupsSetServer(nullptr);
    }
    velko::testing::CCupsServer m_Server;
    std::optional<velko::testing::CEnvGuard> m_Env;
};

TEST_F(PrintersSettings, QueuesDefaultAndStates) {
    CClientTestHome home;
    zmr_PrintersSettings s;
    ASSERT_EQ(s.count(), 3u);
    // Entries are recognised by id, so the test does not depend on the order in which the server
    // lists its queues.
    for (size_t i = 0; i < s.count(); ++i) {
        const SPrinterEntry& p = s.printerInfoDictionaries()[i];
        EXPECT_EQ(p.userCheck, p.printerId == "office") << "without a file only the default is checked: " << p.printerId;
        const char* state = p.printerId == "broken" ? "stopped" : "ready";
        EXPECT_EQ(s.printersStatusAtIndex(i), state) << p.printerId;
        if (p.printerId == "office") {
            EXPECT_EQ(s.printersNameAtIndex(i), "Office laser");
        }
    }
    EXPECT_EQ(s.printersStatusAtIndex(99), "unknown");
}

TEST_F(PrintersSettings, UserCheckWritesThePrivateFileAndTellsAgentOne) {
    CClientTestHome home;
    zmr_PrintersSettings s;
    // Starts as count(), an index that no entry has, so the ASSERT_LT below fails if the queue is
    // not listed.
    size_t lab = s.count();
    for (size_t i = 0; i < s.count(); ++i)
        if (s.printerInfoDictionaries()[i].printerId == "lab") lab = i;
    ASSERT_LT(lab, s.count());
    Observe("1");
    // Setting one mark stores the whole list, including office's mark, which came from its being
    // the default. The second object below relies on that.
    ASSERT_TRUE(s.setUserCheck(true, lab));
    EXPECT_EQ(Received("1"), "settings agent=1 hint=0x80\nsettings agent=1 hint=0x7777\n");
    struct stat st {};
    ASSERT_EQ(stat(zmr_PrintersSettings::defaultFilename().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Once the file exists its values win: lab checked, the default printer as stored.
    zmr_PrintersSettings again;
    for (const SPrinterEntry& p : again.printerInfoDictionaries())
        EXPECT_EQ(p.userCheck, p.printerId == "office" || p.printerId == "lab") << p.printerId;
    // Unchecked printers are stored too, so the lookups made while building the list load all
    // three queues from the file.
    EXPECT_EQ(again.count2(), 3u);
}

TEST(PrinterErrors, AlertTexts) {
    SSettingsError posix;
    posix.code = EACCES;
    posix.description = "Cannot write";
    posix.path = "/x/printer_info.plist";
    EXPECT_EQ(PrintErrorText(posix),
              std::string("Cannot write.\nError ") + std::to_string(EACCES) + ": " + strerror(EACCES) +
                  "\nPath: /x/printer_info.plist");
    // The path stays empty here and in the next case, so no path line may follow. A kAgentSettings
    // description is passed through as it is, without an added full stop.
    SSettingsError other;
    other.domain = SSettingsError::kOther;
    other.domainName = "Net";
    other.code = 7;
    other.info = "{}";
    EXPECT_EQ(PrintErrorText(other), "Unknown error: domain Net, code 7, info: {}");
    SSettingsError settings;
    settings.domain = SSettingsError::kAgentSettings;
    settings.description = "Bad";
    EXPECT_EQ(PrintErrorText(settings), "Bad");
    EXPECT_EQ(PrintErrorTitle("Brimo Quillfen"), "Brimo Quillfen Settings");
}

}  // namespace
}  // namespace velko::client
