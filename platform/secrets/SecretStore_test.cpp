/*
 * Exercises the store against both of its back ends. The SecretFiles tests force the file back end
 * and point XDG_DATA_HOME at a temporary folder, which covers replacing, deleting, file modes and
 * odd names. The last test starts its own message bus and keyring daemon, waits until the store
 * sees the service, and then checks that an item makes the round trip without leaving a file. It
 * is skipped where those programs are not installed.
 */
#include "platform/secrets/SecretStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace velko::platform {
namespace {

class SecretFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Temp.Path();
        ASSERT_FALSE(m_Root.empty());
        // The fixture does not create "data", so the first Store has to make that level and the
        // ones below it.
        setenv("XDG_DATA_HOME", (m_Root + "/data").c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }
    velko::testing::CTempFolder m_Temp;
    std::string m_Root;
};

TEST_F(SecretFiles, StoreReadReplaceDelete) {
    CSecretStore store(CSecretStore::kFilesOnly);
    std::string secret;
    std::string error;
    // Nothing has been stored yet, so not even the folder exists; Read must report that as a
    // missing item.
    EXPECT_FALSE(store.Read("Default", "rc42", secret, &error));
    EXPECT_FALSE(error.empty());

    ASSERT_TRUE(store.Store("Default", "rc42", "first key", &error)) << error;
    ASSERT_TRUE(store.Read("Default", "rc42", secret));
    EXPECT_EQ(secret, "first key");
    // Replaces an existing item, so the rename in Store has to overwrite the file of the first
    // key.
    ASSERT_TRUE(store.Store("Default", "rc42", "second key"));
    ASSERT_TRUE(store.Read("Default", "rc42", secret));
    EXPECT_EQ(secret, "second key");

    EXPECT_TRUE(store.Delete("Default", "rc42"));
    EXPECT_FALSE(store.Read("Default", "rc42", secret));
    EXPECT_TRUE(store.Delete("Default", "rc42")) << "a missing item counts as deleted";
}

TEST_F(SecretFiles, PrivateModes) {
    CSecretStore store(CSecretStore::kFilesOnly);
    ASSERT_TRUE(store.Store("Lab", "7", "s3cret"));
    struct stat st {};
    ASSERT_EQ(stat(CSecretStore::KeyringFolder().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(CSecretStore::ItemPath("Lab", "7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretFiles, NamesCannotLeaveTheFolder) {
    CSecretStore store(CSecretStore::kFilesOnly);
    const std::string folder = CSecretStore::KeyringFolder();
    // The length 8 is needed to keep the NUL and "byte"; a plain literal would end at "nul". Each
    // name serves as service and account, because the two are encoded differently: ".." becomes
    // "%2E%2E" as a service but "%2E." as an account.
    for (const std::string& name : std::vector<std::string>{"..", "../../escape", "/etc/passwd", ".hidden", std::string("nul\0byte", 8)}) {
        std::string path = CSecretStore::ItemPath(name, name);
        // Holds only if neither part added a slash: "/etc/passwd" has to come out as
        // "%2Fetc%2Fpasswd".
        EXPECT_EQ(std::filesystem::path(path).parent_path().string(), folder) << path;
        EXPECT_EQ(path.find('\0'), std::string::npos);
        ASSERT_TRUE(store.Store(name, name, "x"));
        std::string back;
        ASSERT_TRUE(store.Read(name, name, back));
        EXPECT_EQ(back, "x");
    }
    // Distinct items stay distinct after encoding.
    ASSERT_TRUE(store.Store("a.b", "c", "one"));
    // Unencoded, both pairs would give "a.b.c". The service's dot turns the first into "a%2Eb.c",
    // so this second Store must leave "one" untouched.
    ASSERT_TRUE(store.Store("a", "b.c", "two"));
    std::string v;
    ASSERT_TRUE(store.Read("a.b", "c", v));
    EXPECT_EQ(v, "one");
}

TEST(SecretWipe, OverwritesAndEmpties) {
    std::string s = "password";
    WipeSecret(s);
    EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace velko::platform

// Against a real Secret Service: gnome-keyring on a private bus, so the daemon cannot leak
// into other tests that share the session bus.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>


namespace velko::platform {
namespace {

// Looks in two fixed folders, not along PATH.
bool Exists(const char* program) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

TEST(SecretService, RoundTripThroughGnomeKeyring) {
    if (!Exists("gnome-keyring-daemon") || !Exists("dbus-daemon")) GTEST_SKIP() << "gnome-keyring not installed";
    velko::testing::CTempFolder temp;
    ASSERT_FALSE(temp.Path().empty());
    const std::string root = temp.Path();
    // Ended however the test leaves (the keyring first), before their folder goes.
    velko::testing::CChildProcess bus, keyring;
    std::string home = root + "/home", run = root + "/run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    // KeyringFolder reads this variable, so the check further down that no file was written looks
    // inside the temporary folder.
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    std::string address = "unix:path=" + run + "/bus";
    ASSERT_TRUE(bus.Start({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                          velko::testing::CChildProcess::SOptions()));
    // Has to be set before the first UseSecretService call, since the session bus connection is
    // opened from this address.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Waits up to 100 times 20 ms, about two seconds, for the bus socket to appear. Running out of
    // tries is not an error here; the later check of present would fail instead.
    for (int i = 0; i < 100 && access((run + "/bus").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    int pipeFds[2];
    // Close-on-exec, or the daemon would hold the write end itself and never see the end of
    // its password.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    velko::testing::CChildProcess::SOptions password;
    password.in = {pipeFds[0], {}};
    const bool started =
        keyring.Start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password);
    // Closed before the assertion, so the parent's copy of the read end goes whether or not the
    // daemon started.
    close(pipeFds[0]);
    ASSERT_TRUE(started);
    ASSERT_EQ(write(pipeFds[1], "testpass", 8), 8);
    // Closing the last write end gives the daemon the end of input that completes the password.
    close(pipeFds[1]);

    // The daemon claims its name shortly after start.
    bool present = false;
    for (int i = 0; i < 200 && !present; ++i) {
        // A new object for each try, because one that has found the service absent keeps that
        // answer. The 200 tries sleep for up to ten seconds in total.
        present = CSecretStore().UseSecretService();
        if (!present) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(present);
    std::string value;
    bool ok = CSecretStore().Store("Default", "rc9", "from keyring");
    EXPECT_TRUE(ok);
    if (ok) {
        // Not the object that stored the item, so nothing can come from state kept in it.
        CSecretStore store;
        EXPECT_TRUE(store.Read("Default", "rc9", value));
        EXPECT_EQ(value, "from keyring");
        EXPECT_FALSE(std::filesystem::exists(CSecretStore::ItemPath("Default", "rc9")))
            << "the secret went to the Secret Service, not to a file";
        EXPECT_TRUE(store.Delete("Default", "rc9"));
        // Read tries the file after the service, so false means the item is in neither place.
        EXPECT_FALSE(store.Read("Default", "rc9", value));
    }
}

}  // namespace
}  // namespace velko::platform
