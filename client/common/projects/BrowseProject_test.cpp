/*
 * Drives the folder tree with hand-made agent answers and checks what it posts, how its items end
 * up and how often it calls its delegate. The fixture holds a project, a recording port and a
 * counting delegate, and Make builds the tree on them; List, Points and Size then deliver
 * listings, subscription lists and folder sizes as server_response events. Requests stay recorded
 * in the port, so a test reads them back with Requested. The tree is a local of the test and goes
 * before the port and delegate it refers to.
 */
#include "client/common/projects/BrowseProject.h"

#include <gtest/gtest.h>

#include "client/common/projects/testing/RecordingPort.h"

namespace velko::projects {
namespace {

using testing::CRecordingPort;

// Counts the calls, so a test can tell an answer that was taken from one that was ignored.
class CDelegate : public IBrowseProjectDelegate {
public:
    void browseProjectChanged() override { ++changed; }
    void parentLoaded() override { ++loaded; }
    void subscriptionPointsProcessed() override { ++points; }
    int changed = 0, loaded = 0, points = 0;
};

// The id goes into the JSON without quotes and must therefore be a number; typ is "fo" for a
// folder and "fi" for a file.
struct SFolder {
    std::string id, name;
    long long size = 100;
    std::string typ = "fo";
};

// A listing of folder `id` as the agent passes it on: one member named by the folder's id.
std::string Listing(const std::string& id, const std::string& name, long long size, const std::vector<SFolder>& items,
                    int per = 0) {
    // The id is the member's name as text but a bare number in "fid", so these tests also cover
    // the matching of both forms. Names are not escaped and must hold no quote or backslash.
    std::string json = "{\"" + id + "\":{\"typ\":\"fo\",\"fn\":\"" + name + "\",\"fid\":" + id +
                       ",\"sz\":" + std::to_string(size) + ",\"per\":" + std::to_string(per) + ",\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        const SFolder& f = items[i];
        json += (i ? "," : "") + std::string("{\"typ\":\"") + f.typ + "\",\"fn\":\"" + f.name + "\",\"fid\":" + f.id +
                ",\"sz\":" + std::to_string(f.size) + "}";
    }
    return json + "]}}";
}

class BrowseProjectTest : public ::testing::Test {
protected:
    // Id 100 is also the root folder's id, which is why the tests list "100" to fill the top
    // level.
    BrowseProjectTest() {
        project.setId("100");
        project.setName("Proj");
    }
    // The tree keeps its own CProject, so project has to be set up before this call.
    std::unique_ptr<CBrowseProject> Make() { return std::make_unique<CBrowseProject>(port, delegate, project); }
    void List(const std::string& id, const std::string& name, long long size, const std::vector<SFolder>& items,
              int per = 0) {
        port.Deliver("server_response", {{"command", "browse-folder"}, {"payload", Listing(id, name, size, items, per)}});
    }
    void Points(const std::string& parameters) {
        port.Deliver("server_response", {{"command", "get-partial-subscribe"},
                                         {"result", "1"},
                                         {"payload", "<reply><parameters><projectid>100</projectid>" + parameters +
                                                         "</parameters></reply>"}});
    }
    void Size(const std::string& id, const std::string& size) {
        port.Deliver("server_response",
                     {{"command", "browse-command"}, {"server-command", "getFolderSize"}, {"folder-id", id}, {"size", size}});
    }
    // Values of key in the order of posting. They pile up over the life of the port unless Posted
    // is cleared; a matching post without the key throws.
    std::vector<std::string> Requested(const std::string& command, const char* key) const {
        std::vector<std::string> out;
        for (const auto& p : port.Posted)
            if (p.Values.count("command") && p.Values.at("command") == command) out.push_back(p.Values.at(key));
        return out;
    }

    CProject project;
    CRecordingPort port;
    CDelegate delegate;
};

TEST_F(BrowseProjectTest, StartAsksForSubscriptionsAndTheRootListing) {
    auto tree = Make();
    ASSERT_EQ(port.Posted.size(), 2u);
    EXPECT_EQ(port.Posted[0].Values, (TAgentEvent{{"command", "get-partial-subscribe"}, {"project-id", "100"}}));
    EXPECT_EQ(port.Posted[1].Values,
              (TAgentEvent{{"command", "browse-folder"}, {"onlyfolders", "Y"}, {"sparse", "Y"}, {"id", "100"}}));
    EXPECT_EQ(port.Posted[1].AgentId, "1");
    EXPECT_EQ(tree->parent()->checkFlag(), 1);
}

TEST_F(BrowseProjectTest, AtMostTenListingsOutstandingAndPriorities) {
    auto tree = Make();
    // The root already takes one of the ten places, so f1 to f9 go out and f10 to f14 queue.
    for (int i = 1; i <= 14; ++i) tree->addToFetchQueue("f" + std::to_string(i));
    tree->addToFetchQueue("f3");  // already outstanding: not queued again
    EXPECT_EQ(tree->waitingForIds().size(), kMaxOutstandingListings);
    EXPECT_EQ(tree->fetchQueue(), (std::vector<std::string>{"f10", "f11", "f12", "f13", "f14"}));

    // f2 is outstanding and is passed over; f13 and f12 move to the front in the order given.
    tree->addWithPriorityToFetchQueueArray({"f13", "f2", "f12"});
    EXPECT_EQ(tree->fetchQueue(), (std::vector<std::string>{"f13", "f12", "f10", "f11", "f14"}));
    tree->lowerFetchPriorityArray({"f13", "nothing"});
    EXPECT_EQ(tree->fetchQueue(), (std::vector<std::string>{"f12", "f10", "f11", "f14", "f13"}));

    List("100", "Proj", 1000, {});
    EXPECT_EQ(Requested("browse-folder", "id").back(), "f12") << "the freed slot goes to the queue's first";
    EXPECT_EQ(tree->waitingForIds().size(), kMaxOutstandingListings);
    EXPECT_EQ(delegate.loaded, 1);
}

TEST_F(BrowseProjectTest, SubscriptionPointBeforeItsAncestorsAreListedIsShownLater) {
    auto tree = Make();
    // The parents run from the root down to the direct parent, so 11 and 111 become placeholders
    // above the excluded 1111.
    Points("<exclude parents=\"100,11,111\" size=\"500\">1111</exclude>");
    EXPECT_EQ(delegate.points, 1);
    CBrowseProjectItem* root = tree->parent();
    EXPECT_TRUE(root->children().empty());
    CBrowseProjectItem* point = root->childWithItemId("1111");
    ASSERT_NE(point, nullptr);
    EXPECT_TRUE(point->isHidden());
    EXPECT_TRUE(point->isSubscriptionPoint());
    EXPECT_EQ(point->checkFlag(), 0);
    ASSERT_NE(point->parent(), nullptr);
    EXPECT_EQ(point->parent()->itemId(), "111");
    EXPECT_EQ(point->parent()->checkFlag(), 1) << "placeholders take their parent's state";
    EXPECT_TRUE(root->showArrow());
    EXPECT_EQ(root->subscriptionPoints().size(), 1u);

    // Top down, as each listing shows the children of one folder: 11, then 111, then 1111.
    List("100", "Proj", 1000, {{"11", "Docs", 900}});
    List("11", "Docs", 900, {{"111", "Year", 600}});
    List("111", "Year", 600, {{"1111", "Old", 500}, {"1112", "New", 100}});
    ASSERT_EQ(root->children().size(), 1u);
    CBrowseProjectItem* year = root->childWithItemId("111");
    EXPECT_FALSE(year->isHidden());
    EXPECT_EQ(year->children().size(), 2u);
    // The pointer taken before the listings still refers to the same item, which was updated in
    // place and not replaced.
    EXPECT_FALSE(point->isHidden());
    EXPECT_FALSE(point->isSubscriptionPoint());
    EXPECT_EQ(point->name(), "Old");
    EXPECT_EQ(point->checkFlag(), 0) << "the service's exclusion stays";
    EXPECT_EQ(root->childWithItemId("1112")->checkFlag(), 1);
    // Year keeps 100 of its 600; Docs adds 900 - 600 = 300 of its own files, giving 400; the root
    // adds 1000 - 900 = 100, giving 500.
    EXPECT_EQ(root->selectedSize(), 500);
    // The placeholders' sizes were asked for while unknown; the root, calculating for them, took
    // its own from its listing.
    EXPECT_EQ(Requested("get-folder-size", "folderid"), (std::vector<std::string>{"11", "111"}));
    EXPECT_EQ(root->labelText(), "Proj (Calculating size...)");
    Size("111", "600");
    Size("11", "900");
    EXPECT_EQ(root->labelText(), "Proj (500 B)");
}

TEST_F(BrowseProjectTest, SubscriptionListOfAnotherProjectStops) {
    auto tree = Make();
    port.Deliver("server_response", {{"command", "get-partial-subscribe"},
                                     {"result", "1"},
                                     {"payload", "<reply><parameters><projectid>999</projectid>"
                                                 "<exclude parents=\"100\" size=\"5\">7</exclude></parameters></reply>"}});
    // The wait for the list ends although its contents are not taken over.
    EXPECT_EQ(delegate.points, 1);
    EXPECT_EQ(tree->parent()->childWithItemId("7"), nullptr);
    // A failure with an unexpected payload and a success without payload: neither reaches the
    // delegate, so the count stays at 1.
    for (const TAgentEvent& wrong : {TAgentEvent{{"command", "get-partial-subscribe"}, {"result", "0"}, {"payload", "<x/>"}},
                                     TAgentEvent{{"command", "get-partial-subscribe"}, {"result", "1"}}}) {
        port.Deliver("server_response", wrong);
        EXPECT_EQ(delegate.points, 1);
    }
}

TEST_F(BrowseProjectTest, ViewOnlyFolderIsHiddenAndUncheckedWithItsSubtree) {
    auto tree = Make();
    List("100", "Proj", 1000, {{"11", "Shared", 300}, {"12", "Mine", 200}});
    // The permission arrives with the folder's own listing, so 11 is first shown under the root
    // and then hidden.
    List("11", "Shared", 300, {{"111", "Inner", 100}}, kViewOnlyPermission);
    CBrowseProjectItem* root = tree->parent();
    ASSERT_EQ(root->children().size(), 1u);
    EXPECT_EQ(root->children()[0]->itemId(), "12");
    CBrowseProjectItem* shared = root->childWithItemId("11");
    EXPECT_TRUE(shared->isHidden());
    EXPECT_EQ(shared->checkFlag(), 0);
    EXPECT_EQ(root->childWithItemId("111")->checkFlag(), 0);
    EXPECT_FALSE(tree->unsyncedBrowseProjectItemsIds()) << "a hidden folder is nothing the user unsyncs";
}

TEST_F(BrowseProjectTest, FolderSizeAnswers) {
    struct SCase {
        std::string answer;
        std::string label;
        int64_t stored;
    };
    // The agent's -1 is stored as kSizeNotAvailable (-2) and not as kSizeUnknown, which would ask
    // again. 5000000000 / 1024^3 is 4.66, shown as 4.7 GB; text that is no number counts as 0.
    const std::vector<SCase> cases{
        {"-1", "Docs (N/A)", kSizeNotAvailable},
        {"2048", "Docs (2.0 KB)", 2048},
        {"5000000000", "Docs (4.7 GB)", 5000000000},
        {"abc", "Docs (0 B)", 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.answer);
        // The port is shared by the cases; without this, Requested would also return the earlier
        // cases' posts.
        port.Posted.clear();
        auto tree = Make();
        // Here -1 is kSizeUnknown, so computing the selection asks for the size of 11 and marks
        // the root as calculating too.
        List("100", "Proj", 1000, {{"11", "Docs", -1}});
        EXPECT_EQ(Requested("get-folder-size", "folderid"), (std::vector<std::string>{"11"}));
        CBrowseProjectItem* docs = tree->parent()->childWithItemId("11");
        EXPECT_TRUE(docs->isCalculatingSize());
        EXPECT_TRUE(tree->parent()->isCalculatingSize());
        EXPECT_EQ(docs->labelText(), "Docs (Calculating size...)");
        const int changed = delegate.changed;
        Size("11", c.answer);
        EXPECT_EQ(docs->storedSize(), c.stored);
        EXPECT_EQ(docs->labelText(), c.label);
        EXPECT_FALSE(tree->parent()->isCalculatingSize());
        EXPECT_EQ(delegate.changed, changed + 1);
    }
}

TEST_F(BrowseProjectTest, UncheckThenCheckASyncedFolderLeavesNothingToUnsync) {
    auto tree = Make();
    List("100", "Proj", 1000, {{"11", "Docs", 300}, {"12", "Pics", 200}});
    CBrowseProjectItem* docs = tree->parent()->childWithItemId("11");
    // Going from 1 to 0 sets the unsynced mark; the 1 below clears it, and with both children
    // checked again the root's marker goes.
    docs->setCheckFlag(0);
    EXPECT_EQ(tree->unsyncedBrowseProjectItemsIds(), (std::vector<std::string>{"11"}));
    EXPECT_EQ(docs->labelText(), "Docs");
    EXPECT_TRUE(tree->parent()->showArrow());
    docs->setCheckFlag(1);
    EXPECT_FALSE(tree->unsyncedBrowseProjectItemsIds());
    EXPECT_FALSE(tree->parent()->showArrow());
}

TEST_F(BrowseProjectTest, SelectedSizes) {
    auto tree = Make();
    // Not listed yet, with subscription points: the folder's size, less the excluded points,
    // plus the included ones below an excluded folder.
    Points("<exclude parents=\"100\" size=\"200\">11</exclude>"
           "<include parents=\"100,11\" size=\"50\">111</include>");
    // The root is still unlisted, so its sum comes from the two hidden points.
    Size("100", "1000");
    EXPECT_EQ(tree->parent()->selectedSize(), 1000 - 200 + 50);

    // Listed: the checked or marked children's selections plus the files directly inside.
    List("100", "Proj", 1000, {{"11", "Docs", 200}, {"12", "Pics", 300}});
    CBrowseProjectItem* root = tree->parent();
    // The recorded exclusion outlives the listing, although the root above is checked.
    EXPECT_EQ(root->childWithItemId("11")->checkFlag(), 0);
    root->childWithItemId("12")->setCheckFlag(0);
    // Files of the root: 1000 - 200 - 300 = 500; Docs excluded but its included point counts.
    EXPECT_EQ(root->selectedSize(), 500 + 50);
    // Without init the hidden point 111 is unchecked as well; nothing then differs from the root,
    // the marker goes and the selection is 0.
    root->setCheckFlag(0);
    EXPECT_EQ(root->selectedSize(), 0);
    EXPECT_EQ(root->labelText(), "Proj");
}

TEST_F(BrowseProjectTest, SubscribeXmlDocuments) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request id=\"cl_sync_set_subscribe_list\">\n";
    {
        // In a block, so this tree is gone before the source path is set and the next one made.
        auto tree = Make();
        EXPECT_EQ(tree->subscribeXML(), head +
                                            "  <project id=\"100\" hassource=\"false\">\n"
                                            "    <item id=\"100\" include=\"1\"/>\n"
                                            "  </project>\n</request>\n");
        tree->parent()->setCheckFlag(0);
        EXPECT_EQ(tree->subscribeXML(), head + "  <project id=\"100\" hassource=\"false\"/>\n</request>\n");
    }
    project.setProjectLoaderSourcePath(std::string("/src"));
    auto tree = Make();
    List("100", "Proj", 1000, {{"13", "C", 10}, {"11", "A", 10}, {"12", "B", 10}});
    List("13", "C", 10, {{"131", "C1", 5}, {"132", "C2", 5}});
    CBrowseProjectItem* root = tree->parent();
    root->childWithItemId("12")->setCheckFlag(0);
    root->childWithItemId("131")->setCheckFlag(0);
    // A folder in the same state as its parent is left out, as 11 and 132 are. 13 also matches its
    // parent but is needed to hold the excluded 131.
    EXPECT_EQ(tree->subscribeXML(), head +
                                        "  <project id=\"100\" hassource=\"true\">\n"
                                        "    <item id=\"100\" include=\"1\">\n"
                                        "      <item id=\"12\" include=\"0\"/>\n"
                                        "      <item id=\"13\" include=\"1\">\n"
                                        "        <item id=\"131\" include=\"0\"/>\n"
                                        "      </item>\n"
                                        "    </item>\n"
                                        "  </project>\n</request>\n");
}

TEST_F(BrowseProjectTest, AnswersForUnknownFoldersAndBadJsonAreIgnored) {
    auto tree = Make();
    const int changed = delegate.changed;
    // The delegate is told even for an unknown folder, but nothing is added.
    List("555", "Nowhere", 1, {{"5551", "X", 1}});
    EXPECT_EQ(delegate.changed, changed + 1);
    EXPECT_EQ(tree->parent()->childWithItemId("5551"), nullptr);
    port.Deliver("server_response", {{"command", "browse-folder"}, {"payload", "{not json"}});
    port.Deliver("server_response", {{"command", "browse-folder"}, {"payload", "{\"100\": 5}"}});
    Size("777", "10");
    EXPECT_TRUE(tree->parent()->children().empty());
    // Files are never folders of the tree.
    List("100", "Proj", 10, {{"21", "file.txt", 1, "fi"}});
    EXPECT_TRUE(tree->parent()->children().empty());
    EXPECT_TRUE(tree->parent()->isChildrenFetched());
}

TEST_F(BrowseProjectTest, NoListKeptForTheProjectStillEndsTheWait) {
    auto tree = Make();
    List("100", "Proj", 1000, {{"11", "Docs", 300}});
    // This failure leaves the wait open; NOT_FOUND ends it, and the root stays checked as it
    // started.
    port.Deliver("server_response", {{"command", "get-partial-subscribe"}, {"result", "0"}, {"payload", "BUSY;later"}});
    EXPECT_EQ(delegate.points, 0);
    port.Deliver("server_response", {{"command", "get-partial-subscribe"}, {"result", "0"}, {"payload", "NOT_FOUND"}});
    EXPECT_EQ(delegate.points, 1);
    EXPECT_EQ(tree->parent()->checkFlag(), 1);
    EXPECT_FALSE(tree->unsyncedBrowseProjectItemsIds());
}

TEST_F(BrowseProjectTest, TreeUnregistersWhenItGoes) {
    auto tree = Make();
    EXPECT_EQ(port.HandlerCount(), 1u);
    // A handler left behind would deliver answers to a destroyed tree.
    tree.reset();
    EXPECT_EQ(port.HandlerCount(), 0u);
}

}  // namespace
}  // namespace velko::projects
