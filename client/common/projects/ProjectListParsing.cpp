// Reading the agent's project list answers: bounded, so that a list from the bus cannot make the
// programs hold an unbounded number of projects or values.
#include <cstring>

#include "client/common/projects/ProjectsList.h"
#include "common/base/Logger.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"

namespace velko::projects {
namespace {

// The null check on the name comes before strcmp, which needs a valid string. The comparison is
// case-sensitive.
bool IsElement(xmlNodePtr node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

}  // namespace

// An empty optional means the text did not parse; a document that parses but has no "project-list"
// gives a result with no projects. Callers rely on the difference to keep their held list after a
// bad answer.
std::optional<SParsedProjectList> ParseProjectList(const std::string& xml) {
    CXmlTree root = CXmlTree::CreateFromString(xml);
    if (!root) return std::nullopt;
    SParsedProjectList result;
    // The root and its following siblings.
    CXmlTree list = root.FindNode("project-list");
    if (!list) return result;
    for (CXmlTree p = list.FirstChildNode(); p; p = p.NextNode()) {
        if (!IsElement(p.Node(), "project")) continue;
        // The walk goes on past the limit so that the log can tell how many projects were left
        // out.
        if (result.Projects.size() >= kMaxProjects) {
            ++result.DroppedProjects;
            continue;
        }
        CProject project;
        for (CXmlTree a = p.FirstChildNode(); a; a = a.NextNode()) {
            std::string value = UnescapeString(a.Content());
            // The limit applies to the decoded text. A dropped value leaves its attribute absent,
            // so it later reads as empty or 0, while the project itself is kept.
            if (value.size() > kMaxAttributeBytes) {
                ++result.DroppedValues;
                continue;
            }
            // If an element name occurs twice in a project, the later value replaces the earlier
            // one.
            project.SetText(a.Name(), value);
        }
        result.Projects.push_back(std::move(project));
    }
    if (result.DroppedProjects)
        VLOG(1, "WARNING: Project list holds more than " << kMaxProjects << " projects; " << result.DroppedProjects
                                                         << " dropped");
    if (result.DroppedValues)
        VLOG(1, "WARNING: Project list: " << result.DroppedValues << " values longer than " << kMaxAttributeBytes
                                          << " bytes dropped");
    return result;
}

}  // namespace velko::projects
