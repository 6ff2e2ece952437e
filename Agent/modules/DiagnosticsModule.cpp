/*
 * Answers a request for diagnostic material with one body or with error replies. A request enters
 * at HandleRequestSystemFile, SendSystemFile picks a sender by name, and that sender ends in
 * SendBody; the ones that work from a descriptor pass it through Provider first, which turns a
 * failed open into an error reply. Handlers are installed only when there is a session, so they
 * use m_Session without a check. Temporary files made here lose their names before sending starts
 * and live on through the open descriptor.
 */
#include "Agent/modules/DiagnosticsModule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Agent/modules/SystemFiles.h"
#include "Agent/shell/services/ChunkService.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/archive/AllFiles.h"
#include "common/archive/FlatZip.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/data/InternalDump.h"
#include "common/data/RequestParameters.h"
#include "common/data/Xml.h"
#include "common/runtime/StatePaths.h"
#include "platform/clock/Clock.h"

namespace velko {
namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail. For "x.db" and ".db" it compares 3 characters from position 4 - 3 = 1.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Logs and rotated logs grow while they are sent; what was read stays one consistent prefix.
bool IsGrowingLog(const std::string& name) {
    // The second test catches rotations such as "agent.log.1", which end in a number; "agent.logs"
    // matches neither.
    return EndsWith(name, ".log") || name.find(".log.") != std::string::npos;
}

}  // namespace

// Only joins the session and the notification manager. The message handlers wait for
// OnAuthenticated, and a null session is accepted: the module then never registers any.
bool CDiagnosticsModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    NotificationManager().AddClient(this);
    return true;
}

void CDiagnosticsModule::Halt() {
    // Comes first, while the module is still a client of the session whose dispatcher it uses. It
    // does nothing when a disconnect has already removed the handlers.
    UnregisterMessageHandlers();
    if (m_Session) m_Session->RemoveClient(this);
    NotificationManager().RemoveClient(this);
}

void CDiagnosticsModule::SetFolders(std::string configurationFolder, std::string logFolder) {
    m_ConfigurationFolder = std::move(configurationFolder);
    m_LogFolder = std::move(logFolder);
}

// Decided on each call, so SetFolders takes effect for the next request, also after Initialize.
std::string CDiagnosticsModule::ConfigurationFolder() const {
    return m_ConfigurationFolder.empty() ? GetConfigurationPath() : m_ConfigurationFolder;
}

std::string CDiagnosticsModule::LogFolder() const { return m_LogFolder.empty() ? GetLogFolder() : m_LogFolder; }

void CDiagnosticsModule::RegisterMessageHandlers() {
    if (!m_Session) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.RegisterHandler(msgtype::srv_request_systemfile, this, &CDiagnosticsModule::HandleRequestSystemFile);
    d.RegisterHandler(msgtype::srv_notify_configuration, this, &CDiagnosticsModule::HandleNotifyConfiguration);
    m_HandlersInstalled = true;
}

void CDiagnosticsModule::UnregisterMessageHandlers() {
    // The flag makes a second call harmless, as when Halt follows a disconnect.
    if (!m_Session || !m_HandlersInstalled) return;
    CMessageDispatcher& d = m_Session->Dispatcher();
    d.UnregisterHandler(msgtype::srv_request_systemfile);
    d.UnregisterHandler(msgtype::srv_notify_configuration);
    m_HandlersInstalled = false;
}

void CDiagnosticsModule::HandleRequestSystemFile(CMessage& message) {
    std::map<std::string, std::string> parameters;
    if (!ParseRequestParameters(message.PayloadString(), parameters)) {
        m_Session->SendErrorReply(message.Id(), "Cannot parse system file request", 0);
        return;
    }
    // A request without "filename" makes operator[] insert an empty string, so it goes on as the
    // name "" and is refused by the plain file path instead of here.
    SendSystemFile(message, parameters["filename"]);
}

void CDiagnosticsModule::SendBody(const CMessage& request, const CSmartPtr<CContentProvider*>& body,
                                  const std::string& name) {
    CSmartPtr<CMessageProvider*> reply(
        new CMessageProvider(msgtype::cl_notify_systemfile, request.Id(), uint16_t(request.Priority())));
    CChunkService* chunks = CAgentService<CChunkService>::s_Instance;
    // The limit is exclusive: a body of exactly 65536 bytes still goes out as one message. Without
    // a chunk service a body of any size takes the direct way.
    if (chunks && body->Size() > kChunkedAbove) {
        chunks->SendChunkedMessage(name, reply, body);
        return;
    }
    reply->AddProvider(body);
    m_Session->SendPayload(CSmartPtr<CPayloadProvider*>(reply.Get()));
}

// The error argument counts only when fd is negative; otherwise the result of Adopt replaces it. A
// null result means that the error reply has already gone out, so callers normally just return.
CSmartPtr<CFileContentProvider*> CDiagnosticsModule::Provider(const CMessage& request, int fd, int error) {
    CSmartPtr<CFileContentProvider*> provider(new CFileContentProvider);
    if (fd >= 0) error = provider->Adopt(fd);
    if (error != 0) {
        m_Session->SendErrorReply(request.Id(), strerror(error), unsigned(request.Priority()));
        return CSmartPtr<CFileContentProvider*>();
    }
    return provider;
}

void CDiagnosticsModule::SendSystemFile(const CMessage& request, const std::string& name) {
    VLOG(3, "System file requested: " << name);
    // Names are matched exactly, including case and blanks: "$LOG" or "$log " falls through to
    // SendPlainFile and is looked up as a file name. "$syncdb" also goes there, since it merely
    // stands for a database file name.
    if (name == "$log") return SendLog(request);
    if (name == "$files") {
        const std::string listing = FilesListing(ConfigurationFolder());
        CSmartPtr<CContentProvider*> body(new CBufferContentProvider(listing.data(), listing.size()));
        return SendBody(request, body, "$files");
    }
    if (name == "$service") return SendServiceDump(request);
    if (name == "$allfiles") return SendAllFiles(request);
    SendPlainFile(request, name);
}

void CDiagnosticsModule::SendLog(const CMessage& request) {
    const std::string path = LogFolder() + "/" + kAgentLogFileName;
    // O_NOFOLLOW makes the open fail when the log's name is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    CSmartPtr<CFileContentProvider*> provider = Provider(request, fd, fd < 0 ? errno : 0);
    if (!provider) return;
    // The log grows while it is sent: what goes out is the part that existed when it was opened.
    provider->SetCheckForModification(false);
    // A log of 30 MiB (31457280 bytes) starts at offset 31457280 - 26214400 = 5242880; one of 25
    // MiB or less is sent from its start.
    if (provider->Size() > kLogTail) provider->SetStartOffset(provider->Size() - kLogTail);
    SendBody(request, CSmartPtr<CContentProvider*>(provider.Get()), path);
}

// Sends one named file, or the sync database. A failure produces two error replies with the same
// request id: Provider's system error text, then the "UNKNOWN_REQUEST" line with the path.
void CDiagnosticsModule::SendPlainFile(const CMessage& request, const std::string& name) {
    const std::string folder = ConfigurationFolder();
    const bool syncDatabase = name == "$syncdb";
    // Without a configuration the id is "0", which gives "sync_0.db".
    const std::string fileName =
        syncDatabase ? "sync_" + (m_Configuration ? m_Configuration->Copy(&CConfiguration::rcid) : "0") + ".db" : name;
    SOpenedFile file = OpenSystemFile(folder, LogFolder(), fileName);
    if (file.fd >= 0 && EndsWith(fileName, ".db")) {
        // The live database may be half written and its latest commits sit in the write-ahead
        // log: send a snapshot of its committed state instead.
        close(file.fd);
        // Replaces descriptor, path and error together, so a failed snapshot is reported below in
        // the same way as a failed open.
        file = SnapshotDatabase(file.path, folder, m_SnapshotWriter);
    }
    CSmartPtr<CFileContentProvider*> provider = Provider(request, file.fd, file.error);
    if (!provider) {
        m_Session->SendErrorReply(request.Id(), "UNKNOWN_REQUEST;" + file.path + " doesn't exist",
                                  unsigned(request.Priority()));
        return;
    }
    if (IsGrowingLog(fileName) || EndsWith(fileName, ".db")) provider->SetCheckForModification(false);
    SendBody(request, CSmartPtr<CContentProvider*>(provider.Get()), file.path);
}

void CDiagnosticsModule::SendServiceDump(const CMessage& request) {
    std::ostringstream text;
    text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    {
        // The inner block destroys the dump object before text.str() is read further down.
        CInternalDump dump(text, 500);
        dump.StartVariable("dump");
        dump.IncreaseIndent();
        dump.Dump("agent_version", std::string("8.4.2.3"));
        // Both times come from this one reading, so they differ by exactly the constant between
        // the two epochs.
        const double now = double(time(nullptr));
        dump.Dump("abs_time", now - platform::kAbsoluteTimeIntervalSince1970);
        dump.Dump("unix_time", (long long)now);
        // Optional: calling an empty std::function would throw.
        if (m_StateDump) m_StateDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable("dump");
    }
    // The dump never has a name in the folder: an unnamed file that goes with its descriptor.
    const std::string folder = ConfigurationFolder();
    // O_TMPFILE takes the folder, not a file name, and needs write access; reading is needed too,
    // because the same descriptor is sent afterwards.
    int fd = open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    // These two errors mean that the file system or the kernel has no O_TMPFILE. Others, such as a
    // missing folder, go straight to the error reply.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        std::string path = folder + "/service_" + std::to_string(time(nullptr)) + ".xml.XXXXXX";
        // mkostemp writes the chosen name over the X's, so path must be modifiable and unlink then
        // sees the real name.
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) unlink(path.c_str());
    }
    int error = fd < 0 ? errno : 0;
    const std::string content = text.str();
    if (fd >= 0) {
        size_t done = 0;
        // write may take only part of the data or be interrupted by a signal. A result of 0 ends
        // the loop, which could otherwise spin forever.
        while (done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        // Writing left the offset at the end, so it is rewound for the reader. On failure the
        // descriptor is closed and set to -1, which makes Provider answer with the error.
        if (done != content.size() || lseek(fd, 0, SEEK_SET) != 0) {
            error = errno ? errno : EIO;
            close(fd);
            fd = -1;
        }
    }
    CSmartPtr<CFileContentProvider*> provider = Provider(request, fd, error);
    if (!provider) return;
    // The path is only a label for the body; no "service.xml" is created.
    SendBody(request, CSmartPtr<CContentProvider*>(provider.Get()), folder + "/service.xml");
}

void CDiagnosticsModule::SendAllFiles(const CMessage& request) {
    const std::string folder = ConfigurationFolder();
    const std::string path = folder + "/allfiles.zip";
    // ENOENT is what the requester gets when the archive could not be written, whatever the cause.
    int fd = -1, error = ENOENT;
    if (WriteFlatZip(path, AllFilesList(folder, LogFolder(), "allfiles.zip")).written) {
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
        // The name goes as soon as the file is open; Linux keeps the content until the last
        // descriptor is closed. Unlinking before the open would leave nothing to send.
        unlink(path.c_str());
    }
    CSmartPtr<CFileContentProvider*> provider = Provider(request, fd, error);
    if (!provider) return;
    provider->SetCheckForModification(false);
    SendBody(request, CSmartPtr<CContentProvider*>(provider.Get()), path);
}

std::vector<std::string> CDiagnosticsModule::AllFilesList(const std::string& folder, const std::string& logFolder,
                                                          const std::string& archiveName) {
    // The velko:: prefix is needed: unqualified, the name would find this member again and recurse
    // without end.
    return velko::AllFilesList(folder, logFolder, archiveName);
}

bool CDiagnosticsModule::CreateAllFilesZip(const std::string& folder, const std::string& name) {
    // Being static, this uses the agent's own log folder; a folder given to SetFolders has no
    // effect here.
    return WriteFlatZip(folder + "/" + name, AllFilesList(folder, GetLogFolder(), name)).written;
}

std::string CDiagnosticsModule::FilesListing(const std::string& folder) {
    std::ostringstream out;
    XmlWriter xml(out, XmlWriter::Utf8);
    xml.WriteStartElement("files", true);
    // A folder that cannot be opened gives an empty "files" element, not an error.
    if (DIR* dir = opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
        closedir(dir);
        // readdir has no defined order; sorting by bytes makes the listing repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st {};
            // lstat looks at a link itself, so links are left out along with folders, "." and
            // "..". A file deleted since readdir is skipped too.
            if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            xml.WriteStartElement("file", false);
            xml.WriteAttribute("timestamp", (long long)st.st_mtim.tv_sec);
            xml.WriteAttribute("size", (long long)st.st_size);
            // The five XML entities only (no percent escapes of blanks): a name holding a quote or
            // "&" must not change the document's structure, and a parser gives the name back.
            xml.WriteAttribute("name", name.c_str());
            xml.WriteCloseElement();
            xml.WriteEndElement();
        }
    }
    xml.WriteEndElement();
    return out.str();
}

}  // namespace velko
