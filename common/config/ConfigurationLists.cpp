/*
 * Reads account-setting values that hold a small XML document into vectors and a map. PropertyList
 * does the parsing and the root check for all the readers here, and an invalid tree is its one
 * failure signal: the loops over its children then take no step, so the caller gets an empty
 * result instead of an error.
 */
#include "common/config/ConfigurationLists.h"

#include "common/data/Xml.h"
#include "common/os/Paths.h"
#include "common/text/Strings.h"

namespace velko {

namespace {

CXmlTree PropertyList(const std::string& value) {
    if (value.empty()) return CXmlTree();
    CXmlTree top = CXmlTree::CreateFromString(value);
    if (!top || top.Name() != "propertylist") return CXmlTree();
    return top;
}

}  // namespace

std::vector<std::string> ParseBackupPaths(const std::string& value) {
    std::vector<std::string> paths;
    CXmlTree top = PropertyList(value);
    for (CXmlTree item = top.FirstChildNode(); item; item = item.NextNode()) {
        if (item.Name() != "item") continue;
        // Unescaping comes first so that the tilde is looked for in the real text, and normalising
        // last so that it sees the expanded path.
        paths.push_back(NormalizePath(ExpandTildeInPath(UnescapeString(item.Content()))));
    }
    return paths;
}

std::vector<std::string> ParseLorvaneFolderPaths(const std::string& value) {
    std::vector<std::string> paths;
    CXmlTree top = PropertyList(value);
    for (CXmlTree item = top.FirstChildNode(); item; item = item.NextNode())
        if (item.Name() == "item") paths.push_back(UnescapeString(item.Content()));
    return paths;
}

CSyncProjectsParser::CSyncProjectsParser(const std::string& value) {
    CXmlTree top = PropertyList(value);
    for (CXmlTree project = top.FirstChildNode(); project; project = project.NextNode()) {
        if (project.Name() != "project") continue;
        m_Projects[project.Attribute("id")] = UnescapeString(project.ContentDump());
    }
}

}  // namespace velko
