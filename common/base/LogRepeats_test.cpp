/*
 * Tests the repeat limiter at two levels. The table tests drive a private CLogRepeats with a
 * virtual clock through Play, which mimics the macros' order of steps and returns the lines in the
 * order they would be written. The fixture tests go through the real macros, a memory logger and
 * the process-wide counts, which is why they flush before and after each test.
 */
#include "common/base/LogRepeats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko {
namespace {

using platform::CVirtualClock;

// Events must be listed in order of time, since Play advances the clock by the difference between
// neighbours.
struct SEvent {
    double at;  // virtual seconds from the start
    const char* site;
    const char* kind;
};

// What the macros would write for the events: each line as "site/kind@t", the counts as the
// limiter words them, and at the end the counts still open (FlushLogRepeats).
std::vector<std::string> Play(const std::vector<SEvent>& events, size_t maxKinds = CLogRepeats::kMaxKinds) {
    // The start value does not show in the results: lines print the event's own time and counts
    // print differences.
    CVirtualClock clock(1000.0);
    CLogRepeats repeats(&clock, 60.0, maxKinds);
    std::vector<std::string> written;
    double now = 0;
    for (const SEvent& e : events) {
        clock.Advance(e.at - now);
        now = e.at;
        std::vector<CLogRepeats::SLine> counts;
        // Leaving out the logger argument passes serial 0 each time, so no event makes the limiter
        // forget its windows.
        const bool write = repeats.Admit(e.site, e.kind, 2, &counts);
        for (const auto& count : counts) written.push_back(count.text);
        if (!write) continue;
        std::ostringstream text;
        text << e.site << "/" << e.kind << "@" << e.at;
        written.push_back(text.str());
        // Without this step the closing count would have no first line to quote.
        repeats.Written(e.site, e.kind, text.str());
    }
    // Windows still open come out in key order, so A's count precedes B's even where B's line was
    // the later one.
    for (const auto& count : repeats.Take(true)) written.push_back(count.text);
    return written;
}

TEST(LogRepeats, BurstsAreWrittenOnceAndCountedTable) {
    struct SCase {
        const char* name;
        std::vector<SEvent> events;
        std::vector<std::string> written;
    };
    // In the second case the window opened at 0 counts the lines at 1, 2 and 30, hence 3 times in
    // 30 s. The line at 61 is past the 60 s window, so that count is written just before it. The
    // window it opens has no repeats and adds nothing at the end.
    const SCase cases[] = {
        {"a single line is written as it is", {{0, "A", ""}}, {"A/@0"}},
        {"repeats within the window are counted, and the count comes with the next line after it",
         {{0, "A", ""}, {1, "A", ""}, {2, "A", ""}, {30, "A", ""}, {61, "A", ""}},
         {"A/@0", "A/@0 ... repeated 3 times in 30 s", "A/@61"}},
        {"a burst that stopped has its count written by the next line of any site after its window",
         {{0, "A", ""}, {0.5, "A", ""}, {2, "A", ""}, {70, "B", ""}},
         {"A/@0", "A/@0 ... repeated 2 times in 2 s", "B/@70"}},
        {"another site is never hidden",
         {{0, "A", ""}, {1, "B", ""}, {2, "A", ""}, {3, "B", ""}},
         {"A/@0", "B/@1", "A/@0 ... repeated 1 times in 2 s", "B/@1 ... repeated 1 times in 2 s"}},
        {"another kind at the same site (an error of another code) is never hidden",
         {{0, "A", "RESOURCE_UNAVAILABLE"}, {1, "A", "RESOURCE_UNAVAILABLE"}, {2, "A", "FAILURE"}},
         {"A/RESOURCE_UNAVAILABLE@0", "A/FAILURE@2", "A/RESOURCE_UNAVAILABLE@0 ... repeated 1 times in 1 s"}},
        {"a line at the window's very end starts a new window without a count",
         {{0, "A", ""}, {60, "A", ""}}, {"A/@0", "A/@60"}},
        {"a line just inside the window is counted", {{0, "A", ""}, {59.5, "A", ""}},
         {"A/@0", "A/@0 ... repeated 1 times in 60 s"}},
        {"a site that comes back after a quiet spell is written again",
         {{0, "A", ""}, {5, "A", ""}, {500, "A", ""}},
         {"A/@0", "A/@0 ... repeated 1 times in 5 s", "A/@500"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Play(c.events), c.written);
    }
}

// A and B fill both places. C finds no expired window to replace, so both its lines are written
// and neither is counted. A still has its window, so its line at 1 is held back and appears only
// in the final count.
TEST(LogRepeats, WithNoRoomToCountOneMoreKindItsLinesAreWrittenUncounted) {
    const std::vector<std::string> written =
        Play({{0, "A", ""}, {0, "B", ""}, {0, "C", ""}, {1, "C", ""}, {1, "A", ""}}, 2);
    EXPECT_EQ(written, (std::vector<std::string>{"A/@0", "B/@0", "C/@0", "C/@1",
                                                 "A/@0 ... repeated 1 times in 1 s"}));
}

TEST(LogRepeats, ASiteRepeatingWithoutPauseWritesTwoLinesAWindow) {
    std::vector<SEvent> flood;
    // Steps of 0.25 are exact in binary, so a line falls precisely on each window's end. A window
    // holds 240 lines, the first written and 239 counted; the last comes 59.75 s after the start,
    // which rounds up to 60.
    for (int i = 0; i < 2400; ++i) flood.push_back({i * 0.25, "A", ""});  // 600 s, four a second
    const std::vector<std::string> written = Play(flood);
    // Ten windows: the first line of each, and the count of each.
    EXPECT_EQ(written.size(), 20u);
    EXPECT_EQ(written.front(), "A/@0");
    EXPECT_EQ(written[1], "A/@0 ... repeated 239 times in 60 s");
}

// Through the macros, the logger and the process-wide clock.
class LogRepeatsMacro : public ::testing::Test {
protected:
    // The counts outlive a single test, so leftovers are cleared before the virtual clock replaces
    // the time they were measured with.
    void SetUp() override {
        FlushLogRepeats();
        platform::SetClock(&m_Clock);
    }
    // Runs before the members are destroyed: the flush still needs m_Log and m_Clock, and the
    // process-wide clock must be reset before m_Clock goes away.
    void TearDown() override {
        FlushLogRepeats();
        platform::SetClock(nullptr);
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const auto& line : m_Log.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    CVirtualClock m_Clock{5000.0};
    // Level 3 lets the lines of ChunkNotFound and Refused through and leaves out the level 4 line
    // of Detail.
    CMemoryLogger m_Log{3};
};

// A site is a file and line, so all calls of one helper share a site, whatever id they pass.
// Expanding the macro in each test instead would make separate sites.
void ChunkNotFound(int id) { VLOG_REPEATS(3, "chunk of file ID " << id << " not found"); }
void Refused(const char* code) { VLOG_REPEATS_KIND(3, code, "refused: " << code); }
void Detail(int id) { VLOG_REPEATS(4, "detail " << id); }

// The clock stands still during the burst, so all 1000 calls fall in one window: one is written,
// 999 are counted, and the span is 0 s. After 61 s the next call writes the count and then its own
// line, three lines in all.
TEST_F(LogRepeatsMacro, TheFirstLineIsWrittenWithItsValuesAndTheCountFollowsTheBurst) {
    for (int id = 1; id <= 1000; ++id) ChunkNotFound(id);
    EXPECT_EQ(m_Log.Lines().size(), 1u);
    EXPECT_EQ(Count("chunk of file ID 1 not found"), 1u);
    m_Clock.Advance(61);
    ChunkNotFound(2000);
    EXPECT_EQ(Count("chunk of file ID 1 not found ... repeated 999 times in 0 s"), 1u);
    EXPECT_EQ(Count("chunk of file ID 2000 not found"), 1u);
    EXPECT_EQ(m_Log.Lines().size(), 3u);
}

TEST_F(LogRepeatsMacro, ErrorsOfAnotherKindAtOneSiteAreWrittenAndCountedApart) {
    for (int i = 0; i < 50; ++i) Refused("RESOURCE_UNAVAILABLE");
    Refused("FAILURE");
    Refused("FAILURE");
    // Checked before the flush, because each count line quotes its first line and would match
    // these texts too.
    EXPECT_EQ(Count("refused: RESOURCE_UNAVAILABLE"), 1u);
    EXPECT_EQ(Count("refused: FAILURE"), 1u);
    FlushLogRepeats();
    EXPECT_EQ(Count("refused: RESOURCE_UNAVAILABLE ... repeated 49 times"), 1u);
    EXPECT_EQ(Count("refused: FAILURE ... repeated 1 times"), 1u);
}

// The ten calls at a disabled level open no window. Had they done so, the line with 99 would be
// held back as a repeat once the level is raised.
TEST_F(LogRepeatsMacro, LinesOfALevelNotWrittenAreNotCounted) {
    for (int i = 0; i < 10; ++i) Detail(i);
    m_Log.SetTraceLevel(4);
    Detail(99);
    EXPECT_EQ(Count("detail 99"), 1u);
    FlushLogRepeats();
    EXPECT_EQ(Count("repeated"), 0u);
}

// Admit finds and opens the window under one lock, so just one of the 40000 calls is let through
// and 39999 are counted. Any thread may win, so the expected text leaves out the id. Joining first
// ensures that the winner has handed over its text before the flush.
TEST_F(LogRepeatsMacro, ManyThreadsAtOneSiteWriteOneLineAndEveryRepeatIsCounted) {
    constexpr int kThreads = 8, kLines = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i) ChunkNotFound(i);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(m_Log.Lines().size(), 1u);
    FlushLogRepeats();
    EXPECT_EQ(Count("... repeated " + std::to_string(kThreads * kLines - 1) + " times"), 1u);
}

}  // namespace
}  // namespace velko
