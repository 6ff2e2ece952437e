/*
 * Turns a tree of subscription points into the request text: a request element around a project
 * element around nested items. The public function writes both wrappers and leaves the items to a
 * recursive helper on the same writer, so the output order is simply the order of the calls.
 */
#include "client/common/projects/SubscriptionRequest.h"

#include <sstream>

#include "common/data/Xml.h"

namespace velko::sync {
namespace {

void GenerateSubsciptionPointXml(XmlWriter& writer, const SSubscriptionPoint& point) {
    writer.WriteStartElement("item", false);
    writer.WriteAttribute("id", point.Id);
    writer.WriteAttribute("include", point.Include ? "1" : "0");
    // A leaf becomes a self-closed tag and has to return here, because the end tag below belongs
    // to an item whose start tag was left open.
    if (point.Children.empty()) {
        writer.WriteEmptyCloseElement();
        return;
    }
    writer.WriteCloseElement();
    for (const SSubscriptionPoint& child : point.Children) GenerateSubsciptionPointXml(writer, child);
    writer.WriteEndElement();
}

}  // namespace

std::string GenerateSubsciptionRequestXml(const SSubscriptionPoint& point, bool hasSource) {
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::IsoLatin1);
    writer.WriteStartElement("request", false);
    writer.WriteAttribute("id", kSubscribeListRequestId);
    writer.WriteCloseElement();
    writer.WriteStartElement("project", false);
    writer.WriteAttribute("id", point.Id);
    writer.WriteAttribute("hassource", hasSource ? "true" : "false");
    writer.WriteCloseElement();
    GenerateSubsciptionPointXml(writer, point);
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

}  // namespace velko::sync
