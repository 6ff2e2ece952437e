#pragma once
// The engine's project list entries (rows of the projects table) as the list file's records and
// back. The file's letters stay the engine's kinds: a kind the file has no letter for is written
// as 'X', and reading never gives one.
#include <vector>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/store/ProjectsDb.h"
#include "common/contract/ProjectListFile.h"

namespace velko::sync {

inline contract::SProjectListRecord ToProjectListRecord(const SProjectListEntry& entry) {
    contract::SProjectListRecord record;
    switch (entry.FsType) {
        case FS_TYPE_REGULAR: record.Storage = contract::EProjectStorage::Regular; break;
        case FS_TYPE_VIRTUAL: record.Storage = contract::EProjectStorage::Virtual; break;
        default: record.Storage = contract::EProjectStorage::Other; break;
    }
    switch (entry.RootType) {
        case MASTER_PROJECT_FOLDER: record.Root = contract::EProjectRoot::Master; break;
        case EXTERNAL_PROJECT_FOLDER: record.Root = contract::EProjectRoot::External; break;
        default: record.Root = contract::EProjectRoot::Other; break;
    }
    record.ProjectId = entry.ServerId;
    record.Path = entry.Path;
    record.IsDefault = entry.IsDefault;
    return record;
}

inline std::vector<contract::SProjectListRecord> ToProjectListRecords(const std::vector<SProjectListEntry>& entries) {
    std::vector<contract::SProjectListRecord> records;
    records.reserve(entries.size());
    for (const SProjectListEntry& entry : entries) records.push_back(ToProjectListRecord(entry));
    return records;
}

inline SProjectListEntry FromProjectListRecord(const contract::SProjectListRecord& record) {
    SProjectListEntry entry;
    switch (record.Storage) {
        case contract::EProjectStorage::Virtual: entry.FsType = FS_TYPE_VIRTUAL; break;
        case contract::EProjectStorage::Regular: entry.FsType = FS_TYPE_REGULAR; break;
        default: entry.FsType = FS_TYPE_NULL; break;
    }
    entry.RootType = record.Root == contract::EProjectRoot::Master ? MASTER_PROJECT_FOLDER : EXTERNAL_PROJECT_FOLDER;
    entry.ServerId = record.ProjectId;
    entry.Path = record.Path;
    entry.IsDefault = record.IsDefault;
    return entry;
}

}  // namespace velko::sync
