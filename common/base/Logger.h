#pragma once
// The single logger and the logging idiom used everywhere:
//
//     VLOG(3, "Connected to " << host);
//
// The level test happens before the text is composed; the line is finished by a scope guard,
// so a throwing operator<< still releases the logger.
#include <atomic>
#include <cstdint>
#include <ios>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/Thread.h"

namespace velko {

class CRunLoop;

// The process-wide agent id, printed in every line: "1" until main sets it. Set before other
// threads start (tests: while none runs); read from any thread.
const std::string& AgentID();
void SetAgentID(const std::string& id);

class CLogger : private CNoncopyable {
public:
    CLogger();
    virtual ~CLogger();
    virtual void WriteProlog(int level) = 0;
    virtual void WriteEpilog() = 0;
    virtual void InitializeLogrotate(CRunLoop& loop, long long maxSize, double interval) = 0;

    // Restores the stream's format flags and empties it, so a line's manipulators never leak
    // into the next one.
    void Reset();
    std::ostringstream& Stream() { return m_Stream; }
    // The composed line, moved out of the stream; hand it back with RecycleLine once written.
    std::string TakeLine();
    // Keeps the line's storage for the next line unless it grew past kKeptLineCapacity: a
    // single huge line must not pin its memory for the rest of the process.
    void RecycleLine(std::string&& line);
    static constexpr size_t kKeptLineCapacity = 64 * 1024;
    int TraceLevel() const { return m_TraceLevel.load(std::memory_order_relaxed); }
    void SetTraceLevel(int level) { m_TraceLevel.store(level, std::memory_order_relaxed); }
    int LineLevel() const { return m_Level; }
    // Tells loggers apart over the process's life (an address may come back): each one made
    // gets a new number.
    uint64_t Serial() const { return m_Serial; }

    static CLogger* m_Instance;

protected:
    // Read by every thread before it composes a line, set by the settings loader.
    std::atomic<int> m_TraceLevel{0};
    std::ostringstream m_Stream;
    std::ios_base::fmtflags m_Flags;
    int m_Level = 0;

private:
    const uint64_t m_Serial;
};

inline bool LogEnabled(int level) {
    return CLogger::m_Instance && CLogger::m_Instance->TraceLevel() >= level && level > 0;
}

class CLogLine : private CNoncopyable {
public:
    explicit CLogLine(int level) : m_Logger(*CLogger::m_Instance) { m_Logger.WriteProlog(level); }
    ~CLogLine() { m_Logger.WriteEpilog(); }
    std::ostream& Stream() { return m_Logger.Stream(); }

private:
    CLogger& m_Logger;
};

#define VLOG(level, text)                                   \
    do {                                                    \
        if (::velko::LogEnabled(level)) {                   \
            ::velko::CLogLine velko_log_line_(level);       \
            velko_log_line_.Stream() << text;               \
        }                                                   \
    } while (0)

// Line parts: local date "Y.MM.DD ", local time "HH:MM:SS.mmm ", thread "[0x..|agent] ".
std::ostream& CurrentDate(std::ostream& s);
std::ostream& CurrentTime(std::ostream& s);
std::ostream& CurrentThread(std::ostream& s);

// Logs data as hex-dump lines of at most 24 bytes at the given level (the caller tests it).
void TraceHexdump(int level, const void* data, unsigned size);

struct SKeyword {
    unsigned value;
    const char* name;
};
// The name of the first entry with value in a table ended by a null name, else "<unknown>".
const char* GetKeywordName(const SKeyword* table, unsigned value);

// A logger that keeps its lines in memory; tests install it to check what was logged.
class CMemoryLogger : public CLogger {
public:
    explicit CMemoryLogger(int traceLevel = 6);
    ~CMemoryLogger() override;
    void WriteProlog(int level) override;
    void WriteEpilog() override;
    void InitializeLogrotate(CRunLoop&, long long, double) override {}

    std::vector<std::string> Lines();
    bool Contains(const std::string& text);
    void Clear();

private:
    CMutex m_Mutex;
    std::vector<std::string> m_Lines;
    CLogger* m_Previous;
};

}  // namespace velko
