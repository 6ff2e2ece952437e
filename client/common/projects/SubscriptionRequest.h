#pragma once
// The subscription request documents: the whole-project request text the project import and the
// policy applier send (written on XmlWriter in its ISO-8859-1 form), and the selective one built
// from the folder tree (BrowseProject::subscribeXML).
//
// Any thread; pure functions.
#include <string>
#include <vector>

namespace velko::sync {

// One folder of a subscription: its item id, whether it is included, and its child points.
struct SSubscriptionPoint {
    std::string Id;
    bool Include = true;
    std::vector<SSubscriptionPoint> Children;
};

inline constexpr char kSubscribeListRequestId[] = "cl_sync_set_subscribe_list";

// "<?xml version="1.0" encoding="ISO-8859-1"?>\n<request id="cl_sync_set_subscribe_list">
// <project id="…" hassource="true|false"><item id="…" include="1|0"/>\n</project>\n</request>\n",
// the item holding its child points in order. Ids are escaped as the writer escapes attribute values.
std::string GenerateSubsciptionRequestXml(const SSubscriptionPoint& point, bool hasSource);

}  // namespace velko::sync
