#include "platform/secrets/SecretStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velko::platform {
namespace {

class SecretFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/secrets-test-XXXXXX";
        m_Root = mkdtemp(tmpl);
        setenv("XDG_DATA_HOME", (m_Root + "/data").c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(m_Root);
        unsetenv("XDG_DATA_HOME");
    }
    std::string m_Root;
};

TEST_F(SecretFiles, StoreReadReplaceDelete) {
    CSecretStore store(CSecretStore::kFilesOnly);
    std::string secret;
    std::string error;
    EXPECT_FALSE(store.Read("Default", "rc42", secret, &error));
    EXPECT_FALSE(error.empty());

    ASSERT_TRUE(store.Store("Default", "rc42", "first key", &error)) << error;
    ASSERT_TRUE(store.Read("Default", "rc42", secret));
    EXPECT_EQ(secret, "first key");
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
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(CSecretStore::ItemPath("Lab", "7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretFiles, NamesCannotLeaveTheFolder) {
    CSecretStore store(CSecretStore::kFilesOnly);
    const std::string folder = CSecretStore::KeyringFolder();
    for (const std::string& name : std::vector<std::string>{"..", "../../escape", "/etc/passwd", ".hidden", std::string("nul\0byte", 8)}) {
        std::string path = CSecretStore::ItemPath(name, name);
        EXPECT_EQ(std::filesystem::path(path).parent_path().string(), folder) << path;
        EXPECT_EQ(path.find('\0'), std::string::npos);
        ASSERT_TRUE(store.Store(name, name, "x"));
        std::string back;
        ASSERT_TRUE(store.Read(name, name, back));
        EXPECT_EQ(back, "x");
    }
    // Distinct items stay distinct after encoding.
    ASSERT_TRUE(store.Store("a.b", "c", "one"));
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
