/*
 * Accepts print requests from the session's peer, downloads each document into a private temporary
 * file, prints it as PDF and reports the outcome. A request runs from HandleReqPrintFile through
 * the transfer service to TransferFinished, then HandOver passes it to a print thread, which posts
 * the result back for Report. m_PrintTasks holds tasks by file ID only while their download is
 * pending; after that the task travels by value, and whichever step ends it deletes its file.
 * Initialize must come before OnAuthenticated, which installs the request handlers, and Halt
 * undoes both.
 */
#include "Agent/modules/PrintModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/contract/AgentEvents.h"
#include "common/data/InternalDump.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/print/Printers.h"
#include "common/system/SystemInfo.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko {

namespace events = contract::events;
namespace {

// FormatMessage keeps at most one byte less than the limit it is given, so a message has up to
// 1023 bytes and a title up to 511.
constexpr size_t kMessageSize = 1024;
constexpr size_t kTitleSize = 512;

// A number of the request as the service writes it; anything else counts as 0.
long long ParseNumber(const std::string& text) {
    // from_chars accepts a minus sign but neither leading blanks nor a plus sign, so those are
    // skipped by hand. Parsing stops at the first non-digit: " +12abc" gives 12, while "abc" and
    // an empty text give 0.
    long long value = 0;
    const char* begin = text.data();
    while (begin < text.data() + text.size() && (*begin == ' ' || *begin == '\t')) ++begin;
    if (begin < text.data() + text.size() && *begin == '+') ++begin;
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    // A number too large for the type is clamped instead of becoming 0, so a huge copy count still
    // reads as huge and the caller can limit it.
    if (error == std::errc::result_out_of_range) return begin < end && *begin == '-' ? LLONG_MIN : LLONG_MAX;
    return error == std::errc() ? value : 0;
}

// "docs/a.pdf" gives "a.pdf", a path without a slash is returned whole, and one ending in a slash
// gives an empty string.
std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder of this user that nobody else may enter; made when missing.
bool EnsurePrivateFolder(const std::string& path, bool mustBePrivate) {
    // An existing entry is accepted here because the checks below decide whether it is usable.
    // mkdir makes only the last level, so the parent must already exist.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link fails the directory test even when it
    // points to a directory.
    if (lstat(path.c_str(), &st) != 0) return false;
    // No system call has failed at this point, so errno is set by hand; GenerateFilename's caller
    // logs it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    // The mask 077 selects the group and other permission bits. A folder with mode 0755 leaves
    // 055, which is not zero, and is therefore reduced to 0700.
    if (mustBePrivate && (st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

// --- The task ---------------------------------------------------------------------------------

CPrintTask::CPrintTask(const std::string& name) : m_Name(name) {}

// Returns the folder for downloaded documents, creating its last two levels when missing, or an
// empty string with errno set. A relative XDG_RUNTIME_DIR is ignored in favour of the cache
// folder. The product folder only has to belong to this user, while the print folder inside it
// must also be closed to others.
std::string CPrintTask::PrintFolder() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] == '/' ? std::string(runtime) : config::XdgCacheHome();
    if (base.empty()) {
        errno = ENOENT;
        return {};
    }
    base += std::string("/") + config::kProductFolderName;
    const std::string folder = base + "/print";
    if (!EnsurePrivateFolder(base, false) || !EnsurePrivateFolder(folder, true)) return {};
    return folder;
}

// Reserves a unique, empty file for the download. On failure it returns false with errno
// describing the cause, and m_Filename and m_DeleteFile stay unchanged.
bool CPrintTask::GenerateFilename() {
    const std::string folder = PrintFolder();
    if (folder.empty()) return false;
    std::string path = folder + "/printXXXXXXXXXXXX";
    // mkostemp replaces the X characters in place, so path holds the real name afterwards. The
    // descriptor is closed at once because the transfer gets the path, but the file stays on disk
    // and keeps the name taken.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    m_Filename = path;
    m_DeleteFile = true;
    return true;
}

// May be called again for the same task: the flag is not cleared, and unlink's failure on a file
// already gone is ignored. Copies of a task share one file, so deleting through one copy removes
// it for all.
void CPrintTask::DeleteTemporalFiles() {
    if (m_DeleteFile && !m_Filename.empty()) unlink(m_Filename.c_str());
}

bool CPrintTask::IsAnyPrinterAvailable() { return print::DefaultPrinterId().has_value(); }

// Checks the downloaded file, chooses the printer and passes the open descriptor to PrintPdf. It
// normally runs on the print thread and leaves deleting the file to its caller.
bool CPrintTask::Print() const {
    // Only what the download wrote: no link is followed and nothing but a regular file is read.
    const int fd = open(m_Filename.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // fstat examines the descriptor already open, so the file checked is the same one that is read
    // later. O_NONBLOCK keeps the open from waiting if the path names a FIFO.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG(1, "Cannot print document " << LogText(m_Name) << ": cannot open " << LogText(m_Filename) << ": "
                                         << strerror(fd < 0 ? errno : EINVAL));
        if (fd >= 0) close(fd);
        return false;
    }
    // The printer is told the document is PDF: anything else would print as garbage, or as
    // whatever the printer's own interpreter makes of it.
    char head[5] = {};
    // pread does not move the file offset, so PrintPdf still receives the descriptor at the start
    // of the document. A file shorter than five bytes fails the length comparison.
    if (pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) || memcmp(head, "%PDF-", sizeof head) != 0) {
        VLOG(1, "Cannot print document " << LogText(m_Name) << " mime type " << m_MimeType << ": not a PDF document");
        close(fd);
        return false;
    }
    // An empty ID means the default printer, looked up when the document is printed and not when
    // the request arrived.
    std::string id = m_PrinterID;
    if (id.empty()) {
        std::optional<std::string> current = print::DefaultPrinterId();
        if (!current) {
            VLOG(1, "Cannot get default printer: no printer");
            close(fd);
            return false;
        }
        id = *current;
    }
    VLOG(3, "Print " << LogText(m_Name) << " (" << m_MimeType << ") on printer with ID " << LogText(id));
    std::string error;
    const bool printed = print::PrintPdf({id, m_Name, m_NumberOfCopies}, fd, error);
    close(fd);
    if (!printed)
        VLOG(1, "Cannot print document " << LogText(m_Name) << " mime type " << m_MimeType << " on printer with ID "
                                         << LogText(id) << ": " << error);
    return printed;
}

void CPrintTask::InternalDump(CInternalDump& dump) const {
    dump.Dump("m_Name", m_Name);
    dump.Dump("m_Username", m_Username);
    dump.Dump("m_MimeType", m_MimeType);
    dump.Dump("m_DeleteFile", m_DeleteFile);
    dump.Dump("m_Filename", m_Filename);
    dump.Dump("m_PrinterID", m_PrinterID);
    dump.Dump("m_JobID", m_JobID);
    dump.Dump("m_NumberOfCopies", m_NumberOfCopies);
}

// --- The module -------------------------------------------------------------------------------

bool CPrintModule::Initialize(CConfiguration* configuration, ISession* session) {
    // Clearing m_Halting and reopening m_MainCalls lets the module be initialized again after
    // Halt. The queue is tied to the run loop current here, which is where the print thread's
    // results are reported.
    m_Configuration = configuration;
    m_Session = session;
    m_Halting = false;
    m_MainCalls.Reopen();
    CRunLoop loop = CRunLoop::Current();
    m_MainCalls.Initialize(loop);
    if (m_Session) m_Session->AddClient(this);
    return true;
}

// Without a session there is nothing to undo, so a second call returns at once. The order matters:
// m_Halting is set first so queued documents skip printing, and the print thread goes before
// m_MainCalls because it posts its results there.
void CPrintModule::Halt() {
    if (!m_Session) return;
    // A hand-over under way ends first; documents still waiting only lose their files.
    m_Halting = true;
    m_Printer.reset();
    m_MainCalls.Halt();
    RemoveHandlers();
    // Downloads still running would call a module that is gone; their files go with them.
    CTransferService* transfers = CAgentService<CTransferService>::s_Instance;
    for (auto& [fileId, task] : m_PrintTasks) {
        if (transfers) transfers->AbortTransfer(fileId, true);
        task.DeleteTemporalFiles();
    }
    m_PrintTasks.clear();
    // These response handlers point to this module, so they must be removed while the session is
    // still at hand.
    for (uint32_t id : m_StatusReplies) m_Session->Dispatcher().RemoveResponseHandler(id);
    m_StatusReplies.clear();
    m_Session->RemoveClient(this);
    m_Session = nullptr;
    m_Configuration = nullptr;
}

// Print requests are handled only between authentication and disconnection. The flag set here lets
// both OnDisconnected and Halt call RemoveHandlers without unregistering twice.
void CPrintModule::OnAuthenticated() {
    if (!m_Session) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.RegisterHandler(msgtype::srv_print_file, this, &CPrintModule::HandleReqPrintFile);
    d.RegisterHandler(msgtype::srv_req_printer_list, this, &CPrintModule::HandleReqGetPrinterList);
    m_HandlersInstalled = true;
}

void CPrintModule::OnDisconnected() { RemoveHandlers(); }

void CPrintModule::RemoveHandlers() {
    if (!m_Session || !m_HandlersInstalled) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.UnregisterHandler(msgtype::srv_print_file);
    d.UnregisterHandler(msgtype::srv_req_printer_list);
    m_HandlersInstalled = false;
}

// A true result also proves that m_Configuration is not null; HandleReqPrintFile relies on this
// when it reads further settings.
bool CPrintModule::RemoteAccessAllowed() const {
    if (!m_Configuration) return false;
    return m_Configuration->allow_remote_access && m_Configuration->remote_access;
}

// Reports "true" only when a default printer exists, printing is enabled and remote access is
// allowed. A missing configuration gives "false".
void CPrintModule::OnRequestClientConfiguration(TStringMap& configuration) {
    const bool available = CPrintTask::IsAnyPrinterAvailable();
    const bool enabled = m_Configuration && m_Configuration->printing_enabled;
    configuration["print_enable"] = available && enabled && RemoteAccessAllowed() ? "true" : "false";
}

void CPrintModule::InternalDump(CInternalDump& dump) {
    dump.StartVariable("m_PrintTasks");
    dump.IncreaseIndent();
    for (const auto& [fileId, task] : m_PrintTasks) {
        dump.StartVariable("item", fileId);
        dump.IncreaseIndent();
        task.InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable("item");
    }
    dump.DecreaseIndent();
    dump.EndVariable("m_PrintTasks");
}

// Lists the configured printers that can be found now. One that cannot be found is logged and
// skipped, and without a configuration the result is still a document with an empty printer-list
// element.
std::string CPrintModule::CreatePrinterList() const {
    std::vector<std::string> ids;
    if (m_Configuration) m_Configuration->AvailablePrinters(ids);
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    writer.WriteStartElement("printer-list", true);
    for (const std::string& id : ids) {
        std::optional<print::SPrinterInfo> printer = print::FindPrinter(id);
        if (!printer) {
            VLOG(4, "Cannot create printer with ID " << LogText(id));
            continue;
        }
        writer.WriteStartElement("printer", true);
        writer.WriteElementWithText("id", EscapeXmlString(id));
        writer.WriteElementWithText("name", EscapeXmlString(printer->name));
        writer.WriteElementWithText("status", print::StateText(printer->state));
        writer.WriteElementWithText("default", printer->isDefault ? "1" : "0");
        writer.WriteElementWithText("local", printer->isRemote ? "0" : "1");
        writer.WriteEndElement();
    }
    writer.WriteEndElement();
    return out.str();
}

void CPrintModule::HandleReqGetPrinterList(CMessage& message) {
    if (!RemoteAccessAllowed()) {
        m_Session->SendErrorReply(message.Id(), "DISABLED", 0);
        return;
    }
    m_Session->SendMessage(CMessage(msgtype::cl_resp_printer_list, message.Id(), 0, CreatePrinterList()));
}

// Checks the request, creates the file and starts the download; printing happens later, from
// TransferFinished. The checks run before the file exists, so only the steps after
// GenerateFilename have to clean up.
void CPrintModule::HandleReqPrintFile(CMessage& message) {
    // Printing switched off means no print, not only a "false" in the client configuration.
    if (!RemoteAccessAllowed() || !m_Configuration->printing_enabled) {
        m_Session->SendErrorReply(message.Id(), "DISABLED", 0);
        return;
    }
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        m_Session->SendErrorReply(message.Id(), "Corrupted request", 0);
        return;
    }
    // Indexing the map yields an empty string for a missing parameter, which ParseNumber turns
    // into 0.
    const std::string jobId = parameters["job-id"];
    const long long copies = ParseNumber(parameters["copies"]);
    const uint32_t fileId = uint32_t(ParseNumber(parameters["file-id"]));
    CTransferService* transfers = CAgentService<CTransferService>::s_Instance;
    if (!transfers) {
        SendPrintFileStatus(message.Id(), jobId, "failed", "transfer-service-not-available");
        return;
    }
    // The peer's file name serves only as the document's name in messages and for the printer; the
    // file on disk gets its name from GenerateFilename.
    CPrintTask task(LastComponent(parameters["filename"]));
    task.m_Username = parameters["from_user"];
    task.m_JobID = jobId;
    // Copies are held between 1 and INT_MAX: 0 or a missing value becomes 1, 3 stays 3, and
    // 5000000000 becomes INT_MAX.
    task.m_NumberOfCopies = copies < 1 ? 1 : copies > INT_MAX ? INT_MAX : int(copies);
    if (!task.GenerateFilename()) {
        // errno is saved first because building the log line could change it.
        const int error = errno;
        VLOG(1, "Cannot create the print file for " << LogText(task.m_Name) << ": " << strerror(error));
        SendPrintFileStatus(message.Id(), jobId, "failed", "transfer-of-file-failed");
        return;
    }
    CTransferRequest request;
    request.messageId = message.Id();
    request.fileId = fileId;
    request.fileSize = -1;
    // The limit is configured in megabytes: 10 allows 10485760 bytes, and zero or a negative value
    // falls back to 256 MB, or 268435456 bytes.
    request.maxBytes = (m_Configuration->print_document_limit_mb > 0 ? m_Configuration->print_document_limit_mb : 256) *
                       1024 * 1024;
    request.path = task.m_Filename;
    // The download writes that one file: reached beneath the private folder, no link followed.
    request.confineRoot = task.m_Filename.substr(0, task.m_Filename.rfind('/'));
    request.confineNoLinks = true;
    request.finished = [this](uint32_t id, CTransferService::EResult result, const std::string& text,
                              const std::string&) { TransferFinished(id, result, text); };
    VLOG(3, "Request print file: file ID " << fileId << " filename " << LogText(task.m_Name));
    if (!transfers->InitTransfer(request)) {
        task.DeleteTemporalFiles();
        return;
    }
    // The transfer service runs one download per file id; a task it replaces would leave its
    // file behind.
    if (auto old = m_PrintTasks.find(fileId); old != m_PrintTasks.end()) old->second.DeleteTemporalFiles();
    // A plain insert would keep an old entry with this ID, whose file has just been deleted. The
    // cl_ok that follows confirms only that the download started; the outcome is sent later by
    // Report.
    m_PrintTasks.insert_or_assign(fileId, task);
    m_Session->SendMessage(CMessage(msgtype::cl_ok, message.Id(), 0));
}

// Ends the download stage. An ID with no entry is ignored, and the entry is removed before
// anything else, so Halt finds only tasks whose download has not finished.
void CPrintModule::TransferFinished(uint32_t fileId, CTransferService::EResult result, const std::string&) {
    auto it = m_PrintTasks.find(fileId);
    if (it == m_PrintTasks.end()) return;
    CPrintTask task = std::move(it->second);
    m_PrintTasks.erase(it);
    if (result == CTransferService::TRANSFER_OK) {
        // HandOver receives a copy, so when it fails this task is still intact for deleting the
        // file and reporting. On success the print thread takes over both duties.
        if (HandOver(task)) return;
        task.DeleteTemporalFiles();
        Report(task, EOutcome::kPrintFailed);
        return;
    }
    task.DeleteTemporalFiles();
    Report(task, result == CTransferService::TRANSFER_CANCELLED ? EOutcome::kAborted : EOutcome::kTransferFailed);
}

bool CPrintModule::HandOver(CPrintTask task) {
    // The thread is started with the first document and reused afterwards. If it cannot start, the
    // pointer is cleared so that the next document tries again.
    if (!m_Printer) {
        m_Printer = std::make_unique<CThreadWithLoop>("zmr-print");
        if (!m_Printer->Start()) {
            m_Printer.reset();
            VLOG(1, "Cannot print document " << LogText(task.m_Name) << ": no print thread");
            return false;
        }
    }
    // The file is deleted whether or not printing succeeded, and also when Halt made the thread
    // skip it. Report uses m_Session and m_StatusReplies without a lock, so it is posted to
    // m_MainCalls and not run on this thread.
    m_Printer->CallQueue().Call([this, task = std::move(task)]() mutable {
        const bool printed = !m_Halting && (m_Print ? m_Print(task) : task.Print());
        task.DeleteTemporalFiles();
        m_MainCalls.Call([this, task = std::move(task), printed] {
            Report(task, printed ? EOutcome::kPrinted : EOutcome::kPrintFailed);
        });
    });
    return true;
}

// Turns an outcome into a status message for the peer and a notification for the local user. The
// reason stays empty on success.
void CPrintModule::Report(const CPrintTask& task, EOutcome outcome) {
    const char* status = "failed";
    const char* reason = "";
    const char* key = "";
    const char* text = "";
    switch (outcome) {
        case EOutcome::kAborted:
            reason = "transfer-of-file-aborted";
            key = "Print.TransferAborted";
            text = "Transfer of %s from %s aborted";
            break;
        case EOutcome::kTransferFailed:
            reason = "transfer-of-file-failed";
            key = "Print.TransferFailed";
            text = "Transfer of %s from %s failed";
            break;
        case EOutcome::kPrinted:
            status = "finished";
            key = "Print.Printing";
            text = "Now printing %s\nFrom %s";
            break;
        case EOutcome::kPrintFailed:
            reason = "failed-to-print-on-printer";
            key = "Print.Failed";
            text = "Printing of %s from %s failed";
            break;
    }
    SendPrintFileStatus(task.m_JobID, status, reason);
    // The first %s takes the document name and the second the sender: "Printing of %s from %s
    // failed" with a.pdf and Ann gives "Printing of a.pdf from Ann failed".
    const std::string message = FormatMessage(GetLocalizedString(key, text), task.m_Name, task.m_Username, kMessageSize);
    const std::string title = FormatMessage(GetLocalizedString("Print.Title", "%s Printing"), "Quillfen", "", kTitleSize);
    NotificationManager().NotifyAgentEvent(events::kShowMessage, {{events::kTitle, title}, {events::kText, message}});
}

// Sends a result that comes after the request was already answered, so it needs a message ID of
// its own. The ID is recorded only if sending succeeded, so that Halt can remove the handler of a
// reply still outstanding.
void CPrintModule::SendPrintFileStatus(const std::string& jobId, const std::string& status, const std::string& reason) {
    if (!m_Session) return;
    const uint32_t id = m_Session->NextMessageId();
    if (!m_Session->SendMessage(
            CMessage(msgtype::cl_notify_print_file_status, id, 0, CreatePrintFileStatusXML(jobId, status, reason))))
        return;
    m_Session->Dispatcher().RegisterResponseHandler(id, this, &CPrintModule::EmptyHandle);
    m_StatusReplies.insert(id);
}

// This overload answers the print request itself under the request's ID, so no response handler is
// registered.
void CPrintModule::SendPrintFileStatus(uint32_t id, const std::string& jobId, const std::string& status,
                                       const std::string& reason) {
    m_Session->SendMessage(
        CMessage(msgtype::cl_notify_print_file_status, id, 0, CreatePrintFileStatusXML(jobId, status, reason)));
}

// The reply's content does not matter; its ID is dropped so that Halt no longer has to remove it.
void CPrintModule::EmptyHandle(CMessage& reply) { m_StatusReplies.erase(reply.Id()); }

std::string CPrintModule::CreatePrintFileStatusXML(const std::string& jobId, const std::string& status,
                                                   const std::string& reason) {
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::Utf8);
    writer.WriteStartElement("print-file-status", true);
    writer.WriteElementWithText("job-id", EscapeXmlString(jobId));
    writer.WriteElementWithText("status", EscapeXmlString(status));
    writer.WriteElementWithText("reason", EscapeXmlString(reason));
    writer.WriteEndElement();
    return out.str();
}

// Inserted values are not scanned again, so a document named "%s" appears unchanged. A third %s
// becomes empty, %% becomes one percent sign, and any other percent sign is copied as it is.
std::string CPrintModule::FormatMessage(const std::string& format, const std::string& first,
                                        const std::string& second, size_t size) {
    // Only "%s" is taken from the text (a translation is data, never a format of its own).
    std::string result;
    int used = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            result += used == 0 ? first : used == 1 ? second : std::string();
            ++used;
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            result += '%';
            ++i;
        } else {
            result += format[i];
        }
    }
    if (size == 0) return {};
    if (result.size() > size - 1) {
        // With size 3 and the bytes 61 C3 A9, at most 2 bytes fit. The byte at index 2 continues a
        // character, so cut moves back to 1 and only 61 remains, not half a character.
        size_t cut = size - 1;
        // Back to the start of a character: a cut sequence is not UTF-8, which the bus refuses.
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
        result.resize(cut);
    }
    return result;
}

}  // namespace velko
