/*
 * Runs the policy parser on its own and the applier against a real projects list, with a recording
 * port in place of the agent. A fixture test writes a settings file, makes the applier, delivers
 * agent answers through the port and then inspects the posted messages and the hints. The settings
 * must be written before Make, since the applier's constructor already reads them. Recorded
 * messages and hints add up over a test, so later steps either clear port.Posted or compare with
 * the running total.
 */
#include "client/statusapp/policy/AgentPoliciesApplier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/testing/ClientTestHome.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {
namespace {

using client::testing::CClientTestHome;
using projects::testing::CRecordingPort;

// One element of the agent's project list. The arguments are inserted unescaped, so they must be
// free of XML special characters; extra is ready-made XML such as "<partial>1</partial>".
std::string Project(const std::string& id, const std::string& name, const std::string& owner,
                    const std::string& extra = std::string()) {
    return "<project><id>" + id + "</id><name>" + name + "</name><local-path>/home/ann/Projects/" + name +
           "</local-path><owner>" + owner + "</owner>" + extra + "</project>";
}

// A policy entry is XML stored as text inside the plist's XML. Unescaped, its "<project>" would be
// read as a plist element. Each source character is handled once, so an inserted "&" is not
// escaped again: "&amp;" in the entry becomes "&amp;amp;" and is read back as "&amp;".
std::string EscapeForPlist(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

// A user_info.plist with the given extra keys (already plist XML) and policy entries.
std::string SettingsFile(const std::string& keys, const std::vector<std::pair<std::string, std::string>>& policy) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>rcid</key><string>42</string>" + keys + "<key>sync_projects_policy</key><dict>";
    // The pair {"p1", "<project id="p1"/>"} becomes the key p1 and the string &lt;project
    // id="p1"/&gt;. The ids go in unescaped.
    for (const auto& [id, xml] : policy) text += "<key>" + id + "</key><string>" + EscapeForPlist(xml) + "</string>";
    return text + "</dict></dict></plist>\n";
}

const char kPolicyOn[] = "<key>policy_projects</key><integer>1</integer>";

// Holds everything the applier refers to. Each test keeps its applier in a local variable, so it
// is destroyed, and unregisters itself, while list and port still exist. The clock is declared
// before the loop that takes its address, and port and loop before the list that uses them.
class PoliciesApplierTest : public ::testing::Test {
protected:
    PoliciesApplierTest() : loop(&clock) {
        list = std::make_unique<projects::CProjectsList>(port, loop, std::string(), [] {
            projects::SProjectsSettings s;
            // The user the list works for. Tests give "Personal Documents" the owner "ann" to make
            // it this user's own project, and other projects the owner "Bob".
            s.Me = {"Ann Lee", "ann"};
            s.MasterProjectFolder = "/home/ann/Projects";
            return s;
        });
    }

    // Assigns to the same settings object, so the pointer handed out by the wiring stays valid and
    // shows the new values. The applier is not told; a test that wants a reaction calls
    // NotifyAgentSettings itself. A failed ASSERT here leaves only this helper, not the test.
    void WriteSettings(const std::string& text) {
        settings = client::zmrAgentSettings(home.Config());
        home.Write(".config/com.brimo.zmr/user_info.plist", text);
        ASSERT_TRUE(settings.load());
    }

    // Returns an applier that is already started. All four functions of the wiring are set, so the
    // constructor's defaults, which touch the real login items, are not used.
    std::unique_ptr<CAgentPoliciesApplier> Make() {
        SPolicyWiring wiring;
        wiring.settings = [this] { return &settings; };
        wiring.notifySettingsChanged = [this](const std::string& agent, unsigned hint) {
            notified.emplace_back(agent, hint);
        };
        wiring.isInLoginItems = [this] { return loginItem; };
        wiring.addToLoginItems = [this] {
            // From here on the fake reports the item as present, as a real one would, so a second
            // addition would show up as a count of 2.
            loginItem = true;
            ++loginItemAdds;
        };
        auto applier = std::make_unique<CAgentPoliciesApplier>(*list, port, std::move(wiring));
        applier->Start();
        return applier;
    }

    // Several turns, because one list change can make the applier unsubscribe projects, which
    // changes the list again.
    void Pump() {
        for (int i = 0; i < 5; ++i) loop.RunInMode(0, false);
    }
    // Plays the agent's answer with the subscribed projects, then lets the list and the applier
    // react to it.
    void Subscribed(const std::string& projects) {
        port.Deliver("sync_response", {{"command", "subscribed-projects"},
                                       {"project-list", "<project-list>" + projects + "</project-list>"}});
        Pump();
    }
    // The counterpart for projects that are known but not subscribed. The applier drops policy ids
    // the list does not know, so a project to be newly subscribed has to be delivered here first.
    void NotSubscribed(const std::string& projects) {
        port.Deliver("sync_response", {{"command", "not-subscribed-projects"}, {"result", "0"},
                                       {"project-list", "<project-list>" + projects + "</project-list>"}});
        Pump();
    }

    // One element for each posted message with this command, in posting order. A message without
    // the key gives an empty string instead of being left out, so the size is also the number of
    // messages.
    std::vector<std::string> Sent(const std::string& command, const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& p : port.Posted) {
            auto c = p.Values.find("command");
            if (c == p.Values.end() || c->second != command) continue;
            auto v = p.Values.find(key);
            out.push_back(v == p.Values.end() ? std::string() : v->second);
        }
        return out;
    }
    // Counts only notifications for agent "1", so a hint sent to another agent would be missed by
    // the count and fail the test.
    size_t Hints(unsigned hint) const {
        return static_cast<size_t>(std::count_if(notified.begin(), notified.end(), [&](const auto& n) {
            return n.first == "1" && n.second == hint;
        }));
    }

    CClientTestHome home;
    platform::CVirtualClock clock;
    platform::CEventLoop loop;
    CRecordingPort port;
    std::unique_ptr<projects::CProjectsList> list;
    client::zmrAgentSettings settings;
    std::vector<std::pair<std::string, unsigned>> notified;
    // Present by default, so that only the test about the login item sees an addition.
    bool loginItem = true;
    int loginItemAdds = 0;
};

TEST(PolicyEntryTest, ReadsOnlyWellFormedBoundedProjectEntries) {
    struct SCase {
        const char* name;
        std::string xml;
        bool accepted;
    };
    // Each rejected case breaks one rule. The "too large" text is well-formed and has an id: its
    // 65536 spaces plus 27 characters of tags make 65563 bytes, so the size alone rules it out.
    const std::vector<SCase> cases = {
        {"plain", "<project id=\"p1\"><item id=\"f\" include=\"1\"/></project>", true},
        {"not well-formed", "<project id=\"p1\"><item></project>", false},
        {"empty", "", false},
        {"other root", "<folder id=\"p1\"/>", false},
        {"no id", "<project><item id=\"f\" include=\"1\"/></project>", false},
        {"too large", "<project id=\"p1\">" + std::string(kMaxPolicyEntryBytes, ' ') + "</project>", false},
    };
    for (const SCase& c : cases) {
        std::optional<SPolicyProject> project = ParsePolicyEntry(c.xml);
        EXPECT_EQ(project.has_value(), c.accepted) << c.name;
    }
}

TEST(PolicyEntryTest, BuildsTheRequestWithoutSourceAndLoadsNothingExternal) {
    // The id is checked in both forms: unescaped in Id, where it is compared with the list, and
    // still escaped in the document, which must stay valid XML. The "true" of "hassource" has to
    // be overwritten, not doubled.
    std::optional<SPolicyProject> project =
        ParsePolicyEntry("<project id=\"a&amp;b\" hassource=\"true\"><item id=\"f1\" include=\"0\"/></project>");
    ASSERT_TRUE(project);
    EXPECT_EQ(project->Id, "a&b");
    EXPECT_EQ(project->RequestXml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request id=\"cl_sync_set_subscribe_list\">"
              "<project id=\"a&amp;b\" hassource=\"false\"><item id=\"f1\" include=\"0\"/></project></request>\n");

    CClientTestHome home;
    // The file really exists with known content, so its absence from the request shows that the
    // entity was not loaded, not merely that the path was wrong.
    const std::string secret = home.Write("secret.txt", "TOPSECRET");
    project = ParsePolicyEntry("<!DOCTYPE project [<!ENTITY x SYSTEM \"file://" + secret +
                               "\">]><project id=\"p\"><name>&x;</name></project>");
    // The parser may refuse such a document or accept it without the entity; both are fine, as
    // long as the file's text does not get through.
    if (project) {
        EXPECT_EQ(project->RequestXml.find("TOPSECRET"), std::string::npos);
    }
}

// Of 1005 entries the first 1000 are looked at, k00000 to k00999. One of them is made unreadable
// and still uses up a place, so 999 projects come out and the last is k00999, not k01000.
TEST(PolicyEntryTest, ListStopsAtItsEntryLimit) {
    plist_t dict = plist_new_dict();
    for (size_t i = 0; i < kMaxPolicyEntries + 5; ++i) {
        char key[16];
        snprintf(key, sizeof key, "k%05zu", i);
        plist_dict_set_item(dict, key, plist_new_string(("<project id=\"" + std::string(key) + "\"/>").c_str()));
    }
    plist_dict_set_item(dict, "k00003", plist_new_uint(7));  // no text: skipped
    std::vector<SPolicyProject> projects = ParsePolicyList(dict);
    // The parsed projects hold their own strings, so the dictionary can go before they are
    // checked.
    plist_free(dict);
    EXPECT_EQ(projects.size(), kMaxPolicyEntries - 1);
    EXPECT_EQ(projects.front().Id, "k00000");
    EXPECT_EQ(projects.back().Id, "k00999");
}

TEST_F(PoliciesApplierTest, PolicySubscribesItsProjectsOnceAndUnsubscribesTheRest) {
    // Only p1 and p2 can take effect: "bad" is not well-formed, and the id in "unknown" is never
    // delivered as a project.
    WriteSettings(SettingsFile(kPolicyOn, {{"p1", "<project id=\"p1\"><item id=\"a\" include=\"1\"/></project>"},
                                           {"bad", "<project id=\"p9\"><item></project>"},
                                           {"p2", "<project id=\"p2\" hassource=\"true\"/>"},
                                           {"unknown", "<project id=\"nobody-knows\"/>"}}));
    auto applier = Make();
    // p4 is known, not subscribed and not in the policy, so no message may concern it.
    NotSubscribed(Project("p1", "one", "Bob") + Project("p2", "two", "Bob") + Project("p4", "four", "Bob"));
    // Three reasons meet here: s3 is outside the policy, x5 is external, and pd is the one project
    // kept without being named.
    Subscribed(Project("s3", "three", "Bob") + Project("x5", "five", "Bob", "<external>1</external>") +
               Project("pd", "Personal Documents", "ann"));
    // The unsubscriptions change the list again, and so do later answers.
    Pump();
    // p1 and p2 are still reported as not subscribed. Only m_Requested keeps them from being sent
    // a second time.
    NotSubscribed(Project("p1", "one", "Bob") + Project("p2", "two", "Bob") + Project("p4", "four", "Bob"));

    const std::vector<std::string> payloads = Sent("set-partial-subscribe", "payload");
    ASSERT_EQ(payloads.size(), 2u) << "each policy project is asked for once";
    EXPECT_NE(payloads[0].find("<project id=\"p1\" hassource=\"false\"><item id=\"a\" include=\"1\"/>"), std::string::npos);
    EXPECT_NE(payloads[1].find("<project id=\"p2\" hassource=\"false\""), std::string::npos);
    EXPECT_EQ(payloads[0].rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request id=\"cl_sync_set_subscribe_list\">", 0), 0u);
    // Sorted, so that the check does not depend on the order in which the list returns its
    // projects.
    std::vector<std::string> unsubscribed = Sent("unsubscribe", "project-id");
    std::sort(unsubscribed.begin(), unsubscribed.end());
    EXPECT_EQ(unsubscribed, (std::vector<std::string>{"s3", "x5"}));
    EXPECT_TRUE(Sent("subscribe", "project-id").empty()) << "Personal Documents is kept as it is";
    // A lower bound, because each run that finds a usable policy posts the hint, even when it
    // sends nothing.
    EXPECT_GE(Hints(kHintPolicyProjects), 1u);

    // Subscribed now: not sent again, until the service says a selection changed.
    port.Posted.clear();
    // Now p1 and p2 are skipped because they are subscribed, no longer because they are waiting.
    Subscribed(Project("p1", "one", "Bob") + Project("p2", "two", "Bob") + Project("pd", "Personal Documents", "ann"));
    EXPECT_TRUE(Sent("set-partial-subscribe", "payload").empty());
    EXPECT_TRUE(Sent("unsubscribe", "project-id").empty());
    // The named id overrides the skip for p2 alone; p1 stays untouched. Sending it also takes it
    // out of ProjectsToUpdate.
    port.Deliver(kProjectsPolicyChangedEvent, {{"projects-ids", "p2"}});
    Pump();
    ASSERT_EQ(Sent("set-partial-subscribe", "payload").size(), 1u);
    EXPECT_NE(Sent("set-partial-subscribe", "payload")[0].find("id=\"p2\""), std::string::npos);
    EXPECT_TRUE(applier->ProjectsToUpdate().empty());

    // An event without ids changes nothing.
    port.Posted.clear();
    // A single space splits into no ids, so the handler returns before it touches its set or the
    // list.
    port.Deliver(kProjectsPolicyChangedEvent, {{"projects-ids", " "}});
    EXPECT_TRUE(port.Posted.empty());
}

// The applier is made while the value is 0 and remembers that. The later change to 1 is what
// forces p1 to be sent although it is subscribed; a plain list change would skip it.
TEST_F(PoliciesApplierTest, SwitchingThePolicyOnSendsEveryPolicyProjectAgain) {
    WriteSettings(SettingsFile("<key>policy_projects</key><integer>0</integer>",
                               {{"p1", "<project id=\"p1\"/>"}}));
    auto applier = Make();
    Subscribed(Project("p1", "one", "Bob") + Project("s3", "three", "Bob") +
               Project("pd", "Personal Documents", "ann", "<partial>1</partial>"));
    EXPECT_TRUE(Sent("unsubscribe", "project-id").empty()) << "policy off: nothing";

    WriteSettings(SettingsFile(kPolicyOn, {{"p1", "<project id=\"p1\"/>"}}));
    // The hint's value has no effect here, as the applier does not read it; the comparison of the
    // old and new policy value does the work.
    applier->NotifyAgentSettings(0x4000, "1");
    Pump();
    EXPECT_EQ(Sent("set-partial-subscribe", "payload").size(), 1u) << "forced although subscribed";
    EXPECT_EQ(Sent("unsubscribe", "project-id"), (std::vector<std::string>{"s3"}));
    EXPECT_TRUE(Sent("subscribe", "project-id").empty()) << "Personal Documents keeps its selection";
}

// One entry names a project the list lacks and the other cannot be parsed, so the usable policy is
// empty. Even a forced run must then stop before it unsubscribes s3, and must post no hint.
TEST_F(PoliciesApplierTest, PolicyNamingOnlyUnknownProjectsChangesNothing) {
    WriteSettings(SettingsFile(kPolicyOn, {{"zz", "<project id=\"zz\"/>"}, {"bad", "<<<"}}));
    auto applier = Make();
    Subscribed(Project("s3", "three", "Bob"));
    applier->ApplySyncProjectsPolicy(true);
    EXPECT_TRUE(Sent("unsubscribe", "project-id").empty());
    EXPECT_TRUE(Sent("set-partial-subscribe", "payload").empty());
    EXPECT_EQ(Hints(kHintPolicyProjects), 0u);
}

TEST_F(PoliciesApplierTest, LockedSettingsUndoSmartLockingAtTheNextSettingsChange) {
    // Holds the wanted value for each locked setting except smart locking and the smart badge, so
    // that those two alone decide whether anything differs.
    const std::string locked = "<key>policy_agent_config_locked</key><true/><key>policy_projects</key><integer>1</integer>"
                               "<key>policy_backup</key><integer>1</integer><key>remote_access</key><true/>"
                               "<key>ask_for_password</key><false/><key>show_green_checkmarks</key><true/>"
                               "<key>sync_project_accept_mode</key><integer>-1</integer>";
    WriteSettings(SettingsFile(locked + "<key>smart_locking</key><false/><key>smart_badge</key><false/>", {}));
    loginItem = false;
    auto applier = Make();
    applier->NotifyAgentSettings(0x1, "1");
    EXPECT_EQ(Hints(kHintPolicyLockedSettings), 0u) << "nothing differed";
    EXPECT_EQ(loginItemAdds, 1) << "the login item is ensured";

    // The settings program turns smart locking on.
    WriteSettings(SettingsFile(locked + "<key>smart_locking</key><true/><key>smart_badge</key><true/>", {}));
    // Two settings differ now, but they are stored together, so one hint is expected rather than
    // two.
    applier->NotifyAgentSettings(0x4000, "1");
    EXPECT_EQ(Hints(kHintPolicyLockedSettings), 1u);
    // A second object reads the file afresh, which shows that the values were stored and not only
    // changed in memory.
    client::zmrAgentSettings stored(home.Config());
    ASSERT_TRUE(stored.load());
    EXPECT_FALSE(stored.smartLockingEnabled());
    EXPECT_FALSE(stored.smartBadgeEnabled());
    EXPECT_EQ(stored.rcid(), "42") << "other keys survive";
    EXPECT_EQ(loginItemAdds, 1);

    // Unlocked, nothing is forced.
    WriteSettings(SettingsFile("<key>smart_locking</key><true/>", {}));
    // The file no longer has the lock key, so smart locking stays on. The expected 1 is the hint
    // from the step before.
    applier->NotifyAgentSettings(0x4000, "1");
    EXPECT_EQ(Hints(kHintPolicyLockedSettings), 1u);
}

// The six settings in this file all start at a value the lock does not want.
// ApplyConfigurationChanges is called directly, which keeps the projects policy out of the test,
// and the six corrections must end in a single hint.
TEST_F(PoliciesApplierTest, EveryLockedValueIsForced) {
    WriteSettings(SettingsFile("<key>policy_agent_config_locked</key><true/><key>remote_access</key><false/>"
                               "<key>ask_for_password</key><true/><key>show_green_checkmarks</key><false/>"
                               "<key>sync_project_accept_mode</key><integer>2</integer>"
                               "<key>policy_projects</key><integer>0</integer><key>policy_backup</key><integer>0</integer>",
                               {}));
    auto applier = Make();
    applier->ApplyConfigurationChanges();
    client::zmrAgentSettings stored(home.Config());
    ASSERT_TRUE(stored.load());
    EXPECT_TRUE(stored.remoteAccess());
    EXPECT_FALSE(stored.askForPassword());
    EXPECT_TRUE(stored.greenCheckmarks());
    EXPECT_EQ(stored.syncProjectAcceptMode(), -1);
    EXPECT_EQ(stored.policyControlsProjects(), 1);
    EXPECT_EQ(stored.policyControlsBackup(), 1);
    EXPECT_EQ(Hints(kHintPolicyLockedSettings), 1u);
}

}  // namespace
}  // namespace velko::statusapp
