#pragma once
// JSON text of a property-list collection, as the programs hand dictionaries and arrays to web
// pages and logs. Any thread; pure.
#include <plist/plist.h>

#include <string>

namespace velko::client {

// The dictionary or array as JSON (indented when pretty). Strings, integers, reals and
// booleans convert; a value of another kind (data, date), a nesting deeper than 256 levels or a
// root of another kind cannot: that is logged ("mv_jsonStringWithPrettyPrint: error: ...") and
// the answer is "{}" for a dictionary, "[]" otherwise.
std::string JsonStringWithPrettyPrint(plist_t collection, bool pretty);

}  // namespace velko::client
