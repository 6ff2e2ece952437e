#pragma once
// The agent's two storage records in an account's configuration folder, read for the desktop
// programs: "storage_quota.xml" (the account's quota and how much of it this computer and the
// account's other computers use) and "storage_folders.xml" (this computer's backed-up top-level
// folders with their sizes). Both are the service's answers as the agent saved them; the set-up
// program writes a first quota file of the same form.
//
// Main thread of the calling program; not shared between threads. A file that cannot be read or
// parsed leaves the record as it was (with a log line), so a window keeps its last sizes.
#include <cstdint>
#include <string>
#include <vector>

namespace velko::client {

// A path standardised as the programs compare them: "~" expanded, "." and empty components
// removed, ".." taken back lexically (never above "/"), no trailing "/".
std::string StandardizePath(const std::string& path);

class zmr_StorageQuotaInfo {
public:
    zmr_StorageQuotaInfo() = default;
    // The record of the account folder's "storage_quota.xml".
    explicit zmr_StorageQuotaInfo(const std::string& accountFolder);

    // Reads the file; the result only says whether the fields changed.
    bool load();
    bool loadAtPath(const std::string& path);
    bool loadData(const std::string& bytes);

    int64_t totalOtherComputers() const { return m_TotalOtherComputers; }
    int64_t storedOtherComputers() const { return m_StoredOtherComputers; }
    int64_t totalThisComputer() const { return m_TotalThisComputer; }
    int64_t storedThisComputer() const { return m_StoredThisComputer; }
    // Bytes; 0 no quota, -1 unlimited.
    int64_t quota() const { return m_Quota; }
    bool haveQuota() const { return m_Quota != 0; }
    bool unlimitedQuota() const { return m_Quota == -1; }
    const std::string& settingsPath() const { return m_SettingsPath; }

private:
    int64_t m_TotalOtherComputers = 0;
    int64_t m_StoredOtherComputers = 0;
    int64_t m_TotalThisComputer = 0;
    int64_t m_StoredThisComputer = 0;
    int64_t m_Quota = 0;
    std::string m_SettingsPath;
};

class zmr_StorageFolderStatus {
public:
    // The path is kept standardised.
    zmr_StorageFolderStatus(const std::string& path, int64_t total, int64_t stored);
    static zmr_StorageFolderStatus statusWithPath(const std::string& path, int64_t total, int64_t stored) {
        return zmr_StorageFolderStatus(path, total, stored);
    }

    const std::string& path() const { return m_Path; }
    int64_t total() const { return m_Total; }
    int64_t stored() const { return m_Stored; }
    bool isBackedUp() const { return m_Stored == m_Total; }
    // Equal sizes and the same path byte for byte: two folders whose names differ only in case
    // are two folders on Linux.
    bool operator==(const zmr_StorageFolderStatus& other) const;

private:
    std::string m_Path;
    int64_t m_Total = 0;
    int64_t m_Stored = 0;
};

class zmr_StorageFoldersInfo {
public:
    // No path: load does nothing, loadData still works.
    zmr_StorageFoldersInfo() = default;
    // The record of the account folder's "storage_folders.xml".
    explicit zmr_StorageFoldersInfo(const std::string& accountFolder);

    bool load();
    bool loadAtPath(const std::string& path);
    bool loadData(const std::string& bytes);

    // File order.
    const std::vector<zmr_StorageFolderStatus>& list() const { return m_FolderList; }
    int64_t total() const { return m_Total; }
    int64_t stored() const { return m_Stored; }
    // The first folder whose path, with symbolic links resolved, equals path (standardised and
    // resolved the same way) byte for byte; null when none. Points into list(): valid until the
    // next load.
    const zmr_StorageFolderStatus* findInfoForPath(const std::string& path) const;
    const std::string& settingsPath() const { return m_SettingsPath; }

private:
    std::vector<zmr_StorageFolderStatus> m_FolderList;
    int64_t m_Total = 0;
    int64_t m_Stored = 0;
    std::string m_SettingsPath;
};

}  // namespace velko::client
