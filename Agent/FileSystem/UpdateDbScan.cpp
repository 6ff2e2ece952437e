// Scan reconciliation: one folder's listing against the server mirror and the pending tables.
// The passes bring the pending rows of the folder's direct children up to date (new, modified,
// obsolete, renamed) and collect the folders that must be scanned again. Renames are recognised
// by the file-system serial; a rename that cannot be completed falls back to plain changes
// (files) or to plain changes and rescans (folders). Entry lists keep their arrival order and
// the first match always wins.
#include "Agent/FileSystem/UpdateDbScan.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "Agent/FileSystem/DoghouseDb.h"
#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "common/base/Logger.h"
#include "common/os/Paths.h"

namespace velko {

namespace {

bool IsDeletion(const CJournalDb::Entry& entry) {
    return entry.operation == CJournalDb::OpDeleteFile || entry.operation == CJournalDb::OpDeleteFolder;
}

// oldName marks an entry as the target of a rename and holds the name it came from; newName marks
// it as the source and holds the name it went to. The middle of a chain carries both: for a to b
// and b to c, entry b has oldName a and newName c.
bool HasNames(const CJournalDb::Entry& entry) { return !entry.oldName.empty() || !entry.newName.empty(); }

void ClearNames(CJournalDb::Entry& entry) {
    entry.oldName.clear();
    entry.newName.clear();
}

// First record of a list with that name.
template <class Ptr>
typename std::vector<Ptr>::iterator Named(std::vector<Ptr>& list, const std::string& name) {
    // Returns a position instead of the pointer so that the caller can also erase the record from
    // the list; FirstNamed is for callers that just read it, and gives an empty pointer when
    // nothing matches.
    return std::find_if(list.begin(), list.end(), [&](const Ptr& p) { return p->name == name; });
}
template <class Ptr>
Ptr FirstNamed(const std::vector<Ptr>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Ptr& p) { return p->name == name; });
    return it == list.end() ? Ptr() : *it;
}
template <class Ptr>
Ptr FirstWithSerial(const std::vector<Ptr>& list, const CSerial& serial) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Ptr& p) { return p->serial == serial; });
    return it == list.end() ? Ptr() : *it;
}

CScan::Entries::iterator FirstEntry(CScan::Entries& entries, const std::string& name) {
    return std::find_if(entries.begin(), entries.end(), [&](const CJournalDb::Entry& e) { return e.path == name; });
}

// Renames are consumed one target at a time, always searching from the first entry again.
CScan::Entries::iterator NextRenameTarget(CScan::Entries& entries) {
    // An entry that is a source as well has to wait until its own target is done and its newName
    // is cleared. In the chain a to b to c the order is therefore c, then b. In a ring of three
    // each entry keeps both names, so none is returned and they end up as leftovers.
    return std::find_if(entries.begin(), entries.end(),
                        [](const CJournalDb::Entry& e) { return !e.oldName.empty() && e.newName.empty(); });
}

// Finds the entry whose old name the finished target has left. The argument is the target's name,
// since the source holds it in newName.
CScan::Entries::iterator SourceOf(CScan::Entries& entries, const std::string& name) {
    return std::find_if(entries.begin(), entries.end(), [&](const CJournalDb::Entry& e) { return e.newName == name; });
}

}  // namespace

std::string UpFolder::Str() const {
    std::ostringstream s;
    s << "UpFolder id=" << id << " parent=" << parentId << " name=" << name << " path=" << path << " mtime=" << mtime
      << " nodeId=" << NodeIdText(nodeId) << " serial=" << serial.Str() << " state=" << velko::Str(state)
      << " nameOnServer=" << nameOnServer << " seq=" << seq << " rfrom=" << rfrom << " exist=" << exist;
    return s.str();
}

// --- the scan ---------------------------------------------------------------------------------

CScan::CScan(const std::string& path, CShareDb& shareDb, const CNodeStoragePtr& serverStorage,
             const CNodeFolderPtr& serverFolder, const UpStoragePtr& storage, const UpFolderPtr& folder)
    : m_ShareDb(shareDb),
      m_ServerStorage(serverStorage),
      m_ServerFolder(serverFolder),
      m_Storage(storage),
      m_Folder(folder),
      m_Path(path),
      m_NewFolder(!serverFolder) {}

// Both table queries must deliver the columns in the order id, name, mtime, size, serial, nodeId.
// With a list of names the query needs a second parameter and runs once per name; without one it
// runs once for the whole parent. Earlier content is thrown away first, so the table can be filled
// again.
void CScan::CChildren::Read(sqlite3x::sqlite3_connection& connection, const char* sql, int64_t parentId,
                            const std::vector<std::string>* names) {
    m_Children.clear();
    m_Names.clear();
    sqlite3x::sqlite3_command command(connection, sql);
    auto readRows = [&] {
        sqlite3x::sqlite3_reader reader = command.executereader();
        while (reader.read()) {
            SServerChild child;
            child.id = reader.getint64(0);
            const std::string name = reader.getstring(1);
            // Names lie end to end in one string and a child keeps offset and length. A pointer or
            // view taken here would dangle as soon as m_Names grows and moves; the views are made
            // further down, when the string has its final size.
            child.nameAt = static_cast<uint32_t>(m_Names.size());
            child.nameLength = static_cast<uint32_t>(name.size());
            m_Names += name;
            child.mtime = reader.getint64(2);
            child.size = reader.getint64(3);
            child.serial = CSerial(static_cast<uint64_t>(reader.getint64(4)));
            child.nodeId = NodeIdFromInt(reader.getint64(5));
            m_Children.push_back(child);
        }
    };
    if (!names) {
        command.bind(1, static_cast<long long>(parentId));
        readRows();
    } else {
        for (const std::string& name : *names) {
            command.bind(1, static_cast<long long>(parentId));
            command.bind(2, name);
            readRows();
        }
    }
    m_Children.shrink_to_fit();
    m_Names.shrink_to_fit();
    // At most half full; the first child of a name keeps its slot.
    size_t capacity = 16;
    while (capacity < 2 * m_Children.size()) capacity *= 2;
    // The power-of-two capacity lets a bit mask replace the division, and the free half guarantees
    // that each probe ends at an empty slot. With 8 children the table stays at 16 slots; with 9
    // the loop needs 18 and doubles to 32.
    m_Slots.assign(capacity, kEmpty);
    for (uint32_t i = 0; i < m_Children.size(); ++i) {
        const std::string_view name = Name(m_Children[i]);
        for (size_t slot = std::hash<std::string_view>()(name) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            if (m_Slots[slot] == kEmpty) {
                m_Slots[slot] = i;
                break;
            }
            // A later child with the same name gets no slot, so Find does not reach it, but it
            // stays in m_Children and is still walked by InitEnd.
            if (Name(m_Children[m_Slots[slot]]) == name) break;
        }
    }
}

// Follows the same probe sequence as Read, so hash, mask and step must change in both places
// together. A table that was not filled has no slots and answers nullptr; that is the case for the
// folders of a restricted scan. The pointer leads into m_Children, which lets the callers set the
// seen mark, and holds until the next Read.
CScan::SServerChild* CScan::CChildren::Find(std::string_view name) {
    if (m_Slots.empty()) return nullptr;
    const size_t mask = m_Slots.size() - 1;
    for (size_t slot = std::hash<std::string_view>()(name) & mask;; slot = (slot + 1) & mask) {
        if (m_Slots[slot] == kEmpty) return nullptr;
        SServerChild& child = m_Children[m_Slots[slot]];
        if (Name(child) == name) return &child;
    }
}

// Loads the mirror's view of the folder and has to run before the listing is fed in, because
// InitAdd and InitSkipUnchanged compare against these tables and InitEnd reads the seen marks set
// there. Without a server folder both tables stay empty and the listing is kept whole.
void CScan::InitBegin() {
    if (!m_ServerFolder) return;
    if (m_Restricted) {
        // The named children only; the others are not part of this scan.
        m_ServerFiles.Read(m_ShareDb.Connection(),
                           "select id, name, mtime, size, coalesce(serial, 0), coalesce(nodeId, 0) from files "
                           "where parentId=? and name=?",
                           m_ServerFolder->id, &m_Only);
        return;
    }
    // The same rows, in the same (parent, name) index order, as the mirror's id lists; one query
    // per folder instead of one per listed item.
    m_ServerFiles.Read(
        m_ShareDb.Connection(),
        "select id, name, mtime, size, coalesce(serial, 0), coalesce(nodeId, 0) from files where parentId=?",
        m_ServerFolder->id);
    // Folders have no size column, so a constant 0 fills that place and one reader loop serves
    // both tables.
    m_ServerFolders.Read(
        m_ShareDb.Connection(),
        "select id, name, mtime, 0, coalesce(serial, 0), coalesce(nodeId, 0) from folders where parentId=?",
        m_ServerFolder->id);
}

// Takes one listed item and keeps it if it may matter to the later passes. Without a server folder
// that is each update entry; with one, an entry equal to the mirror is dropped and just leaves its
// seen mark. Other operations are ignored, since deletions are worked out in InitEnd.
void CScan::InitAdd(CJournalDb::Entry entry, bool lookUpNodeIds) {
    const bool folder = entry.operation == CJournalDb::OpUpdateFolder;
    if (!folder && entry.operation != CJournalDb::OpUpdateFile) return;
    CUpdateDb& updates = m_ShareDb.UpdateDb();
    // A listing without node ids borrows the id from the pending row of the same name, provided
    // the serial agrees. A different serial means another file or folder took the name, and the
    // old id would then be wrong for it.
    if (lookUpNodeIds && !entry.nodeId && m_Folder) {
        if (folder) {
            UpFolderPtr pending = updates.GetFolder(m_Folder, entry.path);
            if (pending && pending->serial == entry.serial) entry.nodeId = pending->nodeId;
        } else {
            UpFilePtr pending = updates.GetFile(m_Folder, entry.path);
            if (pending && pending->serial == entry.serial) entry.nodeId = pending->nodeId;
        }
    }
    if (!m_ServerFolder) {
        (folder ? m_FolderEntries : m_FileEntries).push_back(std::move(entry));
        // While a new folder is listed in parts, each kPart files are reconciled at once and leave
        // m_FileEntries, so a huge folder does not pile up in memory. Folder entries are not
        // counted and wait for UpScanNew. The rest, fewer than kPart files, is handled when UpScan
        // calls UpScanPart a last time.
        if (!folder && m_InParts && ++m_FilesSincePart >= kPart) {
            m_FilesSincePart = 0;
            updates.UpScanPart(*this);
        }
        return;
    }
    if (folder) {
        SServerChild* server = m_ServerFolders.Find(entry.path);
        // A missing node id on the entry means unknown and does not count as a difference; time
        // and serial do. The file branch below compares the size as well.
        bool keep = !server || server->mtime != entry.mtime || !(server->serial == entry.serial) ||
                    (entry.nodeId && entry.nodeId != server->nodeId);
        // An entry equal to the mirror is kept all the same if a pending row has its name.
        // RevertLocalFolderChanges takes a new or modified pending folder without an update entry
        // as gone from disk and deletes it.
        if (!keep && lookUpNodeIds && m_Folder && updates.GetFolder(m_Folder, entry.path)) keep = true;
        // The mark is set whether or not the entry is kept. Without it InitEnd would report an
        // unchanged folder as deleted.
        if (server) server->seen = true;
        if (keep) m_FolderEntries.push_back(std::move(entry));
    } else {
        SServerChild* server = m_ServerFiles.Find(entry.path);
        bool keep = !server || server->mtime != entry.mtime || server->size != entry.size ||
                    !(server->serial == entry.serial) || (entry.nodeId && entry.nodeId != server->nodeId);
        if (server) server->seen = true;
        if (keep) m_FileEntries.push_back(std::move(entry));
    }
}

// Shortcut for the common case: an item equal to the mirror is marked as seen and needs no entry
// at all. True means the item is dealt with; false means it has to go through InitAdd. Whatever is
// not a directory is looked up among the files. The comparison must stay in step with the one in
// InitAdd, or the two routes would disagree on what changed.
bool CScan::InitSkipUnchanged(const CDirectoryEntry& item, bool lookUpNodeIds) {
    // With node ids the pending rows may still ask for the entry (InitAdd).
    if (!m_ServerFolder || lookUpNodeIds) return false;
    const bool folder = (item.m_Mode & S_IFMT) == S_IFDIR;
    SServerChild* server = folder ? m_ServerFolders.Find(item.m_Name) : m_ServerFiles.Find(item.m_Name);
    // The entry InitAdd would make: time as a long, size for files only, no node id.
    if (!server || server->mtime != static_cast<long>(item.m_ModificationTime) ||
        !(server->serial == CSerial(item.m_Inode)) || (!folder && server->size != item.m_Size))
        return false;
    server->seen = true;
    return true;
}

// Turns mirror children that were not seen in the listing into deletion entries, so it must run
// after the last listed item; earlier, items still to come would count as deleted. The entry takes
// the mirror's serial, which the rename detection later clears to mark a deletion that a rename
// explains. A restricted scan has loaded no folders and so yields no folder deletions.
void CScan::InitEnd() {
    for (const SServerChild& child : m_ServerFiles.All()) {
        if (child.seen) continue;
        CJournalDb::Entry entry;
        entry.operation = CJournalDb::OpDeleteFile;
        entry.serial = child.serial;
        entry.path = m_ServerFiles.Name(child);
        m_FileEntries.push_back(std::move(entry));
    }
    for (const SServerChild& child : m_ServerFolders.All()) {
        if (child.seen) continue;
        CJournalDb::Entry entry;
        entry.operation = CJournalDb::OpDeleteFolder;
        entry.serial = child.serial;
        entry.path = m_ServerFolders.Name(child);
        m_FolderEntries.push_back(std::move(entry));
    }
}

CScan::Entries::iterator CScan::FileForName(const std::string& name) { return FirstEntry(m_FileEntries, name); }

// --- reconciliation ---------------------------------------------------------------------------

std::vector<CNodeFolderPtr> CUpdateDb::GetServerFolders(CScan& scan) {
    // The result covers the names in the entry list, not the whole folder. A child that InitAdd
    // dropped as unchanged is thus no candidate for a rename: if a is unchanged and b is a new
    // hard link to it with the same serial, b is not taken for a renamed a.
    std::vector<CNodeFolderPtr> folders;
    if (!scan.m_ServerFolder) return folders;
    for (const CJournalDb::Entry& entry : scan.m_FolderEntries)
        if (CNodeFolderPtr folder = m_ShareDb.ServerDb().GetFolder(scan.m_ServerFolder, entry.path))
            folders.push_back(folder);
    return folders;
}

std::vector<CNodeFilePtr> CUpdateDb::GetServerFiles(CScan& scan) {
    std::vector<CNodeFilePtr> files;
    if (!scan.m_ServerFolder) return files;
    for (const CJournalDb::Entry& entry : scan.m_FileEntries)
        if (CNodeFilePtr file = m_ShareDb.ServerDb().GetFile(scan.m_ServerFolder, entry.path)) files.push_back(file);
    return files;
}

// Brings the pending folder's own time up to date and says whether its children should be
// reconciled at all. The answer is no for an obsolete folder, for a path that cannot be read by
// stat, and for a placeholder left at the old name of a rename. Without a pending folder or
// storage there is nothing to check and the scan goes on.
bool CUpdateDb::UpScanFolderState(CScan& scan) {
    if (scan.m_Storage && scan.m_Folder) {
        if (scan.m_Folder->state == UpNodeStateObsolete) return false;
        struct stat info {};
        if (::stat(scan.m_Path.c_str(), &info) != 0) return false;
        const int64_t mtime = static_cast<int64_t>(info.st_mtime);
        if (mtime != scan.m_Folder->mtime) {
            // The state changes before the placeholder test below, and that decides the result. A
            // placeholder with stored time 100 and 200 on disk turns from Null to Modified and is
            // scanned; with 100 on disk it stays Null and the scan stops.
            if (scan.m_Folder->state == UpNodeStateNull) scan.m_Folder->state = UpNodeStateModified;
            scan.m_Folder->mtime = mtime;
            DbWrite(scan.m_Folder);
        }
        if (scan.m_Folder->rfrom && scan.m_Folder->state == UpNodeStateNull) return false;
    }
    return true;
}

// Reconciles the files gathered so far for a folder the server does not have. It is called for
// each full part and once more from UpScan, and scan.m_Parts carries the state from call to call:
// whether to skip, the pending rows as they were at the start, and which of them are matched.
void CUpdateDb::UpScanPart(CScan& scan) {
    if (scan.m_ServerFolder) return;
    CScan::SParts& parts = scan.m_Parts;
    // The setup runs on the first call alone. Reading the rows again later would lose the matched
    // marks and would bring in rows that earlier parts have just created, and UpScanNew would
    // delete those as gone.
    if (!parts.begun) {
        parts.begun = true;
        parts.skip = !UpScanFolderState(scan);
        if (!parts.skip && !scan.m_Folder) {
            EnsureScanFolder(scan);
            parts.madeFolder = true;
            parts.noFolder = parts.skip = !scan.m_Folder;
        }
        if (!parts.skip) {
            // The rows of a pending file and of a listed one match when their paths are equal.
            parts.samePath = CreatePath(scan.m_Folder->path, "x") == CreatePath(scan.m_Path, "x");
            // A restricted scan reconciles the rows of its names only.
            sqlite3x::sqlite3_command command(
                m_Connection,
                scan.Restricted() ? "select id, name, mtime, size, coalesce(serial, 0), coalesce(nodeId, 0) from "
                                    "upfiles where parentId=? and name=?"
                                  : "select id, name, mtime, size, coalesce(serial, 0), coalesce(nodeId, 0) from "
                                    "upfiles where parentId=?",
                sqlite3x::kept_statement);
            // Rows of one name form a chain of indexes, which stay valid while the vector grows.
            // For rows 0 a, 1 b, 2 a, firstOfName holds a at 0 and b at 1, row 0 points on to 2,
            // and lastOfName moves from 0 to 2. Appending at the remembered end keeps the table
            // order without walking the chain.
            std::unordered_map<std::string, uint32_t> lastOfName;
            auto readRows = [&] {
                sqlite3x::sqlite3_reader reader = command.executereader();
                while (reader.read()) {
                    CScan::SParts::SFile file;
                    file.id = reader.getint64(0);
                    const std::string name = reader.getstring(1);
                    file.mtime = reader.getint64(2);
                    file.size = reader.getint64(3);
                    file.serial = CSerial(static_cast<uint64_t>(reader.getint64(4)));
                    file.nodeId = NodeIdFromInt(reader.getint64(5));
                    const uint32_t index = static_cast<uint32_t>(parts.files.size());
                    parts.files.push_back(file);
                    auto [last, first] = lastOfName.try_emplace(name, index);
                    if (first)
                        parts.firstOfName.emplace(name, index);
                    else
                        parts.files[std::exchange(last->second, index)].nextOfName = index;
                }
            };
            if (scan.Restricted()) {
                for (const std::string& name : scan.Names()) {
                    command.bind(1, static_cast<long long>(scan.m_Folder->id));
                    command.bind(2, name);
                    readRows();
                }
            } else {
                command.bind(1, static_cast<long long>(scan.m_Folder->id));
                readRows();
            }
        }
    }
    // The entries of a skipped folder are dropped part by part, so they neither pile up nor count
    // towards the folder later.
    if (parts.skip) {
        scan.m_FileEntries.clear();
        return;
    }
    // Each listed file takes the next pending row of its name that no earlier one took (rows in
    // table order, entries in listing order); the others become new pending files. Rows that no
    // listed file took are gone from disk: UpScanNew deletes them after the last part.
    const UpFolderPtr& parent = scan.m_Folder;
    for (auto entry = scan.m_FileEntries.begin(); entry != scan.m_FileEntries.end();) {
        if (entry->operation != CJournalDb::OpUpdateFile) {
            ++entry;
            continue;
        }
        CScan::SParts::SFile* match = nullptr;
        if (parts.samePath) {
            auto named = parts.firstOfName.find(entry->path);
            // UINT32_MAX ends the chain and also stands for a name without rows. With rows 0 and 2
            // both named a, the first listed a takes 0, a second one finds 0 matched and takes 2,
            // and a third becomes a new row.
            for (uint32_t i = named == parts.firstOfName.end() ? UINT32_MAX : named->second; i != UINT32_MAX;
                 i = parts.files[i].nextOfName) {
                if (!parts.files[i].matched) {
                    match = &parts.files[i];
                    break;
                }
            }
        }
        if (match) {
            match->matched = true;
            // A test on the short copy, so that an unchanged file costs no further database read.
            // Zero time, zero size, a missing node id and a null serial in the entry count as not
            // given. The full row is loaded just when something differs, and UpdateBasicInfo then
            // decides whether it is written.
            const bool differs = (entry->mtime != 0 && entry->mtime != match->mtime) ||
                                 (entry->size != 0 && entry->size != match->size) ||
                                 (entry->nodeId && entry->nodeId != match->nodeId) ||
                                 (!entry->serial.IsNull() && !(entry->serial == match->serial));
            if (differs) {
                UpFilePtr file = DbReadFileById(match->id);
                if (file) {
                    file->path = CreatePath(parent->path, file->name);
                    if (UpdateBasicInfo(file, *entry)) DbWrite(file);
                }
            }
        } else {
            UpFilePtr file(new UpFile);
            file->state = UpNodeStateNew;
            file->name = entry->path;
            file->mtime = entry->mtime;
            file->size = entry->size;
            file->serial = entry->serial;
            file->nodeId = entry->nodeId;
            file->parentId = parent->id;
            file->storageId = parent->storageId;
            file->path = CreatePath(scan.m_Path, entry->path);
            DbCreate(file);
        }
        entry = scan.m_FileEntries.erase(entry);
    }
}

// Two routes. A folder unknown to the server has its pending rows compared directly with the
// listing, in UpScanPart and then UpScanNew. For a known folder the entries are already
// differences from the mirror, and the Mod passes turn them into pending changes and renames. A
// restricted scan leaves out the subfolder work on both routes.
void CUpdateDb::UpScan(CScan& scan) {
    if (!scan.m_ServerFolder) {
        UpScanPart(scan);
        if (scan.m_Parts.noFolder) VLOG(3, "upParent empty, skipping UpScanNew for path: " << scan.m_Path);
        if (scan.m_Parts.skip) return;
        // A restricted scan is about files alone: the subfolders stay as the last listing left them.
        if (!scan.m_Parts.madeFolder && !scan.Restricted()) CheckForMoveBackFolderScenario(scan);
        // Has to follow the last UpScanPart call: it deletes the pending files that are still
        // unmatched, and a part handled later could have claimed them.
        UpScanNew(scan);
        return;
    }
    if (!UpScanFolderState(scan)) return;
    if (scan.m_Folder) {
        // Must come before UpScanModFiles, which deletes the pending file rows. Their node ids
        // survive just because they are copied into the entries here.
        if (m_NodeIdsSeen) UpdateScanWithNodeIds(scan);
        if (scan.m_Folder && !scan.Restricted()) CheckForMoveBackFolderScenario(scan);
    }
    UpScanModFiles(scan);
    if (!scan.Restricted()) UpScanModFolders(scan);
}

// The pending folder is created when a pass first has a row to put into it, so a known folder
// without changes gets none. On false there is no m_Folder, and callers must stop before they use
// its id as a parent.
bool CUpdateDb::EnsureScanFolder(CScan& scan) {
    if (scan.m_Folder) return true;
    scan.m_Folder = CreateUpdateFolder(scan.m_ServerStorage, scan.m_Path);
    if (!scan.m_Storage) scan.m_Storage = GetStorageByName(m_ScanStorageName);
    return static_cast<bool>(scan.m_Folder);
}

// Looks for one obsolete subfolder and asks for its path to be listed again, as a folder of that
// name may have come back. If the scanned folder is on the server the request is made in any case;
// for a new folder it is made if the entries contain the name. scan.m_Folder must be set.
void CUpdateDb::CheckForMoveBackFolderScenario(CScan& scan) {
    UpFolderPtr obsolete;
    {
        sqlite3x::sqlite3_command command(m_Connection,
                                          "select * from upfolders where parentId=? and state=? limit 1 offset ?", sqlite3x::kept_statement);
        command.bind(1, static_cast<long long>(scan.m_Folder->id));
        command.bind(2, static_cast<int>(UpNodeStateObsolete));
        command.bind(3, 0);
        sqlite3x::sqlite3_reader reader = command.executereader();
        if (reader.read()) obsolete = DbReadFolder(reader);
    }
    if (!obsolete) return;
    const std::string path = CreatePath(scan.m_Folder->path, obsolete->name);
    if (FirstEntry(scan.m_FolderEntries, obsolete->name) != scan.m_FolderEntries.end() || !scan.m_NewFolder)
        m_ScanContextRequest.AddNonrecursive(path);
}

// Copies node ids from the pending rows to the entries of the same name, replacing an id the entry
// may already have. If several rows share a name, the last one with an id wins. The map holds
// positions in m_FileEntries, so that list must not change inside the block.
void CUpdateDb::UpdateScanWithNodeIds(CScan& scan) {
    {
        std::unique_ptr<sqlite3x::sqlite3_command> holder;
        sqlite3x::sqlite3_reader reader = GetAllSubfiles(holder, scan.m_Folder);
        // The first entry of each name, looked up once per pending file.
        std::unordered_map<std::string, CScan::Entries::iterator> first;
        for (auto it = scan.m_FileEntries.begin(); it != scan.m_FileEntries.end(); ++it) first.emplace(it->path, it);
        while (UpFilePtr file = GetNextSubfile(reader)) {
            if (!file->nodeId) continue;
            auto entry = first.find(file->name);
            if (entry != first.end()) entry->second->nodeId = file->nodeId;
        }
    }
    std::unique_ptr<sqlite3x::sqlite3_command> holder;
    sqlite3x::sqlite3_reader reader = GetAllSubfolders(holder, scan.m_Folder);
    while (UpFolderPtr folder = GetNextSubfolder(reader)) {
        if (!folder->nodeId) continue;
        auto entry = FirstEntry(scan.m_FolderEntries, folder->name);
        if (entry != scan.m_FolderEntries.end()) entry->nodeId = folder->nodeId;
    }
}

// Finishes a folder the server does not have. Unclaimed rows were not uploaded under a known
// parent, so they are simply deleted and leave no obsolete state behind. Needs scan.m_Folder and a
// finished UpScanPart.
void CUpdateDb::UpScanNew(CScan& scan) {
    const UpFolderPtr& parent = scan.m_Folder;
    auto isFolder = [](const CJournalDb::Entry& e) { return e.operation == CJournalDb::OpUpdateFolder; };

    // Files: the listing went in by parts (UpScanPart); the pending rows no listed file took are
    // gone from disk, and the service never had them.
    std::vector<int64_t> gone;
    for (const CScan::SParts::SFile& file : scan.m_Parts.files) {
        if (file.matched) continue;
        gone.push_back(file.id);
        // No cached copy may outlive the row.
        UpFilePtr cached(new UpFile);
        cached->id = file.id;
        DeleteFromCache(cached);
    }
    DeleteFiles(gone);
    if (scan.Restricted()) return;

    // Folders.
    std::vector<UpFolderPtr> folders = GetSubfolders(parent);
    std::vector<int64_t> goneFolders;
    // The listed folders by path, each path's entries in list order: one pass, not one walk of
    // the listing per pending folder.
    std::unordered_map<std::string, std::vector<CScan::Entries::iterator>> listed;
    if (!folders.empty()) {
        // The stored positions are used after other entries have been erased from the same list,
        // so Entries must be a container whose erase leaves the remaining iterators valid.
        for (auto it = scan.m_FolderEntries.begin(); it != scan.m_FolderEntries.end(); ++it)
            if (isFolder(*it)) listed[CreatePath(scan.m_Path, it->path)].push_back(it);
        // Reversed so that the cheap pop_back hands out the entries in listing order. Positions 2
        // and 5 become 5, 2, and the first pending folder of that path takes 2.
        for (auto& named : listed) std::reverse(named.second.begin(), named.second.end());
    }
    for (const UpFolderPtr& folder : folders) {
        auto entry = scan.m_FolderEntries.end();
        auto match = listed.find(folder->path);
        if (match != listed.end() && !match->second.empty()) {
            entry = match->second.back();
            match->second.pop_back();
        }
        // No listed folder is left for this row, so the folder is gone from disk. Its cached
        // copies go at once; the rows are collected and deleted together after the loop.
        if (entry == scan.m_FolderEntries.end()) {
            goneFolders.push_back(folder->id);
            DeletePathFromCache(folder->path);
            DeleteFromCache(folder);
            continue;
        }
        if (UpdateBasicInfo(folder, *entry)) DbWrite(folder);
        scan.m_FolderEntries.erase(entry);
    }
    DeleteFolders(goneFolders);
    for (auto entry = scan.m_FolderEntries.begin(); entry != scan.m_FolderEntries.end();) {
        if (!isFolder(*entry)) {
            ++entry;
            continue;
        }
        UpFolderPtr folder(new UpFolder);
        folder->state = UpNodeStateNew;
        folder->name = entry->path;
        folder->mtime = entry->mtime;
        folder->serial = entry->serial;
        folder->nodeId = entry->nodeId;
        folder->parentId = parent->id;
        folder->storageId = parent->storageId;
        folder->path = CreatePath(scan.m_Path, entry->path);
        DbCreate(folder);
        // A recursive scan reaches the new folder by itself; otherwise its content has to be asked
        // for here.
        if (!m_ScanRecursive) m_ScanContextRequest.AddNonrecursive(folder->path);
        entry = scan.m_FolderEntries.erase(entry);
    }
}

// Builds the pending files of a known folder anew from the entries: old rows are deleted, renames
// marked, plain changes stored, then renames completed, and what is left over is stored as plain
// changes. The mirror rows are read once and shared by all these steps.
void CUpdateDb::UpScanModFiles(CScan& scan) {
    const std::vector<CNodeFilePtr> serverFiles = GetServerFiles(scan);
    if (scan.m_Folder) {
        if (scan.Restricted()) {
            sqlite3x::sqlite3_command command(m_Connection, "delete from upfiles where parentId=? and name=?",
                                              sqlite3x::kept_statement);
            // Rows of files outside the restricted scan must stay, because no entry exists from
            // which they could be built again.
            for (const std::string& name : scan.Names()) {
                command.bind(1, static_cast<long long>(scan.m_Folder->id));
                command.bind(2, name);
                command.executenonquery();
            }
        } else {
            DeleteSubfiles(scan.m_Folder->id);
        }
        DeleteFileFromCacheWithParent(scan.m_Folder);
    }
    // The files this pass makes: rename results first, plain changes at the end.
    std::vector<UpFilePtr> passFiles;
    // Detection must precede the plain pass, which recognises rename entries by the names set here
    // and leaves them alone. In the other order a renamed file would be stored as one deletion and
    // one new file.
    DetectFileRenames(scan, serverFiles);
    if (!UpScanModFilesNoRenames(scan, serverFiles, passFiles)) return;

    // Renames.
    for (auto target = NextRenameTarget(scan.m_FileEntries); target != scan.m_FileEntries.end();
         target = NextRenameTarget(scan.m_FileEntries)) {
        // A row can already stand at the target's name, as in the chain a to b to c: finishing c
        // leaves a placeholder at b, and when b is the target that placeholder takes over the
        // content renamed from a. It gets a new sequence number because its rename comes after
        // that of c.
        UpFilePtr file = FirstNamed(passFiles, target->path);
        if (file) {
            file->nameOnServer = target->oldName;
            file->state = UpNodeStateNull;
            file->seq = NextRenameSeq();
            file->serial = target->serial;
            if (target->nodeId) {
                file->nodeId = target->nodeId;
            } else if (m_NodeIdsSeen) {
                if (CNodeFilePtr server = FirstNamed(serverFiles, file->nameOnServer)) file->nodeId = server->nodeId;
            }
            DbWrite(file);
        } else {
            // Without a parent folder no rename can be stored. The targets stay in the list, and
            // their names are cleared further down.
            if (!EnsureScanFolder(scan)) break;
            file = new UpFile;
            file->state = UpNodeStateNew;
            file->name = target->path;
            file->mtime = target->mtime;
            file->size = target->size;
            file->serial = target->serial;
            file->nodeId = target->nodeId;
            file->nameOnServer = target->oldName;
            file->seq = NextRenameSeq();
            file->parentId = scan.m_Folder->id;
            file->storageId = scan.m_Folder->storageId;
            file->path = CreatePath(scan.m_Path, target->path);
            CNodeFilePtr atName, atOldName;
            for (const CNodeFilePtr& server : serverFiles) {
                if (!atName && server->name == target->path) atName = server;
                if (!atOldName && server->name == target->oldName) atOldName = server;
                if (atName && atOldName) break;
            }
            // Records that the mirror has a file under the new name too, so the rename lands on a
            // name the server already uses.
            file->exist = static_cast<bool>(atName);
            if (!target->nodeId && m_NodeIdsSeen && atOldName) file->nodeId = atOldName->nodeId;
            DbCreate(file);
            passFiles.insert(passFiles.begin(), file);
        }
        scan.m_FileEntries.erase(target);

        // The target entry is erased by now, so its name is read from the row. No source is found
        // if the old name is already in use by a new file, since the plain pass has stored and
        // removed that entry.
        auto source = SourceOf(scan.m_FileEntries, file->name);
        if (source == scan.m_FileEntries.end()) continue;
        if (UpFilePtr atSource = FirstNamed(passFiles, source->path)) {
            atSource->mtime = source->mtime;
            atSource->size = source->size;
            atSource->rfrom = true;
            DbWrite(atSource);
        } else {
            // A placeholder keeps the old name in the pending table: rfrom says that a rename left
            // from here, and the Null state that there is no change of its own to the name.
            UpFilePtr placeholder(new UpFile);
            placeholder->state = UpNodeStateNull;
            placeholder->rfrom = true;
            placeholder->name = source->path;
            placeholder->mtime = source->mtime;
            placeholder->size = source->size;
            placeholder->seq = NextRenameSeq();
            placeholder->parentId = scan.m_Folder->id;
            placeholder->storageId = scan.m_Folder->storageId;
            placeholder->path = CreatePath(scan.m_Path, source->path);
            DbCreate(placeholder);
            passFiles.insert(passFiles.begin(), placeholder);
        }
        source->newName.clear();
        // Clearing newName frees the middle of a chain to be the next target. An entry without
        // oldName and with a null serial is a deletion fully explained by the rename, so it is
        // dropped; kept, it could lead to a deletion on top of the rename.
        if (source->oldName.empty() && source->serial.IsNull()) scan.m_FileEntries.erase(source);
    }

    // Leftovers of renames that could not be completed become plain changes.
    bool leftovers = false;
    // A ring such as a to b, b to c, c to a ends here, since none of its entries became a target.
    // With the names cleared, the second plain pass stores all three as modified, because the
    // mirror has each name.
    for (CJournalDb::Entry& entry : scan.m_FileEntries) {
        if (!HasNames(entry)) continue;
        ClearNames(entry);
        leftovers = true;
    }
    if (leftovers) UpScanModFilesNoRenames(scan, serverFiles, passFiles);

    // If an update entry is still listed and a placeholder has its name, the name is in use again
    // on disk. The placeholder then becomes a new file with the entry's serial and node id, while
    // rfrom stays set for the rename that left it.
    for (const CJournalDb::Entry& entry : scan.m_FileEntries) {
        if (entry.operation != CJournalDb::OpUpdateFile) continue;
        for (const UpFilePtr& file : passFiles) {
            if (!file->rfrom || file->name != entry.path || file->state != UpNodeStateNull) continue;
            file->state = UpNodeStateNew;
            file->serial = entry.serial;
            file->nodeId = entry.nodeId;
            DbWrite(file);
            break;
        }
    }
    scan.m_FileEntries.clear();
}

// Links the two ends of a rename by serial. If the mirror has a with serial 7, time 100 and size
// 20, and the listing shows b with the same three values, entry b gets oldName a and entry a gets
// newName b. The old name must have an entry itself, as deleted or changed; otherwise nothing has
// left it.
void CUpdateDb::DetectFileRenames(CScan& scan, const std::vector<CNodeFilePtr>& serverFiles) {
    bool found = false;
    for (CJournalDb::Entry& entry : scan.m_FileEntries) {
        if (entry.operation != CJournalDb::OpUpdateFile || entry.serial.IsNull()) continue;
        CNodeFilePtr server = FirstWithSerial(serverFiles, entry.serial);
        // Serials are reused by the file system, so time and size must agree as well. A file that
        // was renamed and edited is therefore stored as a deletion and a new file.
        if (!server || server->mtime != entry.mtime || server->size != entry.size || server->name == entry.path)
            continue;
        auto source = scan.FileForName(server->name);
        if (source == scan.m_FileEntries.end()) continue;
        entry.oldName = server->name;
        source->newName = entry.path;
        // The null serial is a mark for UpScanModFiles: once the placeholder exists, the deletion
        // has nothing more to say and can be dropped.
        if (IsDeletion(*source) && source->oldName.empty()) source->serial = CSerial();
        found = true;
    }
    if (!found) return;
    // i and j renamed to each other: two plain changes.
    for (auto entry = scan.m_FileEntries.begin(); entry != scan.m_FileEntries.end(); ++entry) {
        // After a swap of a and b, entry a has b both as oldName and as newName, which is how the
        // pair is recognised. A longer ring has different names there and is left to the leftover
        // step.
        if (entry->oldName.empty() || entry->oldName != entry->newName) continue;
        // Copied because ClearNames empties the field, and the name is still needed to find the
        // partner. Searching behind the current entry is enough, as a partner further up would
        // have cleared both on its own turn.
        const std::string other = entry->oldName;
        ClearNames(*entry);
        auto later = std::find_if(std::next(entry), scan.m_FileEntries.end(),
                                  [&](const CJournalDb::Entry& e) { return e.path == other; });
        if (later != scan.m_FileEntries.end()) ClearNames(*later);
    }
}

// Stores the entries that take no part in a rename and removes them from the list; it runs again
// after leftover names are cleared. False means that the parent folder could not be made, and the
// remaining entries stay where they are.
bool CUpdateDb::UpScanModFilesNoRenames(CScan& scan, const std::vector<CNodeFilePtr>& serverFiles,
                                        std::vector<UpFilePtr>& passFiles) {
    for (auto entry = scan.m_FileEntries.begin(); entry != scan.m_FileEntries.end();) {
        // Skips rename targets and deletions that are rename sources. A source that is an update
        // entry goes through: another file now has the old name and needs a row of its own.
        if (!entry->oldName.empty() || (!entry->newName.empty() && IsDeletion(*entry))) {
            ++entry;
            continue;
        }
        if (!EnsureScanFolder(scan)) return false;
        UpFilePtr file(new UpFile);
        file->name = entry->path;
        file->mtime = entry->mtime;
        file->size = entry->size;
        file->parentId = scan.m_Folder->id;
        file->storageId = scan.m_Folder->storageId;
        file->path = CreatePath(scan.m_Path, entry->path);
        if (IsDeletion(*entry)) {
            file->state = UpNodeStateObsolete;
        } else {
            file->state = UpNodeStateNew;
            file->serial = entry->serial;
            file->nodeId = entry->nodeId;
            // With newName set, the mirror's file of that name is the one that was renamed away,
            // so the file now on disk counts as new. If a became b and another a was created, that
            // a is stored as New and not as Modified.
            CNodeFilePtr server = entry->newName.empty() ? FirstNamed(serverFiles, entry->path) : CNodeFilePtr();
            if (server) {
                file->state = UpNodeStateModified;
                // A counter of -1 is looked up through the server parent's doghouse and saved in
                // the mirror. If the answer is -1 as well, nothing is written and a later change
                // asks again.
                if (server->allowanceCounter == -1) {
                    if (CNodeFolderPtr serverParent = m_ShareDb.ServerDb().DbReadFolder(server->parentId)) {
                        server->allowanceCounter =
                            m_ShareDb.DoghouseDb().GetMaxAllowanceForDoghouseId(serverParent->doghouseId);
                        if (server->allowanceCounter != -1) m_ShareDb.ServerDb().DbWrite(server);
                    }
                }
            }
        }
        DbCreate(file);
        passFiles.push_back(file);
        entry = scan.m_FileEntries.erase(entry);
    }
    return true;
}

// Unlike files, pending subfolders are not all deleted first, since a deleted folder takes its
// pending content with it. Outdated rows are removed, renames stored, failed renames undone, and
// the rest handled as plain changes. The subfolders list must follow each deletion and creation,
// as all steps search it instead of the database.
void CUpdateDb::UpScanModFolders(CScan& scan) {
    const std::vector<CNodeFolderPtr> serverFolders = GetServerFolders(scan);
    std::vector<UpFolderPtr> subfolders;
    if (scan.m_Folder) {
        subfolders = GetSubfolders(scan.m_Folder);
        RevertLocalFolderChanges(scan, subfolders);
    }
    DetectFolderRenames(scan, serverFolders);
    UpScanModFoldersRenames(scan, serverFolders, subfolders);

    for (CJournalDb::Entry& entry : scan.m_FolderEntries) {
        if (!HasNames(entry)) continue;
        VLOG(4, "folder renamed failed, ignorig rename " << entry.Str());
        auto sub = Named(subfolders, entry.path);
        if (sub != subfolders.end()) {
            // The copy keeps the folder object alive after it leaves the list, because its path is
            // still needed for the rescan that finds the deleted content again.
            UpFolderPtr doomed = *sub;
            subfolders.erase(sub);
            m_ScanRequest.AddRecursive(doomed->path);
            DeleteRecursively(doomed);
        }
        ClearNames(entry);
        entry.operation = CJournalDb::OpUpdateFolder;
    }
    UpScanModFoldersNoRenames(scan, serverFolders, subfolders);
}

// Removes the rows that this scan will work out afresh. Obsolete ones go without a rescan, because
// a folder still missing has its own deletion entry. Rename results and placeholders go with a
// recursive rescan. New and modified rows stay if an update entry has their name, and rows in
// other states stay untouched.
void CUpdateDb::RevertLocalFolderChanges(CScan& scan, std::vector<UpFolderPtr>& subfolders) {
    for (auto it = subfolders.begin(); it != subfolders.end();) {
        UpFolderPtr sub = *it;
        if (sub->state == UpNodeStateObsolete) {
            DeletePathFromCache(sub->path);
        } else if (sub->rfrom || !sub->nameOnServer.empty()) {
            m_ScanRequest.AddRecursive(sub->path);
        } else if (sub->state == UpNodeStateNew || sub->state == UpNodeStateModified) {
            const bool onDisk =
                std::any_of(scan.m_FolderEntries.begin(), scan.m_FolderEntries.end(), [&](const CJournalDb::Entry& e) {
                    return e.operation == CJournalDb::OpUpdateFolder && e.path == sub->name;
                });
            if (onDisk) {
                ++it;
                continue;
            }
            VLOG(4, "!isOnDisk " << sub->Str());
            m_ScanContextRequest.AddRecursive(sub->path);
        } else {
            ++it;
            continue;
        }
        DeleteRecursively(sub);
        it = subfolders.erase(it);
    }
}

// Here the serial alone decides. A folder's time changes whenever a child is added or removed, so
// demanding an equal time, as for files, would miss most renamed folders.
void CUpdateDb::DetectFolderRenames(CScan& scan, const std::vector<CNodeFolderPtr>& serverFolders) {
    bool found = false;
    for (CJournalDb::Entry& entry : scan.m_FolderEntries) {
        if (entry.operation != CJournalDb::OpUpdateFolder || entry.serial.IsNull()) continue;
        CNodeFolderPtr server = FirstWithSerial(serverFolders, entry.serial);
        if (!server || server->name == entry.path) continue;
        auto source = FirstEntry(scan.m_FolderEntries, server->name);
        // Without an entry at the old name no rename is recorded; the folder found under the new
        // name is listed again instead.
        if (source == scan.m_FolderEntries.end()) {
            m_ScanRequest.AddNonrecursive(CreatePath(scan.m_Path, entry.path));
            continue;
        }
        entry.oldName = server->name;
        source->newName = entry.path;
        // A serial can belong to a new folder that reused a removed one's: the listing of the
        // renamed folder confirms its content.
        if (!m_ScanRecursive) m_ScanContextRequest.AddNonrecursive(CreatePath(scan.m_Path, entry.path));
        VLOG(4, "folder rename detected, path=" << scan.m_Path << " from=" << entry.oldName << " to=" << entry.path);
        if (source->operation == CJournalDb::OpDeleteFolder && source->oldName.empty()) source->serial = CSerial();
        found = true;
    }
    if (!found) return;
    for (auto entry = scan.m_FolderEntries.begin(); entry != scan.m_FolderEntries.end(); ++entry) {
        // A swap is recognised as for files, by equal oldName and newName. Both folders now hold
        // each other's content, so both paths are listed again.
        if (entry->oldName.empty() || entry->oldName != entry->newName) continue;
        const std::string other = entry->oldName;
        VLOG(4, "folder circular rename i->j, j->i failed. path=" << scan.m_Path << " i=" << entry->path
                                                                   << " j=" << other);
        auto later = std::find_if(std::next(entry), scan.m_FolderEntries.end(),
                                  [&](const CJournalDb::Entry& e) { return e.path == other; });
        if (later != scan.m_FolderEntries.end()) {
            ClearNames(*later);
            m_ScanRequest.AddNonrecursive(CreatePath(scan.m_Path, later->path));
        }
        ClearNames(*entry);
        m_ScanRequest.AddNonrecursive(CreatePath(scan.m_Path, entry->path));
    }
}

// Completes the folder renames one target at a time, ends of chains first, in the same way as the
// file loop. It returns early if no parent folder can be made, and UpScanModFolders then clears
// the names that remain.
void CUpdateDb::UpScanModFoldersRenames(CScan& scan, const std::vector<CNodeFolderPtr>& serverFolders,
                                        std::vector<UpFolderPtr>& subfolders) {
    for (auto target = NextRenameTarget(scan.m_FolderEntries); target != scan.m_FolderEntries.end();
         target = NextRenameTarget(scan.m_FolderEntries)) {
        UpFolderPtr sub;
        auto existing = Named(subfolders, target->path);
        if (existing != subfolders.end()) {
            sub = *existing;
            // RevertLocalFolderChanges has already removed older rename rows, so a row with rfrom
            // or nameOnServer set comes from this loop. In the chain a to b to c it is the
            // placeholder left at b, and it is reused for the folder that came from a.
            if (!sub->rfrom && sub->nameOnServer.empty()) {
                // A plain pending folder stands in the way: it goes, and its content is found again.
                subfolders.erase(existing);
                m_ScanRequest.AddRecursive(sub->path);
                DeleteRecursively(sub);
            }
        }
        if (sub) {
            sub->exist = false;
            sub->nameOnServer = target->oldName;
            sub->state = UpNodeStateNull;
            sub->seq = NextRenameSeq();
            sub->serial = target->serial;
            sub->nodeId = target->nodeId;
            DbWrite(sub);
        } else {
            if (!EnsureScanFolder(scan)) return;
            sub = new UpFolder;
            sub->state = UpNodeStateNew;
            sub->mtime = target->mtime;
            sub->name = target->path;
            sub->serial = target->serial;
            sub->nodeId = target->nodeId;
            sub->nameOnServer = target->oldName;
            sub->seq = NextRenameSeq();
            sub->parentId = scan.m_Folder->id;
            sub->storageId = scan.m_Folder->storageId;
            sub->path = CreatePath(scan.m_Path, target->path);
            sub->exist = static_cast<bool>(FirstNamed(serverFolders, target->path));
            DbCreate(sub);
            subfolders.insert(subfolders.begin(), sub);
        }
        scan.m_FolderEntries.erase(target);
        if (scan.m_FolderEntries.empty()) return;

        auto source = SourceOf(scan.m_FolderEntries, sub->name);
        if (source == scan.m_FolderEntries.end()) continue;
        // A row at the old name belongs to earlier pending content. It is deleted with all below
        // it and replaced by a placeholder, and the recursive rescan finds again what is still on
        // disk.
        auto atSource = Named(subfolders, source->path);
        if (atSource != subfolders.end()) {
            UpFolderPtr doomed = *atSource;
            subfolders.erase(atSource);
            m_ScanRequest.AddRecursive(doomed->path);
            DeleteRecursively(doomed);
        }
        UpFolderPtr placeholder(new UpFolder);
        placeholder->state = UpNodeStateNull;
        placeholder->rfrom = true;
        placeholder->name = source->path;
        placeholder->mtime = source->mtime;
        placeholder->seq = NextRenameSeq();
        placeholder->parentId = scan.m_Folder->id;
        placeholder->storageId = scan.m_Folder->storageId;
        placeholder->path = CreatePath(scan.m_Path, source->path);
        DbCreate(placeholder);
        subfolders.insert(subfolders.begin(), placeholder);
        source->newName.clear();
        // An explained deletion is dropped, as for files. If folder a became b and a new a was
        // made, entry a has a serial and stays; UpScanModFoldersNoRenames then finds the
        // placeholder and turns it into a new folder.
        if (source->oldName.empty() && source->serial.IsNull()) scan.m_FolderEntries.erase(source);
    }
}

// Stores each entry without rename names, in the existing row if there is one and otherwise in a
// new one. Deletion is tested first, then a placeholder at the name, then the mirror; a folder
// that fits none of these keeps the state it has, New for a row made here.
void CUpdateDb::UpScanModFoldersNoRenames(CScan& scan, const std::vector<CNodeFolderPtr>& serverFolders,
                                          std::vector<UpFolderPtr>& subfolders) {
    for (auto entry = scan.m_FolderEntries.begin(); entry != scan.m_FolderEntries.end();) {
        if (HasNames(*entry)) {
            ++entry;
            continue;
        }
        UpFolderPtr sub = FirstNamed(subfolders, entry->path);
        bool made = false;
        if (!sub) {
            if (!EnsureScanFolder(scan)) return;
            sub = new UpFolder;
            sub->state = UpNodeStateNew;
            sub->parentId = scan.m_Folder->id;
            sub->storageId = scan.m_Folder->storageId;
            sub->name = entry->path;
            sub->path = CreatePath(scan.m_Path, entry->path);
            subfolders.insert(subfolders.begin(), sub);
            made = true;
        }
        sub->mtime = entry->mtime;
        bool store = true;
        if (entry->operation == CJournalDb::OpDeleteFolder) {
            sub->state = UpNodeStateObsolete;
        } else if (sub->rfrom) {
            // The placeholder's name is in use again, so it becomes a new folder. rfrom stays set,
            // because the rename that left from here still holds.
            if (sub->state == UpNodeStateNull) sub->state = UpNodeStateNew;
            sub->serial = entry->serial;
            sub->nodeId = entry->nodeId;
        } else if (CNodeFolderPtr server = FirstNamed(serverFolders, entry->path)) {
            sub->state = UpNodeStateModified;
            sub->serial = entry->serial;
            sub->nodeId = entry->nodeId;
            // Another folder in the old one's place (its serial differs) is stored even with the
            // same time, so that its content is compared below.
            if (server->mtime == entry->mtime && server->serial == entry->serial) store = false;
        } else {
            sub->serial = entry->serial;
            sub->nodeId = entry->nodeId;
        }
        if (store) {
            // Nothing is written if the mirror has the same time and serial, for instance when the
            // entry was kept for its node id alone. A row made above then exists in the list but
            // not in the database.
            if (made) DbCreate(sub);
            else DbWrite(sub);
            // A changed folder's children changed too: a folder replaced by another of the same
            // name must not keep the old one's content on the service.
            if ((sub->state == UpNodeStateNew || sub->state == UpNodeStateModified) && !m_ScanRecursive)
                m_ScanContextRequest.AddNonrecursive(sub->path);
        }
        entry = scan.m_FolderEntries.erase(entry);
    }
}

}  // namespace velko
