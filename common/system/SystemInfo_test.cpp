/*
 * Tests the system queries against fixture folders, changed environment variables and a fake
 * opener, so that results do not depend on the host's own setup except where a live call is
 * checked loosely. CScopedEnv restores each variable it changes at the end of its scope, which
 * keeps the tests independent of each other. The OpenFile tests put a script named xdg-open first
 * in PATH, let OpenFile start it, wait for it to exit and then read what it recorded. Log output
 * is checked through a CMemoryLogger that is created before the call under test.
 */
#include "common/system/SystemInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko {
namespace {

TEST(SystemOsRelease, NameAndVersionFromTheFixtureRoot) {
    // Covers both quote styles, unquoted values, a comment line, escaped characters, BUILD_ID in
    // place of VERSION_ID, and each of the two required values missing on its own.
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"# comment\nNAME='Fedora Linux'\nVERSION_ID=39\n", "Fedora Linux 39"},
        {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux rolling"},
        {"NAME=\"Say \\\"hi\\\" \\$HOME\"\nVERSION_ID=1.2\n", "Say \"hi\" $HOME 1.2"},
        {"NAME=Debian\n", "<unknown>"},
        {"VERSION_ID=12\n", "<unknown>"},
    };
    for (const auto& c : cases) {
        // A new root for each case, so no file of an earlier case can answer for this one.
        testing::CTempFolder root;
        root.Write("etc/os-release", c.text);
        EXPECT_EQ(GetSystemVersion(root.Path()), c.expected) << c.text;
    }
    // The same folder is asked twice: first without any os-release, then with only the /usr/lib
    // one, which shows that the fallback is used when /etc has none.
    testing::CTempFolder none;
    EXPECT_EQ(GetSystemVersion(none.Path()), "<unknown>");
    none.Write("usr/lib/os-release", "NAME=Fallback\nVERSION_ID=3\n");
    EXPECT_EQ(GetSystemVersion(none.Path()), "Fallback 3");
    // Reads the real system, whose name is not known here, so only a non-empty answer is required;
    // "<unknown>" would pass too.
    EXPECT_NE(GetSystemVersion(), "");
}

TEST(SystemOsRelease, IsSystemVersionComparesMajorMinorBugfixInOrder) {
    testing::CTempFolder root;
    // "22.04" has no third part and compares as 22.4.0, which is why 22.4.0 is reached below and
    // 22.4.1 is not.
    root.Write("etc/os-release", "NAME=Ubuntu\nVERSION_ID=\"22.04\"\n");
    EXPECT_TRUE(IsSystemVersion(22, 4, 0, root.Path()));
    // Minor 10 and bugfix 9 are larger than the system's, but the larger major 22 has already
    // decided.
    EXPECT_TRUE(IsSystemVersion(21, 10, 9, root.Path()));
    EXPECT_TRUE(IsSystemVersion(10, 5, 0, root.Path()));
    EXPECT_FALSE(IsSystemVersion(22, 4, 1, root.Path()));
    EXPECT_FALSE(IsSystemVersion(23, 0, 0, root.Path()));
    // Replaces the file: a version without a leading digit is not reached, however low the
    // request.
    root.Write("etc/os-release", "NAME=Arch\nBUILD_ID=rolling\n");
    EXPECT_FALSE(IsSystemVersion(1, 0, 0, root.Path()));
}

TEST(SystemLocale, FirstSetVariableWithoutEncodingOrModifier) {
    struct {
        const char* all;
        const char* messages;
        const char* lang;
        // The cases include an empty LC_ALL being passed over, and LC_ALL=POSIX ending the search
        // although LANG names a locale.
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", "en_US"},
        {"", "de_CH.UTF-8@euro", "en_US.UTF-8", "de_CH"},
        {"fr_FR", "de_DE", "en_US", "fr_FR"},
        {nullptr, nullptr, "C.UTF-8", ""},
        {"POSIX", nullptr, "en_US", ""},
        {nullptr, nullptr, nullptr, ""},
        {nullptr, nullptr, "pt", "pt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocaleIdFromEnvironment(c.all, c.messages, c.lang), c.expected) << (c.lang ? c.lang : "-");
}

TEST(SystemArchitecture, ArmMachinesAndTranslationReportArm) {
    EXPECT_EQ(SystemArchitectureForMachine("x86_64", 0), "x86-64");
    EXPECT_EQ(SystemArchitectureForMachine("aarch64", 0), "arm-m1");
    EXPECT_EQ(SystemArchitectureForMachine("armv7l", 0), "arm-m1");
    // The translated flag outweighs an x86 machine name. GetSystemArchitecture cannot produce this
    // case, because ProcessIsTranslated returns 0, so it is tested through the helper.
    EXPECT_EQ(SystemArchitectureForMachine("x86_64", 1), "arm-m1");
    // Level 3 is needed because both messages are logged at that level.
    CMemoryLogger log(3);
    std::string live = GetSystemArchitecture();
    // The build machine may be of either kind, so both names are accepted.
    EXPECT_TRUE(live == "x86-64" || live == "arm-m1");
    EXPECT_TRUE(log.Contains("machine name: "));
    EXPECT_TRUE(log.Contains("Is translated: NO"));
}

// Sets an environment variable for one scope.
class CScopedEnv {
public:
    CScopedEnv(const char* name, const char* value) : m_Name(name) {
        const char* old = getenv(name);
        // Copied at once, because the pointer from getenv may no longer be valid after setenv
        // changes the variable.
        if (old) m_Old = old;
        // Tells a variable that was unset from one that was empty; both leave m_Old empty, but the
        // destructor must remove the first and restore the second.
        m_Had = old != nullptr;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~CScopedEnv() {
        if (m_Had) setenv(m_Name.c_str(), m_Old.c_str(), 1);
        else unsetenv(m_Name.c_str());
    }

private:
    std::string m_Name, m_Old;
    bool m_Had = false;
};

TEST(SystemTrash, FollowsXdgDataHomeThenHome) {
    testing::CTempFolder home;
    // Stays in force for the whole test, while the inner scopes change XDG_DATA_HOME one after the
    // other.
    CScopedEnv h("HOME", home.Path().c_str());
    {
        CScopedEnv d("XDG_DATA_HOME", (home.Path() + "/data").c_str());
        EXPECT_EQ(GetUserTrashFolder(), home.Path() + "/data/Trash");
    }
    {
        // A relative XDG_DATA_HOME is ignored, so the result is the default below HOME.
        CScopedEnv d("XDG_DATA_HOME", "relative/not/allowed");
        EXPECT_EQ(GetUserTrashFolder(), home.Path() + "/.local/share/Trash");
    }
    struct stat st{};
    EXPECT_NE(stat((home.Path() + "/.local/share/Trash").c_str(), &st), 0);  // not created
}

TEST(SystemFiles, ContentListingAndBundlePath) {
    testing::CTempFolder dir;
    // Larger than two of the 512-byte blocks GetContentOfFile reads (512 + 512 + 276), so the
    // joining of blocks is tested as well.
    std::string big(1300, 'x');
    dir.Write("big.bin", big);
    dir.Write(".hidden", "h");
    dir.MakeFolder("sub");
    auto content = GetContentOfFile(dir.Path() + "/big.bin");
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, big);
    EXPECT_FALSE(GetContentOfFile(dir.Path() + "/missing").has_value());

    // Starts with three dummy entries; the count of two below shows that the listing replaces them
    // and leaves out ".hidden".
    std::vector<SDirectoryEntryInfo> entries(3);
    GetDirectoryListing(dir.Path(), entries);
    ASSERT_EQ(entries.size(), 2u);
    // readdir promises no order, so the entries are sorted before they are checked by index.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(entries[0].name, "big.bin");
    EXPECT_EQ(entries[0].size, 1300);
    EXPECT_FALSE(entries[0].isFolder);
    EXPECT_GT(entries[0].modificationTime, 1500000000);
    EXPECT_TRUE(entries[1].isFolder);
    // The vector still holds two entries here, so an empty result proves that a failed listing
    // clears it.
    GetDirectoryListing(dir.Path() + "/missing", entries);
    EXPECT_TRUE(entries.empty());

    SetExecutablePath("/opt/velko/lib/plugins/zmrAgent");
    EXPECT_EQ(BundleContentPath(), "/opt/velko/lib");
    EXPECT_EQ(GetLocalizedString("Connection.ConnectionFailed", "Cannot establish connection"),
              "Cannot establish connection");
    // Starts with a value under the key, to show that it is replaced and not kept.
    std::map<std::string, std::string> map{{"HTTPProxy", "old"}};
    AddToStringMapApplyFunction("HTTPProxy", "proxy.example", &map);
    EXPECT_EQ(map["HTTPProxy"], "proxy.example");
}

// A stand-in for xdg-open, first in PATH: it records each argument on a line of its own.
class SystemOpenFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        record = bin.Path() + "/args";
        // The script appends, so the record grows over several launches in one test. The argument
        // count goes to a second file, because a path containing a newline would look like two
        // arguments in the first.
        std::string script = bin.Write("xdg-open",
                                       "#!/bin/sh\n"
                                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n"
                                       "printf '%s\\n' \"$#\" >> '" + record + ".count'\n");
        chmod(script.c_str(), 0755);
        path = std::make_unique<CScopedEnv>("PATH", (bin.Path() + ":/usr/bin:/bin").c_str());
    }
    // Call it after Reap: the script writes while the test runs on, and only its exit guarantees a
    // complete record.
    std::string Recorded(const std::string& suffix = "") {
        std::ifstream in(record + suffix);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Works only for children started with a launched pointer; otherwise the background thread of
    // OpenFile would compete for the same process.
    static void Reap(pid_t pid) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    testing::CTempFolder bin;
    std::string record;
    // Declared after bin and therefore destroyed first, so PATH is restored before the folder
    // object goes away.
    std::unique_ptr<CScopedEnv> path;
};

TEST_F(SystemOpenFileTest, PassesThePathAsOneArgumentWithoutAShell) {
    // A shell would split this name at the blank, run "touch pwned" and expand the two
    // substitutions. One recorded argument and no file "pwned" show that none of it happened.
    std::string tricky = bin.Path() + "/a b; touch pwned $(id) `x`.txt";
    pid_t pid = -1;
    ASSERT_TRUE(OpenFile(tricky, kLaunchRoleViewer, &pid));
    Reap(pid);
    EXPECT_EQ(Recorded(), tricky + "\n");
    EXPECT_EQ(Recorded(".count"), "1\n");
    struct stat st{};
    EXPECT_NE(stat("pwned", &st), 0);

    ASSERT_TRUE(OpenFile("-x.pdf", kLaunchRoleEditor, &pid));  // never read as an option
    Reap(pid);
    // The record still holds the first launch. The "./" in front is what OpenFile adds to a path
    // starting with "-".
    EXPECT_EQ(Recorded(), tricky + "\n./-x.pdf\n");
}

// An opener that fails prints the address it was given; pages carry login tickets.
TEST_F(SystemOpenFileTest, WhatTheOpenerPrintsStaysOutOfTheProgramsOutputAndLog) {
    // Replaces the recording script with one that writes its argument to both output streams and
    // exits with 4.
    std::string script = bin.Write("xdg-open", "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\nexit 4\n");
    chmod(script.c_str(), 0755);
    const std::string page = "https://web.example/login?ticket=SECRET-TICKET";
    pid_t pid = -1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool started = OpenFile(page, kLaunchRoleViewer, &pid);
    int status = -1;
    // Waits before the captured text is fetched, so that late output of the child could not escape
    // the check.
    if (started) waitpid(pid, &status, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);  // it ran and failed
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;

    CMemoryLogger log(1);
    // No opener can be found in this PATH, which forces the launch error. The log line must then
    // show the address without user, password, query and fragment.
    CScopedEnv empty("PATH", "/nonexistent");
    EXPECT_FALSE(OpenFile("https://user:pw@web.example/p?ticket=SECRET-TICKET#f", kLaunchRoleViewer));
    EXPECT_TRUE(log.Contains("Cannot launch file https://web.example/p: error "));
    EXPECT_FALSE(log.Contains("SECRET"));
    EXPECT_FALSE(log.Contains("pw@"));
}

TEST_F(SystemOpenFileTest, EmptyPathAndMissingProgramFail) {
    CMemoryLogger log(1);
    EXPECT_FALSE(OpenFile("", kLaunchRoleViewer));
    EXPECT_TRUE(log.Contains("Path empty for OpenFile()"));
    // Narrows PATH to the fixture's folder, so that once the script is deleted an xdg-open
    // installed on the host cannot be found instead.
    CScopedEnv empty("PATH", bin.Path().c_str());
    unlink((bin.Path() + "/xdg-open").c_str());
    EXPECT_FALSE(OpenFile("/tmp/x", kLaunchRoleAll));
    EXPECT_TRUE(log.Contains("Cannot launch file /tmp/x: error "));
}

}  // namespace
}  // namespace velko
