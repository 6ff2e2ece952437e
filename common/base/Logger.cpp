/*
 * Holds the shared parts of the logger: the agent id, the current instance, the stream a line is
 * built in, the prefix manipulators and the hexdump. A line is built between WriteProlog, which
 * resets the stream, and WriteEpilog, which takes the text out. The line's buffer can be handed
 * back to the stream for the next line. CMemoryLogger shows the whole cycle, keeping its lines in
 * memory and holding its mutex from prolog to epilog.
 */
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
// Serials start at 1 and are not reused, so a new logger differs from an old one even at the same
// address.
uint64_t NextLoggerSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}
}  // namespace

CLogger::CLogger() : m_Flags(m_Stream.flags()), m_Serial(NextLoggerSerial()) {}
CLogger::~CLogger() = default;

// Undoes whatever the previous line's manipulators left behind, such as hex or a fill character,
// so one line's format cannot leak into the next. The final clear drops error bits, which would
// otherwise make the stream ignore further output.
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
        // One very long line would otherwise keep its memory for the logger's lifetime.
        m_Stream.str(std::string());
        return;
    }
    // clear() empties the string but keeps its capacity, which the move then offers to the stream.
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
    // Milliseconds are cut off, not rounded: 42900 microseconds print as 042.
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
        // A full row takes 3 + 24 * 3 + 3 = 78 characters, so padding to 83 starts the text column
        // at the same place in short rows too.
        if (line.size() < 83) line.append(83 - line.size(), ' ');
        for (unsigned i = 0; i < n; ++i) {
            unsigned char c = p[off + i];
            line += (c < 0x20 || c >= 0x80) ? '.' : char(c);
        }
        VLOG(level, line);
    }
}

// The null name ends the table, so an entry with value 0 can still be found. A null table gives
// "<unknown>".
const char* GetKeywordName(const SKeyword* table, unsigned value) {
    for (; table && table->name; ++table) {
        if (table->value == value) return table->name;
    }
    return "<unknown>";
}

CMemoryLogger::CMemoryLogger(int traceLevel) : m_Previous(CLogger::m_Instance) {
    m_TraceLevel = traceLevel;
    CLogger::m_Instance = this;
}

CMemoryLogger::~CMemoryLogger() {
    // A logger installed later stays in place; nested loggers must therefore go away in reverse
    // order for m_Previous to be valid.
    if (CLogger::m_Instance == this) CLogger::m_Instance = m_Previous;
}

void CMemoryLogger::WriteProlog(int level) {
    // Stays locked until WriteEpilog, so each prolog needs its epilog, and the same thread must
    // not call Lines or Contains in between.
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
    // Returns a copy made under the lock, so the caller can walk it while other threads log.
    return m_Lines;
}

bool CMemoryLogger::Contains(const std::string& text) {
    CMutexLock g(m_Mutex);
    for (const auto& l : m_Lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

// Clears the lines only: repeat windows opened for this logger keep counting, as its serial is
// unchanged.
void CMemoryLogger::Clear() {
    CMutexLock g(m_Mutex);
    m_Lines.clear();
}

}  // namespace velko
