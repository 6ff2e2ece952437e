#include "client/common/StorageSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/common/ProgramConfig.h"
#include "client/common/UpdateSettings.h"
#include "client/common/testing/ClientTestHome.h"
#include "common/config/ConfigStore.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;

// [path, flag] entries; a lone path makes a one-element entry.
plist_t Selection(const std::vector<std::pair<std::string, int>>& entries) {
    plist_t list = plist_new_array();
    for (const auto& [path, flag] : entries) {
        plist_t entry = plist_new_array();
        plist_array_append_item(entry, plist_new_string(path.c_str()));
        if (flag >= 0) plist_array_append_item(entry, plist_new_bool(flag));
        plist_array_append_item(list, entry);
    }
    return list;
}

std::vector<std::string> Paths(plist_t list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        char* text = nullptr;
        plist_get_string_val(plist_array_get_item(plist_array_get_item(list, i), 0), &text);
        out.emplace_back(text ? text : "");
        free(text);
    }
    return out;
}

using V = std::vector<std::string>;

TEST(StorageSettings, TopLevelPaths) {
    struct SCase {
        const char* name;
        std::vector<std::pair<std::string, int>> entries;
        V tops;
    };
    const SCase cases[] = {
        {"inner and excluded", {{"/home/a/Documents", 1}, {"/home/a", 1}, {"/home/a/Music", 0}}, {"/home/a"}},
        {"root and another volume", {{"/", 1}, {"/media/Backup/x", 1}}, {"/", "/media/Backup/x"}},
        {"another volume first", {{"/run/media/bob/usb", 1}, {"/", 1}}, {"/run/media/bob/usb", "/"}},
        {"a name prefix is no parent", {{"/home/a/Docs", 1}, {"/home/a/Docs2", 1}}, {"/home/a/Docs", "/home/a/Docs2"}},
        {"one-element entry ignored", {{"/home/a", -1}, {"/home/b", 1}}, {"/home/b"}},
        {"duplicates once", {{"/srv", 1}, {"/srv", 1}}, {"/srv"}},
    };
    for (const SCase& c : cases) {
        zmr_StorageSettings s("/unused");
        CPlist list(Selection(c.entries));
        s.setPathsAndFlags(list.Get());
        EXPECT_EQ(s.topLevelPaths(), c.tops) << c.name;
    }
}

TEST(StorageSettings, RemoveTopLevelPath) {
    struct SCase {
        const char* name;
        std::vector<std::pair<std::string, int>> entries;
        std::string removed;
        V left;
    };
    const SCase cases[] = {
        {"root keeps other volumes", {{"/home", 1}, {"/mnt/X", 1}, {"/media/Y", 0}}, "/", {"/mnt/X", "/media/Y"}},
        {"below, whatever the flag", {{"/home/a", 1}, {"/home/a/b", 0}, {"/home/ab", 1}}, "/home/a", {"/home/ab"}},
        {"a volume itself", {{"/media/usb/a", 1}, {"/home", 1}}, "/media/usb", {"/home"}},
        {"one-element entry stays", {{"/home/a", -1}, {"/home/a/b", 1}}, "/home/a", {"/home/a"}},
    };
    for (const SCase& c : cases) {
        zmr_StorageSettings s("/unused");
        CPlist list(Selection(c.entries));
        s.setPathsAndFlags(list.Get());
        s.removeTopLevelPath(c.removed);
        EXPECT_EQ(Paths(s.pathsAndFlags()), c.left) << c.name;
    }
}

TEST(StorageSettings, StoreLoadAndLegacyFile) {
    CClientTestHome home;
    zmr_StorageSettings s(home.Config());
    EXPECT_FALSE(s.load()) << "neither file";
    EXPECT_EQ(plist_array_get_size(s.pathsAndFlags()), 0u);
    home.Write(".config/com.brimo.zmr/share_info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
               "<array><string>id1</string><string>/home/a</string></array>"
               "<array><string>lonely</string></array>"
               "<array><string>id2</string><string>/home/b</string><string>extra</string></array>"
               "</array></plist>");
    ASSERT_TRUE(s.load());
    EXPECT_EQ(s.topLevelPaths(), (V{"/home/a", "/home/b"}));
    s.updateWithPolicyPaths({"/srv/x", "/srv"});
    ASSERT_TRUE(s.store());
    struct stat st {};
    ASSERT_EQ(stat((home.Config() + "/storage_info.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    zmr_StorageSettings again(home.Config());
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.topLevelPaths(), V{"/srv"});
}

TEST(PersistentFlag, PerAccountAndPerUser) {
    CClientTestHome home;
    home.Account("2");
    EXPECT_FALSE(zmr_PersistentFlag::isSet("scan_share_info", "2"));
    zmr_PersistentFlag::set("scan_share_info", "2");
    EXPECT_TRUE(zmr_PersistentFlag::isSet("scan_share_info", "2"));
    EXPECT_FALSE(zmr_PersistentFlag::isSet("scan_share_info", "1"));
    EXPECT_EQ(zmr_PersistentFlag::createPathForAgentID("2", "scan_share_info"),
              home.Config() + "/account_2/scan_share_info");
    struct stat st {};
    ASSERT_EQ(stat(zmr_PersistentFlag::createPathForAgentID("2", "scan_share_info").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(zmr_PersistentFlag::getAndRemove("scan_share_info", "2"));
    EXPECT_FALSE(zmr_PersistentFlag::getAndRemove("scan_share_info", "2"));

    EXPECT_FALSE(zmr_PersistentFlag::isSetGloballyForUser("open_sharing_window"));
    zmr_PersistentFlag::setGloballyForUser("open_sharing_window");
    EXPECT_TRUE(zmr_PersistentFlag::isSetGloballyForUser("open_sharing_window"));
    EXPECT_EQ(zmr_PersistentFlag::UserFlagPath("open_sharing_window"), home.Home() + "/.config/open_sharing_window");

    // Names and ids that would lead out of the folder set nothing.
    for (const char* name : {"", "..", "../user_info.plist", "a/b"}) {
        zmr_PersistentFlag::set(name, "1");
        EXPECT_FALSE(zmr_PersistentFlag::isSet(name, "1")) << name;
        EXPECT_EQ(zmr_PersistentFlag::createPathForAgentID("1", name), "") << name;
    }
    EXPECT_EQ(zmr_PersistentFlag::createPathForAgentID("../2", "scan_share_info"), "");
}

TEST(UpdateSettings, SchemesAndDefaults) {
    CClientTestHome home;
    zmrUpdateSettings s;
    EXPECT_FALSE(s.loadSettings()) << "no file";
    EXPECT_EQ(s.apiServerName(), "https://api.brimo.com");
    home.Write(".config/com.brimo.zmr/server_info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>web_server</key><string>web.example:8443</string>"
               "<key>api_server</key><string>http://127.0.0.1:9000</string><key>other</key><string>kept</string>"
               "</dict></plist>");
    ASSERT_TRUE(s.loadSettings());
    EXPECT_EQ(s.webServerName(), "https://web.example:8443");
    EXPECT_EQ(s.apiServerName(), "http://127.0.0.1:9000");
    EXPECT_EQ(s.updateServerName(), std::string("https://") + zmrUpdateSettings::kDefaultUpdateServer);
    s.setUpdateServerName("upd.example");
    ASSERT_TRUE(s.store());
    zmrUpdateSettings again = zmrUpdateSettings::settings();
    EXPECT_EQ(again.updateServerName(), "https://upd.example");
    CPlist file(LoadPropertiesFromFile(zmrUpdateSettings::defaultFilename()));
    std::string other;
    EXPECT_TRUE(GetStringProperty(file.Get(), "other", other));
    EXPECT_EQ(other, "kept");
}

}  // namespace
}  // namespace velko::client
