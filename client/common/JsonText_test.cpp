/*
 * Checks JSON output for a mixed dictionary, then the fallback texts for values, roots and nesting
 * that cannot be written. The CPlist handles own the outermost nodes, and nodes added to a
 * collection belong to it from then on.
 */
#include "client/common/JsonText.h"

#include <gtest/gtest.h>

#include "client/common/SettingsDictionary.h"
#include "common/base/Logger.h"

namespace velko::client {
namespace {

TEST(JsonText, CollectionsAndFailures) {
    CPlist dict(plist_new_dict());
    plist_dict_set_item(dict.Get(), "name", plist_new_string("a \"b\""));
    plist_dict_set_item(dict.Get(), "n", NewIntegerNode(-3));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_bool(1));
    plist_array_append_item(list, plist_new_real(0.5));
    // From here the dictionary owns the list, so the test must not free it.
    plist_dict_set_item(dict.Get(), "list", list);
    const std::string compact = JsonStringWithPrettyPrint(dict.Get(), false);
    // Parts are searched for, not the whole text, so the order of the keys does not matter.
    for (const char* part : {"\"name\":\"a \\\"b\\\"\"", "\"n\":-3", "\"list\":[true,0.5]"})
        EXPECT_NE(compact.find(part), std::string::npos) << compact;
    // A line break, two spaces and a quote are the start of an indented first-level key.
    EXPECT_NE(JsonStringWithPrettyPrint(dict.Get(), true).find("\n  \""), std::string::npos);

    CMemoryLogger log(1);
    CPlist withData(plist_new_dict());
    plist_dict_set_item(withData.Get(), "blob", plist_new_data("xy", 2));
    EXPECT_EQ(JsonStringWithPrettyPrint(withData.Get(), false), "{}");
    EXPECT_TRUE(log.Contains("mv_jsonStringWithPrettyPrint: error: "));
    CPlist array(plist_new_array());
    plist_array_append_item(array.Get(), plist_new_date(0, 0));
    EXPECT_EQ(JsonStringWithPrettyPrint(array.Get(), false), "[]");
    EXPECT_EQ(JsonStringWithPrettyPrint(nullptr, false), "[]");

    // Nesting beyond the bound fails instead of exhausting the stack.
    CPlist deep(plist_new_array());
    // Only a borrowed pointer to the innermost array; deep frees the whole chain.
    plist_t inner = deep.Get();
    // The last array lies at depth 300, beyond the bound of 256.
    for (int i = 0; i < 300; ++i) {
        plist_t next = plist_new_array();
        plist_array_append_item(inner, next);
        inner = next;
    }
    EXPECT_EQ(JsonStringWithPrettyPrint(deep.Get(), false), "[]");
}

}  // namespace
}  // namespace velko::client
