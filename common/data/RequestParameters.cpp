/*
 * Reads parameters, repeated values and properties out of XML request bodies. Each parser checks
 * the root element's name first and returns false on a mismatch or an empty tree.
 * ParseRequestParameters gets its subtree from GetRequestParameters, while the other two walk the
 * root's children themselves.
 */
#include "common/data/RequestParameters.h"

#include "common/text/Strings.h"

namespace velko {

CXmlTree GetRequestParameters(const std::string& payload) {
    CXmlTree root = CXmlTree::CreateFromString(payload);
    // An empty tree stands for failure, so callers need a single IsEmpty test for a bad root and
    // for absent parameters.
    if (root.IsEmpty() || root.Name() != "request") return CXmlTree();
    return root.FindChild("parameters");
}

bool ParseRequestParameters(const std::string& payload, std::map<std::string, std::string>& params) {
    // Parsing 64 MiB held the main loop for many seconds; no request of this form comes near.
    if (payload.size() >= kMaxRequestBody) return false;
    CXmlTree parameters = GetRequestParameters(payload);
    if (parameters.IsEmpty()) return false;
    parameters.KeyValuePairs(params);
    return true;
}

bool ParseRequestParameterArray(const std::string& payload, const std::string& name, std::vector<std::string>& values) {
    // Cleared before parsing, so a refused payload leaves no old values behind.
    values.clear();
    CXmlTree root = CXmlTree::CreateFromString(payload);
    if (root.IsEmpty() || root.Name() != "request") return false;
    for (CXmlTree child = root.FirstChildNode(); !child.IsEmpty(); child = child.NextNode()) {
        if (child.Name() == name) values.push_back(UnescapeString(child.Content()));
    }
    return true;
}

bool ParseRequestProperties(const std::string& payload, std::map<std::string, std::string>& properties) {
    CXmlTree root = CXmlTree::CreateFromString(payload);
    if (root.IsEmpty() || root.Name() != "properties") return false;
    for (CXmlTree child = root.FirstChildNode(); !child.IsEmpty(); child = child.NextNode()) {
        if (child.Name() != "property") continue;
        std::string name = child.Attribute("name");
        // A repeated name keeps its last content; properties without a name are skipped.
        if (!name.empty()) properties[name] = child.Content();
    }
    return true;
}

}  // namespace velko
