#pragma once
// Repeated log lines. A line that a burst repeats (the same call site writing the same kind of
// line again, whatever ids and names it carries) is written the first time; its repeats within
// the next kWindow seconds are only counted. Once that window is over, the count is written as
// one line: the window's first line followed by " ... repeated N times in S s"; the next repeat
// after it starts a new window and is written again. So a site that repeats without pause
// writes two lines a window, however fast it goes. Lines of another site, and lines of another
// kind at the same site (a caller that tells errors apart passes their code as the kind), are
// counted apart and never hidden by these.
//
//     VLOG_REPEATS(4, "Transfer: file ID " << fileId << " not found");
//     VLOG_REPEATS_KIND(3, code, "Sync error: " << code);
//
// A count is written with the next line of its own site and kind once the window is over; the
// count of a burst that stopped is written with the next repeat-limited line of any site after
// its window, or by FlushLogRepeats. Only lines whose level is enabled are counted, and a count
// is written at its line's level. Time is the process-wide monotonic clock (platform::Clock),
// read at each line, so tests drive the windows with a virtual clock.
//
// Threads: any. One mutex guards the counts; no line is written while it is held.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <map>
#include <vector>

#include "common/base/Logger.h"
#include "common/base/RefCounted.h"

namespace velko {

namespace platform {
class IClock;
}

class CLogRepeats : private CNoncopyable {
public:
    static constexpr double kWindow = 60.0;
    // Site and kind pairs counted at once; a line of one more pair is written uncounted.
    static constexpr size_t kMaxKinds = 1024;
    // The longest first line kept for its count's line.
    static constexpr size_t kMaxKeptText = 300;

    struct SLine {
        int level = 0;
        std::string text;
    };

    // clock: null reads the process-wide clock at each call.
    explicit CLogRepeats(platform::IClock* clock = nullptr, double window = kWindow, size_t maxKinds = kMaxKinds);

    // One more line of (site, kind) at level, for the logger of that serial (CLogger::Serial).
    // True: write it, then hand its text to Written. The counts of windows that are over are
    // appended to *counts, to be written first. A line for another logger than the last one
    // forgets every count: their first lines went to the other logger (tests install one each).
    bool Admit(const std::string& site, const std::string& kind, int level, std::vector<SLine>* counts,
               uint64_t logger = 0);
    // The text of a line that Admit let through: the first of its window, repeated in its count.
    void Written(const std::string& site, const std::string& kind, const std::string& text);
    // Takes out the counts of the windows that are over, or of every window with repeats when
    // `all` (what is counted so far is then written, and the next line starts a new window).
    std::vector<SLine> Take(bool all);
    // Pairs counted now.
    size_t Kinds();

private:
    struct SWindow {
        double start = 0;
        double last = 0;  // the last repeat
        int level = 0;
        uint64_t repeats = 0;
        std::string first;
    };
    double Now();
    static std::string Key(const std::string& site, const std::string& kind);
    static SLine CountLine(const SWindow& window);
    // Under m_Mutex: moves the counts of windows over at `now` (all with `all`) to *counts and
    // forgets those windows.
    void Sweep(double now, bool all, std::vector<SLine>* counts);

    platform::IClock* m_Clock;
    const double m_Window;
    const size_t m_MaxKinds;
    std::mutex m_Mutex;
    std::map<std::string, SWindow> m_Windows;  // guarded by m_Mutex
    double m_NextSweep = 0;                     // guarded by m_Mutex
    uint64_t m_Logger = 0;                      // guarded by m_Mutex
};

// The process-wide counts the macros use: made on first use, never destroyed.
CLogRepeats& LogRepeats();
// The macros' steps: Admit (writing the counts due first) and the line itself.
bool AdmitRepeatedLine(const char* site, const std::string& kind, int level);
void WriteRepeatedLine(const char* site, const std::string& kind, int level, const std::string& text);
// Writes every count not written yet (tests; before the logger goes away).
void FlushLogRepeats();

#define VELKO_LOG_SITE_TEXT2(line) #line
#define VELKO_LOG_SITE_TEXT(line) VELKO_LOG_SITE_TEXT2(line)

#define VLOG_REPEATS_KIND(level, kind, text)                                                         \
    do {                                                                                             \
        if (::velko::LogEnabled(level)) {                                                            \
            const char* velko_site_ = __FILE__ ":" VELKO_LOG_SITE_TEXT(__LINE__);                    \
            const std::string velko_kind_{kind};                                                     \
            if (::velko::AdmitRepeatedLine(velko_site_, velko_kind_, level)) {                       \
                std::ostringstream velko_text_;                                                      \
                velko_text_ << text;                                                                 \
                ::velko::WriteRepeatedLine(velko_site_, velko_kind_, level, velko_text_.str());      \
            }                                                                                        \
        }                                                                                            \
    } while (0)

#define VLOG_REPEATS(level, text) VLOG_REPEATS_KIND(level, std::string(), text)

}  // namespace velko
