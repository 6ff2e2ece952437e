// Restores the service drives: announce, folders, files (their chunks arrive as pushed-file
// chunks), status, resume, end, and the user's cancel.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Agent/FileSystem/ShareDbFile.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/transfer/ConfinedPaths.h"
#include "Agent/store/transfer/OwnFolders.h"
#include "Agent/store/transfer/TransferModule.h"
#include "common/base/Logger.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/os/FileSystem.h"
#include "common/os/Files.h"
#include "common/os/PathLimits.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "common/text/ServiceNumbers.h"
#include "common/text/Strings.h"

namespace velko {

namespace events = contract::events;

namespace {

// A count of the service's (files or bytes): 0 up to the largest 64-bit value.
int64_t Count(const std::map<std::string, std::string>& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() ? 0 : ServiceInteger(it->second, key, 0, INT64_MAX);
}
// Text that does not begin with a number gives 0 and one too large gives the highest 64-bit value,
// without an error. An absent field, read as empty text, is therefore 0: a missing "start-offset"
// starts at the beginning.
uint64_t Unsigned(const std::string& text) { return strtoull(text.c_str(), nullptr, 10); }

bool RestoreEnabled(CConfiguration* configuration) {
    // Without a configuration restores count as enabled.
    return !configuration || configuration->Numbers()->restore_enabled;
}

// "/proc/self/fd/N": the folder an O_PATH descriptor holds, for calls that take a path.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A folder deeper than a restore may go can never be made there: answered as a path through a
// file is.
constexpr char kRestoreTooDeep[] = "3:Err_InvalidPath";

// What /proc/self/fd/N names: the real path of the folder the descriptor holds.
std::string LinkTarget(const std::string& link) {
    // readlink adds no terminating zero, so the string is built from the returned length. A result
    // that fills the whole buffer may have been cut short and is treated like a failure; callers
    // see both as an empty string.
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer) return std::string();
    return std::string(buffer, size_t(length));
}

// The part of relative below base ("" when they are equal); both are relative to one root, ""
// being the root itself.
std::optional<std::string> RestBelow(const std::string& relative, const std::string& base) {
    // With base "a/b", "a/b/c" gives "c" and "a/b" gives "", while "a/bc" gives nothing because
    // the character after the base must be a slash. An empty base is the root, so relative comes
    // back whole.
    if (base.empty() || relative == base) return relative == base ? std::string() : relative;
    if (relative.size() > base.size() + 1 && relative.compare(0, base.size(), base) == 0 && relative[base.size()] == '/')
        return relative.substr(base.size() + 1);
    return std::nullopt;
}

// The folder rest below dirFd (O_PATH), made with its missing parents when it is not there;
// created tells whether it was. -1 with errno on failure.
int ReachFolder(int dirFd, const std::string& rest, bool& created) {
    // Only ENOENT leads to creation; other errors, such as a refused link, go back to the caller
    // with errno untouched. created is set before the attempt, so it has a meaning only when the
    // returned descriptor is valid.
    created = false;
    const int existing = OpenBeneath(dirFd, rest.empty() ? "." : rest, O_PATH | O_DIRECTORY);
    if (existing >= 0 || errno != ENOENT) return existing;
    created = true;
    return OpenFolderBeneath(dirFd, rest, true);
}

// The callback writes the elements inside "values"; the two closing calls then end "values" and
// "response" in that order, so the callback must close whatever it opens itself.
std::string Response(const std::string& id, const std::function<void(XmlWriter&)>& values) {
    std::ostringstream out;
    XmlWriter writer(out);
    writer.WriteStartElement("response", false);
    writer.WriteAttribute("id", id);
    writer.WriteCloseElement();
    writer.WriteStartElement("values", true);
    values(writer);
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

}  // namespace

// A path beyond the file system's limits is refused before it is kept, split or expanded.
bool CTransferModule::PathFits(uint32_t messageId, const char* what, const std::string& path) {
    // On false the error reply has already been sent, so a caller just returns. The log gives the
    // length and not the path, which may be huge.
    if (PathWithinLimits(path)) return true;
    VLOG(1, "Refused " << what << ": its path (" << path.size() << " bytes) exceeds the file system's limits");
    ReplyError(messageId, RESPONSE_INVALID_REQUEST);
    return false;
}

// Keeps m_Restores within kMaxRestores. An id already in the map needs no new slot, as its entry
// is overwritten. Otherwise the least recently used restore without an unfinished transfer makes
// way: with lastUse 4, 7 and 9, and the first still transferring, the one with 7 goes. If all are
// busy, the new restore is refused with EBUSY and false tells the caller that the reply has been
// sent.
bool CTransferModule::RoomForRestore(uint32_t messageId, const std::string& id) {
    if (m_Restores.count(id) || m_Restores.size() < kMaxRestores) return true;
    CMutexLock lock(m_Mutex);
    auto oldest = m_Restores.end();
    for (auto it = m_Restores.begin(); it != m_Restores.end(); ++it) {
        bool running = false;
        for (const auto& [fileId, transfer] : m_Transfers)
            if (!transfer->IsFinished() && transfer->RestoreId() == it->first) running = true;
        if (!running && (oldest == m_Restores.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
    }
    if (oldest == m_Restores.end()) {
        VLOG(1, "Refused restore " << LogText(id) << ": " << kMaxRestores << " restores are running");
        ReplyError(messageId, TransferErrorForErrno(EBUSY));
        return false;
    }
    // Copied because erasing the entry destroys its key, which the event below still needs.
    const std::string dropped = oldest->first;
    VLOG(2, "Restore " << LogText(dropped) << " dropped for " << LogText(id) << ": at most " << kMaxRestores
                       << " restores are kept");
    m_Restores.erase(oldest);
    PostEvent(events::kRestoreEnd, {{events::kRestoreId, dropped}, {events::kEndReason, RESPONSE_CANCELLED_BY_USER}});
    return true;
}

// Only proposes a name and creates nothing. Month, day and hour are not padded, minutes and
// seconds are: tm_year 124, tm_mon 2, tm_mday 5 at 9:07:03 gives "2024-3-5 9.07.03". If that
// exists, "-1", "-2" and so on are tried until a name is free.
std::string CTransferModule::ProposeRestoreFolder(const std::string& base, time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    char name[64];
    snprintf(name, sizeof name, "%d-%d-%d %d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    const std::string dated = base + "/" + name;
    std::string candidate = dated;
    for (int suffix = 1; FileExists(candidate); ++suffix) candidate = dated + "-" + std::to_string(suffix);
    return candidate;
}

// Sums over all kept restores. The total fields hold what was announced, fileCount and byteCount
// what is still to come, so progress is the difference between the two. A resumed restore can add
// a negative remainder.
CTransferModule::SRestoreStatus CTransferModule::RestoreStatus() const {
    SRestoreStatus status;
    for (const auto& [id, restore] : m_Restores) {
        status.totalFiles = SaturatedAdd(status.totalFiles, restore.totalFiles);
        status.fileCount = SaturatedAdd(status.fileCount, restore.fileCount);
        status.totalBytes = SaturatedAdd(status.totalBytes, restore.totalBytes);
        status.byteCount = SaturatedAdd(status.byteCount, restore.byteCount);
    }
    return status;
}

// The checks on the request come before m_Restores is touched, so a refused one leaves an earlier
// restore of the same id as it was. Once accepted, the entry is what later file and folder
// requests are looked up by.
void CTransferModule::HandleNotifyRestoreStart(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    if (!PathFits(message.Id(), "restore", p["path"])) return;
    if (InOwnFolders(message.Id(), "restore", p["path"])) return;
    const std::string id = p["restore-id"];
    if (!RoomForRestore(message.Id(), id)) return;
    SRestoreInfo& restore = m_Restores[id];
    // A repeated id starts afresh: the counts, the real path and the folder reached by the earlier
    // run must not carry over, since the new path may be another one.
    restore = SRestoreInfo();
    restore.lastUse = ++m_RestoreUses;
    restore.path = p["path"];
    RemoveLastSlashFromPath(restore.path);
    const std::string restores = DefaultRestoreFolder();
    // CreateRestorePath makes only the last component of the restore's path and needs its parent
    // to exist. For destinations at or below the default restore folder, that folder is therefore
    // made here first.
    if (restore.path == restores || RelativeBelow(restore.path, restores)) {
        if (!CreateFolder(restores, true)) {
            // errno is saved before the erase, which may change it. The entry is removed again so
            // that no file request can find a restore whose start was answered with an error.
            const int error = errno;
            m_Restores.erase(id);
            ReplyError(message.Id(), TransferErrorForErrno(error));
            return;
        }
    }
    // Nothing has arrived yet, so the remaining counts begin equal to the totals; RestoreFinished
    // then lowers them file by file.
    restore.totalBytes = restore.byteCount = Count(p, "byte-count");
    restore.totalFiles = restore.fileCount = Count(p, "file-count");
    VLOG(3, "Restore request: ID " << LogText(id) << ", path " << LogText(restore.path) << ", file count "
                                   << restore.totalFiles << ", byte count " << restore.totalBytes);
    Reply(message.Id(), msgtype::cl_ok);
    PostEvent(events::kRestoreStart, {{events::kRestoreId, id},
                                      {events::kPath, restore.path},
                                      {events::kFileCount, p["file-count"]},
                                      {events::kByteCount, p["byte-count"]}});
}

// Registers the restore anew like a start, since the agent may no longer hold an entry for it, but
// takes off what the service reports as done: 10 files announced and 4 completed leave fileCount
// at 6 while totalFiles stays 10.
void CTransferModule::HandleNotifyRestoreResume(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    if (!PathFits(message.Id(), "restore", p["path"])) return;
    if (InOwnFolders(message.Id(), "restore", p["path"])) return;
    const std::string id = p["restore-id"];
    if (!RoomForRestore(message.Id(), id)) return;
    SRestoreInfo& restore = m_Restores[id];
    restore = SRestoreInfo();
    restore.lastUse = ++m_RestoreUses;
    restore.path = p["path"];
    RemoveLastSlashFromPath(restore.path);
    restore.totalBytes = Count(p, "byte-count");
    restore.totalFiles = Count(p, "file-count");
    // More completed than announced leaves a negative remainder, carried as it is.
    restore.byteCount = SaturatedSub(restore.totalBytes, Count(p, "bytes-completed"));
    restore.fileCount = SaturatedSub(restore.totalFiles, Count(p, "transfers-completed"));
    VLOG(3, "Restore resume: ID " << LogText(id) << ", path " << LogText(restore.path) << ", file count "
                                  << restore.totalFiles << "(completed " << LogText(p["transfers-completed"]) << ")"
                                  << ", byte count " << restore.totalBytes << "(completed "
                                  << LogText(p["bytes-completed"]) << ")");
    Reply(message.Id(), msgtype::cl_ok);
    PostEvent(events::kRestoreResume, {{events::kRestoreId, id},
                                       {events::kPath, restore.path},
                                       {events::kFileCount, p["file-count"]},
                                       {events::kTransfersCompleted, p["transfers-completed"]},
                                       {events::kByteCount, p["byte-count"]},
                                       {events::kBytesCompleted, p["bytes-completed"]}});
}

void CTransferModule::HandleNotifyRestoreEnd(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    {
        CMutexLock lock(m_Mutex);
        // Only the entry goes; transfers still running are left alone, unlike in CancelRestore.
        // When they finish, RestoreFinished finds no restore and skips the counts. An id that is
        // not known is answered with ok as well.
        m_Restores.erase(p["restore-id"]);
    }
    VLOG(3, "Restore End: ID " << LogText(p["restore-id"]) << ", end-reason " << LogText(p["end-reason"]));
    Reply(message.Id(), msgtype::cl_ok);
    PostEvent(events::kRestoreEnd, {{events::kRestoreId, p["restore-id"]}, {events::kEndReason, p["end-reason"]}});
}

// True means the path was refused and the reply sent. The real form is put together from
// restore.realPath, so CreateRestorePath must have filled that in first; this holds because
// nothing below the root is reached through a link. "/data/r" and "a/b" give "/data/r/a/b", and a
// root of "/" is dropped to avoid "//a/b".
bool CTransferModule::InOwnFoldersBelow(uint32_t messageId, const char* what, const SRestoreInfo& restore,
                                        const std::string& path, const std::string& relative) {
    if (!m_Configuration) return false;
    const std::string real = relative.empty() ? restore.realPath
                                              : (restore.realPath == "/" ? "" : restore.realPath) + "/" + relative;
    if (!LiesInOwnFolders(path, real, AgentOwnFolders(*m_Configuration))) return false;
    VLOG(1, "Refused " << what << " " << LogText(path) << ": the agent's own folder");
    ReplyError(messageId, TransferErrorForErrno(EACCES));
    return true;
}

// Every folder of a restore lies at or below the restore's path and is reached without links
// below it; the restore's path itself may be missing (its parent must exist: nothing outside the
// restore is created). A restore is sent folder by folder, each below the one before: the walk
// starts at the folder reached last when the new one lies at or below it, so a request costs the
// levels it adds, never the whole path again.
bool CTransferModule::CreateRestorePath(uint32_t messageId, SRestoreInfo& restore, const std::string& path,
                                        int64_t time) {
    // The restore's own path is accepted as the empty relative path; a path outside the restore
    // leaves relative without a value and is refused below.
    const std::optional<std::string> relative = path == restore.path ? std::optional<std::string>("")
                                                                     : RelativeBelow(path, restore.path);
    if (!IsPlainAbsolutePath(path) || !IsPlainAbsolutePath(restore.path) || !relative) {
        VLOG(1, "Create restore path " << LogText(path) << " refused: not inside " << LogText(restore.path));
        ReplyError(messageId, RESPONSE_INVALID_REQUEST);
        return false;
    }
    // Levels are slashes plus one: "a/b/c" has two slashes and a depth of 3, while the restore's
    // own folder has depth 0.
    const size_t depth = relative->empty() ? 0 : size_t(std::count(relative->begin(), relative->end(), '/')) + 1;
    if (depth > kMaxRestoreDepth) {
        VLOG(1, "Create restore path " << LogText(path.substr(0, 200)) << "... refused: " << depth
                                       << " levels below the restore's folder, at most " << kMaxRestoreDepth);
        ReplyError(messageId, kRestoreTooDeep);
        return false;
    }
    // Sends the reply and returns false, so each failure can leave in one statement. ELOOP and
    // EXDEV are what Linux reports for a link met on the way or a path that leaves its root; these
    // are answered as an invalid request, not as a disk error.
    auto fail = [&](int error) {
        VLOG(1, "Create restore path " << LogText(path) << " failed: (" << error << ") " << strerror(error));
        ReplyError(messageId, error == ELOOP || error == EXDEV ? RESPONSE_INVALID_REQUEST : TransferErrorForErrno(error));
        return false;
    };
    bool created = false;
    CFd leaf;
    // With "a/b" reached before, "a/b/c" opens or makes just "c"; "a/d" has no rest below "a/b"
    // and takes the full walk. The check for own folders runs before ReachFolder, which may
    // already create something, and uses the real path found by the earlier walk.
    if (const auto rest = restore.reachedFolder ? RestBelow(*relative, restore.reached) : std::nullopt) {
        if (InOwnFoldersBelow(messageId, "restore folder", restore, path, *relative)) return false;
        leaf = CFd(ReachFolder(restore.reachedFolder.Get(), *rest, created));
        // A failure there (the folder removed or moved meanwhile) is judged by the walk below.
    }
    if (!leaf) {
        // Forgotten before the walk, so that a failure below leaves no outdated starting point for
        // the next request.
        restore.reachedFolder = CFd();
        restore.reached.clear();
        bool rootCreated = false;
        // mkdir makes one level only and fails with ENOENT when the parent is missing. EEXIST says
        // merely that something has that name; whether it is a usable folder is decided by opening
        // it.
        if (mkdir(restore.path.c_str(), 0700) == 0) rootCreated = true;
        else if (errno != EEXIST) return fail(errno);
        CFd root(OpenRootFolder(restore.path, false));
        if (!root) return fail(errno);
        // Taken from the open descriptor and not from the written path, so it names the very
        // folder in which the next steps create things, also when the restore's path itself leads
        // through links.
        restore.realPath = LinkTarget(FdPath(root.Get()));
        if (restore.realPath.empty()) return fail(errno);
        if (InOwnFoldersBelow(messageId, "restore folder", restore, path, *relative)) return false;
        leaf = CFd(ReachFolder(root.Get(), *relative, created));
        if (!leaf) return fail(errno);
        // For the restore's own folder ReachFolder finds it present and reports created as false,
        // although mkdir may have made it just above; mkdir's answer counts here, so that this
        // folder gets its time too.
        if (relative->empty()) created = rootCreated;
    }
    // A folder that was already there keeps its time, and 0 stands for no time given, as
    // HandleRestoreFile passes for parent folders. The time is set through /proc because an O_PATH
    // descriptor cannot be used for it directly. A failure is logged and does not fail the
    // request.
    if (created && time != 0) {
        const timespec times[2] = {{time_t(time), 0}, {time_t(time), 0}};
        if (utimensat(AT_FDCWD, FdPath(leaf.Get()).c_str(), times, 0) != 0) {
            const int error = errno;
            VLOG(1, "Path: " << LogText(path) << ", utimes: (" << error << ") " << strerror(error));
        }
    }
    // Stored only after success and always as a pair, since RestBelow measures the next path
    // against reached and opens the rest from reachedFolder. HandleReqRestoreFolder also uses the
    // descriptor right after this call.
    restore.reached = *relative;
    restore.reachedFolder = std::move(leaf);
    return true;
}

void CTransferModule::HandleRestoreFile(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    if (!RestoreEnabled(m_Configuration)) {
        ReplyError(message.Id(), RESPONSE_CANCELLED_BY_USER);
        return;
    }
    // A restore that was cancelled, ended or dropped to make room has no entry any more, so its
    // remaining files are answered as cancelled by the user.
    auto it = m_Restores.find(p["restore-id"]);
    if (it == m_Restores.end()) {
        ReplyError(message.Id(), RESPONSE_CANCELLED_BY_USER);
        return;
    }
    it->second.lastUse = ++m_RestoreUses;
    const std::string filename = p["filename"];
    // The file must lie strictly below the restore's path. This also guarantees that the second
    // RelativeBelow further down has a value to dereference.
    if (!IsPlainAbsolutePath(filename) || !RelativeBelow(filename, it->second.path)) {
        VLOG(1, "Refused restore file " << LogText(filename) << ": not inside " << LogText(it->second.path));
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    // Must come before the next check, as it fills in realPath. It judges the parent folder only;
    // the file's own name is tested afterwards, because an entry such as the socket path can match
    // the file while its parent does not.
    if (!CreateRestorePath(message.Id(), it->second, RemoveLastPathComponent(filename), 0)) return;
    if (InOwnFoldersBelow(message.Id(), "restore file", it->second, filename, *RelativeBelow(filename, it->second.path)))
        return;
    VLOG(3, "Request restore file: restore ID " << LogText(p["restore-id"]) << " file ID " << LogText(p["file-id"])
                                                << " filename " << LogText(filename) << " offset "
                                                << LogText(p["start-offset"]) << " size " << LogText(p["size"])
                                                << " meta-info " << LogText(p["meta-info"]));
    CTransferRequest request;
    request.messageId = message.Id();
    request.restoreId = p["restore-id"];
    // Data is collected beside the final name. HandleReqRestoreStatus looks for the same
    // ".restore" suffix to tell how much has arrived, so the two must stay alike.
    request.path = filename + ".restore";
    request.finalPath = filename;
    request.confineRoot = it->second.path;
    request.fileId = uint32_t(Unsigned(p["file-id"]));
    request.fileSize = int64_t(Unsigned(p["size"]));
    request.startOffset = Unsigned(p["start-offset"]);
    // The service counts in milliseconds and the file time in seconds: 1500 becomes 1, and a
    // missing timestamp becomes 0.
    request.fileTime = int64_t(Unsigned(p["timestamp"]) / 1000);
    if (!p["meta-info"].empty()) request.metaInfo = DecodeMetaInfo(p["meta-info"]);
    request.flag = true;
    // The callback holds a bare pointer to the module, which must therefore outlive the transfer.
    request.finished = [this](uint32_t id, CTransferService::EResult result, const std::string& error, const std::string&) {
        RestoreFinished(id, result, error);
    };
    // The file already at the final name stays until the complete ".restore" replaces it.
    if (!InitTransfer(request)) return;
    PostEvent(events::kRestoreFile, {{events::kRestoreId, p["restore-id"]},
                                     {events::kFileId, p["file-id"]},
                                     {events::kFilename, filename},
                                     {events::kSize, p["size"]},
                                     {events::kStartOffset, p["start-offset"]}});
}

// Success lowers the remaining counts: 6 files and 1000 bytes become 5 and 700 after a file of 300
// expected bytes. The transfer must still be in m_Transfers at this point, as it alone links the
// file to its restore. After a failure or cancellation the counts stay, but the end event is
// posted in each case, with success "0".
void CTransferModule::RestoreFinished(uint32_t fileId, CTransferService::EResult result, const std::string&) {
    const char* success = "0";
    if (result == CTransferService::TRANSFER_OK) {
        VLOG(4, "Restore of file ID " << fileId << " finished");
        CMutexLock lock(m_Mutex);
        auto it = m_Transfers.find(fileId);
        if (it != m_Transfers.end()) {
            auto restore = m_Restores.find(it->second->RestoreId());
            if (restore != m_Restores.end()) {
                restore->second.fileCount = SaturatedSub(restore->second.fileCount, 1);
                restore->second.byteCount = SaturatedSub(restore->second.byteCount, it->second->ExpectedBytes());
            }
        }
        success = "1";
    } else if (result == CTransferService::TRANSFER_CANCELLED) {
        VLOG(4, "Restore of file ID " << fileId << " aborted");
    }
    PostEvent(events::kRestoreFileEnd, {{events::kFileId, std::to_string(fileId)}, {events::kSuccess, success}});
}

void CTransferModule::HandleReqRestoreFolder(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    auto it = m_Restores.find(p["restore-id"]);
    if (!RestoreEnabled(m_Configuration) || it == m_Restores.end()) {
        ReplyError(message.Id(), RESPONSE_CANCELLED_BY_USER);
        return;
    }
    if (!PathFits(message.Id(), "restore folder", p["name"])) return;
    // Marks the restore as used, so RoomForRestore drops one that has been idle for longer first.
    it->second.lastUse = ++m_RestoreUses;
    const std::string path = NormalizePath(p["name"]);
    const int64_t time = int64_t(Unsigned(p["timestamp"]) / 1000);
    VLOG(3, "Request restore folder: restore ID " << LogText(p["restore-id"]) << " path " << LogText(path)
                                                  << " meta-info " << LogText(p["meta-info"]));
    if (!CreateRestorePath(message.Id(), it->second, path, time)) return;
    // An attribute that cannot be set is only logged; the folder exists and the request is still
    // answered with ok.
    if (!p["meta-info"].empty()) {
        if (LogEnabled(6)) {
            VLOG(6, "meta-info for " << LogText(path) << " [size " << p["meta-info"].size() << "]");
            LogHexdump(6, p["meta-info"].data(), p["meta-info"].size());
        }
        // Through the folder just reached beneath the restore, never through a link.
        const std::string bytes = DecodeMetaInfo(p["meta-info"]);
        const std::string name = std::string("user.") + os::kFinderInfoAttribute;
        // reachedFolder is the folder of this request because CreateRestorePath has just
        // succeeded. Going through /proc is needed, as fsetxattr does not accept an O_PATH
        // descriptor. The flags of 0 create the attribute or replace an existing one.
        if (setxattr(FdPath(it->second.reachedFolder.Get()).c_str(), name.c_str(), bytes.data(), bytes.size(), 0) != 0) {
            const int error = errno;
            VLOG(1, "Path: " << LogText(path) << ", setxattr " << name << ": (" << error << ") " << strerror(error));
        }
    }
    Reply(message.Id(), msgtype::cl_ok);
    PostEvent(events::kRestoreFolder, {{events::kRestoreId, p["restore-id"]}, {events::kPath, path}});
}

void CTransferModule::CancelRestore(const std::string& restoreId) {
    VLOG(3, "Cancel restore: ID " << LogText(restoreId));
    CMutexLock lock(m_Mutex);
    // With the entry gone, later file and folder requests for this id are answered as cancelled
    // and cannot start new transfers.
    m_Restores.erase(restoreId);
    PostEvent(events::kRestoreEnd, {{events::kRestoreId, restoreId}, {events::kEndReason, RESPONSE_CANCELLED_BY_USER}});
    // The ids are gathered first because the second loop erases from m_Transfers, which would
    // invalidate the iterator of a loop running over it.
    std::vector<uint32_t> ids;
    for (const auto& [id, transfer] : m_Transfers)
        if (!transfer->IsFinished() && transfer->RestoreId() == restoreId) ids.push_back(id);
    for (uint32_t id : ids) {
        auto it = m_Transfers.find(id);
        if (it == m_Transfers.end()) continue;
        CFileTransfer* transfer = it->second;
        VLOG(3, "Cancel restore: ID " << LogText(restoreId) << ", file ID " << id);
        // The message id is read from the transfer, so the reply precedes its deletion. The map
        // holds plain pointers and erasing frees nothing: the entry is removed first and the
        // object deleted after, all under the lock, so nobody finds a dangling pointer there.
        ReplyError(transfer->MessageId(), RESPONSE_CANCELLED_BY_USER);
        transfer->Abort(RESPONSE_CANCELLED_BY_USER, true);
        m_Transfers.erase(id);
        delete transfer;
    }
}

void CTransferModule::HandleReqRestoreStatus(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    if (!PathFits(message.Id(), "restore status", p["path"])) return;
    const std::string path = p["path"];
    struct stat st {};
    // Looks for the partial file and not the finished one. lstat does not follow a link, so a link
    // with that name counts as absent, and so does a folder. A path that is not plain and absolute
    // is answered with "0" without touching the disk.
    const bool exists = IsPlainAbsolutePath(path) && lstat((path + ".restore").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Reply(message.Id(), msgtype::cl_resp_restore_status, Response("cl_resp_restore_status", [&](XmlWriter& w) {
              w.WriteElementWithText("path", EscapeXmlString(path));
              w.WriteElementWithText("exists", exists ? "1" : "0");
              // The size on disk is the number of bytes already held, from which the service can
              // choose the offset to continue at.
              if (exists) w.WriteElementWithText("bytes-transferred", int64_t(st.st_size));
          }));
}

// Answers where a restore would go without creating or registering anything; that happens with the
// start notice.
void CTransferModule::HandleReqQueryRestore(CMessage& message) {
    std::map<std::string, std::string> p;
    if (!ParseRequestParameters(message.PayloadString(), p)) {
        ReplyError(message.Id(), RESPONSE_INVALID_REQUEST);
        return;
    }
    if (!PathFits(message.Id(), "restore query", p["path"])) return;
    const std::string path = p["path"];
    VLOG(3, "Query restore: " << "path " << LogText(path) << ", file count " << LogText(p["file-count"]) << ", size "
                              << LogText(p["byte-count"]));
    std::string destination;
    bool exists = false;
    // An empty path or "?" asks the agent to choose. exists then stays false, since
    // ProposeRestoreFolder returns a name that was free when it looked.
    if (!path.empty() && path != "?") {
        destination = m_Configuration ? m_Configuration->ExpandPath(path) : path;
        RemoveLastSlashFromPath(destination);
        exists = FileExists(destination);
    } else {
        destination = ProposeRestoreFolder(DefaultRestoreFolder(), ::time(nullptr));
    }
    VLOG(4, "Restore destination folder: " << LogText(destination));
    Reply(message.Id(), msgtype::cl_resp_query_restore, Response("cl_resp_query_restore", [&](XmlWriter& w) {
              w.WriteElementWithText("destination-folder", EscapeString(destination));
              w.WriteElementWithText("destination-exists", exists ? "true" : "false");
          }));
}

}  // namespace velko
