#include "common/base/Logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace velko {

namespace {
// Made on first use and never destroyed: threads still logging while the process ends read it.
std::string& AgentIdStore() {
    static std::string* id = new std::string("1");
    return *id;
}
}  // namespace

const std::string& AgentID() { return AgentIdStore(); }
void SetAgentID(const std::string& id) { AgentIdStore() = id; }
CLogger* CLogger::m_Instance = nullptr;

namespace {
uint64_t NextLoggerSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}
}  // namespace

CLogger::CLogger() : m_Flags(m_Stream.flags()), m_Serial(NextLoggerSerial()) {}
CLogger::~CLogger() = default;

void CLogger::Reset() {
    m_Stream.flags(m_Flags);
    m_Stream.fill(' ');
    m_Stream.precision(6);
    m_Stream.width(0);
    // A line left by an exception goes the same way as a written one.
    RecycleLine(TakeLine());
    m_Stream.clear();
}

std::string CLogger::TakeLine() { return std::move(m_Stream).str(); }

void CLogger::RecycleLine(std::string&& line) {
    // str(string) alone would keep the old capacity: the string is assigned, not replaced.
    if (line.capacity() > kKeptLineCapacity) {
        m_Stream.str(std::string());
        return;
    }
    line.clear();
    m_Stream.str(std::move(line));
}

std::ostream& CurrentDate(std::ostream& s) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%02d.%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return s << buf;
}

std::ostream& CurrentTime(std::ostream& s) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
    return s << buf;
}

std::ostream& CurrentThread(std::ostream& s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(pthread_self()));
    return s << "[" << buf << "|" << AgentID() << "] ";
}

void TraceHexdump(int level, const void* data, unsigned size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (unsigned off = 0; off < size; off += 24) {
        unsigned n = size - off < 24 ? size - off : 24;
        std::string line = "   ";
        char hex[4];
        for (unsigned i = 0; i < n; ++i) {
            snprintf(hex, sizeof hex, "%02x ", p[off + i]);
            line += hex;
            if ((i + 1) % 8 == 0) line += ' ';
        }
        if (line.size() < 83) line.append(83 - line.size(), ' ');
        for (unsigned i = 0; i < n; ++i) {
            unsigned char c = p[off + i];
            line += (c < 0x20 || c >= 0x80) ? '.' : char(c);
        }
        VLOG(level, line);
    }
}

const char* GetKeywordName(const SKeyword* table, unsigned value) {
    for (; table && table->name; ++table) {
        if (table->value == value) return table->name;
    }
    return "<unknown>";
}

namespace {
const SKeyword kSslErrors[] = {
    {unsigned(-9800), "SSL protocol error."},
    {unsigned(-9801), "The cipher suite negotiation failed."},
    {unsigned(-9802), "A fatal alert was encountered."},
    {unsigned(-9803), "Function is blocked; waiting for I/O. This is not fatal."},
    {unsigned(-9804), "An attempt to restore an unknown session failed."},
    {unsigned(-9805), "The connection closed gracefully."},
    {unsigned(-9806), "The connection closed due to an error."},
    {unsigned(-9807), "Invalid certificate chain."},
    {unsigned(-9808), "Bad certificate format."},
    {unsigned(-9809), "An underlying cryptographic error was encountered."},
    {unsigned(-9810), "Internal error."},
    {unsigned(-9811), "Module attach failure."},
    {unsigned(-9812), "Certificate chain is valid, but root is not trusted."},
    {unsigned(-9813), "No root certificate for the certificate chain."},
    {unsigned(-9814), "The certificate chain had an expired certificate."},
    {unsigned(-9815), "The certificate chain had a certificate that is not yet valid."},
    {unsigned(-9816), "The server closed the session with no notification."},
    {unsigned(-9817), "An insufficient buffer was provided."},
    {unsigned(-9818), "A bad SSL cipher suite was encountered."},
    {unsigned(-9819), "An unexpected message was received."},
    {unsigned(-9820), "A bad record MAC was encountered."},
    {unsigned(-9821), "Decryption failed."},
    {unsigned(-9822), "A record overflow occurred."},
    {unsigned(-9823), "Decompression failed."},
    {unsigned(-9824), "The handshake failed."},
    {unsigned(-9825), "A bad certificate was encountered."},
    {unsigned(-9826), "An unsupported certificate format was encountered."},
    {unsigned(-9827), "The certificate was revoked."},
    {unsigned(-9828), "The certificate expired."},
    {unsigned(-9829), "The certificate is unknown."},
    {unsigned(-9830), "An illegal parameter was encountered."},
    {unsigned(-9831), "An unknown certificate authority was encountered."},
    {unsigned(-9832), "Access was denied."},
    {unsigned(-9833), "A decoding error occurred."},
    {unsigned(-9834), "A decryption error occurred."},
    {unsigned(-9835), "An export restriction occurred."},
    {unsigned(-9836), "A bad protocol version was encountered."},
    {unsigned(-9837), "There is insufficient security for this operation."},
    {unsigned(-9838), "An internal error occurred."},
    {unsigned(-9839), "The user canceled the operation."},
    {unsigned(-9840), "No renegotiation is allowed."},
    {unsigned(-9844), "The peer dropped the connection before responding."},
    {unsigned(-9845), "Decryption failed."},
    {unsigned(-9846), "A bad record MAC was encountered."},
    {unsigned(-9847), "A record overflow occurred."},
    {unsigned(-9848), "A configuration error occurred."},
    {0, nullptr},
};
}  // namespace

std::string GetErrorMessage(const TError& error) {
    std::ostringstream s;
    switch (error.domain) {
        case TError::kOSStatus:
            // Linux has no OSStatus names; the code alone identifies it.
            s << "OS(" << error.code << ":" << "<unknown>" << "):";
            break;
        case TError::kPosix:
            s << "(" << error.code << "): " << strerror(int(error.code));
            break;
        case TError::kSSL:
            s << "SSL(" << error.code << "): " << GetKeywordName(kSslErrors, unsigned(error.code));
            break;
        default:
            s << "Domain: " << error.domain << " Error code: " << error.code;
    }
    return s.str();
}

CMemoryLogger::CMemoryLogger(int traceLevel) : m_Previous(CLogger::m_Instance) {
    m_TraceLevel = traceLevel;
    CLogger::m_Instance = this;
}

CMemoryLogger::~CMemoryLogger() {
    if (CLogger::m_Instance == this) CLogger::m_Instance = m_Previous;
}

void CMemoryLogger::WriteProlog(int level) {
    m_Mutex.Lock();
    m_Level = level;
    Reset();
}

void CMemoryLogger::WriteEpilog() {
    m_Lines.push_back(TakeLine());
    m_Mutex.Unlock();
}

std::vector<std::string> CMemoryLogger::Lines() {
    CMutexLock g(m_Mutex);
    return m_Lines;
}

bool CMemoryLogger::Contains(const std::string& text) {
    CMutexLock g(m_Mutex);
    for (const auto& l : m_Lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

void CMemoryLogger::Clear() {
    CMutexLock g(m_Mutex);
    m_Lines.clear();
}

}  // namespace velko
