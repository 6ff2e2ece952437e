#pragma once
// zmr_FilterSettings: an account's backup filters, "filter_info.plist" (all file types, or only
// chosen categories; the user's include and exclude patterns; size limits), and the two
// file-name filters the folder scanners show with: which category a file belongs to, and
// whether the user or the service excludes it. The agent applies the same file on its side.
//
// Main thread of the calling program; the filter lists it builds may be read anywhere.
#include <string>
#include <vector>

#include "client/common/FilenameFilter.h"
#include "client/common/SettingsDictionary.h"

namespace velko::client {

// The categories in the order their patterns are added (the first match reports its number).
extern const char* const kFilterCategoryNames[7];

class zmr_FilterSettings {
public:
    explicit zmr_FilterSettings(const std::string& accountFolder);

    // Reads the file; keeps the settings when it cannot be read. Always true.
    bool load() { return loadFromSpecificPath(m_Path); }
    bool loadFromSpecificPath(const std::string& path);
    // Replaces the file with the object's keys (keys the object lacks are not kept).
    bool store();
    bool storeToSpecificPath(const std::string& path);

    bool includeAllFiles() const { return m_Settings.GetBool("all", true); }
    void setIncludeAllFiles(bool v) { m_Settings.SetBool("all", v); }
    // False for any name other than the seven category names.
    bool predefIncludeFilterValue(const std::string& category) const;
    void setPredefIncludeFilter(const std::string& category, bool value) { m_Settings.SetBool(category.c_str(), value); }
    std::vector<std::string> excludeFilters() const { return m_Settings.GetStringArray("exclude"); }
    void addExcludeFilter(const std::string& pattern);
    // Removes every element equal to pattern.
    void removeExcludeFilter(const std::string& pattern);
    int32_t maxFileSize() const { return m_Settings.GetInt32("max_file_size", 0); }
    void setMaxFileSize(int32_t v) { m_Settings.SetInt32("max_file_size", v); }
    int32_t minFileSize() const { return m_Settings.GetInt32("min_file_size", 50); }
    void setMinFileSize(int32_t v) { m_Settings.SetInt32("min_file_size", v); }
    bool fileSizeFiltering() const { return m_Settings.GetBool("file_size_filtering", true); }
    void setFileSizeFiltering(bool v) { m_Settings.SetBool("file_size_filtering", v); }

    // Everything (type 0) with "all" on or nothing chosen; else the chosen categories' patterns
    // in category order, then the user's "include" patterns (type 8).
    zmr_FilterList includeFilterList() const;
    // The user's "exclude" patterns, then the service's excluded file types (type 9); an empty
    // list excludes nothing.
    zmr_FilterList excludeFilterList() const;

    // The texts of "patterns" and "types" of the service's storage_exceptions.xml (in the active
    // configuration folder, or the given file); empty when it is missing or unreadable.
    static std::vector<std::string> excludedFolderPatterns();
    static std::vector<std::string> excludeFileTypes();
    static std::vector<std::string> ExceptionsOf(const std::string& file, const char* child);

private:
    CSettingsDictionary m_Settings;
    std::string m_Path;
    std::string m_ExceptionsFile;
};

}  // namespace velko::client
