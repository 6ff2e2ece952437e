/*
 * Turns two small XML records into sizes that can be queried, and standardises the folder paths
 * they hold. A load runs from load through loadAtPath and the size-limited file read to loadData,
 * which also accepts bytes directly. loadData assigns the fields only after it has found the
 * element it needs, so a failed load leaves the earlier values standing. Folder lookup goes beyond
 * the standardised text: it resolves symbolic links on both sides at the time of the call.
 */
#include "client/statusapp/StorageRecords.h"

#include <cstdlib>

#include "client/common/Formatting.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/data/Xml.h"
#include "common/os/Paths.h"
#include "common/text/Strings.h"

namespace velko::client {
namespace {

// The records are a few hundred bytes; a file far larger is not the agent's.
constexpr size_t kMaxRecordFile = 16 << 20;

// False for an empty path, a failed read, or more than 16 << 20 = 16777216 bytes; a file of
// exactly that size is accepted. bytes may already be filled when the size is refused, so use it
// only after true.
bool ReadRecordFile(const std::string& path, std::string& bytes) {
    if (path.empty() || !LoadDataFromFile(path, bytes)) return false;
    if (bytes.size() > kMaxRecordFile) {
        VLOG(1, "Ignoring " << path << ": " << bytes.size() << " bytes");
        return false;
    }
    return true;
}

// The text of the direct child element named name; nothing when there is none.
bool ChildText(const CXmlTree& parent, const char* name, std::string& text) {
    CXmlTree child = parent.FindChild(name);
    if (!child) return false;
    text = UnescapeString(child.Content());
    return true;
}

// A missing element gives 0, just like one that holds 0. Code that must tell the two apart uses
// ChildText.
int64_t ChildNumber(const CXmlTree& parent, const char* name) {
    std::string text;
    return ChildText(parent, name, text) ? LongLongValue(text) : 0;
}

// realpath with a null buffer allocates its result, hence the free after the copy. It fails for a
// path that does not exist, and the given spelling then stands in, so a vanished folder can still
// be matched by its text.
std::string ResolvedPath(const std::string& standardised) {
    if (char* resolved = realpath(standardised.c_str(), nullptr)) {
        std::string result = resolved;
        free(resolved);
        return result;
    }
    return standardised;
}

}  // namespace

// "/a//b/../c/." collects a, then b, drops b at "..", adds c and skips ".", giving "/a/c". Empty
// input stays empty.
std::string StandardizePath(const std::string& input) {
    const std::string path = ExpandTildeInPath(input);
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // At the root there is nothing to take back, so "/../x" gives "/x". In a relative path
        // ".." is kept as a part: "a/../b" comes out unchanged.
        if (part == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
    // A relative path whose parts all vanish, such as "./", becomes "." and so stays distinct from
    // an empty path.
    return result.empty() && !path.empty() ? "." : result;
}

// --- zmr_StorageQuotaInfo

zmr_StorageQuotaInfo::zmr_StorageQuotaInfo(const std::string& accountFolder)
    : m_SettingsPath(accountFolder + "/storage_quota.xml") {}

bool zmr_StorageQuotaInfo::load() { return loadAtPath(m_SettingsPath); }

bool zmr_StorageQuotaInfo::loadAtPath(const std::string& path) {
    std::string bytes;
    return ReadRecordFile(path, bytes) && loadData(bytes);
}

bool zmr_StorageQuotaInfo::loadData(const std::string& bytes) {
    CXmlTree root = CXmlTree::CreateFromString(bytes);
    if (!root) {
        VLOG(1, "Cannot load storage_quota info: XML Document not parsed successfully.");
        return false;
    }
    CXmlTree parameters = root.FindNode("request").FindChild("parameters");
    if (!parameters) {
        VLOG(1, "Cannot load storage_quota info: parameters not recognized");
        return false;
    }
    // All five fields are overwritten together, an absent element as 0, so the record never mixes
    // values from two files.
    m_TotalOtherComputers = ChildNumber(parameters, "total-other-computers");
    m_StoredOtherComputers = ChildNumber(parameters, "stored-other-computers");
    m_TotalThisComputer = ChildNumber(parameters, "total-this-computer");
    m_StoredThisComputer = ChildNumber(parameters, "stored-this-computer");
    m_Quota = ChildNumber(parameters, "total-quota");
    return true;
}

// --- zmr_StorageFolderStatus

zmr_StorageFolderStatus::zmr_StorageFolderStatus(const std::string& path, int64_t total, int64_t stored)
    : m_Path(StandardizePath(path)), m_Total(total), m_Stored(stored) {}

bool zmr_StorageFolderStatus::operator==(const zmr_StorageFolderStatus& other) const {
    return m_Total == other.m_Total && m_Stored == other.m_Stored && m_Path == other.m_Path;
}

// --- zmr_StorageFoldersInfo

zmr_StorageFoldersInfo::zmr_StorageFoldersInfo(const std::string& accountFolder)
    : m_SettingsPath(accountFolder + "/storage_folders.xml") {}

bool zmr_StorageFoldersInfo::load() { return !m_SettingsPath.empty() && loadAtPath(m_SettingsPath); }

bool zmr_StorageFoldersInfo::loadAtPath(const std::string& path) {
    std::string bytes;
    return ReadRecordFile(path, bytes) && loadData(bytes);
}

bool zmr_StorageFoldersInfo::loadData(const std::string& bytes) {
    CXmlTree root = CXmlTree::CreateFromString(bytes);
    CXmlTree stores = root ? root.FindNode("stores") : CXmlTree();
    if (!stores) {
        VLOG(1, "Cannot load storage_folders info: " << (root ? "" : "XML Document not parsed successfully."));
        return false;
    }
    // Collected in locals and moved into the members at the end, so that list and sums change
    // together.
    std::vector<zmr_StorageFolderStatus> folders;
    int64_t total = 0, stored = 0;
    // The names of the children do not matter, only the three elements inside them. An entry
    // lacking one is skipped before the sums, which therefore cover exactly the listed folders.
    for (CXmlTree folder = stores.FirstChildNode(); folder; folder = folder.NextNode()) {
        std::string totalText, storedText, path;
        if (!ChildText(folder, "total", totalText) || !ChildText(folder, "stored", storedText) ||
            !ChildText(folder, "path", path))
            continue;
        folders.emplace_back(path, LongLongValue(totalText), LongLongValue(storedText));
        total += folders.back().total();
        stored += folders.back().stored();
    }
    m_FolderList = std::move(folders);
    m_Total = total;
    m_Stored = stored;
    return true;
}

// Links are resolved again on each call, for the listed folders up to the match as well, so a link
// changed since the load counts.
const zmr_StorageFolderStatus* zmr_StorageFoldersInfo::findInfoForPath(const std::string& path) const {
    // Byte for byte: on Linux "Photos" and "photos" are two folders, and answering for the
    // other one would show another folder's sizes.
    const std::string wanted = ResolvedPath(StandardizePath(path));
    for (const zmr_StorageFolderStatus& folder : m_FolderList) {
        if (ResolvedPath(folder.path()) == wanted) return &folder;
    }
    return nullptr;
}

}  // namespace velko::client
