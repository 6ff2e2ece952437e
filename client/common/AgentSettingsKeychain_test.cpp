#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/common/AgentSettings.h"
#include "client/common/testing/ClientTestHome.h"
#include "common/config/ConfigStore.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/ChildProcess.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;

size_t FileItems() {
    const std::string folder = platform::CSecretStore::KeyringFolder();
    if (!std::filesystem::exists(folder)) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++n;
    }
    return n;
}

// The sequence both backends must give: store, replace, read, clean up both item forms.
void RoundTrip(bool filesBackend) {
    zmrAgentSettings s;
    s.setConfigLabel("Quillfen");
    s.setUserName("bob");

    // No rcid: nothing is read, stored or touched.
    EXPECT_EQ(s.readAuthenticationKey().value_or("<none>"), "");
    EXPECT_FALSE(s.storeAuthenticationKey("key-0"));
    EXPECT_EQ(FileItems(), 0u);

    s.setRcid("rc42");
    EXPECT_FALSE(s.readAuthenticationKey()) << "no item yet";
    EXPECT_FALSE(s.storeAuthenticationKey(""));
    ASSERT_TRUE(s.storeAuthenticationKey("key-1"));
    ASSERT_TRUE(s.storeAuthenticationKey("key-2"));
    EXPECT_EQ(s.readAuthenticationKey().value_or("<none>"), "key-2");
    // The agent reads the same item.
    EXPECT_EQ(ReadSecret("Quillfen", "rc42").ValueOr("<none>"), "key-2");
    EXPECT_EQ(FileItems(), filesBackend ? 1u : 0u)
        << (filesBackend ? "the second store replaced the item" : "the key went to the Secret Service, not to a file");

    // An older version's item under the user's name goes too.
    ASSERT_TRUE(StoreSecret("Quillfen", "bob", "old-key").Ok());
    EXPECT_TRUE(s.cleanupKeychain());
    EXPECT_FALSE(ReadSecret("Quillfen", "bob").Ok());
    EXPECT_FALSE(ReadSecret("Quillfen", "rc42").Ok());
    EXPECT_FALSE(s.readAuthenticationKey());
    EXPECT_EQ(FileItems(), 0u);
    // Deleting what is not there succeeds.
    EXPECT_TRUE(DeletePasswordData("Quillfen", "rc42"));
}

class SecretBackend : public ::testing::Test {
protected:
    void TearDown() override { SetSecretStoreBackend(platform::CSecretStore::kAuto); }
};

TEST_F(SecretBackend, AuthenticationKeyRoundTripInFiles) {
    CClientTestHome home;
    SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
    RoundTrip(true);
}

TEST_F(SecretBackend, NeedSetupUntilFileRcidAndKeyAreThere) {
    CClientTestHome home;
    SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
    zmrAgentSettings s(home.Config());
    ASSERT_TRUE(s.load());
    EXPECT_TRUE(s.needSetup()) << "no file (the load leaves an empty one)";
    s.setRcid("rc7");
    ASSERT_TRUE(s.store());
    EXPECT_TRUE(s.needSetup()) << "no key";
    ASSERT_TRUE(s.storeAuthenticationKey("k"));
    EXPECT_FALSE(s.needSetup());
    EXPECT_TRUE(s.cleanupKeychain());
    EXPECT_TRUE(s.needSetup());
}

bool Exists(const char* program) { return access((std::string("/usr/bin/") + program).c_str(), X_OK) == 0; }

// gnome-keyring on a private bus, so the daemon reaches no other test.
TEST_F(SecretBackend, AuthenticationKeyRoundTripInGnomeKeyring) {
    if (!Exists("gnome-keyring-daemon") || !Exists("dbus-daemon")) GTEST_SKIP() << "gnome-keyring not installed";
#if defined(__SANITIZE_THREAD__)
    // libsecret talks through GDBus's own thread in glib, which ThreadSanitizer cannot see into
    // (the secret store's own tests stay out of this build for the same reason).
    GTEST_SKIP() << "glib is not built with ThreadSanitizer";
#endif
    CClientTestHome home;
    velko::testing::CEnvGuard busGuard("DBUS_SESSION_BUS_ADDRESS");
    velko::testing::CEnvGuard runGuard("XDG_RUNTIME_DIR");
    const std::string run = home.Home() + "/run";
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // Ended however the test leaves (the keyring first), before their folder goes.
    velko::testing::CChildProcess bus, keyring;
    const std::string address = "unix:path=" + run + "/bus";
    ASSERT_TRUE(bus.Start({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                          velko::testing::CChildProcess::SOptions()));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    for (int i = 0; i < 100 && access((run + "/bus").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    velko::testing::CChildProcess::SOptions password;
    password.in = {pipeFds[0], {}};
    const bool started =
        keyring.Start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password);
    close(pipeFds[0]);
    ASSERT_TRUE(started);
    ASSERT_EQ(write(pipeFds[1], "testpass", 8), 8);
    close(pipeFds[1]);
    bool present = false;
    for (int i = 0; i < 200 && !present; ++i) {
        present = platform::CSecretStore().UseSecretService();
        if (!present) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(present);
    RoundTrip(false);
    keyring.Stop();
    bus.Stop();
}

}  // namespace
}  // namespace velko::client
