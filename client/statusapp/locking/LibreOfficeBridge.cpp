/*
 * Keeps one child process that talks to LibreOffice and turns a public call into a JSON request
 * line and a wait for the answer line. The public methods take m_Mutex and hand their request to
 * Call, which starts a child when there is no socket, sends, and reads until the line with its id
 * arrives. A broken exchange, such as a time-out or a line that is not a JSON object, ends the
 * child, so the next call begins with a fresh one and an empty buffer. Call, StartChild and
 * EndChild rely on the caller holding the mutex.
 */
#include "client/statusapp/locking/LibreOfficeBridge.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cerrno>
#include <chrono>

#include "client/common/agents/ProgramLog.h"

namespace velko::statusapp {

namespace {

#include "LibreOfficeBridgeScript.inc"

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

const char* LibreOfficeBridgeScript() { return kLibreOfficeBridgeScript; }

// A field that is missing or of another type reads as false or as empty text, so an answer without
// ok counts as a refusal.
struct CLibreOfficeBridge::SAnswer {
    QJsonObject object;
    bool Ok() const { return object.value("ok").toBool(); }
    std::string Error() const { return object.value("error").toString().toStdString(); }
};

CLibreOfficeBridge::CLibreOfficeBridge(std::string pipeName, std::string python)
    : m_PipeName(std::move(pipeName)), m_Python(std::move(python)) {}

CLibreOfficeBridge::~CLibreOfficeBridge() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    EndChild();
}

int CLibreOfficeBridge::ChildPid() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Child.Valid() && !m_Child.Reaped() ? int(m_Child.Pid()) : 0;
}

bool CLibreOfficeBridge::StartChild() {
    int pair[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // child's end would hold the connection open after the child had gone.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // -I: no user site folder, no PYTHON* variables, no current folder on the module path.
    auto child = client::CChildProcess::Spawn(m_Python, {m_Python, "-I", "-c", kLibreOfficeBridgeScript, m_PipeName},
                                              client::CChildProcess::EOutput::kInherited, pair[1]);
    // A started child has its own copy. If this one stayed open, recv would not report the end of
    // the stream when the child ends.
    close(pair[1]);
    if (!child) {
        close(pair[0]);
        client::LogLine("WARNING: the LibreOffice bridge could not be started");
        return false;
    }
    m_Child = std::move(*child);
    m_Socket = pair[0];
    m_Buffer.clear();
    return true;
}

// May be called again or with no child: the closed socket is marked -1, which also makes Call
// start a new child, and a reaped child is left alone.
void CLibreOfficeBridge::EndChild() {
    if (m_Socket >= 0) close(m_Socket);
    m_Socket = -1;
    m_Buffer.clear();
    if (!m_Child.Valid() || m_Child.Reaped()) return;
    // Its input is gone, so an idle child ends by itself; one stuck in a call is ended.
    m_Child.Signal(SIGKILL);
    int status = 0;
    m_Child.Reap(true, &status);
}

std::optional<CLibreOfficeBridge::SAnswer> CLibreOfficeBridge::Call(const QJsonObject& request, double seconds) {
    if (m_Socket < 0 && !StartChild()) return std::nullopt;
    const uint64_t id = m_NextId++;
    QJsonObject numbered = request;
    numbered.insert("id", double(id));
    const QByteArray line = QJsonDocument(numbered).toJson(QJsonDocument::Compact) + "\n";
    size_t sent = 0;
    while (sent < size_t(line.size())) {
        // The socket may take only part of the line, so the loop goes on from sent. MSG_NOSIGNAL
        // turns a write to an ended child into an error here, where SIGPIPE would by default end
        // the whole program.
        const ssize_t n = send(m_Socket, line.constData() + sent, size_t(line.size()) - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            EndChild();
            return std::nullopt;
        }
        sent += size_t(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // One recv can bring several lines or half of one: whole lines are used up here, and a
        // rest without its line break stays in m_Buffer for the next round.
        for (size_t end = m_Buffer.find('\n'); end != std::string::npos; end = m_Buffer.find('\n')) {
            const std::string text = m_Buffer.substr(0, end);
            m_Buffer.erase(0, end + 1);
            QJsonParseError error{};
            const QJsonDocument answer = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
            if (error.error != QJsonParseError::NoError || !answer.isObject()) {
                EndChild();
                return std::nullopt;
            }
            // An answer to an earlier request that timed out cannot arrive: its child was ended.
            if (uint64_t(answer.object().value("id").toDouble()) == id) return SAnswer{answer.object()};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            client::LogLine("WARNING: LibreOffice did not answer in time; its bridge is restarted");
            EndChild();
            return std::nullopt;
        }
        pollfd p{m_Socket, POLLIN, 0};
        // Waits for the time left in milliseconds, at most 60000 for a 60-second call, which fits
        // an int. A result of zero goes back to the deadline check above, which ends the call.
        const int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = recv(m_Socket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            EndChild();
            return std::nullopt;
        }
        m_Buffer.append(chunk, size_t(n));
        if (m_Buffer.size() > (8u << 20)) {
            EndChild();
            return std::nullopt;
        }
    }
}

std::optional<std::vector<SBridgeDocument>> CLibreOfficeBridge::Documents() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto answer = Call(QJsonObject{{"op", "list"}}, kQuestionSeconds);
    if (!answer || !answer->Ok()) return std::nullopt;
    std::vector<SBridgeDocument> documents;
    for (const QJsonValue& value : answer->object.value("documents").toArray()) {
        const QJsonObject d = value.toObject();
        SBridgeDocument document;
        document.path = d.value("path").toString().toStdString();
        document.modified = d.value("modified").toBool();
        const double window = d.value("window").toDouble();
        // The range is checked while the value is still a double, since casting one that does not
        // fit uint32_t is undefined: 4294967295 passes, 4294967296 and -1 become 0.
        document.window = window > 0 && window <= 4294967295.0 ? uint32_t(window) : 0;
        document.title = d.value("title").toString().toStdString();
        if (!document.path.empty()) documents.push_back(std::move(document));
    }
    return documents;
}

std::optional<bool> CLibreOfficeBridge::IsModified(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    QJsonObject request{{"op", "modified"}, {"path", Q(path)}};
    const auto answer = Call(request, kQuestionSeconds);
    if (!answer || !answer->Ok()) return std::nullopt;
    return answer->object.value("modified").toBool();
}

// No answer, be it a time-out or a child that did not start, gives the same result as the bridge's
// own not_running; an error not named here counts as a failed close.
int CLibreOfficeBridge::Close(const std::string& path, collab::ESaving saving) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    QJsonObject request{{"op", "close"}, {"path", Q(path)}, {"saving", collab::SavingText(saving)}};
    const auto answer = Call(request, kActionSeconds);
    if (!answer) return collab::kNotRunning;
    if (answer->Ok()) return collab::kClosed;
    const std::string error = answer->Error();
    if (error == "not_running") return collab::kNotRunning;
    if (error == "no_document") return collab::kNoSuchDocument;
    return collab::kCloseFailed;
}

bool CLibreOfficeBridge::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    QJsonObject request{{"op", "open"}, {"path", Q(path)}};
    const auto answer = Call(request, kActionSeconds);
    return answer && answer->Ok();
}

}  // namespace velko::statusapp
