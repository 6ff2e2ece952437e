#pragma once
// Lists that the service sends inside account-setting values as small XML documents rooted at
// "propertylist": the company's backup paths and shared-folder paths ("item" elements) and the
// company's project policies ("project" elements keyed by their "id" attribute). A value that
// is not such a document gives an empty list.
#include <map>
#include <string>
#include <vector>

namespace velko {

// Each "item" text unescaped, "~" expanded to the home folder and normalised; empty and
// duplicate items are kept, in document order.
std::vector<std::string> ParseBackupPaths(const std::string& value);
// The same items unescaped only: the caller expands them and must see a relative entry as one
// (normalising would make "Projects" the root-level "/Projects").
std::vector<std::string> ParseLorvaneFolderPaths(const std::string& value);

class CSyncProjectsParser {
public:
    // Each "project" element, serialised whole and unescaped, under its "id" (a later element
    // with the same id replaces an earlier one; no id is the empty id).
    explicit CSyncProjectsParser(const std::string& value);

    std::map<std::string, std::string> m_Projects;
};

}  // namespace velko
