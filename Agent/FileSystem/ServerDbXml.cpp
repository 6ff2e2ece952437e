// The complete inventory: every storage with its whole tree, written from the mirror.
#include <vector>

#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDbFile.h"
#include "common/config/ConfigStore.h"
#include "common/data/Xml.h"
#include "common/os/Paths.h"
#include "common/system/Volumes.h"

namespace velko {

// Wraps one storage's tree in a share element: the attributes come from the storage record, the
// entries from the recursive folder walk that starts at depth 0. The volume type is looked up by
// the path shown, which for "/" is the link and not the root itself.
void CServerDb::GenerateXml(const CNodeStoragePtr& storage, XmlWriter& writer) {
    // The menu-bar application keeps "Primary Volume" in the configuration folder as a link to
    // "/", and the service knows the start-up volume's storage by that path.
    std::string shown = storage->root == "/" ? GetConfigurationPath("Primary Volume") : storage->root;
    CNodeFolderPtr root = DbReadRootFolder(storage);
    CVolumeInfoList volumes;
    writer.WriteStartElement("share", false);
    writer.WriteAttribute("name", storage->name);
    writer.WriteAttribute("path", shown);
    writer.WriteAttribute("type", "folder");
    writer.WriteAttribute("mount", volumes.VolumeTypeStringForPath(shown));
    writer.WriteAttribute("offline", storage->status == kStorageOffline ? "1" : "0");
    writer.WriteCloseElement();
    // The walk joins a child's name to its parent's path, and a root entry takes its name from the
    // last part of its path, so the path must be set before the walk starts. It is the real root,
    // not the path shown.
    root->path = storage->root;
    GenerateXml(root, writer, 0);
    writer.WriteEndElement();
}

// Writes one folder with what lies below it, without a share element. For a root folder, whose
// parentId is 0, the caller must have set the path, because the name attribute is cut from it.
void CServerDb::GenerateXml(const CNodeFolderPtr& folder, XmlWriter& writer) {
    GenerateXml(folder, writer, 0);
}

void CServerDb::GenerateXml(const CNodeFolderPtr& folder, XmlWriter& writer, int depth) {
    // The start folder has depth 0, so a folder at kMaxFolderDepth is still written and the next
    // level throws. Without the limit, a start folder that is part of a circle of parents would
    // recurse without end.
    if (depth > kMaxFolderDepth)
        throw DbError("GenerateXml - folder tree below folder=" + folder->Str() + " too deep or circular");
    writer.WriteStartElement("entry", false);
    writer.WriteAttribute("name", folder->parentId == 0 ? GetLastPathComponent(folder->path) : folder->name);
    writer.WriteAttribute("type", "folder");
    writer.WriteAttribute("date", static_cast<long long>(folder->mtime));
    if (!folder->metaInfo.empty()) writer.WriteAttribute("meta-info", EncodeMetaInfo(folder->metaInfo));
    if (folder->flags & kFolderPackage) writer.WriteAttribute("package", "true");
    writer.WriteCloseElement();
    {
        // A statement of its own per level: the walk below nests.
        sqlite3x::sqlite3_command files(m_Connection,
                                        "select id, serial, parentId, storageId, name, mtime, thumbStatus, size, "
                                        "nodeId, flags, metaInfo, lastBackupTime, allowanceCounter from files "
                                        "where parentId=?", sqlite3x::kept_statement);
        files.bind(1, static_cast<long long>(folder->id));
        sqlite3x::sqlite3_reader reader = files.executereader();
        while (reader.read()) GenerateXml(DbReadFile(reader), writer);
    }
    // Collected first, so that the reader and its statement are closed before the recursion runs
    // the same query for the next level. The price is one list of children in memory per open
    // level.
    std::vector<CNodeFolderPtr> children;
    {
        sqlite3x::sqlite3_command folders(m_Connection,
                                          "select id, serial, parentId, storageId, name, nodeId, mtime, metaInfo, "
                                          "flags, dogHouseId from folders where parentId=?", sqlite3x::kept_statement);
        folders.bind(1, static_cast<long long>(folder->id));
        sqlite3x::sqlite3_reader reader = folders.executereader();
        while (reader.read()) children.push_back(DbReadFolder(reader));
    }
    for (const CNodeFolderPtr& child : children) {
        // The select has no path column, so the path has to come from the parent before the
        // child's own children need it.
        child->path = CreatePath(folder->path, child->name);
        BindDoghouse(child);
        GenerateXml(child, writer, depth + 1);
    }
    writer.WriteEndElement();
}

void CServerDb::GenerateXml(const CNodeFilePtr& file, XmlWriter& writer) {
    writer.WriteStartElement("entry", false);
    writer.WriteAttribute("name", file->name);
    writer.WriteAttribute("date", static_cast<long long>(file->mtime));
    writer.WriteAttribute("size", static_cast<long long>(file->size));
    if (!file->metaInfo.empty()) writer.WriteAttribute("meta-info", EncodeMetaInfo(file->metaInfo));
    writer.WriteCloseElement();
    writer.WriteEndElement();
}

}  // namespace velko
