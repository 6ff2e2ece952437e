/*
 * Holds an account's filter choices in one dictionary and turns them into lists for matching file
 * names. Loading and the setters change that dictionary in memory, and storing writes it out. Each
 * list is built afresh from the dictionary, and the exclude list also from the service's XML file,
 * so a list already handed out does not follow later edits.
 */
#include "client/common/FilterSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/FilterConfiguration.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"

namespace velko::client {

// The position is also the category number: includeFilterList casts it to EFileCategory and
// reports kFilterDocuments plus it, so "images" at 2 reports 3. Reordering the names would
// misreport matches.
const char* const kFilterCategoryNames[7] = {"documents", "financial", "images", "archives",
                                             "databases", "music",     "video"};

zmr_FilterSettings::zmr_FilterSettings(const std::string& accountFolder)
    : m_Path(accountFolder + "/filter_info.plist"), m_ExceptionsFile(accountFolder + "/storage_exceptions.xml") {}

bool zmr_FilterSettings::loadFromSpecificPath(const std::string& path) {
    CResult<plist_t> loaded = LoadProperties(path);
    if (!loaded) {
        // An absent file is not logged: the settings stay as they were, which for a new object
        // means the getters' defaults.
        if (loaded.Error().code != ENOENT) VLOG(2, "WARNING: " << loaded.Error().Text());
    } else if (!m_Settings.Adopt(*loaded)) {
        VLOG(1, "WARNING: " << path << " holds no dictionary");
    }
    return true;
}

bool zmr_FilterSettings::store() {
    if (m_Path.empty()) return false;
    return storeToSpecificPath(m_Path);
}

bool zmr_FilterSettings::storeToSpecificPath(const std::string& path) {
    CResult<void> stored = StoreProperties(path, m_Settings.Node());
    if (!stored) VLOG(1, "ERROR: " << stored.Error().Text());
    return stored.Ok();
}

bool zmr_FilterSettings::predefIncludeFilterValue(const std::string& category) const {
    // The name is checked first because the same dictionary holds other switches; "all" would
    // otherwise be answered as if it were a category.
    for (const char* name : kFilterCategoryNames)
        if (category == name) return m_Settings.GetBool(name, false);
    return false;
}

void zmr_FilterSettings::addExcludeFilter(const std::string& pattern) {
    plist_t array = m_Settings.GetArray("exclude");
    if (!array) {
        m_Settings.SetNode("exclude", plist_new_array());
        array = m_Settings.GetArray("exclude");
    }
    // The text is passed on as a C string, so an embedded NUL would cut the pattern short.
    if (!IsValidUtf8(pattern) || pattern.find('\0') != std::string::npos) return;
    plist_array_append_item(array, plist_new_string(pattern.c_str()));
}

void zmr_FilterSettings::removeExcludeFilter(const std::string& pattern) {
    plist_t array = m_Settings.GetArray("exclude");
    if (!array) return;
    // Runs backwards because removal shifts later elements down. With "*.tmp", "cache*", "*.tmp",
    // removing index 2 leaves indexes 1 and 0 where they were.
    for (uint32_t i = plist_array_get_size(array); i-- > 0;) {
        plist_t item = plist_array_get_item(array, i);
        if (plist_get_node_type(item) != PLIST_STRING) continue;
        char* text = nullptr;
        plist_get_string_val(item, &text);
        // Exact comparison, unlike matching: removing "*.TMP" leaves "*.tmp" in place.
        const bool equal = text && pattern == text;
        free(text);
        if (equal) plist_array_remove_item(array, i);
    }
}

zmr_FilterList zmr_FilterSettings::includeFilterList() const {
    zmr_FilterList list(true);
    if (includeAllFiles()) return list;
    for (int c = 0; c < kCategoryCount; ++c) {
        if (m_Settings.GetBool(kFilterCategoryNames[c], false))
            list.addFilters(kFilterDocuments + c, FileCategoryPatterns(static_cast<EFileCategory>(c)));
    }
    // Added last, so a name that a chosen category also matches reports the category and not 8.
    list.addFilters(kFilterUserInclude, m_Settings.GetStringArray("include"));
    return list;
}

zmr_FilterList zmr_FilterSettings::excludeFilterList() const {
    zmr_FilterList list(false);
    list.addFilters(kFilterExclusion, excludeFilters());
    list.addFilters(kFilterExclusion, ExceptionsOf(m_ExceptionsFile, "types"));
    return list;
}

std::vector<std::string> zmr_FilterSettings::ExceptionsOf(const std::string& file, const char* child) {
    std::vector<std::string> out;
    struct stat st {};
    // A service file that does not exist is normal and returns before the error message below.
    if (stat(file.c_str(), &st) != 0) return out;
    CXmlTree tree = CXmlTree::CreateFromFile(file);
    CXmlTree root = tree ? tree.FindNode("backup-exclusions") : CXmlTree();
    CXmlTree list = root ? root.FindChild(child) : CXmlTree();
    if (!list) {
        // "(null)" means the XML was parsed but lacks the root or the requested child.
        VLOG(1, "ERROR: Cannot load storage_exceptions.xml info: " << (tree ? "(null)" : "not well-formed XML"));
        return out;
    }
    // Entry names are not checked: the text of each child node counts, whatever its tag.
    for (CXmlTree entry = list.FirstChildNode(); entry; entry = entry.NextNode())
        out.push_back(UnescapeString(entry.Content()));
    return out;
}

std::vector<std::string> zmr_FilterSettings::excludedFolderPatterns() {
    return ExceptionsOf(GetConfigurationNsPath("storage_exceptions.xml"), "patterns");
}

std::vector<std::string> zmr_FilterSettings::excludeFileTypes() {
    return ExceptionsOf(GetConfigurationNsPath("storage_exceptions.xml"), "types");
}

}  // namespace velko::client
