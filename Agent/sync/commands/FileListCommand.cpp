/*
 * Builds an XML list of the project folders on disk in a temporary file, a piece per scheduler
 * run, and hands the finished file to the core client. The constructor opens the file and queues
 * the project paths; Execute then drains a folder stack and starts the next queued project only
 * when that stack is empty. Closing tags sit on the same stack as markers, which keeps the nesting
 * right without recursion. All text passes through a buffer, and while m_Fd is 0 or above the
 * command owns the file, which its destructor then deletes.
 */
#include "Agent/sync/commands/FileListCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Agent/sync/engine/ContentReqType.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/files/FileSystemTraits.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "common/os/Paths.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"

namespace velko::sync {
namespace {

// Markers share the stack with paths; the paths pushed there contain a slash, so neither letter
// can be mistaken for one.
constexpr char kFolderEnd[] = "F";
constexpr char kProjectEnd[] = "P";
constexpr size_t kFlushSize = 64 * 1024;
constexpr int kMaxNameTries = 1000;

}  // namespace

CFileListCommand::CFileListCommand(CUpdateEngine* engine, uint32_t msgId)
    : CServerCommand(0), m_Engine(engine), m_MsgId(msgId) {
    OpenFile();
    StartProjectList();
}

CFileListCommand::~CFileListCommand() {
    if (m_Fd >= 0) CloseFile(true);
}

void CFileListCommand::OpenFile() {
    CSyncConfigPtr config = m_Engine->Config();
    if (!config) return;
    const long long seconds =
        static_cast<long long>(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    const std::string stem = config->ConfigurationFolder() + "/sync_file_list_" + std::to_string(seconds);
    // The second alone does not make the name unique: a request within the same second (or a
    // file left from an earlier run) takes the next free suffix, claimed by the create itself.
    for (int n = 0; n < kMaxNameTries; ++n) {
        const std::string path = stem + (n ? "_" + std::to_string(n) : std::string()) + ".xml";
        // O_EXCL makes a taken name fail with EEXIST instead of opening the other file; mode 0600
        // grants access to the owning user only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            m_Fd = fd;
            m_FilePath = path;
            return;
        }
        // Only a taken name is worth another suffix. After any other error m_Fd stays -1, Write
        // drops all text and FinishProjectList sends nothing.
        if (errno != EEXIST) {
            VLOG(1, "Sync file list: cannot create " << path << ": " << strerror(errno));
            return;
        }
    }
    VLOG(1, "Sync file list: no free temporary name for " << stem);
}

void CFileListCommand::Write(const std::string& text) {
    if (m_Fd < 0) return;
    m_Buffer += text;
    if (m_Buffer.size() >= kFlushSize) Flush();
}

void CFileListCommand::Flush() {
    size_t done = 0;
    // Loops because write may accept only part of the data. After one failure nothing more is
    // written, yet the buffer is still cleared below, so a long listing on a full disk does not
    // grow in memory.
    while (m_Fd >= 0 && !m_WriteFailed && done < m_Buffer.size()) {
        const ssize_t n = ::write(m_Fd, m_Buffer.data() + done, m_Buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VLOG(1, "Sync file list: write failed: " << m_FilePath << ": " << strerror(errno));
            m_WriteFailed = true;
            break;
        }
        done += size_t(n);
    }
    m_Buffer.clear();
}

void CFileListCommand::CloseFile(bool remove) {
    if (m_Fd < 0) return;
    if (!remove) Flush();
    // Some file systems report a failed write only at close, so this also marks the document as
    // incomplete.
    if (::close(m_Fd) != 0 && !remove) {
        VLOG(1, "Sync file list: close failed: " << m_FilePath << ": " << strerror(errno));
        m_WriteFailed = true;
    }
    // Makes a second call return at once, so the destructor leaves a file alone that
    // FinishProjectList has already closed and handed on.
    m_Fd = -1;
    m_Buffer.clear();
    if (remove) ::unlink(m_FilePath.c_str());  // a failure to delete is ignored
}

// The value is written as given: callers pass names through EscapeXmlString first.
void CFileListCommand::WriteAttribute(const char* name, const std::string& value) {
    Write(std::string(" ") + name + "=\"" + value + "\"");
}

// An external root is itself one project folder; a master root contributes each directory directly
// below it. Whether a path really belongs to a project is decided later, in ProcessNextProject.
void CFileListCommand::StartProjectList() {
    m_Engine->ProjectsDb().TraverseRoots([this](CSyncRoot* root) {
        if (root->root_type() == EXTERNAL_PROJECT_FOLDER) {
            struct stat st {};
            if (::stat(root->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) m_Projects.push_back(root->path());
        } else if (root->root_type() == MASTER_PROJECT_FOLDER) {
            CLinkedList<CDirectoryEntry> entries;
            m_Engine->FsTraits(root->fs_type()).ListFolderEntries(entries, root->path());
            entries.ForEach([&](CDirectoryEntry* entry) {
                if (S_ISDIR(entry->m_Mode)) m_Projects.push_back(root->path() + "/" + entry->m_Name);
            });
        }
    });
    Write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<projects>");
}

void CFileListCommand::Execute(CCommandContext& context) {
    CUpdateScheduler& scheduler = Scheduler(context);
    try {
        // The order matters: the sub-folders of the current project, and its closing marker, are
        // finished before another project starts. The short circuit also limits a run to one of
        // the two.
        if (ProcessNextFolder() || ProcessNextProject()) {
            scheduler.SetEpsilonDelay(this);
            return;
        }
        FinishProjectList();
    } catch (const std::exception& e) {
        VLOG(1, "Sync file list failed: " << e.what());
    }
    scheduler.SetFinished(this);
}

void CFileListCommand::Abort(CCommandContext& context) { Finish(context); }

void CFileListCommand::NotifyConnected(CCommandContext& context) {
    VLOG(4, "Sync file list request aborted - agent reconnected");
    Finish(context);
}

void CFileListCommand::NotifyDisconnected(CCommandContext& context) {
    VLOG(4, "Sync file list request aborted - agent disconnected");
    Finish(context);
}

// Takes entries off the stack until one folder has been listed. Markers are written in passing, so
// one run can close several levels before it lists the next folder. With B holding C, the stack
// goes from B, A, P to C, F, A, P and then to F, F, A, P.
bool CFileListCommand::ProcessNextFolder() {
    while (!m_Folders.empty()) {
        const std::string front = m_Folders.front();
        m_Folders.pop_front();
        if (front == kFolderEnd) {
            Write("</folder>");
            continue;
        }
        if (front == kProjectEnd) {
            Write("</project>");
            continue;
        }
        CLinkedList<CDirectoryEntry> entries;
        // Listed before the opening tag is written, so a folder that has vanished leaves no trace
        // and needs no marker.
        if (!m_Traits || m_Traits->ListFolderEntries(entries, front) != os::kSuccess) continue;
        CSyncItemPtr item = m_Engine->PathCache().FindItem(ITEM_TYPE_FOLDER, front);
        Write("<folder");
        WriteAttribute("name", EscapeXmlString(GetLastPathComponent(front)));
        WriteFolderAttributes(item.Get());
        Write(">");
        // Pushed before the sub-folders, which then lie above it and are written inside this
        // element.
        m_Folders.push_front(kFolderEnd);
        ProcessEntries(item.Get(), front, entries);
        return true;
    }
    return false;
}

bool CFileListCommand::ProcessNextProject() {
    while (!m_Projects.empty()) {
        const std::string path = m_Projects.front();
        m_Projects.pop_front();
        const SProjectNode* node = m_Engine->PathCache().FindProjectForPath(path);
        if (!node || !node->m_Project) continue;
        // Copied out: the node points into a cache the loads below may change.
        const CSyncRootPtr root = node->m_Root;
        const std::string name = node->m_Project->name();
        CSyncItemPtr folder = m_Engine->ItemsDb().Load(node->m_Project->folder_id());
        if (!folder || !folder->has_srv_file_id()) continue;
        // Kept for the sub-folders of this project; the next project replaces it only once the
        // folder stack is empty.
        m_Traits = &m_Engine->FsTraits(root ? root->fs_type() : FS_TYPE_NULL);
        ProcessProjectFolder(folder->srv_file_id(), name, path);
        return true;
    }
    return false;
}

void CFileListCommand::ProcessProjectFolder(const std::string& projectId, const std::string& name,
                                            const std::string& path) {
    CSyncItemPtr item = m_Engine->PathCache().FindItem(ITEM_TYPE_FOLDER, path);
    Write("<project");
    WriteAttribute("id", projectId);
    WriteAttribute("name", EscapeXmlString(name));
    WriteFolderAttributes(item.Get());
    Write(">");
    m_Folders.push_front(kProjectEnd);
    CLinkedList<CDirectoryEntry> entries;
    // Unlike a sub-folder, a project that cannot be listed still appears, as an empty element.
    if (m_Traits->ListFolderEntries(entries, path) != os::kSuccess) entries.Clear();
    VLOG(4, "Sync generate file list for project " << (item ? item->Dump() : std::string("-")) << " (" << path << ")");
    ProcessEntries(item.Get(), path, entries);
}

void CFileListCommand::ProcessEntries(CSyncItem* folderItem, const std::string& folderPath,
                                      CLinkedList<CDirectoryEntry>& entries) {
    // Files are written at once while sub-folders are only stacked, so files come first and the
    // folders follow in reverse listing order.
    entries.ForEach([&](CDirectoryEntry* entry) {
        if (entry->m_Name.empty() || entry->m_Name[0] == '.') return;
        if (S_ISREG(entry->m_Mode)) {
            CSyncItemPtr item;
            if (folderItem) {
                // The inode comes first because it still matches after a rename on disk; the name
                // is the fallback.
                if (entry->m_Inode) item = m_Engine->ItemsDb().FindItemWithNodeId(folderItem->id(), entry->m_Inode);
                if (!item) item = m_Engine->ItemsDb().FindLocalItem(folderItem->id(), entry->m_Name);
            }
            Write("<file");
            WriteAttribute("name", EscapeXmlString(entry->m_Name));
            WriteAttribute("size", std::to_string(entry->m_Size));
            WriteAttribute("timestamp", std::to_string(entry->m_ModificationTime));
            WriteFileAttributes(item.Get());
            Write("/>");
        } else if (S_ISDIR(entry->m_Mode)) {
            m_Folders.push_front(folderPath + "/" + entry->m_Name);
        }
    });
}

void CFileListCommand::WriteFolderAttributes(CSyncItem* item) {
    if (!item) return;
    if (item->has_srv_file_id()) WriteAttribute("fileid", item->srv_file_id());
    if (item->status() == PendingDelete) WriteAttribute("delete", "true");
    const int32_t permissions = item->permissions();
    WriteAttribute("perm", std::to_string(permissions & ~int32_t(PERM_SUBSCRIBED)));
    if (permissions <= 1023) WriteAttribute("onsubpath", "true");
    if (item->has_original_name()) WriteAttribute("servername", EscapeXmlString(item->original_name()));
}

void CFileListCommand::WriteFileAttributes(CSyncItem* item) {
    if (!item) return;
    if (item->has_srv_file_id()) WriteAttribute("fileid", item->srv_file_id());
    if (item->has_md5()) {
        WriteAttribute("md5", item->md5());
        if (item->has_signature() && item->signature() != item->md5()) WriteAttribute("signature", "true");
    }
    if (item->has_original_name()) WriteAttribute("servername", EscapeXmlString(item->original_name()));
    CDirectoryEntry cached;
    // The size and timestamp attributes already describe the local file, so a waiting download is
    // described separately, from its copy in the file cache.
    if (item->status() == PendingUpdate && m_Engine->FileCache().GetFileInfo(item, REQ_TYPE_ORIGINAL, cached)) {
        WriteAttribute("unapplied_size", std::to_string(cached.m_Size));
        WriteAttribute("unapplied_date", std::to_string(cached.m_ModificationTime));
    } else if (item->status() == PendingDelete) {
        WriteAttribute("delete", "true");
    }
}

void CFileListCommand::FinishProjectList() {
    Write("</projects>");
    // Read before CloseFile, which resets m_Fd to -1.
    const bool created = m_Fd >= 0;
    // Must precede the check below: the last flush and the close can still set m_WriteFailed.
    CloseFile(false);
    VLOG(4, "Sync project file list generated...");
    if (!created || m_WriteFailed) {
        // An incomplete document is no answer; the service asks again.
        VLOG(1, "Sync file list not sent: the document could not be written" << (created ? ": " + m_FilePath : ""));
        if (created) ::unlink(m_FilePath.c_str());
        return;
    }
    // Without a client nobody takes over the file, so it is deleted here; m_Fd is already -1 and
    // the destructor would not do it.
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
        client->SendChunkedMessageFile(FILE_LIST_MESSAGE, m_MsgId, std::string(), m_FilePath, true, 0);
    else
        ::unlink(m_FilePath.c_str());
}

void CFileListCommand::InternalDump(CInternalDump& dump) const {
    CCommand::InternalDump(dump);
    dump.Dump("m_MsgId", m_MsgId);
    dump.Dump("m_FilePath", m_FilePath);
    dump.Dump("m_Projects", int64_t(m_Projects.size()));
    dump.Dump("m_Folders", int64_t(m_Folders.size()));
}

}  // namespace velko::sync
