/*
 * Checks how caught exceptions are described, counted and logged. Helpers throw and report inside
 * the catch block, because the functions under test read the exception currently being handled.
 * Lines are then read back from a memory logger that each test installs when it needs one. The
 * counts are shared by the whole process, so tests that depend on them clear them first.
 */
#include "common/base/SwallowedException.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "common/base/Logger.h"
#include "common/base/Thread.h"

namespace velko {
namespace {

size_t CountLines(CMemoryLogger& log, const std::string& text) {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line holding the text twice still counts once.
    for (const auto& line : log.Lines()) n += line.find(text) != std::string::npos;
    return n;
}

// The thrown type is the deduced E, which becomes part of the cause: passing 42 reports an int.
template <class E>
uint64_t ThrowAndReport(const char* site, E e) {
    try {
        throw e;
    } catch (...) {
        return LogSwallowedException(site);
    }
}

TEST(SwallowedException, FirstOfEachCauseIsLoggedWithItsTextAndRepeatsOnlyCounted) {
    ForgetSwallowedExceptions();
    CMemoryLogger log(1);
    // Of these 100 throws only numbers 1, 10 and 100 write a line, which gives the three lines
    // checked below.
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(uint64_t(i), ThrowAndReport("Site A", std::runtime_error("disk gone")));
    EXPECT_EQ(1u, CountLines(log, "Site A: exception std::runtime_error: disk gone (caught and dropped"));
    EXPECT_EQ(1u, CountLines(log, "Site A: exception std::runtime_error caught and dropped 10 times"));
    EXPECT_EQ(1u, CountLines(log, "Site A: exception std::runtime_error caught and dropped 100 times"));
    EXPECT_EQ(3u, log.Lines().size());
    // Another type at the same site, and the same type at another site, are other causes.
    EXPECT_EQ(1u, ThrowAndReport("Site A", 42));
    EXPECT_EQ(1u, ThrowAndReport("Site B", std::runtime_error("x")));
    EXPECT_EQ(1u, CountLines(log, "Site A: exception int (caught and dropped"));
    EXPECT_EQ(1u, CountLines(log, "Site B: exception std::runtime_error: x"));
}

TEST(SwallowedException, CountForASiteWithItsOwnLine) {
    ForgetSwallowedExceptions();
    std::string logged;
    for (int i = 1; i <= 12; ++i) {
        try {
            throw std::logic_error("x");
        } catch (...) {
            uint64_t n = 0;
            // Throws 2 to 9, 11 and 12 return false. The repeat suffix is empty for a count of 1,
            // hence "1;" and then "10 (10 times);".
            if (CountSwallowedException("own", &n)) logged += std::to_string(n) + SwallowedRepeats(n) + ";";
        }
    }
    EXPECT_EQ("1;10 (10 times);", logged);
}

TEST(SwallowedException, ThreadsThatThrowAreLoggedOncePerCause) {
    ForgetSwallowedExceptions();
    CMemoryLogger log(1);
    struct S {
        static void Throw(void*) { throw std::runtime_error("boom"); }
        static void ThrowInt(void*) { throw 7; }
    };
    // Six threads throw but there are only two causes. Each reaches a count of 3, and 2 and 3 are
    // not powers of ten, so one line per cause remains.
    for (int i = 0; i < 3; ++i) {
        for (auto fn : {&S::Throw, &S::ThrowInt}) {
            CThread t(fn, nullptr);
            ASSERT_EQ(0, t.Run());
            // Joining before the next thread starts keeps the throws in sequence and the report
            // finished before the log is read.
            EXPECT_EQ(0, t.Join(-1));
        }
    }
    EXPECT_EQ(1u, CountLines(log, "Thread function: exception std::runtime_error: boom"));
    EXPECT_EQ(1u, CountLines(log, "Thread function: exception int (caught"));
    EXPECT_EQ(2u, log.Lines().size());
}

TEST(SwallowedException, ACatchAllNamesTheTypeAndTextOfWhatItCaughtAndNothingOutsideOne) {
    struct SCase {
        std::function<void()> raise;
        const char* expected;
    };
    // The expected texts are prefixes, since the demangled string type goes on with its template
    // arguments. The int and the string are no std::exception, so no text follows their type.
    const SCase cases[] = {
        {[] { throw std::runtime_error("disk I/O error"); }, "std::runtime_error: disk I/O error"},
        {[] { throw 7; }, "int"},
        {[] { throw std::string("text"); }, "std::__cxx11::basic_string"},
    };
    CMemoryLogger log(4);
    for (const SCase& c : cases) {
        std::string caught;
        try {
            c.raise();
        } catch (...) {
            // Describing the exception rethrows and catches it internally, yet it stays current
            // until this block ends, so the second call still sees it.
            caught = CaughtException();
            LogCurrentException("Commit", 2);
        }
        EXPECT_EQ(caught.rfind(c.expected, 0), 0u) << caught;
        EXPECT_TRUE(log.Contains(std::string("Commit: caught ") + c.expected)) << c.expected;
    }
    // Every time, not once per cause: the caller chose a site that does not repeat endlessly.
    for (int i = 0; i < 3; ++i) {
        try {
            throw std::runtime_error("again");
        } catch (...) {
            LogCurrentException("Repeat");
        }
    }
    EXPECT_EQ(3u, CountLines(log, "Repeat: caught std::runtime_error: again"));
    // Outside a catch block there is nothing to name, and nothing ends the process.
    EXPECT_EQ(CaughtException(), "nothing");
    EXPECT_EQ(CurrentExceptionText(), "");
}

}  // namespace
}  // namespace velko
