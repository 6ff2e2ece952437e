#include "common/base/SwallowedException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>

#include "common/base/Logger.h"

namespace velko {

namespace {

std::string CurrentExceptionType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && name) ? name : type->name();
    std::free(name);
    return text;
}

bool IsPowerOfTen(uint64_t n) {
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
}

struct SCounts {
    std::mutex mutex;
    std::map<std::string, uint64_t> seen;  // "site|type"
};

// Never destroyed: a detached thread may still report while the process exits.
SCounts& Counts() {
    static SCounts* counts = new SCounts;
    return *counts;
}

}  // namespace

std::string CurrentExceptionText() {
    if (!std::current_exception()) return {};
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {  // the exception helper itself
        return {};   // no std::exception: it has no text
    }
}

std::string CaughtException() noexcept {
    try {
        if (!std::current_exception()) return "nothing";
        std::string text = CurrentExceptionType();
        const std::string what = CurrentExceptionText();
        if (!what.empty()) text += ": " + what;
        return text;
    } catch (...) {  // the exception helper itself
        return "an exception (no memory to describe it)";
    }
}

void LogCurrentException(const char* context, int level) noexcept {
    try {
        VLOG(level, (context ? context : "?") << ": caught " << CaughtException());
    } catch (...) {  // the exception helper itself
        // The logger failed (no memory): nothing is left to report with.
        return;
    }
}

bool CountSwallowedException(const std::string& site, uint64_t* count) noexcept {
    uint64_t n = 0;
    try {
        std::string key = site + "|" + CurrentExceptionType();
        SCounts& c = Counts();
        std::lock_guard<std::mutex> lock(c.mutex);
        n = ++c.seen[key];
    } catch (...) {  // the exception helper itself
        n = 0;       // no memory for the count: log, rather than lose the report
    }
    if (count) *count = n;
    return n == 0 || IsPowerOfTen(n);
}

uint64_t LogSwallowedException(const char* site) noexcept {
    try {
        if (!site) site = "?";
        uint64_t count = 0;
        if (!CountSwallowedException(site, &count)) return count;
        std::string type = CurrentExceptionType();
        if (count <= 1) {
            std::string text = CurrentExceptionText();
            VLOG(1, site << ": exception " << type << (text.empty() ? "" : ": ") << text
                         << " (caught and dropped; repeats are counted)");
        } else {
            VLOG(1, site << ": exception " << type << " caught and dropped " << count << " times");
        }
        return count;
    } catch (...) {  // the exception helper itself
        return 0;    // nothing better to do: the report itself failed (no memory)
    }
}

void ReportSwallowedException(const char* site) noexcept { LogSwallowedException(site); }

void ForgetSwallowedExceptions() {
    SCounts& c = Counts();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.seen.clear();
}

}  // namespace velko
