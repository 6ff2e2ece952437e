/*
 * Tests the backup tab mostly through a CPrefPaneController that works on settings files in a
 * temporary home, with the host, notifier, selection opener, clock and mount table replaced. A
 * typical test writes the selection, calls Make() to load it, sends agent events or calls the tab,
 * and then compares the lines, the recorded calls and what was stored on disk. Files that loading
 * should see must therefore exist before Make(), and later changes on disk need an explicit
 * reload. Questions and the selection window do not block: the fakes hold the callback and the
 * test decides when and how it is answered. Two tests at the start check the path helpers on their
 * own.
 */
#include "client/prefpane/BackupTab.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/common/AgentSettings.h"
#include "client/common/StorageSettings.h"
#include "client/prefpane/BackupSelectionOpener.h"
#include "client/prefpane/PrefPaneController.h"
#include "client/prefpane/testing/PrefpaneTestSupport.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::prefpane {
namespace {

using testing::CRecordingNotifier;
using velko::testing::CTempFolder;
using velko::testing::Exists;
using velko::testing::WriteFile;

// Records what the controller asks of the window, so that tests can check it afterwards. Calls
// with an empty body are of no interest here, and Confirm leaves its callback unanswered.
class CHost : public IPrefPaneHost {
public:
    void ModelChanged() override {}
    void ShowAlert(const std::string& text) override { alerts.push_back(text); }
    void Confirm(const std::string&, const std::string&, std::function<void(bool)>) override {}
    void CopyToClipboard(const std::string&) override {}
    void SelectTab(const std::string& identifier) override { selected.push_back(identifier); }
    void ShowAdvancedSettings() override {}
    void BackupChanged() override { ++backupChanges; }
    // Keeps the newest callback only, so a test answers one question before it provokes the next.
    // The answer is the index into the question's buttons.
    void Ask(const SQuestion& question, std::function<void(int)> done) override {
        asked.push_back(question);
        answer = std::move(done);
    }
    // Shares the list with SelectTab; the marker text tells the two kinds of call apart.
    void SelectFirstTab() override { selected.push_back("first tab"); }

    int backupChanges = 0;
    std::vector<std::string> alerts, selected;
    std::vector<SQuestion> asked;
    std::function<void(int)> answer;
};

// Stands in for the selection window. The held callback is the whole state: the window counts as
// open for as long as one is kept.
class CFakeOpener : public IBackupSelectionOpener {
public:
    bool IsOpen() const override { return static_cast<bool>(done); }
    void Open(const std::string& agentId, TDone callback) override {
        opened.push_back(agentId);
        done = std::move(callback);
    }
    // The callback is moved out and the member cleared before the call, so IsOpen() is already
    // false while the callback runs and it could open the window again. The explicit null matters
    // because a moved-from std::function has no guaranteed state.
    void Close(bool finished) {
        auto callback = std::move(done);
        done = nullptr;
        callback(finished);
    }
    std::vector<std::string> opened;
    TDone done;
};

// 2026-03-14 10:00:00 UTC, as seconds since 2001.
constexpr double kTabStartAbsolute = 1773482400.0 - platform::kAbsoluteTimeIntervalSince1970;

// Sets up one account, whose agent has the id "1", in a private home. The settings are written to
// disk first and read by the controller that Make() builds, so a test can still change files and
// m_Ports between SetUp and Make().
class BackupTab : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (!testing::UsePrivateSessionBus()) GTEST_SKIP() << "no dbus-daemon for a private bus";
        // Installed before any settings object is used, so that the test works in the temporary
        // home instead of the user's own settings.
        m_HomeGuard = std::make_unique<testing_config::CPrivateSettingsHome>(m_Home.Path(), nullptr);
        m_Base = m_Home / ".config/com.brimo.zmr";
        std::filesystem::create_directories(m_Base);
        client::zmrAgentSettings first(m_Base);
        first.setRcid("rc-first");
        first.setSettingsValue("Ada Lovelace", "full_name");
        // Every kind of volume allowed: the folder list is the selection as stored.
        first.setAllowExternalDriveShares(true);
        first.setAllowNetworkDriveShares(true);
        first.setAllowReadonlyDriveShares(true);
        // Policy control starts switched off, which leaves the switch and the selection button
        // usable; the policy test starts from this state.
        first.setPolicyControlsBackup(0);
        first.setSyncEnabled(true);
        ASSERT_TRUE(first.store());
        // A mount table of its own: nothing mounted below the mount roots but "/mnt/disk".
        m_Volumes.Write("proc/self/mountinfo",
                  "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                  "40 22 8:17 / /mnt/disk rw - ext4 /dev/sdb1 rw\n");
        m_Ports.notifier = &m_Notifier;
        // Programs are recorded instead of started; true reports a successful start.
        m_Ports.startProgram = [this](const std::vector<std::string>& argv) {
            m_Started.push_back(argv);
            return true;
        };
        m_Ports.programFolder = "/opt/quillfen/bin";
        m_Ports.backup.opener = &m_Opener;
        m_Ports.backup.volumes.root = m_Volumes.Path();
        // Matches the folder named "Excluded" that the status column test creates, and no other
        // folder of these tests.
        m_Ports.backup.excludedFolderPatterns = [] { return std::vector<std::string>{"*/Excluded"}; };
        // The ports read the members at the time of the call, so a test changes the number by
        // assigning to it, even after Make().
        m_Ports.backup.myLocks = [this] { return m_Locks; };
        m_Ports.backup.violations = [this] { return m_Violations; };
    }

    // Writes the selection to disk without telling a controller. Call it before Make(), or follow
    // it with LoadStorageSettings(), because the tab works on the selection it loaded.
    void Select(const std::vector<std::string>& paths) {
        client::zmr_StorageSettings storage(m_Base);
        storage.updateWithPolicyPaths(paths);
        ASSERT_TRUE(storage.store());
    }

    // The accounts live in the fixture because the controller keeps working with them; a second
    // call would replace them under an earlier controller.
    std::unique_ptr<CPrefPaneController> Make() {
        m_Accounts = std::make_unique<client::AccountList>(false, false);
        auto controller = std::make_unique<CPrefPaneController>(*m_Accounts, m_Loop, m_Ports, m_Host);
        EXPECT_TRUE(controller->Load());
        // Drops the events sent while loading, so tests count from here. The recorded settings
        // notifications are not cleared: loading is expected to send none.
        m_Notifier.events.clear();
        return controller;
    }

    // The clock moves first, so the pass of the loop already sees the new time. Nothing waits in
    // real time.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.RunInMode(0, false);
    }

    // Reads the file with a fresh object, so the result shows what was stored and not what the tab
    // holds in memory.
    std::vector<std::string> StoredTopLevel() {
        client::zmr_StorageSettings storage(m_Base);
        EXPECT_TRUE(storage.load());
        return storage.topLevelPaths();
    }

    // Declaration order matters: the home folder outlives the guard that uses it, and the clock
    // exists before the loop that is given its address.
    CTempFolder m_Home, m_Volumes, m_Disk;
    std::unique_ptr<testing_config::CPrivateSettingsHome> m_HomeGuard;
    std::string m_Base;
    platform::CVirtualClock m_Clock{1000.0, kTabStartAbsolute};
    platform::CEventLoop m_Loop{&m_Clock};
    CRecordingNotifier m_Notifier;
    CHost m_Host;
    CFakeOpener m_Opener;
    SPrefPanePorts m_Ports;
    std::unique_ptr<client::AccountList> m_Accounts;
    std::vector<std::vector<std::string>> m_Started;
    int m_Locks = 0, m_Violations = 0;
};

// Checks the rule for volumes against a mount table written for the test, so the machine's real
// mounts play no part.
TEST(IsPathOffline, OnlyPathsOnAVolumeThatNoMountHolds) {
    CTempFolder root;
    // The fifth field is the mount point. The table writes a blank in it as \040, octal for 32, so
    // the third entry has to be found as "/run/media/ada/USB Stick".
    root.Write("proc/self/mountinfo",
              "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
              "40 22 8:17 / /mnt/disk rw - ext4 /dev/sdb1 rw\n"
              "41 22 8:33 / /run/media/ada/USB\\040Stick rw - vfat /dev/sdc1 rw\n"
              "42 22 8:49 / /media/Backup rw - ext4 /dev/sdd1 rw\n");
    const SVolumeSources sources{root.Path(), nullptr};
    struct SCase {
        const char* path;
        bool offline;
    } cases[] = {
        {"/mnt/disk/Documents", false},       // mounted
        {"/mnt/gone/Documents", true},        // nothing mounted there
        {"/mnt/gone", true},                  // the volume itself
        {"/mnt", false},                      // the mount root is no volume
        {"/mnt/diskette/x", true},            // a longer name is another volume
        {"/run/media/ada/USB Stick/a", false},
        {"/run/media/ada/Other/a", true},
        {"/media/Backup/photos", false},      // mounted one level higher
        {"/media/ada/Gone/photos", true},
        {"/home/ada/missing", false},         // the system volume is never offline
        {"/mnt-like/x", false},
    };
    // The path is added to the message so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(IsPathOffline(c.path, sources), c.offline) << c.path;
}

TEST(IsPathExcludedByPatterns, CaseFoldedLeadingPartAtASlash) {
    const std::vector<std::string> patterns = {"*/cache", "/home/*/Private"};
    EXPECT_TRUE(IsPathExcludedByPatterns("/home/ada/CACHE", patterns));
    EXPECT_TRUE(IsPathExcludedByPatterns("/home/ada/Private/deeper", patterns));
    // After "cache" comes "d" and not a "/", so a longer name is not caught by the shorter
    // pattern.
    EXPECT_FALSE(IsPathExcludedByPatterns("/home/ada/cached", patterns));
    EXPECT_FALSE(IsPathExcludedByPatterns("/", patterns));
}

// The lines the issue names, each from the events that lead to it.
TEST_F(BackupTab, StatusLinesFromEvents) {
    const std::string docs = m_Disk.MakeFolder("Documents");
    Select({docs});
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    // 4 means logged in, the state in which the lines below are expected.
    controller->OnConnectionStatus(4, 0);

    // Stored bytes above the total: nothing remains.
    controller->OnAgentEvent("share_stats", {{"agent-id", "1"}, {"files", "12"}, {"folders", "3"}});
    // 90 stored bytes of 100 would leave 10 to go; total-progress counts on top, and 90 + 60 = 150
    // is past the total, so the backup reads as complete instead of showing a negative rest.
    controller->OnAgentEvent("store_status",
                             {{"agent-id", "1"}, {"total-bytes", "100"}, {"stored-bytes", "90"}, {"total-progress", "60"}});
    EXPECT_EQ(tab.BackupLine2().text, "Backup Complete");
    EXPECT_EQ(tab.BackupImage(), EStatusImage::kInSync);
    EXPECT_EQ(tab.BackupLine1().text, "12 files and 3 folders in backup (100 B)");

    // Another agent's backup does not count here.
    controller->OnAgentEvent("store_status", {{"agent-id", "2"}, {"total-bytes", "5000"}, {"stored-bytes", "0"}});
    controller->OnAgentEvent("scan_activity", {{"agent-id", "2"}, {"scanning", "1"}, {"files-scanned", "9"}});
    EXPECT_EQ(tab.BackupLine2().text, "Backup Complete");
    // The same kind of event from agent "1" does count, and scanning takes the place of the
    // complete line.
    controller->OnAgentEvent("scan_activity", {{"agent-id", "1"}, {"scanning", "1"}, {"files-scanned", "5"}});
    EXPECT_EQ(tab.BackupLine2().text, "Scanning folders (5 files indexed)");
    // Ends the scan; otherwise its line would keep hiding the remaining bytes checked next.
    controller->OnAgentEvent("scan_activity", {{"agent-id", "1"}, {"scanning", "0"}});

    // Remaining bytes: with an upload under way the estimate joins the size.
    controller->OnAgentEvent("store_status", {{"agent-id", "1"}, {"total-bytes", "3145728"}, {"stored-bytes", "1048576"},
                                              {"total-files", "10"}, {"stored-files", "0"}});
    // 3145728 - 1048576 = 2097152 bytes, which is 2.0 MB at 1024 × 1024 bytes each. No speed has
    // been reported yet, so there is no estimate.
    EXPECT_EQ(tab.BackupLine2().text, "2.0 MB remaining");
    controller->OnAgentEvent("store_progress", {{"count", "0"}});
    // The estimate goes by outputmax and not by the current output: 2097152 / 20971.52 gives 100
    // seconds, whereas 1000 bytes per second would give about 2097.
    controller->OnAgentEvent("speed_status", {{"output", "1000"}, {"outputmax", "20971.52"}});
    EXPECT_EQ(tab.BackupLine2().text, "2.0 MB (1 minute 42 seconds) remaining");  // 100 s + 10 × 0.2 s

    // The folder exists and the agent said nothing of it yet.
    EXPECT_EQ(tab.Cell(0, "status"), "0% Backed Up");
    EXPECT_EQ(tab.Cell(0, "share"), "Documents");
    EXPECT_EQ(tab.Cell(0, "path"), docs);
    EXPECT_EQ(tab.Cell(0, "other"), "");
    EXPECT_EQ(tab.Cell(7, "status"), "");

    // Projects: complete, then the storage link after the two blanks.
    EXPECT_EQ(tab.ProjectsLine2().text, "Sync Complete");
    controller->OnAgentEvent("sync_quota_status", {{"status", "2"}});
    // This is a reference to the tab's own line, so its contents change with the next update; the
    // checks on it are finished before the violations are set.
    const SLinkedText& line = tab.ProjectsLine2();
    EXPECT_EQ(line.text, "Sync Complete  Out of Storage - Click here for details");
    // The link starts at 15, after the 13 characters of "Sync Complete" and two blanks, and runs
    // 39 characters to the end of the text.
    EXPECT_EQ(line.text.substr(line.linkStart, line.linkLength), "Out of Storage - Click here for details");
    EXPECT_EQ(line.url, "zmr:dashboard?1");
    EXPECT_EQ(line.color, kAlertColor);
    // Violations come first; locks only without either.
    m_Violations = 2;
    // The counts come from ports and no event announces them, so the line has to be built again by
    // hand. The quota issue is still set here, which shows that violations win over it.
    tab.ShowProjectsStatus();
    EXPECT_EQ(tab.ProjectsLine2().text, "Sync Complete (2 sync violations)");
    EXPECT_EQ(tab.ProjectsLine2().text.substr(tab.ProjectsLine2().linkStart, tab.ProjectsLine2().linkLength),
              "2 sync violations");
    EXPECT_EQ(tab.ProjectsLine2().url, "zmr:fixPermissionViolationsWindow");
    m_Violations = 0;
    // Set while the quota issue still holds; the lock text can appear only after that issue is
    // forgotten below.
    m_Locks = 1;
    // A status other than logged in forgets the quota issue.
    controller->OnConnectionStatus(2, 0);
    // Logging in again does not bring the quota issue back, which leaves the locked file as the
    // one thing to report.
    controller->OnConnectionStatus(4, 0);
    EXPECT_EQ(tab.ProjectsLine2().text, "Sync Complete (1 file locked)");
    EXPECT_EQ(tab.ProjectsLine2().url, "zmr:lockedFilesWindow");
    // An empty colour means the default link colour: a locked file is not shown as an alert.
    EXPECT_EQ(tab.ProjectsLine2().color, "");
    controller->OnAgentEvent("progress-info-update", {{"time-left", "5 minutes left"}});
    tab.ShowProjectsStatus();
    EXPECT_EQ(tab.ProjectsLine2().text, "5 minutes left (1 file locked)");
    EXPECT_EQ(tab.ProjectsImage(), EStatusImage::kSyncing);
}

// One folder for each state of the status column, in the order of the rows checked below.
TEST_F(BackupTab, FolderStatusColumn) {
    const std::string done = m_Disk.MakeFolder("Done");
    const std::string excluded = m_Disk.MakeFolder("Excluded");
    Select({done, excluded, "/mnt/gone/Photos", m_Disk / "Missing", "/mnt/disk/Projects"});
    // Written before Make() because the storage records are read while loading. Stored equals
    // total, 2048 bytes or 2.0 KB, so the first folder is complete.
    WriteFile(m_Base + "/storage_folders.xml",
              "<stores><store><total>2048</total><stored>2048</stored><path>" + done + "</path></store></stores>");
    // The mount table is made up, so the real file system cannot answer for "/mnt/disk". Only "/"
    // and paths in the test's own folder are looked up on disk; of the others,
    // "/mnt/disk/Projects" alone is said to exist.
    m_Ports.backup.pathExists = [this](const std::string& path) {
        return path == "/" || path.rfind(m_Disk.Path(), 0) == 0 ? std::filesystem::exists(path)
                                                                 : path == "/mnt/disk/Projects";
    };
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    ASSERT_EQ(tab.Folders().size(), 5u);
    EXPECT_EQ(tab.Cell(0, "status"), "Fully Backed Up (2.0 KB)");
    // The folder exists on disk, so the state comes from the pattern and not from a missing
    // folder.
    EXPECT_EQ(tab.Cell(1, "status"), "Excluded (by policy)");
    // The path does not exist either, but an absent volume is reported as offline and not as a
    // missing folder.
    EXPECT_EQ(tab.Cell(2, "status"), "Volume offline");
    EXPECT_EQ(tab.Cell(3, "status"), "Folder is missing");
    // Exists on a mounted volume but has no storage record, which counts as nothing backed up yet.
    EXPECT_EQ(tab.Cell(4, "status"), "0% Backed Up");
    EXPECT_TRUE(tab.CanShowInFileManager({0}));
    EXPECT_FALSE(tab.CanShowInFileManager({2}));
    // The file manager button works on a single row, so two rows are refused even though both
    // folders exist.
    EXPECT_FALSE(tab.CanShowInFileManager({0, 1}));

    // The whole system volume goes by the name the file manager gives it.
    Select({"/"});
    // The tab keeps the selection it loaded, so the file written by Select() has no effect until
    // it is read again.
    tab.LoadStorageSettings();
    EXPECT_EQ(tab.Cell(0, "share"), "Computer");
    Select({done, "/mnt/gone/Photos"});
    tab.LoadStorageSettings();

    // An offline volume whose folder is not fully backed up shows in the backup line.
    controller->OnConnectionStatus(4, 0);
    // "Done" is fully stored, but "/mnt/gone/Photos" has no record and its volume is not mounted,
    // so the offline text is shown instead of a completed backup.
    controller->OnAgentEvent("share_stats", {{"agent-id", "1"}, {"files", "1"}, {"folders", "1"}});
    EXPECT_EQ(tab.BackupLine2().text, "Volume with incomplete backup is offline");
    EXPECT_EQ(tab.BackupImage(), EStatusImage::kPermissionViolation);
}

TEST_F(BackupTab, NoFoldersAsksForASelectionUnlessThePolicyChooses) {
    // Made without Select(), so no folder is selected while backup itself is still on.
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    controller->OnConnectionStatus(4, 0);
    EXPECT_EQ(tab.BackupLine1().text, "No backup configured");
    EXPECT_EQ(tab.BackupLine2().text, "Select folders for backup...");
    EXPECT_EQ(tab.BackupLine2().url, "zmr:backup_config+1");
    // The whole line is the link, from its first character to its last.
    EXPECT_EQ(tab.BackupLine2().linkLength, tab.BackupLine2().text.size());
    // Backup off and nothing selected: no backup tab.
    client::zmrAgentSettings first(m_Base);
    ASSERT_TRUE(first.load());
    first.setBackupEnabled(false);
    ASSERT_TRUE(first.store());
    // The file was changed behind the accounts' back; they have to read it again before the
    // notification makes the tab look at the setting.
    m_Accounts->reload();
    controller->NotifyAgentSettings(0x4000, "1");
    EXPECT_FALSE(tab.TabShown());
    // The controller's list of tabs must agree with the tab's own answer.
    const auto ids = controller->TabIds();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), kFoldersTab), ids.end());
}

// Checks the pause line against the virtual clock, and that a click on its link is handed to the
// tray application.
TEST_F(BackupTab, PauseLineCountsDownEverySecond) {
    auto controller = Make();
    // The general tab is selected for the countdown; DidUnselect at the end is its counterpart.
    controller->DidSelect(kGeneralTab);
    controller->OnConnectionStatus(1, 0);
    // The end is a point in absolute time, 90 × 60 = 5400 seconds from now, and not a duration.
    const double end = m_Clock.AbsoluteNow() + 90 * 60;
    controller->OnAgentEvent("request_suspend", {{"unsnoozeDate", std::to_string(end)}});
    EXPECT_EQ(controller->DetailLine(), "Connection paused, reconnects in 90 minutes, click to cancel");
    EXPECT_EQ(controller->DetailLink(), "zmr:unsnooze");
    // 5399 seconds are left, 89.98 minutes. Part minutes are dropped, so a single second is enough
    // to move from 90 to 89.
    Advance(1);
    EXPECT_EQ(controller->DetailLine(), "Connection paused, reconnects in 89 minutes, click to cancel");
    // 61 seconds have passed in all: 5339 seconds are left, 88.98 minutes, shown as 88.
    Advance(60);
    EXPECT_EQ(controller->DetailLine(), "Connection paused, reconnects in 88 minutes, click to cancel");
    controller->OnAgentEvent("agent-quit", {});
    EXPECT_EQ(controller->DetailLine(), "");
    EXPECT_EQ(controller->DetailLink(), "");

    // The link goes to the tray application; other schemes are not opened.
    controller->OpenLink("zmr:unsnooze");
    controller->OpenLink("https://example.com/");
    // Two links were opened but one program was started: the web address must not reach the tray
    // application.
    ASSERT_EQ(m_Started.size(), 1u);
    EXPECT_EQ(m_Started[0], (std::vector<std::string>{"/opt/quillfen/bin/brimo-quillfen", "zmr:unsnooze"}));
    controller->DidUnselect();
}

TEST_F(BackupTab, RemovingAsksThenStoresAndTellsTheAgent) {
    const std::string a = m_Disk.MakeFolder("A");
    const std::string b = m_Disk.MakeFolder("B");
    Select({a, b});
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    tab.RemoveFolders({0});
    ASSERT_EQ(m_Host.asked.size(), 1u);
    EXPECT_EQ(m_Host.asked[0].title, "Brimo Quillfen Settings");
    EXPECT_EQ(m_Host.asked[0].text, "Remove selected folders?");
    EXPECT_EQ(m_Host.asked[0].buttons, (std::vector<std::string>{"No", "Yes"}));
    // Index 0 is "No": the file keeps both folders and no notification goes out.
    m_Host.answer(0);
    EXPECT_EQ(StoredTopLevel().size(), 2u);
    EXPECT_TRUE(m_Notifier.settings.empty());

    // The refused question left the list as it was, so row 0 still means folder A.
    tab.RemoveFolders({0});
    m_Host.answer(1);
    EXPECT_EQ(StoredTopLevel(), std::vector<std::string>{b});
    EXPECT_EQ(tab.Folders(), std::vector<std::string>{b});
    ASSERT_EQ(m_Notifier.settings.size(), 1u);
    // 0x2 is the hint for a changed selection; it goes to the agent "1" once for the whole
    // removal.
    EXPECT_EQ(m_Notifier.settings[0], (std::pair<std::string, unsigned>{"1", 0x2}));
}

// The selection file cannot be replaced (a folder in its place): nothing is told, the list keeps
// the folders the agent still backs up, and the user is told.
TEST_F(BackupTab, FailedRemovalIsNotReportedAsDone) {
    const std::string a = m_Disk.MakeFolder("A");
    const std::string b = m_Disk.MakeFolder("B");
    Select({a, b});
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    // The file has to go first, because a folder cannot be created under a name that a file holds.
    std::filesystem::remove(m_Base + "/storage_info.plist");
    // The folder has something in it, so a file can neither be renamed onto it nor replace it
    // after a plain removal.
    std::filesystem::create_directories(m_Base + "/storage_info.plist/in-the-way");
    tab.RemoveFolders({0});
    m_Host.answer(1);
    EXPECT_TRUE(m_Notifier.settings.empty());
    // The removal must not stay in the tab's memory when storing fails, or the list would differ
    // from what is on disk.
    EXPECT_EQ(tab.Folders(), (std::vector<std::string>{a, b}));
    // The first question was the removal itself; the second tells the user about the failure.
    ASSERT_EQ(m_Host.asked.size(), 2u);
    EXPECT_NE(m_Host.asked[1].text.find("could not be saved"), std::string::npos);
}

// Follows the switch through a refusal, switching on and switching off, with the folders and hint
// bits that belong to each step.
TEST_F(BackupTab, PolicySwitchWarnsThenRestoresThePolicyPaths) {
    Select({m_Disk.MakeFolder("Mine")});
    {
        // The policy's folders as the agent stores them.
        plist_t dict = nullptr;
        // The policy's paths are put straight into the settings file that SetUp stored, before
        // Make() loads it.
        const std::string file = m_Base + "/user_info.plist";
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &dict);
        ASSERT_NE(dict, nullptr);
        plist_t paths = plist_new_array();
        // The array takes over the string and the dictionary takes over the array, so freeing the
        // dictionary at the end releases all three. The XML buffer is separate and has its own
        // free().
        plist_array_append_item(paths, plist_new_string("/srv/policy"));
        plist_dict_set_item(dict, "policy_backup_paths", paths);
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(dict, &xml, &length);
        WriteFile(file, std::string(xml, length));
        free(xml);
        plist_free(dict);
    }
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    EXPECT_FALSE(tab.PolicyOn());
    EXPECT_TRUE(tab.PolicyEnabled());
    EXPECT_TRUE(tab.ManageEnabled());

    tab.SetPolicy(true);
    ASSERT_EQ(m_Host.asked.size(), 1u);
    EXPECT_EQ(m_Host.asked[0].title, "WARNING");
    EXPECT_TRUE(m_Host.asked[0].critical);
    EXPECT_NE(m_Host.asked[0].text.find(CBackupTab::PolicyTitle()), std::string::npos);
    // The buttons stand the other way round than in the removal question: here 0 is "Yes" and 1 is
    // "No".
    m_Host.answer(1);  // "No"
    EXPECT_FALSE(tab.PolicyOn());
    EXPECT_TRUE(m_Notifier.settings.empty());

    tab.SetPolicy(true);
    m_Host.answer(0);  // "Yes"
    EXPECT_TRUE(tab.PolicyOn());
    EXPECT_FALSE(tab.ManageEnabled());
    // The folder "Mine" is replaced and not added to: the selection now holds just the policy's
    // path.
    EXPECT_EQ(StoredTopLevel(), std::vector<std::string>{"/srv/policy"});
    ASSERT_EQ(m_Notifier.settings.size(), 1u);
    // 0x4002 joins 0x4000 for the policy switch and 0x2 for the selection, so both changes travel
    // in one notification.
    EXPECT_EQ(m_Notifier.settings[0], (std::pair<std::string, unsigned>{"1", 0x4002}));
    client::zmrAgentSettings stored(m_Base);
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.policyControlsBackup(), 1);

    // Switching off takes effect without a question. The hint is 0x4000 without 0x2, since the
    // selection is not written this time.
    tab.SetPolicy(false);
    ASSERT_EQ(m_Notifier.settings.size(), 2u);
    EXPECT_EQ(m_Notifier.settings[1].second, 0x4000u);
    // Loaded again because the object still holds the values read before the switch went off.
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.policyControlsBackup(), 0);
}

TEST_F(BackupTab, StorageWindowOpensOneSelectionWindowAndConnectsANewSetup) {
    auto controller = Make();
    // Set after Make(), so it is the event below, and not loading, that finds the flags. The value
    // is the id of the agent they are meant for.
    client::zmr_PersistentFlag::set("open_sharing_window", "1");
    client::zmr_PersistentFlag::set("scan_share_info", "1");
    controller->OnAgentEvent("storage_window", {});
    // The request is used up once the window opens, so it cannot open the window again later.
    EXPECT_FALSE(client::zmr_PersistentFlag::isSet("open_sharing_window", "1"));
    EXPECT_EQ(m_Host.selected.back(), kFoldersTab);
    ASSERT_EQ(m_Opener.opened.size(), 1u);
    // The fake still holds the first callback and so reports an open window; the second request
    // must not open another.
    controller->OnAgentEvent("storage_window", {});
    EXPECT_EQ(m_Opener.opened.size(), 1u);  // one window at a time

    // Finishing the selection completes the new setup: the scan flag is cleared, the tray
    // application is started and the agent is asked to connect.
    m_Opener.Close(true);
    EXPECT_FALSE(client::zmr_PersistentFlag::isSet("scan_share_info", "1"));
    ASSERT_EQ(m_Started.size(), 1u);
    EXPECT_EQ(m_Started[0][0], "/opt/quillfen/bin/brimo-quillfen");
    // Make() cleared the events of loading, so the connect request is the only one counted.
    ASSERT_EQ(m_Notifier.events.size(), 1u);
    EXPECT_EQ(m_Notifier.events[0].name, "request_connect");
    EXPECT_EQ(m_Notifier.events[0].agentId, "1");

    // A cancelled window changes nothing.
    controller->Backup()->OpenSharingWindow();
    m_Opener.Close(false);
    // Still the one start from before: closing without finishing does not start the tray
    // application again.
    EXPECT_EQ(m_Started.size(), 1u);
}

// The "already running" alert needs both result 1 and running 1, while result 3 is a failure by
// itself. A missing result reads as 0 and stays silent, as the last case shows.
TEST_F(BackupTab, ProjectLoaderAnswers) {
    auto controller = Make();
    struct SCase {
        TEventPairs values;
        const char* title;  // nullptr: no alert
    } cases[] = {
        {{{"result", "1"}, {"running", "1"}}, "Project Loader already running"},
        {{{"result", "3"}}, "Project Loader failed"},
        {{{"result", "1"}, {"running", "0"}}, nullptr},
        {{{"result", "0"}, {"running", "1"}}, nullptr},
        {{{"running", "1"}}, nullptr},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that a question from the case before is not counted again.
        m_Host.asked.clear();
        controller->OnAgentEvent("project_import_response", c.values);
        if (!c.title) {
            EXPECT_TRUE(m_Host.asked.empty());
            continue;
        }
        ASSERT_EQ(m_Host.asked.size(), 1u) << c.title;
        EXPECT_EQ(m_Host.asked[0].title, c.title);
        EXPECT_EQ(m_Host.asked[0].buttons, std::vector<std::string>{"Close"});
    }
}

TEST_F(BackupTab, RestoreButtonAndRefusedLoginFollowTheirAgent) {
    auto controller = Make();
    CBackupTab& tab = *controller->Backup();
    controller->OnAgentEvent("restore_progress", {{"count", "4"}});
    EXPECT_TRUE(tab.RestoreProgressShown());
    // A missing count reads as 0, so an event without values hides the restore progress.
    controller->OnAgentEvent("restore_progress", {});
    EXPECT_FALSE(tab.RestoreProgressShown());

    controller->OnConnectionStatus(5, 0);
    controller->OnAgentError("Login failed");
    EXPECT_EQ(controller->DetailLine(), "Login failed");
    // The error belongs to agent "1"; a disconnect request that names another agent must leave it
    // on screen.
    controller->OnAgentEvent("request_disconnect", {{"agent-id", "2"}});
    EXPECT_EQ(controller->DetailLine(), "Login failed");
    controller->OnAgentEvent("request_disconnect", {{"agent-id", "1"}});
    EXPECT_EQ(controller->DetailLine(), "");
}

}  // namespace
}  // namespace velko::prefpane
