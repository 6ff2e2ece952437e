/*
 * Turns the pending-update rows into XML for the service and works out on the way how long the
 * update may wait. The top-level call prunes the pending tree and writes the storages, deleted
 * ones first; each storage that is not renamed starts a recursive walk from its root folder unless
 * it was deleted. Storages and ordinary subfolders are written into buffers with a context of
 * their own, whose text is copied outward only if its written flag is set, and whose delay is
 * merged into the outer one. The walk also changes stored data: it counts down file allowances in
 * the server mirror.
 */
#include "Agent/FileSystem/ShareInfoUpdate.h"

#include <sstream>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/os/Paths.h"
#include "common/system/Volumes.h"

namespace velko {

namespace {

// a + b for b >= 0 without running past the largest value: a delay from the service may be huge.
int64_t SaturatedAdd(int64_t a, int64_t b) {
    // The test comes before the addition because signed overflow is undefined. With a = 1000 and b
    // = INT64_MAX - 1, the room left is 1, so the result is INT64_MAX.
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    return a + b;
}

// Keeps the walk's depth in step on every way out, exceptions included.
class CDepthGuard {
public:
    explicit CDepthGuard(int& depth) : m_Depth(depth) { ++m_Depth; }
    ~CDepthGuard() { --m_Depth; }
    // A copy would lower the depth a second time when it is destroyed.
    CDepthGuard(const CDepthGuard&) = delete;
    CDepthGuard& operator=(const CDepthGuard&) = delete;

private:
    int& m_Depth;
};

}  // namespace

// The stored delay is the filter's full delay, counted from the last update, not the time still
// left. With lastUpdate 1000 and d 600, a file seen at 1500 gives delay 600 if that is the
// smallest so far; seen at 1600 it makes the section due. Once delay is 0 nothing can lower it, so
// the early return spares the pattern matching.
void SGenerateContext::ExamineFilters(const std::string& path, int64_t size) {
    if (delay == 0) return;
    int64_t d = filters ? filters->Match(path, size) : 0;
    if (d < 0) d = 0;
    if (SaturatedAdd(lastUpdate, d) <= now) {
        VLOG(4, "Trigger for share info update: delay=" << d << " " << path);
        // No filter or no holding rule means d = 0, which normally ends here. If the clock stands
        // before lastUpdate, the branch below stores the same 0.
        delay = 0;
    } else if (d < delay) {
        VLOG(4, "Share info update delay changed: delay=" << d << " " << path);
        delay = d;
    }
}

CUpdateDbXml::CUpdateDbXml(CShareDb& db, VolumeTypeFunction volumeType) : m_Db(db), m_VolumeType(std::move(volumeType)) {
    if (!m_VolumeType) {
        // A fresh list per writer: volumes come and go between two updates.
        auto volumes = std::make_shared<CVolumeInfoList>();
        // The lambda shares ownership of the list, so the list lives as long as the stored
        // function and any copy of it.
        m_VolumeType = [volumes](const std::string& path) { return volumes->VolumeTypeStringForPath(path); };
    }
}

std::string CUpdateDbXml::ShownStoragePath(const std::string& root) {
    // The menu-bar application keeps "Primary Volume" in the configuration folder as a link to
    // "/", and the service knows the start-up volume's storage by that path.
    return root == "/" ? GetConfigurationPath("Primary Volume") : root;
}

// The new context starts with written false and kNoDelay, so the caller must carry both results
// back to the outer one. The time is read afresh, so in a long walk later sections are judged by a
// later clock.
SGenerateContext CUpdateDbXml::NestedContext(const SGenerateContext& outer, XmlWriter& writer,
                                             std::ostream& out) const {
    return SGenerateContext(outer.filters, outer.lastUpdate, m_Db.UnixNow(), writer, out);
}

bool CUpdateDbXml::GenerateXml(SGenerateContext& context) {
    // Only the flag is reset; a delay already in the context stays and can only shrink.
    context.written = false;
    CUpdateDb& pending = m_Db.UpdateDb();
    // Pruning comes first so that the storage list and the folder walks below see the pruned tree.
    pending.CleanupTree();
    // A copy: writing never adds or removes storages, but the vector is the store's.
    const std::vector<UpStoragePtr> storages = pending.GetAllStorages();
    for (const UpStoragePtr& storage : storages) {
        if (storage->status == UpStorageDeletedOnline || storage->status == UpStorageDeletedOffline) {
            context.delay = 0;
            GenerateXml(storage, context);
        }
    }
    for (const UpStoragePtr& storage : storages) {
        // The deleted storages were written by the first loop. UpStorageNewGone is handled by
        // neither loop, so such a storage is not reported.
        if (storage->status == UpStorageNewGone || storage->status == UpStorageDeletedOnline ||
            storage->status == UpStorageDeletedOffline)
            continue;
        GenerateXml(storage, context);
    }
    return context.written;
}

void CUpdateDbXml::GenerateXml(const UpStoragePtr& storage, SGenerateContext& context) {
    // A renamed storage always has something to send, so it goes straight to the caller's writer
    // without a buffer. Its folders are not walked in this pass.
    if (storage->status == UpStorageRenamed) {
        // Renamed back to where it was: the new root is gone, and the service is told the root
        // stayed.
        const std::string& newRoot = storage->newRoot.empty() ? storage->root : storage->newRoot;
        XmlWriter& writer = *context.writer;
        writer.WriteStartElement("share", false);
        writer.WriteAttribute("name", storage->name);
        writer.WriteAttribute("path", ShownStoragePath(storage->root));
        writer.WriteAttribute("newpath", ShownStoragePath(newRoot));
        writer.WriteAttribute("type", "folder");
        writer.WriteAttribute("op", "update");
        writer.WriteCloseElement();
        writer.WriteEndElement();
        context.delay = 0;
        context.written = true;
        return;
    }
    // Whether the storage is worth sending is known only after its folders have been walked, so
    // its text waits in a buffer.
    std::ostringstream buffer;
    XmlWriter writer(buffer, XmlWriter::Utf8, true);
    SGenerateContext section = NestedContext(context, writer, buffer);
    const std::string shown = ShownStoragePath(storage->root);
    writer.WriteStartElement("share", false);
    writer.WriteAttribute("name", storage->name);
    writer.WriteAttribute("path", shown);
    writer.WriteAttribute("type", "folder");
    writer.WriteAttribute("mount", m_VolumeType(shown));
    // The status attributes must be written while the start tag is still open. They do not set the
    // written flag; for a storage that is not deleted, the walk of the root folder decides whether
    // the section is kept.
    GenerateXml(storage->status, section);
    writer.WriteCloseElement();
    if (storage->status == UpStorageDeletedOnline || storage->status == UpStorageDeletedOffline) {
        section.delay = 0;
        section.written = true;
    } else {
        UpFolderPtr root = m_Db.UpdateDb().DbReadRootFolder(storage);
        // Paths of all rows below are built from this one, so it must be set before the walk. It
        // is the local root, not the shown path, because the filters and the server mirror are
        // asked with local paths.
        root->path = storage->root;
        GenerateXml(root, section);
    }
    writer.WriteEndElement();
    if (section.written) {
        *context.out << buffer.str();
        context.written = true;
    }
    // The smaller delay wins: an outer 600 and an inner 60 give 60, while an inner kNoDelay leaves
    // 600 as it is.
    context.MergeDelay(section.delay);
}

// Both changes of reachability are sent as "update" and differ only in the offline attribute: "1"
// for UpStorageWentOffline, "0" for UpStorageBackOnline. A status without a case gets no op.
void CUpdateDbXml::GenerateXml(EUpStorageStatus status, SGenerateContext& context) {
    XmlWriter& writer = *context.writer;
    switch (status) {
        case UpStorageNew: writer.WriteAttribute("op", "new"); break;
        case UpStorageBackOnline:
        case UpStorageWentOffline: writer.WriteAttribute("op", "update"); break;
        case UpStorageDeletedOnline:
        case UpStorageDeletedOffline: writer.WriteAttribute("op", "delete"); break;
        default: break;
    }
    const bool offline = status == UpStorageOffline || status == UpStorageWentOffline;
    writer.WriteAttribute("offline", offline ? "1" : "0");
}

// Only the new state marks the section as worth sending. For the other states the caller has to
// set the flag, or a change further down does.
void CUpdateDbXml::GenerateXml(EUpNodeState state, SGenerateContext& context) {
    XmlWriter& writer = *context.writer;
    switch (state) {
        case UpNodeStateNew:
            writer.WriteAttribute("op", "new");
            context.written = true;
            break;
        case UpNodeStateModified: writer.WriteAttribute("op", "update"); break;
        case UpNodeStateObsolete: writer.WriteAttribute("op", "delete"); break;
        case UpNodeStateNull: break;
    }
}

void CUpdateDbXml::GenerateXml(const UpFolderPtr& folder, SGenerateContext& context) {
    // The guard counts this level before the check, and its destructor takes it back when the
    // check throws, so the writer's depth is right for a later call.
    CDepthGuard depth(m_Depth);
    // A pending tree cannot be deeper than a path is long; a deeper one has a parent cycle.
    if (m_Depth > CServerDb::kMaxFolderDepth)
        throw DbError("GenerateXml - pending folder tree at " + folder->path + " too deep or circular");
    if (folder->state == UpNodeStateNew || folder->state == UpNodeStateObsolete) context.delay = 0;
    XmlWriter& writer = *context.writer;
    writer.WriteStartElement("entry", false);
    // A filled nameOnServer means a rename the service has not been told of: "name" carries the
    // name it knows, "newname" the local one. The op is then "update" whatever the state says.
    if (!folder->nameOnServer.empty()) {
        writer.WriteAttribute("name", folder->nameOnServer);
        writer.WriteAttribute("type", "folder");
        writer.WriteAttribute("date", static_cast<long long>(folder->mtime));
        writer.WriteAttribute("newname", folder->name);
        writer.WriteAttribute("op", "update");
        context.written = true;
    } else {
        writer.WriteAttribute("name", folder->name);
        writer.WriteAttribute("type", "folder");
        writer.WriteAttribute("date", static_cast<long long>(folder->mtime));
        GenerateXml(folder->state, context);
    }
    // An obsolete folder ends with its own entry; none of its children are written.
    if (folder->state == UpNodeStateObsolete) {
        writer.WriteCloseElement();
        writer.WriteEndElement();
        context.written = true;
        return;
    }
    if (!folder->metaInfo.empty()) writer.WriteAttribute("meta-info", EncodeMetaInfo(folder->metaInfo));
    if (folder->flags & kFolderPackage) writer.WriteAttribute("package", "true");
    // The start tag has to be complete before the groups run, because the last group copies
    // finished text directly to the stream, past this writer.
    writer.WriteCloseElement();
    // The order matters to a receiver that applies entries one after another: for files and then
    // for folders, deletions free a name before a renamed or new entry takes it.
    GenerateXmlFilesForOrdinaryDeletes(folder, context);
    GenerateXmlFilesDeletesForRenames(folder, context);
    GeneratXmlFilesForRenames(folder, context);
    GenerateXmlFiles(folder, context);
    GenerateXmlFoldersDeltes(folder, context);
    GenerateXmlFoldersFromDeletesFromRenames(folder, context);
    GenerateXmlFoldersFromDeletesFromNewObs(folder, context);
    GenerateXmlFoldersFromRenames(folder, context);
    GenerateXmlFolders(folder, context);
    writer.WriteEndElement();
}

// Used for changed, deleted and renamed files alike, and each of them can make the section due.
// Apart from new files it leaves the written flag to the caller.
void CUpdateDbXml::GenerateXml(const UpFilePtr& file, SGenerateContext& context) {
    context.ExamineFilters(file->path, file->size);
    XmlWriter& writer = *context.writer;
    const bool renamed = !file->nameOnServer.empty();
    writer.WriteStartElement("entry", false);
    writer.WriteAttribute("name", renamed ? file->nameOnServer : file->name);
    writer.WriteAttribute("date", static_cast<long long>(file->mtime));
    writer.WriteAttribute("size", static_cast<long long>(file->size));
    if (!file->metaInfo.empty()) writer.WriteAttribute("meta-info", EncodeMetaInfo(file->metaInfo));
    if (renamed) {
        writer.WriteAttribute("newname", file->name);
        writer.WriteAttribute("op", "update");
    } else {
        GenerateXml(file->state, context);
    }
    writer.WriteCloseElement();
    writer.WriteEndElement();
}

// --- the child groups of a folder -----------------------------------------------------------

std::vector<UpFilePtr> CUpdateDbXml::Files(const UpFolderPtr& folder, const char* sql, bool bindState) {
    // Read whole before anything is written: writing looks up and updates other rows.
    std::vector<UpFilePtr> files;
    sqlite3x::sqlite3_command command(m_Db.Connection(), sql);
    command.bind(1, static_cast<long long>(folder->id));
    if (bindState) command.bind(2, static_cast<int>(UpNodeStateObsolete));
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpFilePtr file = CUpdateDb::DbReadFile(reader);
        // The path is composed here from the parent's path, since the filters match whole paths.
        file->path = CreatePath(folder->path, file->name);
        files.push_back(file);
    }
    return files;
}

// The counterpart of Files for upfolders, with the same rule for bindState. Reading the rows to
// the end means no reader stays open while the walk descends into the children.
std::vector<UpFolderPtr> CUpdateDbXml::Folders(const UpFolderPtr& folder, const char* sql, bool bindState) {
    std::vector<UpFolderPtr> folders;
    sqlite3x::sqlite3_command command(m_Db.Connection(), sql);
    command.bind(1, static_cast<long long>(folder->id));
    if (bindState) command.bind(2, static_cast<int>(UpNodeStateObsolete));
    sqlite3x::sqlite3_reader reader = command.executereader();
    while (reader.read()) {
        UpFolderPtr child = CUpdateDb::DbReadFolder(reader);
        // The next level builds its own paths on this one.
        child->path = CreatePath(folder->path, child->name);
        folders.push_back(child);
    }
    return folders;
}

// Takes obsolete rows only, leaving out renamed files and, through rfrom=0, the renamed-from
// placeholders.
void CUpdateDbXml::GenerateXmlFilesForOrdinaryDeletes(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFilePtr& file : Files(folder,
                                       "select * from upfiles where parentId=? and state=? and rfrom=0 and "
                                       "nameOnServer is null",
                                       true)) {
        GenerateXml(file, context);
        // The delete state does not set the flag by itself, so without this line a folder with
        // nothing but deletions would be dropped.
        context.written = true;
    }
}

void CUpdateDbXml::GenerateXmlFilesDeletesForRenames(const UpFolderPtr& folder, SGenerateContext& context) {
    // The service still has a node under the name a renamed file takes: it goes first.
    for (const UpFilePtr& file :
         Files(folder, "select * from upfiles where parentId=? and not nameOnServer is null and exist=1", false)) {
        // The same row comes up again in the rename group and is examined twice, which does no
        // harm because the delay can only shrink. If b.txt was renamed to a.txt and the service
        // still has an a.txt, this group deletes a.txt and the next writes name b.txt with newname
        // a.txt.
        context.ExamineFilters(file->path, file->size);
        XmlWriter& writer = *context.writer;
        writer.WriteStartElement("entry", false);
        writer.WriteAttribute("name", file->name);
        writer.WriteAttribute("date", static_cast<long long>(file->mtime));
        writer.WriteAttribute("size", static_cast<long long>(file->size));
        writer.WriteAttribute("op", "delete");
        writer.WriteCloseElement();
        writer.WriteEndElement();
        context.written = true;
    }
}

// The order by seq keeps chains right: after b became c and a became b, sending the second rename
// first would run into the b that is still there.
void CUpdateDbXml::GeneratXmlFilesForRenames(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFilePtr& file : Files(
             folder, "select * from upfiles where parentId=? and not nameOnServer is null order by seq", false)) {
        GenerateXml(file, context);
        context.written = true;
    }
}

void CUpdateDbXml::GenerateXmlFiles(const UpFolderPtr& folder, SGenerateContext& context) {
    CServerDb& mirror = m_Db.ServerDb();
    CNodeFolderPtr serverFolder;
    bool serverFolderRead = false;
    for (const UpFilePtr& file :
         Files(folder, "select * from upfiles where parentId=? and state!=? and nameOnServer is null", true)) {
        // A renamed-from placeholder without a change of its own is bookkeeping only.
        if (file->rfrom && file->state == UpNodeStateNull) continue;
        // The mirror folder is looked up at the first file that needs it and at most once per
        // folder, even when the lookup finds nothing.
        if (!serverFolderRead) {
            serverFolder = mirror.GetFolder(folder->path);
            serverFolderRead = true;
        }
        // A file or folder the mirror does not know has no allowance to check, so its entry is
        // written without a limit.
        CNodeFilePtr serverFile = serverFolder ? mirror.GetFile(serverFolder, file->name) : nullptr;
        // A file the service knows may have used up its doghouse allowance for this cycle.
        if (serverFile && serverFile->allowanceCounter == 0 &&
            !m_Db.DoghouseDb().IsDoghouseInAllAllowed(serverFolder->doghouseId))
            continue;
        GenerateXml(file, context);
        context.written = true;
        // The allowance is counted down as the entry is written, and the mirror row is saved only
        // when the call reports true.
        if (serverFile && serverFile->DecrementAllowanceCounter()) mirror.DbWrite(serverFile);
    }
}

// Written by hand because the folder row stands for the one taking over the name: GenerateXml
// would report that folder's own state and walk its children. The entry removes the older node of
// the same name.
void CUpdateDbXml::WriteDeleteEntry(const UpFolderPtr& folder, SGenerateContext& context) {
    XmlWriter& writer = *context.writer;
    writer.WriteStartElement("entry", false);
    writer.WriteAttribute("name", folder->name);
    writer.WriteAttribute("type", "folder");
    writer.WriteAttribute("date", static_cast<long long>(folder->mtime));
    writer.WriteAttribute("op", "delete");
    writer.WriteCloseElement();
    writer.WriteEndElement();
    context.written = true;
}

// These entries are always kept, so they go into the folder's own context without a buffer.
// GenerateXml stops after the single delete entry and sets the delay to 0.
void CUpdateDbXml::GenerateXmlFoldersDeltes(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFolderPtr& child : Folders(folder,
                                            "select * from upfolders where parentId=? and state=? and rfrom=0 and "
                                            "nameOnServer is null",
                                            true)) {
        GenerateXml(child, context);
        context.written = true;
    }
}

void CUpdateDbXml::GenerateXmlFoldersFromDeletesFromRenames(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFolderPtr& child :
         Folders(folder, "select * from upfolders where parentId=? and not nameOnServer is null and exist=1", false))
        WriteDeleteEntry(child, context);
}

// Covers rows without a rename whose name the service still holds. A folder docs replaced by a new
// docs is deleted here and written again as new by the last group.
void CUpdateDbXml::GenerateXmlFoldersFromDeletesFromNewObs(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFolderPtr& child :
         Folders(folder, "select * from upfolders where parentId=? and nameOnServer is null and exist=1", false))
        WriteDeleteEntry(child, context);
}

// Uses seq for the same reason as the file renames. The recursive call also writes whatever
// changed below the renamed folder, inside its entry.
void CUpdateDbXml::GenerateXmlFoldersFromRenames(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFolderPtr& child : Folders(
             folder, "select * from upfolders where parentId=? and not nameOnServer is null order by seq", false)) {
        GenerateXml(child, context);
        context.written = true;
    }
}

// The recursive call writes an entry even for an unchanged folder, hence the buffer for each
// child. A changed file three levels down sets the flag in its folder's section, and each
// enclosing section takes it over in turn, so the entries on the way to it are kept while
// untouched siblings are dropped.
void CUpdateDbXml::GenerateXmlFolders(const UpFolderPtr& folder, SGenerateContext& context) {
    for (const UpFolderPtr& child :
         Folders(folder, "select * from upfolders where parentId=? and state!=? and nameOnServer is null", true)) {
        // A placeholder without a state of its own is skipped together with everything below it.
        if (child->rfrom && child->state == UpNodeStateNull) continue;
        std::ostringstream buffer;
        XmlWriter writer(buffer, XmlWriter::Utf8, true);
        SGenerateContext section = NestedContext(context, writer, buffer);
        GenerateXml(child, section);
        if (section.written) {
            *context.out << buffer.str();
            context.written = true;
        }
        context.MergeDelay(section.delay);
    }
}

}  // namespace velko
