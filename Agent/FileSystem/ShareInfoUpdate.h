#pragma once
// The share-info update: the part of the share-info document that tells the service what changed
// locally since the last update it accepted, written from the pending-update tables.
//
// Inside the root element come, first, the storages deleted since (each makes the update due),
// then every other storage with something to report: a renamed storage as one element, any
// other storage with the entry of its root folder and, below it, the changed files and folders in
// nine groups (file deletions, deletions that make room for renamed files, renamed files in
// rename order, new and changed files, folder deletions, the two kinds of deletions that make room
// for renamed and new folders, renamed folders in rename order, the other folders). Each storage
// and each folder of the last group is written into a section of its own and kept only when
// something worth sending was written into it, so an unchanged subtree costs its walk but no text.
//
// Whether the update is due: a deleted or renamed storage, a new or deleted folder, or a changed
// file whose share-info filter delay has run out since the last accepted update makes it due at
// once. Otherwise the smallest delay found among the changed files says how long it may wait; the
// delays of the sections merge into the enclosing one.
//
// Threads: runs on the share-info worker with the share database's mutex held (and the share
// storage's, taken first); no other pending-store operation runs meanwhile. The filter list and
// the writer belong to the caller and must outlive the call. Failures: statement failures throw
// sqlite3x::database_error, bad stored data DbError; what was written so far is then incomplete
// and the caller discards the document.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "Agent/FileSystem/ShareInfoFilters.h"
#include "Agent/FileSystem/UpdateDb.h"
#include "common/data/Xml.h"

namespace velko {

class CShareDb;

// One section being written: the whole document, a storage or a folder of the last group.
struct SGenerateContext {
    // The smallest delay when no changed file was examined.
    static constexpr int64_t kNoDelay = INT64_MAX;

    SGenerateContext(const CShareInfoFilterList* filters, int64_t lastUpdate, int64_t now, XmlWriter& writer,
                     std::ostream& out)
        : filters(filters), lastUpdate(lastUpdate), now(now), writer(&writer), out(&out) {}

    // Applies the filters to one changed file about to be written: the section becomes due when
    // the file's delay has run out since the last update, otherwise its smallest delay may shrink.
    void ExamineFilters(const std::string& path, int64_t size);
    // Takes over a finished inner section's delay.
    void MergeDelay(int64_t innerDelay) {
        if (innerDelay < delay) delay = innerDelay;
    }

    const CShareInfoFilterList* filters;  // may be null: no delays
    int64_t lastUpdate;                   // seconds since 1970 of the last accepted update
    int64_t now;                          // seconds since 1970 when the section began
    XmlWriter* writer;
    std::ostream* out;                    // the stream the writer writes to
    bool written = false;                 // something worth sending was written
    int64_t delay = kNoDelay;             // 0: due now
};

// The pending store's update writer. Row paths follow the local tree: a child's path is its
// folder's path, "/" and its name.
class CUpdateDbXml {
public:
    // The volume type of a path as the document names it ("internal", "external", "network",
    // "unknown"); null for the volume list of the running system.
    using VolumeTypeFunction = std::function<std::string(const std::string&)>;

    explicit CUpdateDbXml(CShareDb& db, VolumeTypeFunction volumeType = nullptr);

    // Prunes the pending tree, then writes every storage; true when something was written.
    bool GenerateXml(SGenerateContext& context);
    void GenerateXml(const UpStoragePtr& storage, SGenerateContext& context);
    void GenerateXml(EUpStorageStatus status, SGenerateContext& context);
    void GenerateXml(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXml(const UpFilePtr& file, SGenerateContext& context);
    void GenerateXml(EUpNodeState state, SGenerateContext& context);

    void GenerateXmlFilesForOrdinaryDeletes(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFilesDeletesForRenames(const UpFolderPtr& folder, SGenerateContext& context);
    void GeneratXmlFilesForRenames(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFiles(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFoldersDeltes(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFoldersFromDeletesFromRenames(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFoldersFromDeletesFromNewObs(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFoldersFromRenames(const UpFolderPtr& folder, SGenerateContext& context);
    void GenerateXmlFolders(const UpFolderPtr& folder, SGenerateContext& context);

    // The path the service knows a storage root by: "/" is the "Primary Volume" entry of the
    // configuration folder.
    static std::string ShownStoragePath(const std::string& root);

private:
    std::vector<UpFilePtr> Files(const UpFolderPtr& folder, const char* sql, bool bindState);
    std::vector<UpFolderPtr> Folders(const UpFolderPtr& folder, const char* sql, bool bindState);
    void WriteDeleteEntry(const UpFolderPtr& folder, SGenerateContext& context);
    SGenerateContext NestedContext(const SGenerateContext& outer, XmlWriter& writer, std::ostream& out) const;

    CShareDb& m_Db;
    VolumeTypeFunction m_VolumeType;
    int m_Depth = 0;
};

}  // namespace velko
