/*
 * Drives a project list against a recording agent port and a virtual clock, so no test waits in
 * real time or needs a running agent. Helpers build answer XML, the fixture delivers it as agent
 * events, and the tests then read the list, the cache file, the requests the port recorded and the
 * announcements collected in `changes`. List contents can be checked right after a delivery, but
 * announcements and timers need Pump or Advance first. Make discards announcements left from
 * construction and sends no requests, so tests that look at requests either trigger them or clear
 * the port's record beforehand.
 */
#include "client/common/projects/ProjectsList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/testing/ClientTestHome.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko::projects {
namespace {

using client::testing::CClientTestHome;
using testing::CRecordingPort;

// One project of an answer. The default owner "Bob" is not among the account's names in Make, so a
// project belongs to somebody else unless a test names the owner. `extra` is raw XML placed after
// the standard elements.
struct SP {
    std::string id, name, path, owner = "Bob", extra = {};
};

// Values are pasted in without escaping, so a caller must pass text that is already valid inside
// XML. An empty path still produces a local-path element, only with no text in it.
std::string Project(const SP& p) {
    return "<project><id>" + p.id + "</id><name>" + p.name + "</name><local-path>" + p.path +
           "</local-path><owner>" + p.owner + "</owner>" + p.extra + "</project>";
}

// With no projects this gives an empty but well-formed list, which is a different input from the
// empty string used as a broken answer.
std::string List(const std::vector<SP>& projects) {
    std::string xml = "<project-list>";
    for (const SP& p : projects) xml += Project(p);
    return xml + "</project-list>";
}

// A file that cannot be opened reads as an empty string, so a test that needs the cache to exist
// has to assert that the result is not empty. Binary mode keeps the bytes unchanged for
// before-and-after comparisons.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps the order of the list, so comparing the result checks sorting and grouping as well as
// membership.
std::vector<std::string> Names(const std::vector<CProject>& projects) {
    std::vector<std::string> out;
    for (const CProject& p : projects) out.push_back(p.name());
    return out;
}

// Each test holds its list in a local variable, so the list goes before the port and the loop it
// refers to, and before `changes`, which its client callback writes to.
class ProjectsListTest : public ::testing::Test {
protected:
    ProjectsListTest() : loop(&clock) {}

    // The empty cache path selects the default cache file, which lists made in the same test
    // share: a later one starts with what an earlier one stored. The settings come from the
    // lambda, so no settings file is needed. Pumping before the clear matters, because an
    // announcement still queued from construction would otherwise be counted by the test.
    std::unique_ptr<CProjectsList> Make() {
        auto list = std::make_unique<CProjectsList>(port, loop, std::string(), [] {
            SProjectsSettings s;
            s.Me = {"Ann Lee", "ann", "ann@example.invalid"};
            s.MasterProjectFolder = "/home/ann/Projects";
            return s;
        });
        list->AddClient(this, [this](const SProjectsChange& c) { changes.push_back(c); });
        Pump();
        changes.clear();
        return list;
    }
    // Announcements are delivered on a later loop pass, so one pass right after a change might not
    // be enough. The zero timeout keeps the passes from waiting for real time.
    void Pump() {
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
    }
    // Moving the virtual clock alone runs nothing: the loop is told that the time changed, and the
    // passes in Pump then fire the timers that have become due.
    void Advance(double seconds) {
        clock.Advance(seconds);
        loop.ClockChanged();
        Pump();
    }
    // Delivers the answer without pumping, so a test can look at the lists before the announcement
    // goes out. This answer carries no "result" value, unlike the not-subscribed one.
    void Subscribed(const std::string& xml) {
        port.Deliver("sync_response", {{"command", "subscribed-projects"}, {"project-list", xml}});
    }
    // The result defaults to "0", the value with which the list accepts the answer; other values
    // are for testing rejection.
    void NotSubscribed(const std::string& xml, const std::string& result = "0") {
        port.Deliver("sync_response", {{"command", "not-subscribed-projects"}, {"result", result}, {"project-list", xml}});
    }

    // Members are built in declaration order and the loop takes the clock's address, so the clock
    // has to stay declared before the loop.
    CClientTestHome home;
    platform::CVirtualClock clock;
    platform::CEventLoop loop;
    CRecordingPort port;
    std::vector<SProjectsChange> changes;
};

// Before Start nothing may be sent or written. Start then asks for the subscribed list first and
// the not-subscribed list second, and "compute-synced" is "0" because Make leaves CalculateSynced
// at its default of false.
TEST_F(ProjectsListTest, NoCacheAndNoAnswerGivesEmptyListsAndWritesNothing) {
    auto list = Make();
    EXPECT_TRUE(list->projects().empty());
    EXPECT_EQ(list->subscribedProjectsCount(), 0u);
    EXPECT_EQ(list->notSubscribedProjectsCount(), 0u);
    EXPECT_EQ(list->subscribedProjectsBytes(), 0);
    EXPECT_FALSE(list->notSubscribedProjectsReceived());
    EXPECT_NE(access(list->cachePath().c_str(), F_OK), 0) << "looking must not create the cache";
    list->Start();
    EXPECT_EQ(port.Commands(), (std::vector<std::string>{"subscribed-projects", "not-subscribed-projects"}));
    EXPECT_EQ(port.Posted[0].AgentId, "1");
    EXPECT_EQ(port.Posted[0].EventName, "sync_request");
    EXPECT_EQ(port.Posted[0].Values.at("compute-synced"), "0");
}

// The external project is delivered between the two others, yet subscribedProjects puts it last:
// the master-folder group comes first, whatever the names. Three projects in one answer still make
// a single announcement.
TEST_F(ProjectsListTest, SubscribedAnswerRewritesCacheAndAnnouncesOnce) {
    auto list = Make();
    Subscribed(List({{"2", "beta", "/home/ann/Projects/beta"},
                     {"1", "Alpha", "/ext/alpha", "Bob", "<external>1</external>"},
                     {"3", "gamma", "/home/ann/Projects/gamma"}}));
    EXPECT_EQ(Names(list->subscribedSyncProjects()), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(Names(list->subscribedProjects()), (std::vector<std::string>{"beta", "gamma", "Alpha"}));
    Pump();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Operation, "0");
    EXPECT_EQ(changes[0].TimedOut, "0");
    const std::string cache = ReadAll(list->cachePath());
    ASSERT_FALSE(cache.empty());
    EXPECT_LT(cache.find("beta"), cache.find("Alpha")) << "master-folder projects come first";

    // The same answer again still counts as a change (projects compare as objects).
    changes.clear();
    Subscribed(List({{"3", "gamma", "/home/ann/Projects/gamma"}}));
    Pump();
    EXPECT_EQ(changes.size(), 1u);

    // A second list reads the cache back, attributes and flags included.
    port.Posted.clear();
    // The second answer replaced the first in the cache, so only gamma is expected here. This list
    // gets empty settings and no answer from the agent, which leaves the cache as the only source
    // of its project.
    CProjectsList again(port, loop, std::string(), [] { return SProjectsSettings(); });
    ASSERT_EQ(again.subscribedProjectsCount(), 1u);
    const CProject p = again.subscribedProjects()[0];
    EXPECT_EQ(p.path(), "/home/ann/Projects/gamma");
    EXPECT_FALSE(p.ownedByMe());
    // Values parsed from an answer are text, while this flag is set by the list itself; its kind
    // must survive the trip through the cache as a boolean and not come back as text.
    EXPECT_EQ(p.Attributes().at("ownedByMe").Kind, SProjectValue::kBool);
}

// The three inputs are a list whose root is never closed, plain text and nothing at all. Both
// lists are filled first, so an answer wrongly taken as an empty list would show up as lost
// projects.
TEST_F(ProjectsListTest, AnswerThatDoesNotParseChangesNothing) {
    const std::vector<std::string> broken{"<project-list><project><id>1</id></project>", "not xml at all", ""};
    for (const std::string& xml : broken) {
        SCOPED_TRACE(xml);
        // From the second round on, the cache already holds "one" from the round before. The
        // deliveries below set both lists again, so each round starts from the same state.
        auto list = Make();
        Subscribed(List({{"1", "one", "/p/one"}}));
        NotSubscribed(List({{"5", "five", ""}}));
        Pump();
        changes.clear();
        // Taken after the valid answers were stored, so the comparison below catches any rewrite
        // that alters the file, not just its removal.
        const std::string before = ReadAll(list->cachePath());

        Subscribed(xml);
        NotSubscribed(xml);
        Pump();
        EXPECT_EQ(Names(list->subscribedProjects()), (std::vector<std::string>{"one"}));
        EXPECT_EQ(Names(list->notSubscribedProjects()), (std::vector<std::string>{"five"}));
        EXPECT_EQ(ReadAll(list->cachePath()), before);
        EXPECT_TRUE(changes.empty());
    }
}

// The " 2" and "7x" cases make sure that a leading space or trailing letters do not turn a
// non-zero result into an accepted one. A rejected answer must also leave the received flag unset,
// since otherwise a subscribable count would be answered from a list that never came.
TEST_F(ProjectsListTest, NotSubscribedAnswerWithNonZeroResultIsIgnored) {
    for (const std::string result : {"1", "-3", " 2", "7x"}) {
        SCOPED_TRACE(result);
        auto list = Make();
        NotSubscribed(List({{"5", "five", ""}}), result);
        Pump();
        EXPECT_TRUE(list->notSubscribedProjects().empty());
        EXPECT_FALSE(list->notSubscribedProjectsReceived());
        EXPECT_TRUE(changes.empty());
    }
    // The counterpart with result "0": the totals are summed from the projects' total-files and
    // total-size, here 4 and 2048 from a single project.
    auto list = Make();
    NotSubscribed(List({{"5", "five", "", "Bob", "<total-files>4</total-files><total-size>2048</total-size>"}}), "0");
    EXPECT_TRUE(list->notSubscribedProjectsReceived());
    EXPECT_EQ(list->notSubscribedProjectsFiles(), 4);
    EXPECT_EQ(list->notSubscribedProjectsBytes(), 2048);
}

// Ownership is decided by comparing the owner text with the account's names, here once by full
// name and once by e-mail. A match also replaces the shown owner with "Me", while other owners
// keep their text. Two projects share the name "shared", and the look-up has to return the owned
// one.
TEST_F(ProjectsListTest, OwnerNamedInTheAccountIsMe) {
    auto list = Make();
    NotSubscribed(List({{"1", "shared", "", "Ann Lee"}, {"2", "shared", "", "Bob"}, {"3", "mail", "", "ann@example.invalid"}}));
    const auto mine = list->mineProjectWithName("shared");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->id(), "1");
    EXPECT_EQ(mine->owner(), "Me");
    EXPECT_TRUE(mine->ownedByMe());
    EXPECT_TRUE(list->projectWithId("3")->ownedByMe());
    EXPECT_FALSE(list->projectWithId("2")->ownedByMe());
    EXPECT_EQ(list->projectWithId("2")->owner(), "Bob");
    EXPECT_FALSE(list->mineProjectWithName("nothing"));
}

TEST_F(ProjectsListTest, StatusTexts) {
    struct SCase {
        std::string extra;
        bool subscribed;
        std::string status;
    };
    // A subscribed project reports its synced numbers and a not-subscribed one its totals. Sizes
    // step by 1024: 1536 / 1024 gives "1.5 KB" and 2048 gives "2.0 KB", while 10 stays in bytes
    // without a decimal. The quota text goes in front of the counts and the selective sync text
    // behind them.
    const std::vector<SCase> cases{
        {"<synced-files>3</synced-files><synced-size>1536</synced-size>", true, "3 files, 1.5 KB"},
        {"<total-files>9</total-files><total-size>10</total-size>", false, "9 files, 10 B"},
        {"<partial>1</partial><synced-files>1</synced-files><synced-size>0</synced-size>", true,
         "1 files, 0 B (Selective Sync)"},
        {"<out-of-quota>1</out-of-quota><total-files>2</total-files><total-size>2048</total-size>", false,
         "Out of Storage, 2 files, 2.0 KB"},
        // Counts beyond 32 bits stay whole; a text that is no number reads as 0.
        {"<total-files>5000000000</total-files><total-size>abc</total-size>", false, "5000000000 files, 0 B"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.extra);
        auto list = Make();
        const std::string xml = List({{"1", "p", "/p", "Bob", c.extra}});
        if (c.subscribed) Subscribed(xml);
        else NotSubscribed(xml);
        ASSERT_TRUE(list->projectWithId("1"));
        EXPECT_EQ(list->projectWithId("1")->Text("status"), c.status);
    }
}

// Two decodings apply in turn. The XML parser turns "&amp;" into "&", giving "a%20;b&c%25;";
// UnescapeString then replaces "%20;" with a space and "%25;" with a percent sign, semicolons
// included, which leaves "a b&c%".
TEST_F(ProjectsListTest, ValuesAreUnescaped) {
    auto list = Make();
    NotSubscribed("<?xml version=\"1.0\"?><project-list><project><id>1</id><name>a%20;b&amp;c%25;</name></project>"
                  "</project-list>");
    EXPECT_EQ(list->projectWithId("1")->name(), "a b&c%");
}

// Checks both limits at their edge. Of 10003 projects 10000 are kept, and the answer is still
// accepted.
TEST_F(ProjectsListTest, ListIsReadWithinBounds) {
    auto list = Make();
    std::string xml = "<project-list>";
    for (size_t i = 0; i < kMaxProjects + 3; ++i) xml += "<project><id>" + std::to_string(i) + "</id></project>";
    xml += "</project-list>";
    NotSubscribed(xml);
    EXPECT_EQ(list->notSubscribedProjectsCount(), kMaxProjects);

    // A value of 65537 bytes is dropped whole, not cut short, and its project stays in the list
    // without a name. A value of exactly 65536 bytes is kept.
    NotSubscribed(List({{"1", std::string(kMaxAttributeBytes + 1, 'x'), ""}, {"2", std::string(kMaxAttributeBytes, 'y'), ""}}));
    ASSERT_EQ(list->notSubscribedProjectsCount(), 2u);
    EXPECT_FALSE(list->projectWithId("1")->Has("name"));
    EXPECT_EQ(list->projectWithId("2")->name().size(), kMaxAttributeBytes);
}

// createEPPath knows only the path, not an id, so the wait has to be ended by the path of a
// project in a later answer. While it runs, announcements carry Operation "1".
TEST_F(ProjectsListTest, CreateExternalWaitEndsOnAMatchingAnswer) {
    auto list = Make();
    list->createEPPath("/ext/new", "new");
    EXPECT_EQ(port.Commands().back(), "create-external");
    EXPECT_EQ(port.Posted.back().Values.at("path"), "/ext/new");
    Pump();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Operation, "1");
    EXPECT_TRUE(list->isPendingSyncOperation());

    changes.clear();
    Subscribed(List({{"8", "other", "/ext/other", "Bob", "<external>1</external>"}}));
    Pump();
    EXPECT_TRUE(list->isPendingSyncOperation()) << "another project does not end the wait";
    // The subscription changed: the not-subscribed list is asked for after the answer.
    EXPECT_EQ(port.Commands().back(), "not-subscribed-projects");

    changes.clear();
    Subscribed(List({{"9", "new", "/ext/new", "Bob", "<external>1</external>"}}));
    Pump();
    EXPECT_FALSE(list->isPendingSyncOperation());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Operation, "0");
    EXPECT_EQ(changes[0].TimedOut, "0");
    // Goes past the moment the wait would have run out; a timer left running would add a second
    // announcement with TimedOut set.
    Advance(kCreateExternalWaitSeconds + 1);
    EXPECT_EQ(changes.size(), 1u) << "the ended wait's timer is gone";
}

// The two steps add up to exactly 180 seconds: nothing may happen at 179, and the wait must end at
// 180. The announcement then has Operation "0" and TimedOut "1", which is how a client tells this
// from a wait ended by an answer.
TEST_F(ProjectsListTest, CreateExternalWaitTimesOutAfter180Seconds) {
    auto list = Make();
    list->createEPPath("/ext/new", "new", "ann", "secret");
    EXPECT_EQ(port.Posted.back().Values.at("password"), "secret");
    Pump();
    changes.clear();
    Advance(kCreateExternalWaitSeconds - 1);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(list->isPendingSyncOperation());
    Advance(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Operation, "0");
    EXPECT_EQ(changes[0].TimedOut, "1");
    EXPECT_FALSE(list->isPendingSyncOperation());
}

// Project folders are compared component by component and with regard to case.
// "/home/ann/Projects/Px" only shares leading text with project P, and "/home/ann/Projects/p/a"
// differs in case, so neither is found. A slash at the end of a stored path, as in "/ext/E/",
// makes no difference, and a project without a path must not match "" or "/".
TEST_F(ProjectsListTest, PathLookUpsByWholeComponents) {
    auto list = Make();
    Subscribed(List({{"1", "P", "/home/ann/Projects/P"}, {"2", "E", "/ext/E/", "Bob", "<external>1</external>"},
                     {"3", "nopath", ""}}));
    struct SCase {
        std::string path;
        bool found;
        std::string name, relative;
    };
    // When no project matches, the relative path is the whole input path, so callers need the
    // return value or the name to tell the two outcomes apart.
    const std::vector<SCase> cases{
        {"/home/ann/Projects/P", true, "P", ""},
        {"/home/ann/Projects/P/a/b.txt", true, "P", "a/b.txt"},
        {"/home/ann/Projects/Px", false, "", "/home/ann/Projects/Px"},
        {"/home/ann/Projects/p/a", false, "", "/home/ann/Projects/p/a"},
        {"/ext/E", true, "E", ""},
        {"/ext/E/f", true, "E", "f"},
        {"", false, "", ""},
        {"/", false, "", "/"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<std::string> name;
        std::string relative;
        EXPECT_EQ(list->splitPath(c.path, name, relative), c.found);
        EXPECT_EQ(name.value_or(""), c.name);
        EXPECT_EQ(relative, c.relative);
        EXPECT_EQ(list->relativePathForPath(c.path), c.relative);
        EXPECT_EQ(list->projectNameForPath(c.path).value_or(""), c.name);
    }
}

// With known true the count is 3: a, b and c, whatever their "known" value, but not the archived
// d. With known false only a is left, since c has no "known" value at all and d is archived.
TEST_F(ProjectsListTest, SubscribableCountComesByCallbackWithoutBlocking) {
    auto list = Make();
    std::vector<size_t> got;
    list->subscribableProjectsCountWithKnown(true, [&](size_t n) { got.push_back(n); });
    EXPECT_TRUE(got.empty()) << "the caller is not held";
    NotSubscribed(List({{"1", "a", "", "Bob", "<known>0</known>"},
                        {"2", "b", "", "Bob", "<known>1</known>"},
                        {"3", "c", "", "Bob"},
                        {"4", "d", "", "Bob", "<known>0</known><archived>1</archived>"}}));
    // No Pump is needed: the waiting callback runs while the answer is being handled.
    EXPECT_EQ(got, (std::vector<size_t>{3}));
    Advance(2);
    EXPECT_EQ(got.size(), 1u) << "its fail-safe timer is gone";
    // The list has already arrived, so this question is answered within the call, without a timer.
    list->subscribableProjectsCountWithKnown(false, [&](size_t n) { got.push_back(n); });
    EXPECT_EQ(got, (std::vector<size_t>{3, 1})) << "only \"known\" exactly \"0\" counts";
}

// Without an answer the callback gets 1, not 0, and only once the full second has passed.
TEST_F(ProjectsListTest, SubscribableCountFailsSafeToOneAfterASecond) {
    auto list = Make();
    std::vector<size_t> got;
    list->subscribableProjectsCountWithKnown(true, [&](size_t n) { got.push_back(n); });
    Advance(kSubscribableCountWaitSeconds - 0.1);
    EXPECT_TRUE(got.empty());
    Advance(0.1);
    EXPECT_EQ(got, (std::vector<size_t>{1}));
    // A connect forgets the list, so the next question waits again.
    NotSubscribed(List({}));
    port.DeliverStatus(3);
    EXPECT_FALSE(list->notSubscribedProjectsReceived());
    EXPECT_EQ(port.Commands().back(), "not-subscribed-projects");
}

// The cases share one list and run in order, and the final count depends on that: "unsubscribe"
// drops m1 and "unsubscribe path" drops the external project. Each case compares the whole value
// map, so an additional or missing key fails too.
TEST_F(ProjectsListTest, RequestsToAgentOne) {
    auto list = Make();
    CProject plain;
    plain.setId("p1");
    plain.setName("plain");
    CProject selective = plain;
    selective.setPartialSubscribeXML(std::string("<request/>"));
    CProject loader = plain;
    loader.setProjectLoaderSourcePath(std::string("/src"));
    Subscribed(List({{"e1", "ext", "/ext/x", "Bob", "<external>1</external><root-id>77</root-id>"},
                     {"m1", "mst", "/home/ann/Projects/m"}}));

    struct SCase {
        std::string label;
        std::function<void()> call;
        std::vector<std::pair<std::string, TAgentEvent>> posted;
    };
    // The project and the arguments choose the request. An absent path or folder id is sent as an
    // empty string; a merge option switches to "connect-project"; a selective project sends its
    // path first and its payload second; a loader source path starts an import event instead, with
    // the master project folder as its root. A missing project id sends nothing.
    const std::vector<SCase> cases{
        {"subscribe", [&] { list->subscribeProject(plain); },
         {{"sync_request", {{"command", "subscribe"}, {"project-id", "p1"}, {"full-path", ""}, {"folder-id", ""}}}}},
        {"subscribe at path with folder", [&] { list->subscribeProject(plain, std::string("/x"), std::string("f9")); },
         {{"sync_request", {{"command", "subscribe"}, {"project-id", "p1"}, {"full-path", "/x"}, {"folder-id", "f9"}}}}},
        {"merge", [&] { list->subscribeProject(plain, std::string("/x"), std::nullopt, std::string("2")); },
         {{"sync_request",
           {{"command", "connect-project"}, {"project-id", "p1"}, {"full-path", "/x"}, {"merge-option", "2"}}}}},
        {"selective", [&] { list->subscribeProject(selective, std::string("/x")); },
         {{"sync_request", {{"command", "set-project-path"}, {"project-id", "p1"}, {"path", "/x"}}},
          {"sync_request", {{"command", "set-partial-subscribe"}, {"payload", "<request/>"}}}}},
        {"loader", [&] { list->subscribeProject(loader); },
         {{"project_import_start",
           {{"project-ids", "p1"}, {"subscribe-xmls", "0"}, {"path", "/src"}, {"project-root", "/home/ann/Projects"}}}}},
        {"unsubscribe", [&] { list->unsubscribeProject("m1"); },
         {{"sync_request", {{"command", "unsubscribe"}, {"project-id", "m1"}, {"folder-id", ""}}}}},
        {"unsubscribe path", [&] { list->unsubscribeProjectPath("/ext/x"); },
         {{"sync_request", {{"command", "unsubscribe"}, {"project-path", "/ext/x"}}}}},
        {"partial info", [&] { list->getPartialInfo(std::string("p1")); },
         {{"sync_request", {{"command", "get-partial-subscribe"}, {"project-id", "p1"}}}}},
        {"partial info of nothing", [&] { list->getPartialInfo(std::nullopt); }, {}},
        {"commit", [&] { list->commitProjects(); }, {{"sync_request", {{"command", "commit-projects"}}}}},
        {"calculate synced", [&] { list->requestSubscribedProjectsCalculateSynced(true); },
         {{"sync_request", {{"command", "subscribed-projects"}, {"compute-synced", "1"}}}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.label);
        port.Posted.clear();
        c.call();
        ASSERT_EQ(port.Posted.size(), c.posted.size());
        for (size_t i = 0; i < c.posted.size(); ++i) {
            EXPECT_EQ(port.Posted[i].AgentId, "1");
            EXPECT_EQ(port.Posted[i].EventName, c.posted[i].first);
            EXPECT_EQ(port.Posted[i].Values, c.posted[i].second);
        }
    }
    EXPECT_EQ(list->subscribedProjectsCount(), 0u) << "unsubscribing drops the projects at once";
}

// A master-folder project and an unknown path are both ignored without a request. For the external
// one the request carries the root id "77" from the project's own attributes, not its project id
// "e1".
TEST_F(ProjectsListTest, UpdatePathOnlyForExternalProjects) {
    auto list = Make();
    Subscribed(List({{"e1", "ext", "/ext/x", "Bob", "<external>1</external><root-id>77</root-id>"},
                     {"m1", "mst", "/home/ann/Projects/m"}}));
    port.Posted.clear();
    list->updateProjectOldPath("/home/ann/Projects/m", "/y");
    list->updateProjectOldPath("/nowhere", "/y");
    EXPECT_TRUE(port.Posted.empty());
    list->updateProjectOldPath("/ext/x", "/ext/y");
    ASSERT_EQ(port.Posted.size(), 1u);
    EXPECT_EQ(port.Posted[0].Values,
              (TAgentEvent{{"command", "update-project-path"}, {"root-id", "77"}, {"path", "/ext/y"}}));
}

TEST_F(ProjectsListTest, AgentEventsThatAskForTheListsAgain) {
    auto list = Make();
    struct SCase {
        std::string event;
        TAgentEvent values;
        size_t requests;
    };
    // A sync status triggers both list requests only when both counts are present and "0"; a
    // missing receive count is not read as zero. A partial-subscribe response needs result "1" and
    // triggers one request.
    const std::vector<SCase> cases{
        {"sync_status", {{"send-count", "0"}, {"receive-count", "0"}}, 2},
        {"sync_status", {{"send-count", "1"}, {"receive-count", "0"}}, 0},
        {"sync_status", {{"send-count", "0"}}, 0},
        {"sync_project_quota", {}, 2},
        {"server_response", {{"command", "set-partial-subscribe"}, {"result", "1"}}, 1},
        {"server_response", {{"command", "set-partial-subscribe"}, {"result", "0"}}, 0},
    };
    for (const SCase& c : cases) {
        port.Posted.clear();
        port.Deliver(c.event, c.values);
        EXPECT_EQ(port.Posted.size(), c.requests) << c.event;
    }
    // The port outlives the list here, so a handler left registered would refer to a destroyed
    // object at the next event.
    list.reset();
    EXPECT_EQ(port.HandlerCount(), 0u) << "the list unregisters when it goes";
}

}  // namespace
}  // namespace velko::projects
