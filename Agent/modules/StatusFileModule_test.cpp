/*
 * Drives the status report module through its client callbacks on a virtual clock and checks the
 * table of values it keeps and the report it writes. The fixture binds one module to a temporary
 * folder, a recording session and manager, and provider lambdas that read the fixture's own
 * fields, so a test sets a figure, sends an event and reads the result back. Time moves only when
 * a test advances it. The tests without the fixture cover the format by itself: escaping, parsing,
 * and replacement of the file while a second process that runs this same binary is killed.
 */
#include "Agent/modules/StatusFileModule.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Agent/modules/testing/RecordingSession.h"
#include "common/config/Configuration.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

using modules_test::CRecordingManager;
using modules_test::CRecordingSession;
using Params = std::map<std::string, std::string>;

// Without VELKO_SOURCE_DIR the path is relative to the current directory, so the comparison with
// the expected report then needs a run from the source root.
std::string SourceFile(const std::string& relative) {
    const char* source = getenv("VELKO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/" + relative;
}

// xmllint, the tool an outside program would check the file with.
bool XmlLintAccepts(const std::string& path) { return testing::RunProgram({"xmllint", "--noout", path}) == 0; }

// Names in the folder that start with the temporary prefix, which is how an unfinished rewrite
// shows. A folder that cannot be opened gives an empty list, the same answer as one with nothing
// left over.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        // rfind with position 0 can match only at the start of the name, so this is a prefix test
        // and a name that holds the prefix further on is not counted.
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name).rfind(CStatusFileModule::kTemporaryPrefix, 0) == 0) names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

// The configuration, session and manager are declared before m_Module and so are destroyed after
// it, as the module keeps pointers it does not own. Initialize is left to each test, because some
// need a previous file or settings in place first.
class StatusFileModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock goes in before any test calls Initialize, so that the 10 s and 300 s timer is
        // armed against virtual time.
        platform::SetClock(&m_Clock);
        SetNotificationManager(&m_Manager);
        m_Config.m_ConfigurationFolder = m_Home.Path();
        // The angle brackets are there on purpose: the id goes into the report and has to be
        // escaped on the way.
        m_Config.rcid = "77<1>";
        m_Module.SetBuildDate("Thu Nov  3 08:34:35 2022");
        m_Module.SetEndpoint([] { return CStatusFileModule::SEndpoint{"srv.example", 443}; });
        // The lambda returns m_Restores as it is at the time of the call, so a test changes the
        // figures by assigning the field before it sends a restore event.
        m_Module.SetRestoreSummary([this] { return m_Restores; });
        m_Module.SetIdleState([this] { return m_Idle; });
    }
    void TearDown() override {
        // Halt comes first because it still writes a last report and the module is joined to the
        // manager; the manager and the clock may be withdrawn only after that.
        m_Module.Halt();
        SetNotificationManager(nullptr);
        platform::SetClock(nullptr);
    }
    // Moves the clock, then runs the event loop with no waiting time so that a timer that has come
    // due fires. Advancing m_Clock alone changes the time the module sees but fires nothing.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        platform::CEventLoop::Current()->RunInMode(0, false);
    }
    std::string File() const { return m_Home.File(CStatusFileModule::kFileName); }
    // Looks the name up without creating it, unlike the module's own lookup, and gives "(absent)"
    // so that a value that was not stored can be told from an empty one.
    std::string Value(const std::string& name) {
        auto it = m_Module.Values().find(name);
        return it == m_Module.Values().end() ? "(absent)" : it->second;
    }
    // One connection's path: 2 is connecting, 3 authenticating and 4 online.
    void LogIn(long time) {
        m_Module.OnConnectionStatusChanged(2, time);
        m_Module.OnConnectionStatusChanged(3, time);
        m_Module.OnConnectionStatusChanged(4, time);
    }

    platform::CVirtualClock m_Clock;
    testing::CTempFolder m_Home;
    CConfiguration m_Config;
    CRecordingSession m_Session;
    CRecordingManager m_Manager;
    CStatusFileModule m_Module;
    CStatusFileModule::SRestoreSummary m_Restores;
    bool m_Idle = false;
};

// A whole session: the values carried over, the counters, the progress figures, the errors and
// the texts that need escaping, compared with the file an outside tool expects.
TEST_F(StatusFileModuleTest, ScriptedSessionWritesTheExpectedReport) {
    // Has to exist before Initialize, which loads it. It holds a counter at 41 for the three
    // logins below to carry on from, a value without a name, and a value that shares its name with
    // the list of backed-up folders.
    const std::string prior = m_Home.Write(CStatusFileModule::kFileName,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<status-report now=\"1\" platform=\"linux\">"
                 "<value name=\"setup-active\">1</value>\n<value name=\"backup-configuration\">x</value>\n"
                 "<value name=\"agent-connect-counter\">41</value>\n<value name=\"\">nameless</value>\n"
                 "<list name=\"backup-configuration\"><item>/old</item>\n</list>\n</status-report>\n");
    // The ampersands here and in the folder below are plain text, so the report must escape them;
    // the project list further down is XML already and brings its own &amp;.
    m_Config.master_project_folder = "/home/u/R&D Projects";
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    folders->SetTopLevelPathStored("/home/u/Notes & Drafts", true);
    folders->SetTopLevelPathStored("/home/u/Pictures", true);
    m_Config.m_StorageConfiguration->SetFolderConfiguration(folders);
    ASSERT_TRUE(m_Module.Initialize(&m_Config, &m_Session));

    for (long login : {1778307201L, 1778307202L, 1778307203L}) LogIn(login);
    m_Module.OnNotification("login-result", "ONLINE", nullptr);
    m_Module.OnPropertiesChanged({{"desktop.userid", "user<7>"}});
    // Input and output are the speeds behind the time estimates: with 50 coming in, the 250
    // restore bytes left take 5, while an output of 0 leaves the backup without an estimate, shown
    // as -1.
    m_Module.OnAgentEvent("speed_status", {{"input", "50"}, {"output", "0"}});
    m_Module.OnAgentEvent("store_status", {{"total-bytes", "1000"}, {"stored-bytes", "250"},
                                           {"total-files", "10"}, {"stored-files", "4"}});
    // Set before the event, since restore_start itself carries no figures and the module asks the
    // summary provider for them.
    m_Restores = {4, 3, 1000, 250};
    m_Module.OnAgentEvent("restore_start", {});
    m_Module.OnAgentEvent("sync_error", {{"mpf", "1"}, {"error", "18"}});
    m_Module.OnAgentEvent("sync_response",
                          {{"command", "subscribed-projects"},
                           {"project-list", "<project-list><project><id>p1</id><name>Team &amp; Co</name>"
                                            "<local-path>/home/u/R&amp;D Projects/Team%20;</local-path>"
                                            "<synced-size>300</synced-size><synced-files>3</synced-files>"
                                            "</project></project-list>"}});
    // Unlike the sync_error above, this one names a project, p2, which is not in the list just
    // received, and gives its code under "err" instead of "error".
    m_Module.OnAgentEvent("sync_error", {{"id", "p2"}, {"err", "3"}});
    m_Module.OnAgentEvent("sync_status", {{"receive-count", "2"}, {"send-count", "0"}, {"receive-size", "300"},
                                          {"send-size", "0"}});
    m_Module.OnAgentEvent("sync_response", {{"command", "permissions-violations-list"},
                                            {"permissions-violation", "1:250:1:42:16:/Users/a/P/x.txt0:1044:2:2:6:5:0:6:"}});
    m_Idle = true;
    m_Module.OnRequestPingParameters();

    const std::string before = testing::ReadFile(prior);
    // The first write is due 10 s after Initialize. At 9 s the previous report must still be there
    // unchanged, although the events above have altered the values in memory; the tenth second
    // replaces it.
    Advance(9);
    EXPECT_EQ(testing::ReadFile(File()), before);
    Advance(1);
    const std::string written = testing::ReadFile(File());
    // VELKO_WRITE_GOLDEN=1 rewrites the expected file after a deliberate change of the format.
    if (getenv("VELKO_WRITE_GOLDEN")) testing::WriteFile(SourceFile("Agent/modules/testing/status-report.xml"), written);
    EXPECT_EQ(written, testing::ReadFile(SourceFile("Agent/modules/testing/status-report.xml")));
    EXPECT_TRUE(XmlLintAccepts(File()));

    // Read back, it gives the same values; at halt the agent goes "disconnected".
    CStatusFileModule::Table values = CStatusFileModule::ParseValues(written);
    // Compares the parsed file with the whole table in memory, so a value that changes its
    // spelling when written and read fails here even if the expected file was regenerated.
    EXPECT_EQ(values, m_Module.Values());
    m_Module.Halt();
    EXPECT_TRUE(XmlLintAccepts(File()));
    EXPECT_EQ(CStatusFileModule::ParseValues(testing::ReadFile(File())).at("agent-online"), "disconnected");
    EXPECT_TRUE(Leftovers(m_Home.Path()).empty());
}

// The first write comes at 10 s and the next 300 s later, at 310. The check at 309 shows that
// nothing is written in between, and the "now" attribute must then be the clock's starting time,
// in Unix seconds, plus 310.
TEST_F(StatusFileModuleTest, WritesEveryFiveMinutesAfterTheFirst) {
    ASSERT_TRUE(m_Module.Initialize(&m_Config, &m_Session));
    Advance(10);
    const std::string first = testing::ReadFile(File());
    ASSERT_FALSE(first.empty());
    Advance(299);
    EXPECT_EQ(testing::ReadFile(File()), first);
    Advance(1);
    const std::string second = testing::ReadFile(File());
    EXPECT_NE(second, first);  // "now" moved
    EXPECT_NE(second.find("now=\"" + std::to_string(800000000LL + 978307200LL + 310) + "\""), std::string::npos);
}

// One module takes the whole series, so each code must set both values afresh: ONLINE comes last
// and has to bring approval back to 1 after APPROVAL_REJECTED left it at 0.
TEST_F(StatusFileModuleTest, LoginResultsAndConnectionStates) {
    ASSERT_TRUE(m_Module.Initialize(&m_Config, &m_Session));
    struct SCase {
        const char* code;
        const char* subscription;
        const char* approved;
    };
    for (const SCase& c : std::vector<SCase>{{"LOGIN_DENIED_SCRIPT", "disabled", "1"},
                                             {"REMOTE_COMPUTER_DISABLED", "disabled", "1"},
                                             {"AGENT_COUNT_EXCEEDED", "disabled", "1"},
                                             {"ACCOUNT_DEACTIVATED", "deleted", "1"},
                                             {"GUEST_ACCOUNT", "guest", "1"},
                                             {"IP_ADDRESS_BLOCKED", "blocked", "1"},
                                             {"MALWARE_QUARANTINED", "quarantined", "1"},
                                             {"AWAITING_APPROVAL", "enabled", "0"},
                                             {"AWAITING_HWCHANGE_APPROVAL", "enabled", "0"},
                                             {"HW_ID_CHANGED", "enabled", "0"},
                                             {"APPROVAL_REJECTED", "enabled", "0"},
                                             {"ONLINE", "enabled", "1"}}) {
        // The code travels as const void*, so it has to be a pointer to characters; the address of
        // a std::string would compile just as well and be misread.
        m_Module.OnNotification("login-result", c.code, nullptr);
        EXPECT_EQ(Value("agent-subscription-status"), c.subscription) << c.code;
        EXPECT_EQ(Value("agent-hw-approved"), c.approved) << c.code;
    }
    // Only the name "login-result" selects this handling. Under another name even a known code
    // leaves the "enabled" from ONLINE in place.
    m_Module.OnNotification("other", "GUEST_ACCOUNT", nullptr);
    EXPECT_EQ(Value("agent-subscription-status"), "enabled");

    for (auto [status, online] : std::vector<std::pair<int, const char*>>{
             {2, "connecting"}, {3, "authenticating"}, {4, "online"}, {5, "retry"}, {6, "low-disk-space"},
             {0, "disconnected"}, {1, "disconnected"}, {7, "disconnected"}}) {
        m_Module.OnConnectionStatusChanged(status, 5);
        EXPECT_EQ(Value("agent-online"), online) << status;
    }
    EXPECT_EQ(Value("agent-connection-host"), "srv.example");
    EXPECT_EQ(Value("agent-connection-port"), "443");
    // Of the eight states only one, 4, is online, and the counter had no previous file to start
    // from, so it stands at 1.
    EXPECT_EQ(Value("agent-connect-counter"), "1");
}

// Remaining is total minus stored, and the time left is remaining divided by the output speed:
// 1000 - 250 = 750, and 750 / 250 = 3. An output of 0 gives -1, and a total of 0 gives 0 percent
// instead of a division by zero.
TEST_F(StatusFileModuleTest, StoreProgressAndCompletion) {
    ASSERT_TRUE(m_Module.Initialize(&m_Config, &m_Session));
    struct SCase {
        const char *totalBytes, *storedBytes, *output;
        const char *remaining, *percent, *timeleft;
    };
    // The last two rows are counts no backup could have. "x" reads as 0, so remaining is 0 -
    // 9223372036854775807. In the final row the true difference does not fit 64 bits, and the
    // lowest value is expected, not the 1 that wrapping round would give.
    for (const SCase& c : std::vector<SCase>{{"1000", "250", "0", "750", "25", "-1"},
                                             {"1000", "250", "250", "750", "25", "3"},
                                             {"1000", "1000", "1", "0", "100", "0"},
                                             {"0", "0", "1", "0", "0", "0"},
                                             {"x", "9223372036854775807", "1", "-9223372036854775807", "0", "-9223372036854775807"},
                                             {"-9223372036854775808", "9223372036854775807", "1",
                                              "-9223372036854775808", "100", "-9223372036854775808"}}) {
        // The speed is sent before the progress because the estimate is checked straight after
        // store_status and has to use this row's output.
        m_Module.OnAgentEvent("speed_status", {{"input", "0"}, {"output", c.output}});
        m_Module.OnAgentEvent("store_status", {{"total-bytes", c.totalBytes}, {"stored-bytes", c.storedBytes},
                                               {"total-files", "9"}, {"stored-files", "2"}});
        EXPECT_EQ(Value("backup-active"), "1");
        EXPECT_EQ(Value("backup-bytes-remaining"), c.remaining) << c.totalBytes << "/" << c.storedBytes;
        EXPECT_EQ(Value("backup-files-remaining"), "7");
        EXPECT_EQ(Value("backup-percent-complete"), c.percent) << c.totalBytes << "/" << c.storedBytes;
        EXPECT_EQ(Value("backup-timeleft"), c.timeleft) << c.totalBytes << "/" << c.storedBytes;
    }
    // Complete: once stamped, the completion time stays until the next backup completes.
    m_Module.OnAgentEvent("store_status", {{"total-files", "9"}, {"stored-files", "9"}, {"backup-stopped-quota", "TRUE"}});
    const std::string stamp = Value("backup-last-complete");
    EXPECT_EQ(stamp, std::to_string(800000000LL + 978307200LL));
    EXPECT_EQ(Value("backup-percent-complete"), "100");
    EXPECT_EQ(Value("backup-active"), "0");
    EXPECT_EQ(Value("backup-bytes-remaining"), "0");
    EXPECT_EQ(Value("backup-stopped-quota"), "1");
    // Only the clock moves, so a second stamp would differ by 60. The repeated event finds the
    // backup already inactive and must keep the first stamp, while the quota flag, absent this
    // time, goes back to 0.
    m_Clock.Advance(60);
    m_Module.OnAgentEvent("store_status", {{"total-files", "9"}, {"stored-files", "9"}});
    EXPECT_EQ(Value("backup-last-complete"), stamp);
    EXPECT_EQ(Value("backup-stopped-quota"), "0");
}

// The percentage follows the bytes and not the files: (1000 - 250) / 1000 is 75, where the files,
// 3 of 4 still to come, would give 25. The time left is 250 / 50 = 5.
TEST_F(StatusFileModuleTest, RestoreProgress) {
    ASSERT_TRUE(m_Module.Initialize(&m_Config, &m_Session));
    m_Module.OnAgentEvent("speed_status", {{"input", "50"}, {"output", "0"}});
    m_Restores = {4, 3, 1000, 250};
    m_Module.OnAgentEvent("restore_resume", {});
    EXPECT_EQ(Value("restore-active"), "1");
    EXPECT_EQ(Value("restore-bytes"), "250");
    EXPECT_EQ(Value("restore-status"), "75");
    EXPECT_EQ(Value("restore-timeleft"), "5");
    // With nothing remaining the restore counts as finished, whichever event brought the figures.
    m_Restores = {4, 0, 1000, 0};
    m_Module.OnAgentEvent("restore_file_end", {});
    EXPECT_EQ(Value("restore-active"), "0");
    EXPECT_EQ(Value("restore-status"), "100");
    EXPECT_EQ(Value("restore-timeleft"), "0");
    // The service's counts are its own: ones no restore could have stay numbers, never a crash.
    m_Restores = {INT64_MAX, INT64_MAX, 31, INT64_MAX};
    m_Module.OnAgentEvent("restore_resume", {});
    EXPECT_EQ(Value("restore-status"), std::to_string(INT64_MIN));
    // Here the exact quotient is just under 2, which makes 199.99... percent, cut to 199. The
    // subtraction alone already overflows 64 bits, so plain int64_t arithmetic would not reach
    // this figure.
    m_Restores = {1, 1, INT64_MIN, INT64_MAX};
    m_Module.OnAgentEvent("restore_resume", {});
    EXPECT_EQ(Value("restore-status"), "199");
}

// The table takes in the gaps in the numbering and one value past each end. A code without a text
// of its own yields the fallback with its number; the spelling "unknow" is part of the expected
// output.
TEST(StatusFileModule, SyncStatusForCode) {
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "engine_ok"},         {1, "unknow error code: 1"},  {2, "epf_ok"},
        {3, "root_removed"},      {4, "unknow error code: 4"},  {5, "root_missing"},
        {6, "invalid_root_path"}, {7, "cannot_create_root"},    {8, "root_not_owned"},
        {9, "new_root_not_empty"}, {10, "invalid_watcher"},     {11, "create_project_failed"},
        {12, "out_of_diskspace"}, {13, "cannot_place_file"},    {14, "cannot_upload_file"},
        {15, "cannot_create_folder"}, {16, "unknow error code: 16"}, {17, "invalid_key"},
        {18, "unknow error code: 18"}, {19, "db_rebuild"},      {20, "repeated_rebuild_db"},
        {21, "unknow error code: 21"}, {-1, "unknow error code: -1"}};
    for (const auto& [code, text] : cases) EXPECT_EQ(CStatusFileModule::SyncStatusForCode(code), text) << code;
}

// Texts from settings, properties and events are escaped when stored, so the file stays XML
// whatever they hold, and each reads back as it was given.
TEST(StatusFileModule, StoredTextsKeepTheFileWellFormed) {
    testing::CTempFolder home;
    // The explicit length 5 keeps the NUL and the x after it, which a plain literal would lose.
    // The percent signs matter because the stored form uses % for its own escapes, so they must
    // come back as text.
    const std::vector<std::string> texts = {"a & b", "<tag>", "\"quoted\" 'single'", "ctl\x01\x1f\x7f",
                                            "tab\tline\nret\r", "100% & 0%", std::string("nul\0x", 5), "\xff\xfe bad utf-8"};
    CStatusFileModule::Table values;
    for (size_t i = 0; i < texts.size(); ++i) {
        // A new module for each text, never initialized: storing a value needs neither a session
        // nor a folder.
        CStatusFileModule module;
        module.SetStatusText("v", texts[i]);
        values["v" + std::to_string(i)] = module.Values().at("v");
    }
    // The values are handed over in their written form, while the id and the folder path are plain
    // and left for the formatter to escape.
    const std::string document = CStatusFileModule::FormatReport(1, "r&<\x01", values, {"/a & b/<c>"}, {});
    const std::string path = home.Write("report.xml", document);
    EXPECT_TRUE(XmlLintAccepts(path)) << document;
    // What is read back is what is written again: a second round changes nothing.
    const CStatusFileModule::Table read = CStatusFileModule::ParseValues(document);
    ASSERT_EQ(read.size(), values.size());
    // A second pass must not escape the escapes: values are loaded at each start and written
    // again, so they would otherwise grow with every run.
    EXPECT_EQ(CStatusFileModule::ParseValues(CStatusFileModule::FormatReport(1, "r", read, {}, {})), read);
    for (const auto& [name, text] : read) EXPECT_EQ(UnescapeString(text), UnescapeString(values[name])) << name;
    EXPECT_EQ(read, values);  // and the stored form is already the one read back
    // XML allows tab and line feed as they are, but a parser turns a bare carriage return into a
    // line feed, so only that one is written as a character reference.
    EXPECT_EQ(read.at("v4"), "tab\tline\nret&#13;");
    // Control characters that cannot stand in the XML text take the form percent sign, hexadecimal
    // code, semicolon: byte 1 becomes %1; and byte 31 becomes %1F;.
    EXPECT_EQ(read.at("v3"), "ctl%1;%1F;%7F;");
}

// The entity e is declared only in this document's DOCTYPE. A value that refers to it would be
// malformed in a new report without that declaration, so it is dropped, while &amp; and &#13; need
// no declaration and are kept as written.
TEST(StatusFileModule, ValuesThatCannotStandAloneAreNotCarriedOver) {
    const std::string document =
        "<?xml version=\"1.0\"?><!DOCTYPE status-report [<!ENTITY e \"x\">]><status-report>"
        "<value name=\"declared\">a&e;b</value><value name=\"plain\">a&amp;b&#13;</value></status-report>";
    CStatusFileModule::Table values = CStatusFileModule::ParseValues(document);
    EXPECT_EQ(values.count("declared"), 0u);
    EXPECT_EQ(values.at("plain"), "a&amp;b&#13;");
}

// Empty, not XML, the wrong root element, and cut off inside a tag: each gives an empty table
// rather than an error or some of the values.
TEST(StatusFileModule, UnreadablePreviousFileStartsEmpty) {
    for (const char* document : {"", "not xml", "<other><value name=\"a\">1</value></other>", "<status-report><value"})
        EXPECT_TRUE(CStatusFileModule::ParseValues(document).empty()) << document;
}

// The rewrite loop of StatusFileRewriteLoop.Run, killed at random points: the file is always one
// whole report, never a part of one.
TEST(StatusFileModule, KillDuringRewritesNeverLeavesAPartialFile) {
    testing::CTempFolder home;
    for (int round = 0; round < 10; ++round) {
        testing::CChildProcess child;
        testing::CChildProcess::SOptions options;
        options.captureOutput = true;
        options.env = {"ZMR_STATUS_REWRITE_DIR=" + home.Path()};
        // This very binary, even while a build replaces the file it was started from.
        ASSERT_TRUE(child.Start({"/proc/self/exe", "--gtest_filter=StatusFileRewriteLoop.Run"}, options));
        // From 3 writes in the first round to 30 in the last, so the kills fall at different
        // stages. Waiting for at least three also makes sure that the file on disk is the child's
        // and not the one Halt wrote at the end of the round before.
        const size_t writes = 3 + size_t(round) * 3;
        // The child sends a byte 1 after each finished rewrite; counting that byte leaves out the
        // test framework's own text in the same output.
        ASSERT_TRUE(child.ReadUntil([&](const std::string& out) { return std::count(out.begin(), out.end(), '\x01') >= long(writes); },
                                    120))
            << child.Output();
        child.Kill();
        const std::string text = testing::ReadFile(home.File(CStatusFileModule::kFileName));
        CStatusFileModule::Table values = CStatusFileModule::ParseValues(text);
        // Both reports hold exactly two values, "big" and "n", so any other count means that the
        // file was not read as one whole report.
        ASSERT_EQ(values.size(), 2u) << text.size();
        // 17 is the length of the closing tag with its line feed.
        EXPECT_TRUE(text.size() == 0 || text.substr(text.size() - 17) == "</status-report>\n");
        // The next start clears what the killed write left.
        CStatusFileModule module;
        // With the folder set explicitly, Initialize can do without a configuration and a session.
        module.SetFolder(home.Path());
        ASSERT_TRUE(module.Initialize(nullptr, nullptr));
        EXPECT_TRUE(Leftovers(home.Path()).empty());
        module.Halt();
    }
}

// Runs only as the child of the test above: rewrites the report with large values as fast as it
// can, one byte 1 on standard output after each.
TEST(StatusFileRewriteLoop, Run) {
    const char* folder = getenv("ZMR_STATUS_REWRITE_DIR");
    if (!folder) GTEST_SKIP() << "the kill test's child";
    const std::string path = std::string(folder) + "/" + CStatusFileModule::kFileName;
    // The two reports differ in length, 262144 and 131072 characters of "big", and take turns, so
    // a rewrite that left a mixture or an old tail behind would not parse as either of them.
    const std::string a = CStatusFileModule::FormatReport(1, "1", {{"big", std::string(1 << 18, 'a')}, {"n", "1"}}, {}, {});
    const std::string b = CStatusFileModule::FormatReport(2, "1", {{"big", std::string(1 << 17, 'b')}, {"n", "2"}}, {}, {});
    for (unsigned i = 0;; ++i) {
        // The loop ends only when the parent kills the process or a step fails. _exit leaves at
        // once, without the framework's shutdown: 2 stands for a failed replacement, 3 for a
        // failed write to the parent.
        if (!CStatusFileModule::ReplaceFileContent(path, i % 2 ? a : b)) _exit(2);
        // A direct write call, not buffered output, so the parent sees each byte as soon as its
        // rewrite is done.
        if (write(STDOUT_FILENO, "\x01", 1) != 1) _exit(3);
    }
}

}  // namespace
}  // namespace velko
