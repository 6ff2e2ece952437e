/*
 * Compares generated requests with their expected bytes from a table: each case supplies a point
 * tree, the source flag and the text that follows the common head. Whole strings are compared, so
 * newlines, attribute order and closing tags are all pinned.
 */
#include "client/common/projects/SubscriptionRequest.h"

#include <gtest/gtest.h>

namespace velko::sync {
namespace {

// Shared by the cases because neither the declaration nor the request id depends on the point or
// the flag.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<request id=\"cl_sync_set_subscribe_list\">";

TEST(SubscriptionRequest, WholeProjectRequestBytes) {
    struct SCase {
        std::string label;
        SSubscriptionPoint point;
        bool hasSource;
        std::string body;
    };
    const std::vector<SCase> cases{
        {"import of a whole project", {"4711", true, {}}, true,
         "<project id=\"4711\" hassource=\"true\"><item id=\"4711\" include=\"1\"/>\n</project>\n</request>\n"},
        {"excluded, no source", {"9", false, {}}, false,
         "<project id=\"9\" hassource=\"false\"><item id=\"9\" include=\"0\"/>\n</project>\n</request>\n"},
        {"children in order", {"1", true, {{"2", false, {}}, {"3", true, {{"4", false, {}}}}}}, false,
         "<project id=\"1\" hassource=\"false\"><item id=\"1\" include=\"1\"><item id=\"2\" include=\"0\"/>\n"
         "<item id=\"3\" include=\"1\"><item id=\"4\" include=\"0\"/>\n</item>\n</item>\n</project>\n</request>\n"},
        // Ids are data: escaped, so that no id can add elements or attributes.
        {"escaped ids", {"a\"b<c>&d e", true, {}}, false,
         "<project id=\"a&quot;b&lt;c&gt;&amp;d%20;e\" hassource=\"false\"><item id=\"a&quot;b&lt;c&gt;&amp;d%20;e\" "
         "include=\"1\"/>\n</project>\n</request>\n"},
    };
    for (const SCase& c : cases) {
        // The label shows up in a failure message, and EXPECT_EQ lets the remaining cases run
        // after a mismatch.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(GenerateSubsciptionRequestXml(c.point, c.hasSource), kHead + c.body);
    }
}

}  // namespace
}  // namespace velko::sync
