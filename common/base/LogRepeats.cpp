/*
 * Limits bursts of log lines by keeping one time window per site and kind in a map. Admit decides
 * whether a line is written or only counted, and collects the counts that have come due; Written
 * then stores the text that a later count line quotes. The free functions at the end tie this to
 * the process-wide instance and do the logging after the mutex is released.
 */
#include "common/base/LogRepeats.h"

#include <cmath>

#include "platform/clock/Clock.h"

namespace velko {

namespace {
// How often the counts of bursts that stopped are looked for, at most.
constexpr double kSweepInterval = 1.0;
}  // namespace

CLogRepeats::CLogRepeats(platform::IClock* clock, double window, size_t maxKinds)
    : m_Clock(clock), m_Window(window), m_MaxKinds(maxKinds) {}

// The process-wide clock is looked up at each call, not kept, so a clock installed later takes
// effect at once.
double CLogRepeats::Now() { return (m_Clock ? *m_Clock : platform::Clock()).Now(); }

// The separator keeps pairs apart that would join to the same text: ("ab", "c") and ("a", "bc")
// get different keys.
std::string CLogRepeats::Key(const std::string& site, const std::string& kind) {
    std::string key;
    key.reserve(site.size() + 1 + kind.size());
    key += site;
    key += '\x1f';
    key += kind;
    return key;
}

CLogRepeats::SLine CLogRepeats::CountLine(const SWindow& window) {
    // The span runs from the first line to the last repeat, not to the window's end, and is
    // rounded up: 59.5 gives 60, while repeats at the same instant give 0.
    const long long seconds = static_cast<long long>(std::ceil(window.last - window.start));
    return {window.level, window.first + " ... repeated " + std::to_string(window.repeats) + " times in " +
                              std::to_string(seconds) + " s"};
}

// Appends in key order. A window without repeats is dropped silently, since its only line was
// already written.
void CLogRepeats::Sweep(double now, bool all, std::vector<SLine>* counts) {
    for (auto it = m_Windows.begin(); it != m_Windows.end();) {
        if (!all && now - it->second.start < m_Window) {
            ++it;
            continue;
        }
        if (it->second.repeats > 0) counts->push_back(CountLine(it->second));
        it = m_Windows.erase(it);
    }
}

bool CLogRepeats::Admit(const std::string& site, const std::string& kind, int level, std::vector<SLine>* counts,
                        uint64_t logger) {
    const double now = Now();
    const std::string key = Key(site, kind);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Zeroing m_NextSweep lets the next new window sweep at once, whatever time the old sweep was
    // due.
    if (logger != m_Logger) {
        m_Windows.clear();
        m_NextSweep = 0;
        m_Logger = logger;
    }
    auto it = m_Windows.find(key);
    if (it != m_Windows.end() && now - it->second.start < m_Window) {
        ++it->second.repeats;
        it->second.last = now;
        return false;
    }
    if (it != m_Windows.end()) {
        // The line's own finished count is taken before the sweep, so it comes first in *counts.
        if (it->second.repeats > 0) counts->push_back(CountLine(it->second));
        m_Windows.erase(it);
    }
    // Walking the whole map is held to once per kSweepInterval, except when the map is full and an
    // expired window may free a place.
    if (now >= m_NextSweep || m_Windows.size() >= m_MaxKinds) {
        m_NextSweep = now + kSweepInterval;
        Sweep(now, false, counts);
    }
    // No room to count one more kind: the line is written, as it would be without counting.
    if (m_Windows.size() >= m_MaxKinds) return true;
    // The new window's first text stays empty until Written fills it in.
    SWindow& window = m_Windows[key];
    window.start = window.last = now;
    window.level = level;
    return true;
}

void CLogRepeats::Written(const std::string& site, const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Windows.find(Key(site, kind));
    // The window may be absent, because the line was let through uncounted or a flush removed it.
    // A text already stored stays, so the count quotes the window's first line.
    if (it == m_Windows.end() || !it->second.first.empty()) return;
    it->second.first = text.size() > kMaxKeptText ? text.substr(0, kMaxKeptText) : text;
}

std::vector<CLogRepeats::SLine> CLogRepeats::Take(bool all) {
    const double now = Now();
    std::vector<SLine> counts;
    std::lock_guard<std::mutex> lock(m_Mutex);
    Sweep(now, all, &counts);
    return counts;
}

size_t CLogRepeats::Kinds() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Windows.size();
}

CLogRepeats& LogRepeats() {
    // Never destroyed: threads still logging while the process ends may reach it.
    static CLogRepeats* const repeats = new CLogRepeats();
    return *repeats;
}

namespace {
void WriteCounts(const std::vector<CLogRepeats::SLine>& counts) {
    for (const CLogRepeats::SLine& count : counts) VLOG(count.level, count.text);
}
}  // namespace

// A logger's serial starts at 1, so 0 stands for having no logger. The counts are written here,
// before the caller writes the line they precede.
bool AdmitRepeatedLine(const char* site, const std::string& kind, int level) {
    std::vector<CLogRepeats::SLine> counts;
    CLogger* logger = CLogger::m_Instance;
    const bool write = LogRepeats().Admit(site, kind, level, &counts, logger ? logger->Serial() : 0);
    WriteCounts(counts);
    return write;
}

void WriteRepeatedLine(const char* site, const std::string& kind, int level, const std::string& text) {
    VLOG(level, text);
    LogRepeats().Written(site, kind, text);
}

void FlushLogRepeats() { WriteCounts(LogRepeats().Take(true)); }

}  // namespace velko
