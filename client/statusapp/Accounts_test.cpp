/*
 * Runs the account list over configuration folders written through CClientTestHome, so scanning,
 * id checks and settings are exercised on real files. The lists are built without the bus
 * observer; a test calls notifyAgentSettings itself, and the clients have been called by the time
 * it returns. Contents meant for the first load must be written before the list is constructed,
 * since its constructor reads the folders. Later writes show only after a notification or through
 * a getter that rereads its file.
 */
#include "client/statusapp/Accounts.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/common/ProgramConfig.h"
#include "client/common/testing/ClientTestHome.h"
#include "common/os/RemoveTree.h"

namespace velko::client {
namespace {

using testing::CClientTestHome;

// The body is pasted in unescaped, so it must already be well-formed key and value elements.
std::string UserInfo(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// Keeps the list order, so one comparison checks both which accounts are held and how they are
// sorted.
std::vector<std::string> Ids(const AccountList& list) {
    std::vector<std::string> ids;
    for (const auto& account : list.accounts()) ids.push_back(account->agentID());
    return ids;
}

// Looks the account up during the call itself, because a check made after the notification could
// not show whether the account was added before or after the client was told. The list must
// outlive the calls.
class RecordingClient : public IAccountListClient {
public:
    explicit RecordingClient(AccountList& list) : m_List(list) {}
    void notifyAgentSettings(unsigned hint, const std::string& agentId) override {
        // What the client sees when told: the account must already be held.
        calls.push_back({hint, agentId, m_List.accountForAgentID(agentId) != nullptr});
    }
    struct Call {
        unsigned hint;
        std::string agentId;
        bool accountHeld;
    };
    std::vector<Call> calls;

private:
    AccountList& m_List;
};

TEST(AccountList, FoldersGiveAccountsOrderedByIdAsText) {
    CClientTestHome home;
    home.Account("2");
    home.Account("10");
    // The name passes the prefix test in load, so only the directory check keeps this entry out.
    home.Write(".config/com.brimo.zmr/account_5", "a file, not an account");
    home.Write(".config/com.brimo.zmr/account_10/user_info.plist", UserInfo("<key>user_id</key><string>u10</string>"));
    AccountList list(true, false);
    // "10" precedes "2" because the character 1 sorts before 2; the indexes used below follow from
    // this order.
    EXPECT_EQ(Ids(list), (std::vector<std::string>{"1", "10", "2"}));
    // The count is 3, so index 3 is the first one out of range.
    EXPECT_EQ(list.accountAtIndex(list.count()), nullptr);
    EXPECT_EQ(list.accountAtIndex(1)->accountFolderPath(), home.Config() + "/account_10");
    EXPECT_TRUE(list.accountAtIndex(0)->isValid());
    EXPECT_EQ(list.accountForUserID("u10"), list.accountAtIndex(1));
    // The account_2 component decides here; the path in the next check has no such component and
    // so belongs to agent "1".
    EXPECT_EQ(list.accountForPath(home.Config() + "/account_2/storage_info.plist"), list.accountAtIndex(2));
    EXPECT_EQ(list.accountForPath(home.Config() + "/user_info.plist"), list.accountAtIndex(0));
    EXPECT_EQ(list.pathForAgentID("7"), home.Config() + "/account_7");
    EXPECT_EQ(list.pathForAgentID("../7"), "");
    EXPECT_TRUE(list.loadPassword());
}

TEST(AccountList, WithoutSubFoldersThereIsExactlyAccountOneValidOnlyWhenTheFolderExists) {
    CClientTestHome home;
    {
        AccountList list(false, false);
        EXPECT_EQ(Ids(list), std::vector<std::string>{"1"});
        EXPECT_TRUE(list.accountAtIndex(0)->isValid());
    }
    // A held account keeps its validity until it is loaded again, so a second list is built after
    // the folder is gone.
    ASSERT_EQ(RemoveTree(home.Config(), false), 0);
    AccountList list(false, false);
    EXPECT_EQ(Ids(list), std::vector<std::string>{"1"});
    EXPECT_FALSE(list.accountAtIndex(0)->isValid());
}

TEST(AccountList, FoldersThatWouldAddressAnotherAgentAreNoAccounts) {
    CClientTestHome home;
    home.Account("0");    // every agent
    home.Account("1");    // the active folder's agent already
    home.Account("x");
    home.Account("3");
    AccountList list(false, false);
    EXPECT_EQ(Ids(list), (std::vector<std::string>{"1", "3"}));
    // The id alone would not tell which folder won; the path shows that the active folder took "1"
    // ahead of the sub-folder account_1.
    EXPECT_EQ(list.accountForAgentID("1")->accountFolderPath(), home.Config());
}

TEST(AccountList, SettingsNotificationReloadsOrAddsBeforeTheClientsAreTold) {
    CClientTestHome home;
    AccountList list(false, false);
    auto client = std::make_shared<RecordingClient>(list);
    list.addClient(client);
    {
        // This client expires at the end of the block while its entry is still in the list, so the
        // next notification has to pass over it.
        auto gone = std::make_shared<RecordingClient>(list);
        list.addClient(gone);
    }

    // Written after the list was loaded, so "Blue" can only come from the reload that the
    // notification causes.
    home.Write(".config/com.brimo.zmr/user_info.plist", UserInfo("<key>team_name</key><string>Blue</string>"));
    list.notifyAgentSettings(0x1, std::nullopt);  // no id: account "1"
    EXPECT_EQ(list.teamForAgentID("1"), std::optional<std::string>("Blue"));

    // The folder has to exist before the notification; otherwise the account would be added but
    // not valid.
    home.Account("42");
    list.notifyAgentSettings(0x4000, std::string("42"));
    EXPECT_EQ(Ids(list), (std::vector<std::string>{"1", "42"}));
    EXPECT_TRUE(list.accountForAgentID("42")->isValid());

    list.notifyAgentSettings(0x1, std::string("0"));  // every agent: no folder of its own
    EXPECT_EQ(list.count(), 2u);

    // Three notifications give three calls: the one for "0" adds no account but still reaches the
    // client.
    ASSERT_EQ(client->calls.size(), 3u);
    EXPECT_EQ(client->calls[0].agentId, "1");
    EXPECT_EQ(client->calls[1].hint, 0x4000u);
    EXPECT_EQ(client->calls[1].agentId, "42");
    EXPECT_TRUE(client->calls[1].accountHeld);

    // The test still owns the client, so its silence afterwards comes from the removal and not
    // from expiry.
    list.removeClient(client.get());
    list.notifyAgentSettings(0x1, std::nullopt);
    EXPECT_EQ(client->calls.size(), 3u);
}

TEST(AccountList, NewAccountIdsAreNeverZeroOrOneNorAHeldId) {
    CClientTestHome home;
    home.Account("2");
    home.Account("9999");
    AccountList list(false, false);
    // Raw draws and the id they give (2 + draw % 9998; held ids are drawn again): 0 addresses
    // every agent and 1 is the first account, so neither may come out.
    struct Case {
        std::vector<uint32_t> draws;
        std::string id;
    } cases[] = {
        {{0, 5}, "7"},          // 0 -> 2, held
        {{1}, "3"},
        {{9997, 9996}, "9998"}, // 9997 -> 9999, held
        {{9998, 9999}, "3"},    // 9998 -> 2, held
        {{10000}, "4"},
        {{4294967295u}, "6461"},  // the largest draw: 4294967295 % 9998 = 6459
    };
    for (const Case& c : cases) {
        // Each redraw takes the next value, so a row needs one draw for each held id it hits plus
        // a final one. In the first row 0 gives the held 2, then 5 gives 7.
        std::deque<uint32_t> draws(c.draws.begin(), c.draws.end());
        const std::string path = list.createNewAccountPath([&] {
            uint32_t next = draws.front();
            draws.pop_front();
            return next;
        });
        EXPECT_EQ(path, home.Config() + "/account_" + c.id);
    }
    // The table fixes exact results for chosen draws; this loop checks the range and the held ids
    // with the system's random numbers.
    for (int i = 0; i < 2000; ++i) {
        const std::string id = *AccountList::extractAgentID(list.createNewAccountPath());
        const long value = std::stol(id);
        ASSERT_GE(value, 2);
        ASSERT_LE(value, 9999);
        ASSERT_NE(id, "2");
        ASSERT_NE(id, "9999");
    }
    auto fresh = list.newAccount();
    // newAccount reads no settings, so the account is not valid yet, and the list still holds only
    // "1", "2" and "9999".
    EXPECT_FALSE(fresh->isValid());
    EXPECT_EQ(list.count(), 3u);
}

TEST(AccountList, ThresholdsFoldInListOrder) {
    struct Case {
        std::vector<int64_t> values;  // accounts 1, 2, 3
        int64_t folded;
    } cases[] = {{{5, 0, 7}, 7}, {{5, 7, 0}, 0}, {{9, 4, 6}, 4}, {{0, 0, 3}, 3}};
    // With 5, 0, 7 the fold goes to 5, drops to 0 and then takes 7; with 5, 7, 0 the closing 0
    // stays. 9, 4, 6 has no zero and gives the plain minimum.
    for (const Case& c : cases) {
        CClientTestHome home;
        const char* folders[] = {"", "account_2/", "account_3/"};
        for (size_t i = 0; i < 3; ++i) {
            // Index 0 is agent "1", whose file lies in the active folder itself, so only indexes 1
            // and 2 need sub-folders.
            if (i) home.Account(std::to_string(i + 1));
            const std::string v = std::to_string(c.values[i]);
            home.Write(std::string(".config/com.brimo.zmr/") + folders[i] + "user_info.plist",
                       UserInfo("<key>min_mb_backup_window_treshold</key><integer>" + v +
                                "</integer><key>min_files_backup_window_treshold</key><integer>" + v + "</integer>"));
        }
        AccountList list(false, false);
        // The expected values depend on the order of the accounts, so a wrong order ends the test
        // here.
        ASSERT_EQ(Ids(list), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(list.minMbBackupWindowTresholdSetting(), c.folded);
        EXPECT_EQ(list.minFilesBackupWindowTresholdSetting(), c.folded);
    }
}

TEST(Account, GettersRereadTheirFilesAndCreateSkeletCopiesTheFirstAccountsServer) {
    CClientTestHome home;
    home.Write(".config/com.brimo.zmr/user_info.plist",
               UserInfo("<key>config_label</key><string>lab</string><key>server</key><string>srv.example</string>"));
    AccountList list(false, false);
    auto account = list.accountAtIndex(0);
    EXPECT_TRUE(account->fingerprintSettings().getFingerprintsArray().empty());
    home.Write(".config/com.brimo.zmr/finger_prints.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>AB:CD</string></array></plist>");
    // The same Account object sees the new file without a reload of the list, which shows that the
    // getter reads again.
    EXPECT_EQ(account->fingerprintSettings().getFingerprintsArray(), std::vector<std::string>{"AB:CD"});
    home.Write(".config/com.brimo.zmr/storage_quota.xml",
               "<request><parameters><total-quota>-1</total-quota></parameters></request>");
    EXPECT_TRUE(account->storageQuotaInfo().unlimitedQuota());

    const std::string folder = home.Account("77");
    Account added(folder, false);
    EXPECT_EQ(added.agentID(), "77");
    ASSERT_TRUE(added.createSkelet(list));
    // A separate settings object reads the folder, so the values compared come from disk and not
    // from the memory of the account that stored them.
    zmrAgentSettings stored(folder);
    ASSERT_TRUE(stored.load());
    EXPECT_EQ(stored.configLabel(), "lab");
    EXPECT_EQ(stored.serverName(), "srv.example");
}

}  // namespace
}  // namespace velko::client
