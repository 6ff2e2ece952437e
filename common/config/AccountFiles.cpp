// The account folder's files besides user_info.plist and filter_info.plist: the backup
// selection and the exclusions that are always in force, excluded files, the service's backup
// exceptions and delay rules, quota and storage-folder status, network adapters, trusted
// certificate fingerprints and printers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/base/Logger.h"
#include "common/base/StopRequest.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/ConfigurationFolders.h"
#include "common/config/PropertyList.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Xml.h"
#include "common/os/Files.h"
#include "common/os/PathContainment.h"
#include "common/os/PathLimits.h"
#include "common/os/Paths.h"
#include "common/text/Encoding.h"
#include "common/text/Strings.h"

namespace velko {

namespace {

// Exclusive bound shared by writers and readers: 1048575 bytes is the largest document that is
// stored, and a file of 1048576 bytes or more is read as if it were empty.
constexpr size_t kMaxServiceXml = 1048576;

// SHA-256 digests of the service's certificates, trusted before those of finger_prints.plist.
// Deployment data: a build for a real service lists them here (32 bytes each).
const std::vector<std::string>& BuiltInFingerprints() {
    static const std::vector<std::string> kFingerprints;
    return kFingerprints;
}

// kUnchanged and kStored both count as success for callers; they are kept apart so that
// SaveBackupExceptions can notify the agent for new content alone.
enum class EStored { kUnchanged, kStored, kFailed };

// Writes a service document to its settings file unless the file already holds it; a failure is
// logged for `caller` as "Failed to save <what> <name>".
EStored StoreWhenChanged(const std::string& path, const std::string& xml, const char* caller, const char* what,
                         const char* name) {
    if (xml.size() >= kMaxServiceXml) {
        VLOG(1, caller << " Refused " << what << " " << name << ": " << xml.size() << " bytes, at most "
                       << kMaxServiceXml - 1 << " are kept");
        return EStored::kFailed;
    }
    std::string current;
    // An unreadable or missing file counts as different and is written. Equal content returns
    // early, which spares the write and the notification that would follow it.
    if (LoadDataFromFile(path, current) && current == xml) return EStored::kUnchanged;
    if (!StoreDataToFile(path, xml.data(), xml.size())) {
        // Taken at once, because building and writing the log line may change errno.
        int error = errno;
        VLOG(1, caller << " Failed to save " << what << " " << name << ": " << error);
        return EStored::kFailed;
    }
    return EStored::kStored;
}

}  // namespace

// Builds the list anew from the current settings at each call. The flag in an entry decides how
// ApplyFixedExclusions enters it: true goes through SetTopLevelPathStored, false through
// SetPathStored.
std::vector<CConfiguration::SFixedExclusion> CConfiguration::FixedExclusions() const {
    std::vector<SFixedExclusion> list;
    // Other volumes are backed up only through explicit entries below their mount folders.
    for (const char* volumes : {"/media", "/run/media", "/mnt"}) list.push_back({volumes, false});
    // The kernel's own file systems hold nothing of the user's and are never worth walking.
    for (const char* system : {"/proc", "/sys", "/dev"}) list.push_back({system, true});
    for (const char* transient : {"/run", "/tmp", "/var/tmp"}) list.push_back({transient, false});
    std::string master = Copy(&CConfiguration::master_project_folder);
    // The master project folder is excluded just while two-way sync is on, so switching that
    // setting changes the result of the next load.
    if (two_way_sync && !master.empty()) list.push_back({master, true});
    // The settings, the secret-store files and the logs of this product.
    list.push_back({m_ConfigurationFolder, true});
    list.push_back({MapLibraryPath("~/Library/Preferences/com.brimo.zmr"), true});
    list.push_back({MapLibraryPath("~/Library/Preferences/com.velko.configs"), true});
    std::string data = config::XdgDataHome();
    // Without the check an empty base would turn into a path directly below the root, such as
    // "/Trash" further down, and exclude the wrong folder.
    if (!data.empty()) list.push_back({data + "/" + config::kProductFolderName, true});
    list.push_back({MapLibraryPath("~/Library/Logs/BrimoQuillfen.log"), false});
    std::string state = config::XdgStateHome();
    if (!state.empty()) list.push_back({state + "/" + config::kProductFolderName, true});
    // Caches and the Trash.
    std::string cache = config::XdgCacheHome();
    if (!cache.empty()) list.push_back({cache, true});
    if (!data.empty()) list.push_back({data + "/Trash", true});
    return list;
}

// Marks the exclusions in `folders` on top of what the caller has put there. With fullSet it
// returns false when a stop is requested midway; `folders` then holds part of the exclusions and
// the caller must drop it. Without fullSet there is no stop check and the result is true.
bool CConfiguration::ApplyFixedExclusions(CFolderConfiguration& folders, bool fullSet) const {
    if (fullSet) {
        for (const auto& e : FixedExclusions()) {
            if (e.path.empty()) continue;
            if (e.topLevel) folders.SetTopLevelPathStored(e.path, false);
            else folders.SetPathStored(e.path, false);
        }
        // Up to kMaxExcludedFiles paths, each resolved on disk: the one long step of a reload.
        for (const auto& path : ExcludedFiles()) {
            if (StopRequested()) return false;
            folders.SetPathStored(path, false);
        }
        // The patterns come from the service's backup exceptions, while the paths above come from
        // the fixed list and the user's excluded files. Both kinds end up in the same folder
        // configuration.
        for (const auto& pattern : ExcludedFolderPathsPatterns()) folders.AddFolderExclusionPattern(pattern);
        for (const auto& pattern : ExcludedFilePathsPatterns()) folders.AddFileExclusionPattern(pattern);
        return true;
    }
    // The older share list: shares below these folders stay stored, so none is top level but
    // the master project folder.
    folders.SetPathStored(m_ConfigurationFolder, false);
    std::string master = Copy(&CConfiguration::master_project_folder);
    if (two_way_sync && !master.empty()) folders.SetTopLevelPathStored(master, false);
    folders.SetPathStored(MapLibraryPath("~/Library/Logs/BrimoQuillfen.log"), false);
    std::string cache = config::XdgCacheHome();
    if (!cache.empty()) folders.SetPathStored(cache, false);
    std::string data = config::XdgDataHome();
    if (!data.empty()) folders.SetPathStored(data + "/" + config::kProductFolderName, false);
    return true;
}

// Fills a fresh configuration and hands it over in one call at the end, so an unreadable file or a
// stop leaves the previous selection in place. A stop still returns true; false means that
// storage_info.plist could not be loaded.
bool CConfiguration::LoadStorageInfo() {
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    if (!LoadFolderConfiguration(*folders, ConfigFile("storage_info.plist"))) return false;
    // A selection without all its exclusions is never installed, not even for the shutdown.
    if (!ApplyFixedExclusions(*folders, true)) {
        VLOG(3, "Backup selection not loaded: the agent is stopping");
        return true;
    }
    m_StorageConfiguration->SetFolderConfiguration(folders);
    return true;
}

// Builds the selection from share_info.plist, where an entry holds a name at index 0 and a path at
// index 1. Entries lacking either are skipped. The result goes into the same
// m_StorageConfiguration that LoadStorageInfo fills, so the later of the two calls decides which
// selection is in force.
bool CConfiguration::LoadSharedFolders() {
    CFolderConfiguration::Ptr folders(new CFolderConfiguration());
    config::CArrayReader shares(ConfigFile("share_info.plist"));
    for (uint32_t i = 0; i < shares.Count(); ++i) {
        config::CArrayReader share;
        std::string name, path;
        if (!shares.GetAt(i, share) || !share.GetAtString(0, name) || !share.GetAtFsString(1, path)) continue;
        VLOG(4, "share_info config file: add " << path);
        folders->SetPathStored(path, true);
    }
    // The result can be ignored here, because the short set has no branch that returns false.
    ApplyFixedExclusions(*folders, false);
    m_StorageConfiguration->SetFolderConfiguration(folders);
    return true;
}

// Writes the given paths as the complete new selection: earlier entries, including those marked as
// not stored, are not carried over. A path "/home/u/Docs" becomes the pair ["/home/u/Docs", true],
// the form CommitStorageRenames reads back. Nothing is reloaded here; the agent is notified once
// the file is saved.
void CConfiguration::ChangeStoragePaths(const std::vector<std::string>& paths) {
    const std::string file = ConfigFile("storage_info.plist");
    config::CArrayWriter list(file);
    for (const auto& path : paths) {
        config::CArrayWriter pair(file);
        pair.PutFsString(path);
        pair.Put(true);
        list.Put(pair);
    }
    if (list.Save()) m_Manager->NotifyAgentSettingsChanged(kHintSharedFolders);
    else VLOG(1, "Cannot store storage paths: " << file << ": " << strerror(errno));
}

// Rewrites storage_info.plist with renamed paths, keeps the stored flag of each pair, and then
// reloads the selection from the file. The return value is that of the reload, or false when the
// file could not be read at the start.
bool CConfiguration::CommitStorageRenames(const std::map<std::string, std::string>& renames) {
    const std::string file = ConfigFile("storage_info.plist");
    config::CArrayReader entries;
    if (!entries.Load(file)) {
        VLOG(4, "Cannot read storage info: " << file);
        return false;
    }
    config::CArrayWriter list(file);
    for (uint32_t i = 0; i < entries.Count(); ++i) {
        config::CArrayReader entry;
        std::string path;
        bool stored = false;
        // Only [path, stored] pairs are kept.
        if (!entries.GetAt(i, entry) || entry.Count() < 2 || !entry.GetAtFsString(0, path) ||
            plist_get_node_type(plist_array_get_item(entry.Array(), 1)) != PLIST_BOOLEAN)
            continue;
        entry.GetAt(1, stored);
        // At most one rename applies to a path, since the loop ends at the first match. This lets
        // two folders swap names: with /a to /b and /b to /a, the path /a/x becomes /b/x and is
        // not turned back. The map is sorted, so among several matching sources the one that sorts
        // first is used.
        for (const auto& [from, to] : renames) {
            // An empty rename source would move every path.
            if (from.empty() || !StartsWithPath(path, from)) continue;
            // Keeps what follows the renamed folder: path "/home/u/Docs/x" with "/home/u/Docs"
            // renamed to "/data/Docs" keeps "/x" and becomes "/data/Docs/x".
            std::string renamed = to + path.substr(from.size());
            VLOG(4, "Storage renamed " << path << " -> " << renamed);
            path = renamed;
            break;
        }
        config::CArrayWriter pair(file);
        pair.PutFsString(path);
        pair.Put(stored);
        list.Put(pair);
    }
    if (!list.Save()) VLOG(1, "Cannot store storage renames: " << file << ": " << strerror(errno));
    return LoadStorageInfo();
}

std::vector<std::string> CConfiguration::ExcludedFiles() const {
    std::vector<std::string> paths;
    const std::string file = ConfigFile("excluded_files.plist");
    config::CArrayReader list(file);
    const uint32_t count = list.Count();
    // The limit counts accepted paths, not list positions. With a limit of 3 and five entries of
    // which the second is unreadable, the first, third and fourth are used.
    for (uint32_t i = 0; i < count && paths.size() < m_MaxExcludedFiles; ++i) {
        std::string path;
        if (list.GetAtFsString(i, path)) paths.push_back(path);
    }
    if (count > m_MaxExcludedFiles)
        VLOG(1, "Excluded files: " << count << " listed in " << file << ", only the first " << m_MaxExcludedFiles
                                   << " are used");
    return paths;
}

// Merges new paths into the list that ExcludedFiles returns and saves it when it differs. The set
// drops duplicates and sorts the paths, so the order in which they were added is not kept.
void CConfiguration::AddExcludedFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> current = ExcludedFiles();
    std::set<std::string> merged(current.begin(), current.end());
    size_t beyondLimits = 0, beyondMaximum = 0;
    // A path already in the set is not counted as refused when the list is full. With a limit of 3
    // and a, b, c present, adding b changes nothing and adding d raises beyondMaximum.
    for (const std::string& path : paths) {
        if (!PathWithinLimits(path)) ++beyondLimits;
        else if (merged.size() >= m_MaxExcludedFiles && !merged.count(path)) ++beyondMaximum;
        else merged.insert(path);
    }
    if (beyondLimits) VLOG(1, "Excluded files: " << beyondLimits << " refused, longer than the file system allows");
    if (beyondMaximum)
        VLOG(1, "Excluded files: " << beyondMaximum << " refused, at most " << m_MaxExcludedFiles << " are kept");
    std::vector<std::string> result(merged.begin(), merged.end());
    // Compares sorted paths with the order in the file, so a file that is unsorted or holds
    // duplicates is rewritten even when no path is new.
    if (result == current) return;
    config::CArrayWriter list(ConfigFile("excluded_files.plist"));
    for (const auto& path : result) list.PutFsString(path);
    if (list.Save()) m_Manager->NotifyAgentSettingsChanged(kHintExcludedFiles);
    else VLOG(1, "Cannot store excluded files: " << list.Path() << ": " << strerror(errno));
}

// Returns true when the file already held this document, but notifies the agent just after a real
// write, so a service that repeats the same exceptions does not cause repeated reloads.
bool CConfiguration::SaveBackupExceptions(const std::string& xml) const {
    const EStored stored =
        StoreWhenChanged(ConfigFile("storage_exceptions.xml"), xml,
                         "bool velko::CConfiguration::SaveBackupExceptions(const std::string &) const",
                         "backup exceptions", "storage_exceptions.xml");
    if (stored == EStored::kStored) m_Manager->NotifyAgentSettingsChanged(kHintSharedFolders);
    return stored != EStored::kFailed;
}

std::string CConfiguration::ReadExceptionsFile() const {
    std::string text;
    // A missing, unreadable or oversized file gives an empty string, which SectionTexts turns into
    // an empty list: no exceptions apply.
    if (!LoadDataFromFile(ConfigFile("storage_exceptions.xml"), text) || text.size() >= kMaxServiceXml) return std::string();
    return text;
}

namespace {

// The texts of the children of <top><section>...</section></top> whose element name is `name`
// (any name when null), unescaped, in document order.
std::vector<std::string> SectionTexts(const std::string& xml, const char* section, const char* name) {
    std::vector<std::string> texts;
    if (xml.empty()) return texts;
    CXmlTree top = CXmlTree::CreateFromString(xml);
    if (!top) return texts;
    // The name of the top element is not checked, and sections that share the wanted name are read
    // one after another. Text that does not parse has already returned an empty list above.
    for (CXmlTree part = top.FirstChildNode(); part; part = part.NextNode()) {
        if (part.Name() != section) continue;
        for (CXmlTree item = part.FirstChildNode(); item; item = item.NextNode()) {
            if (name && item.Name() != name) continue;
            texts.push_back(UnescapeString(item.Content()));
        }
    }
    return texts;
}

}  // namespace

// The element names below "types" do not matter here; each child contributes its text. The
// exceptions file is read and parsed at every call, so a newly saved document takes effect without
// any cache to clear.
std::vector<std::string> CConfiguration::ExcludedFileTypes() const {
    return SectionTexts(ReadExceptionsFile(), "types", nullptr);
}

// Folder and file patterns share the "patterns" section and differ by element name alone:
// "pattern" is for folders, "fpattern" for files.
std::vector<std::string> CConfiguration::ExcludedFolderPathsPatterns() const {
    return SectionTexts(ReadExceptionsFile(), "patterns", "pattern");
}

std::vector<std::string> CConfiguration::ExcludedFilePathsPatterns() const {
    return SectionTexts(ReadExceptionsFile(), "patterns", "fpattern");
}

bool CConfiguration::SaveDoghouseRules(const std::string& xml) const {
    return StoreWhenChanged(ConfigFile("doghouse_rules.xml"), xml,
                            "bool velko::CConfiguration::SaveDoghouseRules(const std::string &) const",
                            "doghouse rules", "doghouse_rules.xml") != EStored::kFailed;
}

// Saves first and then passes on what ReadDoghouseRules finds in the file, not the text received.
// If the save is refused or fails, the database gets the rules the file still holds. The save also
// happens when there is no database to tell.
void CConfiguration::NotifyDoghouseRulesReceived(const std::string& xml) {
    SaveDoghouseRules(xml);
    if (!m_DoghouseDb) {
        VLOG(1, "doghouse: doghouseDB is NULL!");
        return;
    }
    m_DoghouseDb->DoghouseRulesReceived(ReadDoghouseRules());
}

std::vector<std::map<std::string, std::string>> CConfiguration::ReadDoghouseRules() const {
    std::vector<std::map<std::string, std::string>> rules;
    std::string text;
    if (!LoadDataFromFile(ConfigFile("doghouse_rules.xml"), text) || text.empty() || text.size() >= kMaxServiceXml)
        return rules;
    CXmlTree top = CXmlTree::CreateFromString(text);
    // Another top element gives an empty rule list, the same result as a missing, oversized or
    // malformed file.
    if (!top || top.Name() != "rules") return rules;
    for (CXmlTree rule = top.FirstChildNode(); rule; rule = rule.NextNode()) {
        std::map<std::string, std::string> values;
        for (const auto& [key, value] : rule.Attributes()) values[key] = UnescapeString(value);
        // Set after the attributes, so the element's text replaces an attribute that is also
        // called "path".
        values["path"] = UnescapeString(rule.Content());
        rules.push_back(std::move(values));
    }
    return rules;
}

// Restores both status texts from disk. A file that is missing, unreadable or too large leaves its
// text empty. No event is sent here, unlike in the two setters below.
void CConfiguration::LoadStorageStatus() {
    std::string quota, folders;
    if (!LoadDataFromFile(ConfigFile("storage_quota.xml"), quota) || quota.size() >= kMaxServiceXml) quota.clear();
    if (!LoadDataFromFile(ConfigFile("storage_folders.xml"), folders) || folders.size() >= kMaxServiceXml)
        folders.clear();
    SetString(m_StorageQuotaStatus, quota);
    SetString(m_StorageFoldersStatus, folders);
}

void CConfiguration::SetStorageQuotaStatus(const std::string& xml) {
    // Same bound as in LoadStorageStatus, so a status accepted here is not discarded for its size
    // at the next load. A refused one leaves the current status as it is.
    if (xml.size() >= kMaxServiceXml) {
        VLOG(1, "Refused storage quota status storage_quota.xml: " << xml.size() << " bytes, at most "
                                                                  << kMaxServiceXml - 1 << " are kept");
        return;
    }
    if (xml == Copy(&CConfiguration::m_StorageQuotaStatus)) return;
    VLOG(4, "Storage quota status changed");
    // The new text is in memory before the event goes out, so a receiver that asks for the status
    // gets the new one.
    SetString(m_StorageQuotaStatus, xml);
    StoreDataToFile(ConfigFile("storage_quota.xml"), xml.data(), xml.size());
    m_Manager->NotifyAgentEvent(contract::events::kStorageQuota, {});
}

void CConfiguration::SetStorageFoldersStatus(const std::string& xml) {
    if (xml.size() >= kMaxServiceXml) {
        VLOG(1, "Refused storage folders status storage_folders.xml: " << xml.size() << " bytes, at most "
                                                                      << kMaxServiceXml - 1 << " are kept");
        return;
    }
    // A repeated status ends here, without a write or an event.
    if (xml == Copy(&CConfiguration::m_StorageFoldersStatus)) return;
    VLOG(4, "Storage folders status changed");
    SetString(m_StorageFoldersStatus, xml);
    StoreDataToFile(ConfigFile("storage_folders.xml"), xml.data(), xml.size());
    m_Manager->NotifyAgentEvent(contract::events::kStorageFolders, {});
}

bool CConfiguration::LoadNetworkAdapterInfo() {
    // Cleared before the file is looked for, so a missing file leaves no adapters instead of the
    // old ones. Clients are told in both cases.
    m_NetworkAdapters.clear();
    const std::string file = ConfigFile("network_adapters.plist");
    if (!FileExists(file)) {
        VLOG(4, "network adapters file: " << file << " not found");
    } else {
        VLOG(4, "network adapters file: " << file << " found");
        config::CArrayReader list(file);
        for (uint32_t i = 0; i < list.Count(); ++i) {
            config::CPropertyReader entry;
            if (!list.GetAt(i, entry)) continue;
            SAdapterSettings settings;
            settings.uniqueId = entry.GetString("id", "<N/A>");
            settings.mode = entry.GetInt("mode", 0);
            settings.uploadSpeed = entry.GetInt("upload_speed", -1);
            settings.backupInRoaming = entry.GetBool("backup_in_roaming", true);
            // Not read from the file: the value is reset to false at each load.
            settings.dontAsk = false;
            settings.useFastestSpeed = entry.GetBool("use_fastest_speed", true);
            settings.fastFromTime = entry.GetInt("fast_from_time", 0);
            settings.fastToTime = entry.GetInt("fast_to_time", 28800);
            // Keyed by id, so a later entry with the same id replaces the earlier one. Entries
            // without an id share the fallback id and therefore a single slot.
            m_NetworkAdapters[settings.uniqueId] = settings;
        }
    }
    ForEachClient([](CConfigurationClient* c) { c->ConfigurationNetworkAdapterSettingChanged(); });
    return true;
}

// Starts from the built-in digests and appends those of finger_prints.plist, so the file can add
// fingerprints but not remove built-in ones.
void CConfiguration::LoadTrustedFingerprints() {
    std::vector<std::string> fingerprints = BuiltInFingerprints();
    config::CArrayReader list(ConfigFile("finger_prints.plist"));
    for (uint32_t i = 0; i < list.Count(); ++i) {
        std::string text, bytes;
        if (!list.GetAtString(i, text)) continue;
        // "AB:CD:..." as openssl prints digests is accepted as well.
        text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
        // Stores raw bytes, not hex text: "AB:CD" loses its colon above and becomes the two bytes
        // 0xAB and 0xCD. Text that is not hex or decodes to nothing is skipped.
        if (CHexEncoding::TryDecode(text, bytes) && !bytes.empty()) fingerprints.push_back(bytes);
    }
    // Held just for the swap, so readers of the settings do not wait for file access and decoding.
    // The old list is freed after the lock is released, because `fingerprints` was declared before
    // it.
    CMutexLock lock(m_FieldLock);
    m_SslSettings.trustedFingerprints.swap(fingerprints);
}

void CConfiguration::AvailablePrinters(std::vector<std::string>& printers) const {
    const std::string file = ConfigFile("printer_info.plist");
    VLOG(4, "printers file: " << file);
    printers.clear();
    config::CArrayReader list(file);
    // The default printer stands in just for an empty list. If printers are listed but none has
    // user_check set, the result stays empty.
    if (list.Count() == 0) {
        if (m_DefaultPrinter) {
            if (auto printer = m_DefaultPrinter()) printers.push_back(*printer);
        }
        return;
    }
    for (uint32_t i = 0; i < list.Count(); ++i) {
        config::CPropertyReader entry;
        if (!list.GetAt(i, entry) || !entry.GetBool("user_check", false)) continue;
        printers.push_back(entry.GetString("printer_id"));
    }
}

}  // namespace velko
