/*
 * Checks the backup selection at two levels. The first group drives CSharingWindowModel on its
 * own: quota arithmetic, the list of excluded files, and which hints a save posts when a file
 * cannot be written. The second opens the real window over a temporary account and a data folder
 * of known size, waits for the folder scan by pumping Qt events, then works the tree and the
 * buttons and compares the files on disk, the posted hints and the `finished` calls. No exec()
 * loop runs here, so a closed window is destroyed when a test sends the DeferredDelete events
 * itself, which has to happen before the next window is opened.
 */
#include "client/common/backup/BackupSelectionWindow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>

#include "client/common/FilterSettings.h"
#include "client/common/StorageSettings.h"
#include "client/common/backup/FileSystemItem.h"
#include "client/common/backup/FolderTreeModel.h"
#include "client/common/testing/ClientTestHome.h"
#include "client/common/ui/testing/UiTestApp.h"
#include "common/config/ConfigStore.h"
#include "common/notify/Notifications.h"
#include "common/system/testing/PrivateBus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

// fontconfig keeps its configuration for the life of the process and Qt never hands it back.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velko::client::backup {
namespace {

using velko::testing::CChildProcess;
constexpr double kLimit = 30;

// Tests the condition before pumping, so one that already holds returns true without handling an
// event. After 60000 ms it returns false and leaves the failure to the caller's assertion.
// Deferred deletes are not carried out by this pumping, so a window that closes meanwhile stays
// allocated.
bool RunEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// The limit is the quota less what is already used: 10 GiB with 4 GiB used leaves 6 GiB, which
// still fits exactly, while one byte more does not. A quota of -1 means unlimited, and okEnabled
// then gives nullopt instead of a yes or no.
TEST(SharingWindowModel, QuotaVerdicts) {
    CSharingWindowModel m("", "1");
    const int64_t GiB = 1073741824;
    struct {
        std::optional<SQuotaValues> quota;
        int64_t selection;
        EQuotaVerdict verdict;
        std::optional<bool> ok;
    } table[] = {
        {std::nullopt, 5 * GiB, EQuotaVerdict::kFits, true},  // no record: 5 GiB
        {std::nullopt, 5 * GiB + 1, EQuotaVerdict::kOverQuota, false},
        {SQuotaValues{10 * GiB, 4 * GiB, 0}, 6 * GiB, EQuotaVerdict::kFits, true},
        {SQuotaValues{10 * GiB, 4 * GiB, 0}, 6 * GiB + 1, EQuotaVerdict::kOverQuota, false},
        {SQuotaValues{-1, 4 * GiB, 0}, 100 * GiB, EQuotaVerdict::kUnlimited, std::nullopt},
    };
    for (const auto& row : table) {
        m.setQuotaValues(row.quota);
        EXPECT_EQ(m.verdict(row.selection), row.verdict) << row.selection;
        EXPECT_EQ(m.okEnabled(row.selection, false), row.ok) << row.selection;
    }
    // The last row left the model unlimited, so the 5 GiB default is put back first. One byte
    // would fit easily, so the false below comes from the pending sizes alone.
    m.setQuotaValues(std::nullopt);
    EXPECT_EQ(m.okEnabled(1, true), std::optional<bool>(false));  // limited quota, sizes still coming
}

// The result is the number of refused paths, and the repeated /h/b.txt is dropped without counting
// as one. The expected order ignores case first and lets bytes break the tie: plain byte order
// would put B.txt ahead of a.txt.
TEST(SharingWindowModel, ExcludedFilesAreDistinctByteForByte) {
    velko::testing::CTempFolder dir;
    CSharingWindowModel m(dir.Path(), "1");
    m.loadExcludedFiles();
    EXPECT_EQ(m.addExcludedFiles({"/h/b.txt", "/h/B.txt", "/h/a.txt", "/h/b.txt"}), 0u);
    EXPECT_EQ(m.excludedFiles(), (std::vector<std::string>{"/h/a.txt", "/h/B.txt", "/h/b.txt"}));
    EXPECT_TRUE(m.excludedFilesModified());
    m.removeExcludedFiles({"/h/B.txt"});
    EXPECT_EQ(m.excludedFiles(), (std::vector<std::string>{"/h/a.txt", "/h/b.txt"}));
    EXPECT_EQ(CSharingWindowModel::excludeSummary(0, 0), "");
    EXPECT_EQ(CSharingWindowModel::excludeSummary(1, 0), "1 active exclude filter");
    EXPECT_EQ(CSharingWindowModel::excludeSummary(1, 2), "3 active exclude filters");
}

// 50001 distinct paths against a limit of 50000 leave one refused and the rest stored. Once the
// list is full, a path it already holds still counts as 0 refused, while a new one counts as 1.
TEST(SharingWindowModel, TheFileBeyondTheAgentsLimitIsRefused) {
    CSharingWindowModel m("", "1");
    EXPECT_EQ(m.maxExcludedFiles(), 50000u);
    std::vector<std::string> paths;
    for (int i = 0; i < 50001; ++i) paths.push_back("/f/" + std::to_string(i));
    EXPECT_EQ(m.addExcludedFiles(paths), 1u);
    EXPECT_EQ(m.excludedFiles().size(), 50000u);
    EXPECT_EQ(m.addExcludedFiles({"/f/0"}), 0u);  // already listed: nothing to refuse
    EXPECT_EQ(m.addExcludedFiles({"/f/new"}), 1u);
}

struct SNotes {
    std::vector<std::pair<std::string, int>> posted;
    // The returned function keeps a pointer to this object, so the SNotes must outlive every model
    // that holds it and must not be moved.
    std::function<void(const std::string&, int)> Recorder() {
        return [this](const std::string& id, int hint) { posted.push_back({id, hint}); };
    }
};

// Builds the stored form of a selection: an array of [path, flag] pairs, with true for a folder
// that is backed up. Appending hands each node to its parent, so the caller frees just the
// returned list.
plist_t Selection(const std::string& path) {
    plist_t list = plist_new_array();
    plist_t pair = plist_new_array();
    plist_array_append_item(pair, plist_new_string(path.c_str()));
    plist_array_append_item(pair, plist_new_bool(1));
    plist_array_append_item(list, pair);
    return list;
}

// A directory standing where a plist belongs makes that one write fail. Hint 0x2 stands for the
// selection and filters, 0x1000 for the list of excluded files, and each is posted only if its own
// store succeeded. save returns an empty string on success and an error text otherwise.
TEST(SharingWindowModel, AFailedStoreIsReportedAndNotAnnounced) {
    velko::testing::CTempFolder dir;
    const std::string account = dir.MakeFolder("account");
    zmr_StorageSettings storage(account);
    zmr_FilterSettings filters(account);
    CSharingWindowModel m(account, "4");
    SNotes notes;
    m.notify = notes.Recorder();
    plist_t selection = Selection("/data");

    // The selection cannot be written: nothing is posted.
    dir.MakeFolder("account/storage_info.plist");
    EXPECT_NE(m.save(selection, storage, filters), "");
    EXPECT_TRUE(notes.posted.empty());
    rmdir((account + "/storage_info.plist").c_str());

    // The excluded files cannot: the selection and filters are announced, the list is not.
    m.addExcludedFiles({"/data/skip.iso"});
    dir.MakeFolder("account/excluded_files.plist");
    EXPECT_NE(m.save(selection, storage, filters), "");
    EXPECT_EQ(notes.posted, (std::vector<std::pair<std::string, int>>{{"4", 0x2}}));
    // The flag has to survive the failed write: it is what makes the next save write the list
    // again and post 0x1000.
    EXPECT_TRUE(m.excludedFilesModified());
    rmdir((account + "/excluded_files.plist").c_str());

    notes.posted.clear();
    EXPECT_EQ(m.save(selection, storage, filters), "");
    EXPECT_EQ(notes.posted, (std::vector<std::pair<std::string, int>>{{"4", 0x1000}, {"4", 0x2}}));
    plist_free(selection);
}

// The window over a fixture home: the account's selection, a data folder of known size.
class SelectionWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // OK posts to the session bus: a private one, made before anything of this process opens
        // the bus, so other test processes never hear ours and the observer hears every post.
        m_PrivateBus = velko::testing::UsePrivateSessionBus();
        velko::ui::testing::UiTestApp();
        m_Data = m_Dir.MakeFolder("data");
        // The expected selection is 3000 + 500 = 3500 bytes; the 999 bytes of .hidden are not
        // counted. The folder with markup in its name is empty and adds nothing.
        m_Dir.Write("data/a.txt", std::string(3000, 'a'));
        m_Dir.Write("data/sub/b.txt", std::string(500, 'b'));
        m_Dir.Write("data/sub/.hidden", std::string(999, 'h'));
        m_Dir.MakeFolder("data/<b>bold&amp;");
        m_Account = m_Home.Config();
        // The window reads its selection from the account folder, so it must be stored before Open
        // is called.
        zmr_StorageSettings storage(m_Account);
        plist_t sel = Selection(m_Data);
        storage.setPathsAndFlags(sel);
        plist_free(sel);
        ASSERT_TRUE(storage.store());
        // A single volume and a home inside the temporary folder keep the tree independent of the
        // machine's mounts and of the real user's folders.
        SFolderTreeSources s;
        s.volumePaths = [] { return std::vector<std::string>{"/"}; };
        s.home = m_Dir.MakeFolder("home");
        s.desktop = s.home + "/Desktop";
        s.documents = s.home + "/Documents";
        zmr_FileSystemItem::setSources(s);
    }
    // The sources are static and would otherwise stay in place after this test, still naming its
    // temporary folders.
    void TearDown() override { zmr_FileSystemItem::setSources({}); }

    // Returns once the first scan is over, so sizes and verdict can be checked at once. The window
    // owns itself: the test must close it and send the deferred deletes, and `finished` writes
    // into this fixture. The empty pattern list replaces the service's own patterns, which nullopt
    // would select. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    zmr_SharingWindowController* Open(std::optional<SQuotaValues> quota) {
        SBackupSelectionOptions o;
        o.accountFolder = m_Account;
        o.agentId = "1";
        o.folderPatterns = std::vector<std::string>{};
        o.loadQuota = [quota] { return quota; };
        o.finished = [this](bool ok, int64_t bytes) { m_Finished.push_back({ok, bytes}); };
        auto* w = OpenBackupSelectionWindow(nullptr, std::move(o));
        EXPECT_TRUE(RunEventsUntil([w] { return !w->computationInProgress(); }));
        return w;
    }

    client::testing::CClientTestHome m_Home;
    velko::testing::CTempFolder m_Dir;
    std::string m_Data;
    std::string m_Account;
    // One entry for each closed window, in closing order; it adds up over several Open calls in
    // one test.
    std::vector<std::pair<bool, int64_t>> m_Finished;
    bool m_PrivateBus = false;
};

// With 3500 bytes selected, 10000 free bytes give the green text, while 10000 - 8000 = 2000 give
// the red one and disable OK. An unlimited quota shows neither text and leaves OK enabled.
TEST_F(SelectionWindow, VerdictFollowsTheQuota) {
    struct {
        std::optional<SQuotaValues> quota;
        bool red, green, okEnabled;
    } table[] = {
        {SQuotaValues{-1, 0, 0}, false, false, true},
        {SQuotaValues{10000, 0, 0}, false, true, true},
        {SQuotaValues{10000, 8000, 0}, true, false, false},
    };
    for (const auto& row : table) {
        auto* w = Open(row.quota);
        EXPECT_EQ(w->selectionSize(), 3500);
        EXPECT_EQ(w->redText()->isVisibleTo(w), row.red);
        EXPECT_EQ(w->greenText()->isVisibleTo(w), row.green);
        EXPECT_EQ(w->okButton()->isEnabled(), row.okEnabled);
        w->cancelSharingWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(m_Finished.size(), 3u);
    EXPECT_FALSE(m_Finished.back().first);
}

TEST_F(SelectionWindow, RowsShowNamesAsTextAndSizes) {
    auto* w = Open(std::nullopt);
    QModelIndex data = w->treeModel()->indexForPath(m_Data);
    ASSERT_TRUE(data.isValid());
    // 3500 / 1024 is 3.4 after rounding. A known size follows two spaces, the placeholder for an
    // unknown one follows a single space, and the later check relies on that difference.
    EXPECT_EQ(data.data(Qt::DisplayRole).toString().toStdString(), "data  (3.4 KB)");
    // Markup in a name is shown as it is written.
    QModelIndex bold = w->treeModel()->indexForPath(m_Data + "/<b>bold&amp;");
    ASSERT_TRUE(bold.isValid());
    // Shown before its size is known, it is sent for scanning.
    EXPECT_EQ(bold.data(Qt::DisplayRole).toString().toStdString(), "<b>bold&amp; (--- KB)");
    auto* boldItem = w->treeModel()->itemAt(bold);
    ASSERT_TRUE(RunEventsUntil([boldItem] { return boldItem->getScanningState() == zmr_FileSystemItem::kSubtreeScanned; }));
    EXPECT_TRUE(bold.data(Qt::DisplayRole).toString().startsWith("<b>bold&amp;  ("))
        << bold.data(Qt::DisplayRole).toString().toStdString();
    // Unchecking a subfolder takes its bytes out of the selection.
    QModelIndex sub = w->treeModel()->indexForPath(m_Data + "/sub");
    ASSERT_TRUE(w->treeModel()->setData(sub, Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_TRUE(RunEventsUntil([w] { return !w->computationInProgress(); }));
    EXPECT_EQ(w->selectionSize(), 3000);
    // Plain text keeps a path shown in a message from being read as markup.
    EXPECT_EQ(w->errorLabel()->textFormat(), Qt::PlainText);
    w->cancelSharingWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(SelectionWindow, FailedStoreKeepsTheWindowOpen) {
    auto* w = Open(std::nullopt);
    // Becomes null when the window is destroyed, so it can be tested where the raw pointer could
    // not.
    QPointer<zmr_SharingWindowController> alive(w);
    ASSERT_EQ(unlink((m_Account + "/storage_info.plist").c_str()), 0);
    ASSERT_EQ(mkdir((m_Account + "/storage_info.plist").c_str(), 0700), 0);
    w->okButton()->click();
    // Without this, a window that had already scheduled its deletion would still look alive below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(alive);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->errorLabel()->isVisibleTo(w));
    EXPECT_FALSE(w->errorLabel()->text().isEmpty());
    EXPECT_TRUE(m_Finished.empty());
    rmdir((m_Account + "/storage_info.plist").c_str());
    w->okButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);
    ASSERT_EQ(m_Finished.size(), 1u);
    EXPECT_EQ(m_Finished[0], (std::pair<bool, int64_t>{true, 3500}));
}

// Both kinds of change are pending when Cancel is clicked, and neither may reach the disk or the
// agent. The second window starts from the stored state again: it reports 3500 bytes, so the
// unchecked subfolder was forgotten, and its list counts as unmodified, so 0x1000 is not posted.
TEST_F(SelectionWindow, CancelStoresNothingAndUnchangedExclusionsAreNotAnnounced) {
    const std::string before = velko::testing::ReadFile(m_Account + "/storage_info.plist");
    std::vector<std::pair<std::string, int>> posted;
    auto* w = Open(std::nullopt);
    w->model().notify = [&](const std::string& id, int hint) { posted.push_back({id, hint}); };
    w->addExcludedFiles({m_Data + "/a.txt"});
    ASSERT_TRUE(w->treeModel()->setData(w->treeModel()->indexForPath(m_Data + "/sub"), Qt::Unchecked,
                                        Qt::CheckStateRole));
    w->cancelButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(velko::testing::ReadFile(m_Account + "/storage_info.plist"), before);
    // Reading the list leaves an empty file where there was none; nothing is written into it.
    EXPECT_EQ(velko::testing::ReadFile(m_Account + "/excluded_files.plist"), "");

    // OK without a change to the excluded files: the selection's hint alone.
    w = Open(std::nullopt);
    // Each window has its own model, so the recorder must be set again after every Open.
    w->model().notify = [&](const std::string& id, int hint) { posted.push_back({id, hint}); };
    w->okButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(posted, (std::vector<std::pair<std::string, int>>{{"1", 0x2}}));
    // Reading the list leaves an empty file where there was none; nothing is written into it.
    EXPECT_EQ(velko::testing::ReadFile(m_Account + "/excluded_files.plist"), "");
    ASSERT_EQ(m_Finished.size(), 2u);
    EXPECT_EQ(m_Finished[0].first, false);
    EXPECT_EQ(m_Finished[1], (std::pair<bool, int64_t>{true, 3500}));
}

TEST_F(SelectionWindow, OkWritesTheThreeFilesAndTellsTheAgentOnce) {
    if (!m_PrivateBus) GTEST_SKIP() << "no dbus-daemon for a private bus";
    auto* w = Open(std::nullopt);
    m_Dir.MakeFolder("data/more");
    QModelIndex sub = w->treeModel()->indexForPath(m_Data + "/sub");
    ASSERT_TRUE(w->treeModel()->setData(sub, Qt::Unchecked, Qt::CheckStateRole));
    // The two paths differ in case alone, and both must be listed and later stored.
    w->addExcludedFiles({m_Data + "/a.txt", m_Data + "/A.txt"});
    EXPECT_EQ(w->excludedFilesList()->count(), 2);

    CChildProcess peer;
    ASSERT_TRUE(peer.Start({VELKO_NOTIFY_PEER, "observe", "3", "1"}));
    // The observer must be listening before OK is clicked, or it would miss the first hints.
    ASSERT_TRUE(peer.ReadUntilContains("ready\n", kLimit)) << peer.Output();
    // With a limited quota OK stays disabled while sizes are being computed, and click() on a
    // disabled button does nothing.
    ASSERT_TRUE(RunEventsUntil([w] { return !w->computationInProgress(); }));
    w->okButton()->click();
    // An end marker sent after the real hints: once it arrives, everything posted before it has
    // arrived too, so the exact comparison below also proves that no hint was sent twice.
    NotifyAgentSettingsChanged(std::string("1"), 0x7777);
    ASSERT_TRUE(peer.ReadUntilContains("hint=0x7777", kLimit)) << peer.Output();
    const std::string out = peer.Output();
    // The 6 skips "ready\n" itself, leaving just the hints.
    EXPECT_EQ(out.substr(out.find("ready\n") + 6),
              "settings agent=1 hint=0x1000\nsettings agent=1 hint=0x2\nsettings agent=1 hint=0x7777\n");

    zmr_StorageSettings storage(m_Account);
    ASSERT_TRUE(storage.load());
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(storage.pathsAndFlags(), &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    // The unchecked subfolder is stored as a pair of its own with false, beside its checked
    // parent. The match includes the line break and two tabs that the XML writer puts between the
    // members of a pair.
    EXPECT_NE(text.find(m_Data + "/sub</string>\n\t\t<false/>"), std::string::npos) << text;
    plist_t files = LoadArrayFromFile(m_Account + "/excluded_files.plist");
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(plist_array_get_size(files), 2u);
    plist_free(files);
    struct stat st {};
    // The filter file is written by OK even though this test changed no filter.
    EXPECT_EQ(stat((m_Account + "/filter_info.plist").c_str(), &st), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(m_Finished.size(), 1u);
    // 3500 less the 500 bytes of the unchecked subfolder; the 3000 bytes of a.txt still count
    // although it is on the excluded list.
    EXPECT_EQ(m_Finished[0], (std::pair<bool, int64_t>{true, 3000}));
}

}  // namespace
}  // namespace velko::client::backup
