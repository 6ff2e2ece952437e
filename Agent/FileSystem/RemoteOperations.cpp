// Remote file operations: delete, create folder, rename or move, copy. Checked on the main loop
// (body, remote access, path texts), carried out on the operations thread inside the backup
// selection (ConfinedPaths.h), answered on the main loop.
#include <cerrno>
#include <cstring>

#include "Agent/FileSystem/ConfinedPaths.h"
#include "Agent/FileSystem/FileRequests.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/data/RequestParameters.h"
#include "common/os/Files.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

// "(errno) text" as the operation log lines end.
std::string ErrnoText(int error) { return "(" + std::to_string(error) + ") " + std::strerror(error); }

}  // namespace

bool CFileSystemRequests::ParseRemoteRequest(const CMessage& message, std::map<std::string, std::string>& params) {
    if (!ParseRequestParameters(message.PayloadString(), params)) {
        ReplyError(message.Id(), "Invalid parameters");
        return false;
    }
    if (!RemoteAccessAllowed()) {
        VLOG(1, "Remote file operation " << MessageTypeName(message.Type()) << " refused: remote access is not allowed");
        ReplyError(message.Id(), "PERMISSION_NOT_ALLOWED");
        return false;
    }
    return true;
}

bool CFileSystemRequests::CheckRemotePath(const CMessage& message, const std::string& path, std::string& normalized) {
    const char* reason = "";
    if (NormalizeServicePath(path, normalized, &reason)) return true;
    VLOG(1, "Remote file operation " << MessageTypeName(message.Type()) << " refused: " << reason << ": '"
                                     << LogText(path) << "'");
    ReplyError(message.Id(), "INVALID_PATH");
    return false;
}

void CFileSystemRequests::RunOperation(const CMessage& request, Operation operation,
                                       std::function<void(const SOutcome&)> log) {
    if (!m_Operations) {
        m_Operations = std::make_unique<CThreadWithLoop>("zmr-remote-ops");
        if (!m_Operations->Start()) {
            m_Operations.reset();
            ReplyError(request.Id(), GetExtendedError(EAGAIN));
            return;
        }
    }
    ++m_Pending;
    const unsigned id = request.Id();
    CStorageConfiguration::Ptr selection = m_Configuration->m_StorageConfiguration;
    m_Operations->CallQueue().Call([this, id, selection, operation = std::move(operation), log = std::move(log)] {
        if (m_Halting) return;
        SOutcome outcome;
        try {
            outcome = operation(*selection);
        } catch (...) {
            LogSwallowedException("remote file operation");
            outcome.error = EIO;
        }
        m_MainCalls.Call([this, id, outcome, log] { FinishOperation(id, outcome, log); });
    });
}

void CFileSystemRequests::FinishOperation(unsigned id, const SOutcome& outcome,
                                          const std::function<void(const SOutcome&)>& log) {
    --m_Pending;
    log(outcome);
    if (!outcome.refusal.empty()) ReplyError(id, outcome.refusal);
    else if (outcome.error != 0) ReplyError(id, GetExtendedError(outcome.error));
    else ReplyOk(id);
}

void CFileSystemRequests::HandleDeleteItem(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRemoteRequest(message, params)) return;
    const std::string item = params["itemname"];
    std::string path;
    // The empty path names nothing, which counts as deleted.
    if (item.empty()) {
        VLOG(3, "Item '' deleted");
        ReplyOk(message.Id());
        return;
    }
    if (!CheckRemotePath(message, item, path)) return;
    RunOperation(
        message,
        [path](const CStorageConfiguration& selection) {
            SOutcome outcome;
            CConfinedEntry entry;
            outcome.error = entry.Open(selection, path);
            if (outcome.error == ENOENT) outcome.error = 0;  // nothing there: deleted
            else if (outcome.error == EACCES && *entry.Reason()) outcome.refusal = std::string("PERMISSION_NOT_ALLOWED");
            if (outcome.error == 0 && entry.ParentFd() >= 0) outcome.error = RemoveConfined(entry);
            if (!outcome.refusal.empty()) VLOG(1, "Delete item '" << LogText(path) << "' refused: " << entry.Reason());
            return outcome;
        },
        [item](const SOutcome& outcome) {
            if (!outcome.refusal.empty()) return;
            if (outcome.error == 0) VLOG(3, "Item '" << LogText(item) << "' deleted");
            else VLOG(1, "Delete item '" << LogText(item) << "' failed: " << ErrnoText(outcome.error));
        });
}

void CFileSystemRequests::HandleCreateFolder(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRemoteRequest(message, params)) return;
    const std::string folder = params["folder"];
    std::string path;
    if (!CheckRemotePath(message, folder, path)) return;
    RunOperation(
        message,
        [path](const CStorageConfiguration& selection) {
            SOutcome outcome;
            CConfinedEntry entry;
            outcome.error = entry.Open(selection, path);
            if (outcome.error == EACCES && *entry.Reason()) {
                VLOG(1, "Create folder '" << LogText(path) << "' refused: " << entry.Reason());
                outcome.refusal = "PERMISSION_NOT_ALLOWED";
            }
            if (outcome.error == 0) outcome.error = CreateFolderConfined(entry);
            if (outcome.error == EEXIST) {
                outcome.alreadyExists = true;
                outcome.error = 0;
            }
            return outcome;
        },
        [folder](const SOutcome& outcome) {
            if (!outcome.refusal.empty()) return;
            if (outcome.alreadyExists) VLOG(3, "Folder '" << LogText(folder) << "' already exists");
            else if (outcome.error == 0) VLOG(3, "Folder '" << LogText(folder) << "' created");
            else VLOG(1, "Create folder '" << LogText(folder) << "' failed: " << ErrnoText(outcome.error));
        });
}

void CFileSystemRequests::HandleRenameItem(CMessage& message) { RenameOrMove(message); }

void CFileSystemRequests::HandleMoveItem(CMessage& message) { RenameOrMove(message); }

void CFileSystemRequests::RenameOrMove(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRemoteRequest(message, params)) return;
    const std::string source = params["srcitem"], destination = params["dstitem"];
    std::string from, to;
    if (!CheckRemotePath(message, source, from) || !CheckRemotePath(message, destination, to)) return;
    RunOperation(
        message,
        [from, to](const CStorageConfiguration& selection) {
            SOutcome outcome;
            CConfinedEntry a, b;
            outcome.error = a.Open(selection, from);
            const CConfinedEntry* refused = &a;
            if (outcome.error == 0) {
                outcome.error = b.Open(selection, to);
                refused = &b;
            }
            if (outcome.error == EACCES && *refused->Reason()) {
                VLOG(1, "Rename of '" << LogText(from) << "' to '" << LogText(to) << "' refused: '"
                                      << LogText(refused->Path()) << "': " << refused->Reason());
                outcome.refusal = "PERMISSION_NOT_ALLOWED";
            }
            if (outcome.error == 0) outcome.error = RenameConfined(a, b);
            return outcome;
        },
        [source, destination](const SOutcome& outcome) {
            if (!outcome.refusal.empty()) return;
            if (outcome.error == 0)
                VLOG(3, "Item '" << LogText(source) << "' renamed to '" << LogText(destination) << "'");
            else
                VLOG(1, "Rename of '" << LogText(source) << "' to '" << LogText(destination)
                                      << "' failed: " << ErrnoText(outcome.error));
        });
}

void CFileSystemRequests::HandleCopyItem(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRemoteRequest(message, params)) return;
    const std::string source = params["srcitem"], destination = params["dstitem"];
    std::string from, to;
    if (!CheckRemotePath(message, source, from) || !CheckRemotePath(message, destination, to)) return;
    RunOperation(
        message,
        [from, to](const CStorageConfiguration& selection) {
            SOutcome outcome;
            CConfinedEntry a, b;
            outcome.error = a.Open(selection, from);
            const CConfinedEntry* refused = &a;
            if (outcome.error != 0 && !(outcome.error == EACCES && *a.Reason())) {
                VLOG(1, "Cannot open '" << LogText(from) << "' : " << ErrnoText(outcome.error));
                outcome.refusal = GetExtendedError(outcome.error);
                return outcome;
            }
            if (outcome.error == 0) {
                outcome.error = b.Open(selection, to);
                refused = &b;
            }
            if (outcome.error == EACCES && *refused->Reason()) {
                VLOG(1, "Copy of '" << LogText(from) << "' to '" << LogText(to) << "' refused: '"
                                    << LogText(refused->Path()) << "': " << refused->Reason());
                outcome.refusal = "PERMISSION_NOT_ALLOWED";
                return outcome;
            }
            if (outcome.error != 0) {
                VLOG(1, "Cannot open '" << LogText(to) << "' : " << ErrnoText(outcome.error));
                outcome.refusal = GetExtendedError(outcome.error);
                return outcome;
            }
            outcome.error = CopyConfined(a, b);
            return outcome;
        },
        [source, destination](const SOutcome& outcome) {
            if (!outcome.refusal.empty()) return;
            if (outcome.error == 0)
                VLOG(3, "Copied '" << LogText(source) << "' to '" << LogText(destination) << "'");
            else
                VLOG(1, "Cannot copy '" << LogText(source) << "' to '" << LogText(destination)
                                        << "': " << ErrnoText(outcome.error));
        });
}

}  // namespace velko
