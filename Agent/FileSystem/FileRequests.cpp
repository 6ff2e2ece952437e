/*
 * Answers the service's requests for file content, file information and stale thumbnails, and
 * connects the message types to their handlers. A requested path is first normalized and, where
 * the selection applies, checked by name; then it is opened, and the checks are repeated on what
 * the descriptor really refers to. File content is streamed from that same descriptor, which
 * passes to a content provider. Each reply carries the id of its request. Destruction ends the
 * operations thread before the queue that brings its replies to the main loop.
 */
#include "Agent/FileSystem/FileRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Agent/FileSystem/ConfinedPaths.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/data/RequestParameters.h"
#include "common/os/Paths.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace {

// The content of a file the handler opened and checked itself: it is sent from that
// descriptor, so the name can no longer be swapped for another file between check and read.
// Like the path-based provider it fails (error 9) when the file changes while it is sent.
class CDescriptorContentProvider : public CContentProvider {
public:
    // Takes ownership of fd. The status must come from fstat on this same descriptor: its size
    // sets how many bytes are promised, and size and modification time are the baseline for later
    // checks.
    CDescriptorContentProvider(int fd, const struct stat& st)
        : m_Fd(fd), m_Remaining(st.st_size), m_Size(st.st_size), m_Seconds(st.st_mtim.tv_sec),
          m_Nanoseconds(st.st_mtim.tv_nsec) {}
    ~CDescriptorContentProvider() override { close(m_Fd); }

    // Counts what is still to be sent, so it equals the file size only before the first Write.
    uint64_t Size() const override { return uint64_t(m_Remaining); }
    // Also true after an error, because Fail sets the remaining count to 0; an empty file is
    // complete from the start.
    bool IsWritten() const override { return m_Remaining == 0; }
    // Appends at most maximum bytes and returns 0 or an error number. On an error the output is
    // cut back to its length at entry, so a caller never sees part of a failed piece.
    int Write(CBuffer& output, uint32_t maximum) override {
        if (m_Remaining == 0) return 0;
        if (int rc = CheckUnchanged()) return Fail(rc);
        const uint32_t before = output.Size();
        uint64_t appended = 0;
        while (appended < maximum && m_Remaining > 0) {
            // Reads go in steps of at most 1 MiB. With a maximum of 3 MiB and 2.5 MiB left, the
            // steps are 1, 1 and 0.5 MiB.
            const uint64_t n = std::min<uint64_t>({uint64_t(maximum) - appended, uint64_t(1) << 20, uint64_t(m_Remaining)});
            void* room = output.Allocate(size_t(n), true);
            if (!room) return Fail(ENOMEM, output, before);
            ssize_t got;
            // A signal can interrupt the read before data arrives; that is no file error, so the
            // read is repeated.
            do {
                got = read(m_Fd, room, size_t(n));
            } while (got < 0 && errno == EINTR);
            if (got < 0) return Fail(errno, output, before);
            // Shorter than announced: ending early would shift every later frame.
            if (got == 0) return Fail(CFileContentProvider::kModifiedError, output, before);
            // read may return less than was asked for. Only the bytes received are committed, and
            // the loop asks again for the rest.
            output.Commit(size_t(got));
            appended += uint64_t(got);
            m_Remaining -= got;
        }
        // Checked again after the last byte, since a change during the reads could have mixed old
        // and new content. A change here fails the transfer although every byte was read.
        if (m_Remaining == 0) {
            if (int rc = CheckUnchanged()) return Fail(rc, output, before);
        }
        return 0;
    }

private:
    // Looks at the open file, not at its name, so renaming or replacing the name does not count as
    // a change. Writing to the file does, through its size or its modification time, compared down
    // to the nanosecond.
    int CheckUnchanged() const {
        struct stat st {};
        if (fstat(m_Fd, &st) != 0) return errno;
        if (st.st_mtim.tv_sec != m_Seconds || st.st_mtim.tv_nsec != m_Nanoseconds || st.st_size != m_Size)
            return CFileContentProvider::kModifiedError;
        return 0;
    }
    int Fail(int error) {
        m_Remaining = 0;
        return error;
    }
    // For errors after output may have grown: removes what this call appended, then ends the
    // transfer.
    int Fail(int error, CBuffer& output, uint32_t before) {
        output.Truncate(before);
        return Fail(error);
    }

    int m_Fd;
    // Bytes still to send. It starts at the file size, and 0 means finished or failed.
    int64_t m_Remaining;
    off_t m_Size;
    int64_t m_Seconds;
    long m_Nanoseconds;
};

// Appends the number with its highest byte first, whatever the machine's own byte order:
// 0x01020304 becomes the bytes 1, 2, 3, 4.
void Put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

}  // namespace

CFileSystemRequests::CFileSystemRequests(CConfiguration* configuration, ISession* session,
                                         IFileRequestsInventory* inventory)
    : m_Configuration(configuration), m_Session(session), m_Inventory(inventory) {
    // The queue is tied to the loop of the constructing thread, which is why the object has to be
    // created on the main loop.
    CRunLoop loop = CRunLoop::Current();
    m_MainCalls.Initialize(loop);
}

CFileSystemRequests::~CFileSystemRequests() {
    // Set before the thread is ended; otherwise the operations still queued would run to
    // completion while the destructor waits.
    m_Halting = true;
    // Waits for the operation under way; queued ones see the flag and do nothing.
    m_Operations.reset();
    // Halted last, as the operation that was under way may still hand its reply to this queue
    // until its thread has ended.
    m_MainCalls.Halt();
}

// Each type registered here must also be in the list of UnregisterAuthenticatedHandlers; one left
// out there would keep the dispatcher calling into this object after its destruction.
void CFileSystemRequests::RegisterAuthenticatedHandlers() {
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.RegisterHandler(msgtype::srv_req_file, this, &CFileSystemRequests::HandleRequestFile);
    d.RegisterHandler(msgtype::srv_notify_shareinfo_filter, this, &CFileSystemRequests::HandleShareInfoFilter);
    d.RegisterHandler(msgtype::srv_notify_backup_configuration, this, &CFileSystemRequests::HandleBackupConfiguration);
    d.RegisterHandler(msgtype::srv_req_invalidate_thumbs, this, &CFileSystemRequests::HandleRequestInvalidate);
    d.RegisterHandler(msgtype::srv_req_invalidate_thumbs2, this, &CFileSystemRequests::HandleRequestInvalidate2);
    d.RegisterHandler(msgtype::srv_req_file_info, this, &CFileSystemRequests::HandleRequestFileInfo);
    d.RegisterHandler(msgtype::srv_req_file_info2, this, &CFileSystemRequests::HandleRequestFileInfo2);
    d.RegisterHandler(msgtype::srv_delete_item, this, &CFileSystemRequests::HandleDeleteItem);
    d.RegisterHandler(msgtype::srv_create_folder, this, &CFileSystemRequests::HandleCreateFolder);
    d.RegisterHandler(msgtype::srv_rename_item, this, &CFileSystemRequests::HandleRenameItem);
    d.RegisterHandler(msgtype::srv_copy_item, this, &CFileSystemRequests::HandleCopyItem);
    d.RegisterHandler(msgtype::srv_move_item, this, &CFileSystemRequests::HandleMoveItem);
}

void CFileSystemRequests::UnregisterAuthenticatedHandlers() {
    for (unsigned type : {msgtype::srv_req_file, msgtype::srv_notify_shareinfo_filter,
                          msgtype::srv_notify_backup_configuration, msgtype::srv_req_invalidate_thumbs,
                          msgtype::srv_req_invalidate_thumbs2, msgtype::srv_req_file_info,
                          msgtype::srv_req_file_info2, msgtype::srv_delete_item, msgtype::srv_create_folder,
                          msgtype::srv_rename_item, msgtype::srv_copy_item, msgtype::srv_move_item}) {
        m_Session->Dispatcher().UnregisterHandler(type);
    }
}

// Kept apart from the session's handlers, so removing those at a disconnect leaves this one in
// place.
void CFileSystemRequests::RegisterExcludedFilesHandler() {
    m_Session->Dispatcher().RegisterHandler(msgtype::srv_notify_excludedfiles, this,
                                            &CFileSystemRequests::HandleNotifyExcludedFiles);
}

void CFileSystemRequests::UnregisterExcludedFilesHandler() {
    m_Session->Dispatcher().UnregisterHandler(msgtype::srv_notify_excludedfiles);
}

bool CFileSystemRequests::RemoteAccessAllowed() const {
    // Both settings are read at each call, so switching either one off applies from the next
    // request on.
    return m_Configuration->allow_remote_access && m_Configuration->remote_access;
}

void CFileSystemRequests::ReplyOk(unsigned id, unsigned flags) {
    m_Session->SendMessage(CMessage(msgtype::cl_ok, id, uint16_t(flags)));
}

void CFileSystemRequests::ReplyError(unsigned id, const std::string& text, unsigned flags) {
    m_Session->SendErrorReply(id, text, flags);
}

// --- File content -------------------------------------------------------------------------

void CFileSystemRequests::HandleRequestFile(CMessage& message) {
    const std::string path = message.PayloadString();
    // The request's priority goes back as the flags of the content reply and of the replies to
    // system errors.
    const unsigned flags = unsigned(message.Priority());
    VLOG(3, "Request for file: " << LogText(path));
    std::string normalized;
    const char* reason = "";
    CStorageConfiguration::Ptr selection = m_Configuration->m_StorageConfiguration;
    // The name is checked before the disk is touched, so a request outside the selection learns
    // nothing about whether the file exists. The reason stays empty when only the selection
    // refuses, and then nothing is logged here.
    if (!NormalizeServicePath(path, normalized, &reason) || !selection->IsFileNameAndPathStored(normalized)) {
        if (*reason) VLOG(1, "Request for file refused: " << reason);
        ReplyError(message.Id(), "FILE_NOT_SHARED");
        return;
    }
    // Opened first and checked on what was opened: a link swapped in after a check of the name
    // would otherwise lead the read anywhere. O_NONBLOCK keeps a FIFO from holding the loop.
    int fd = open(normalized.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, because later calls may overwrite errno.
        const int error = errno;
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, and that is
        // answered like any file outside the selection. Links in earlier components are still
        // followed; the check on the opened path deals with those.
        ReplyError(message.Id(), error == ELOOP ? "FILE_NOT_SHARED" : std::strerror(error), flags);
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        ReplyError(message.Id(), std::strerror(error), flags);
        return;
    }
    // Folders, FIFOs and devices get an empty path here and are refused by the next condition
    // together with files whose path cannot be determined.
    const std::string real = S_ISREG(st.st_mode) ? OpenedFilePath(fd) : std::string();
    // The second check uses the path and size of the opened file. If a folder inside the selection
    // is a link leading out of it, the name passed the first check, but the real path fails this
    // one.
    if (real.empty() || !selection->IsFileStored(real, int64_t(st.st_size))) {
        VLOG(1, "Request for file refused: " << (S_ISREG(st.st_mode) ? "outside the backup selection" : "not a regular file")
                                             << ": " << LogText(real.empty() ? normalized : real));
        close(fd);
        ReplyError(message.Id(), "FILE_NOT_SHARED");
        return;
    }
    // O_NONBLOCK was needed only for the open. Reading the current flags first removes that one
    // bit and keeps the others.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        ReplyError(message.Id(), std::strerror(error), flags);
        return;
    }
    // From here the provider owns the descriptor and closes it in its destructor, so this function
    // must not.
    CSmartPtr<CContentProvider*> content(new CDescriptorContentProvider(fd, st));
    m_Session->SendMessage(msgtype::cl_file, message.Id(), content, flags);
}

// --- File information -----------------------------------------------------------------------

void CFileSystemRequests::HandleRequestFileInfo(CMessage& message) { SendFileInfo(message, message.PayloadString()); }

void CFileSystemRequests::HandleRequestFileInfo2(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRequestParameters(message.PayloadString(), params)) {
        ReplyError(message.Id(), "Cannot parse file info request");
        return;
    }
    // A request without "filename" yields an empty path, which SendFileInfo answers with an error.
    SendFileInfo(message, params["filename"]);
}

void CFileSystemRequests::SendFileInfo(const CMessage& request, const std::string& path) {
    VLOG(3, "Request for file info: " << LogText(path));
    // Read once, so the check of the name and the check of the resolved file follow the same
    // decision even if a setting changes.
    const bool anywhere = RemoteAccessAllowed();
    CStorageConfiguration::Ptr selection = m_Configuration->m_StorageConfiguration;
    std::string normalized;
    const char* reason = "";
    if (!NormalizeServicePath(path, normalized, &reason)) {
        // With remote access the empty path is looked up (and is missing), as it always was.
        if (anywhere && path.empty()) {
            ReplyError(request.Id(), std::strerror(ENOENT));
            return;
        }
        VLOG(1, "Request for file info refused: " << reason);
        ReplyError(request.Id(), "FILE_NOT_SHARED");
        return;
    }
    if (!anywhere && !selection->IsFileNameAndPathStored(normalized)) {
        ReplyError(request.Id(), "FILE_NOT_SHARED");
        return;
    }
    // O_PATH: the status of what the name leads to, without opening it for reading (a FIFO
    // would wait for a writer).
    int fd = open(normalized.c_str(), O_PATH | O_CLOEXEC);
    struct stat st {};
    // If open failed, fstat is not called and errno still belongs to open. It is saved before
    // close, which could change it.
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int error = errno;
        if (fd >= 0) close(fd);
        ReplyError(request.Id(), std::strerror(error));
        return;
    }
    // This open follows links, unlike the one for content, so a link inside the selection is
    // answered when its target lies inside too. The status sent describes the target.
    if (!anywhere) {
        // Without remote access the file the name resolves to must itself lie in the selection.
        const std::string real = OpenedFilePath(fd);
        if (real.empty() || !selection->IsFileStored(real, int64_t(st.st_size))) {
            VLOG(1, "Request for file info refused: resolves outside the backup selection: " << LogText(real));
            close(fd);
            ReplyError(request.Id(), "FILE_NOT_SHARED");
            return;
        }
    }
    close(fd);
    // The body is six 32-bit numbers, 24 bytes: status change, access and modification time in
    // seconds, the size in two halves, and 1 for a folder or 0 otherwise. A size of 5 GiB,
    // 5368709120, is sent as high half 1 and low half 1073741824.
    std::string body;
    Put32(body, uint32_t(st.st_ctim.tv_sec));
    Put32(body, uint32_t(st.st_atim.tv_sec));
    Put32(body, uint32_t(st.st_mtim.tv_sec));
    Put32(body, uint32_t(uint64_t(st.st_size) >> 32));
    Put32(body, uint32_t(uint64_t(st.st_size)));
    Put32(body, S_ISDIR(st.st_mode) ? 1 : 0);
    m_Session->SendMessage(CMessage(msgtype::cl_file_info2, request.Id(), 0, body));
}

// --- Thumbnails -------------------------------------------------------------------------------

void CFileSystemRequests::HandleRequestInvalidate(CMessage& message) {
    // Confirmed before the work, so the reply says only that the request arrived. Without an
    // inventory it is confirmed and nothing else happens.
    ReplyOk(message.Id());
    VLOG(3, "Server request invalidate thumbnails");
    if (m_Inventory) m_Inventory->InvalidateThumbs(message.PayloadString());
}

void CFileSystemRequests::HandleRequestInvalidate2(CMessage& message) {
    // Parsed before anything is sent, so that a request gets either the error or the confirmation,
    // never both.
    CXmlTree parameters = GetRequestParameters(message.PayloadString());
    if (!parameters) {
        ReplyError(message.Id(), "Cannot parse request");
        return;
    }
    ReplyOk(message.Id());
    VLOG(3, "Server request invalidate thumbnails2");
    for (CXmlTree folder = parameters.FirstChildNode(); folder; folder = folder.NextNode()) {
        if (folder.Name() != "folder") continue;
        CXmlTree thumbs = folder.FindChild("thumbs");
        // A folder without a "thumbs" element is skipped, but one whose element is empty is still
        // passed on, with an empty name list.
        if (!thumbs) continue;
        std::list<std::string> names;
        for (CXmlTree thumb = thumbs.FirstChildNode(); thumb; thumb = thumb.NextNode())
            if (thumb.Name() == "thumb") names.push_back(UnescapeString(thumb.Content()));
        std::string path = UnescapeString(folder.Attribute("path"));
        // Drops one trailing slash, so "/Users/x/" becomes "/Users/x"; the root "/" becomes the
        // empty path.
        if (!path.empty() && path.back() == '/') path.pop_back();
        if (m_Inventory) m_Inventory->InvalidateThumbs(path, names);
    }
}

}  // namespace velko
