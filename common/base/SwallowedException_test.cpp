#include "common/base/SwallowedException.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/base/Logger.h"
#include "common/base/Thread.h"

namespace velko {
namespace {

size_t CountLines(CMemoryLogger& log, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.find(text) != std::string::npos;
    return n;
}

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
    for (int i = 0; i < 3; ++i) {
        for (auto fn : {&S::Throw, &S::ThrowInt}) {
            CThread t(fn, nullptr);
            ASSERT_EQ(0, t.Run());
            EXPECT_EQ(0, t.Join(-1));
        }
    }
    EXPECT_EQ(1u, CountLines(log, "Thread function: exception std::runtime_error: boom"));
    EXPECT_EQ(1u, CountLines(log, "Thread function: exception int (caught"));
    EXPECT_EQ(2u, log.Lines().size());
}

}  // namespace
}  // namespace velko
