#pragma once
// Error values. TError is the connection layer's code with its domain. SError is what a
// CResult (common/base/Result.h) carries: what was being done and on what, and why, so the line
// that reports it needs nothing else (PosixError("open /x/settings.json", errno)).
#include <string>

namespace velko {

// Error value of the connection layer.
struct TError {
    enum EDomain { kPosix = 1, kOSStatus = 2, kSSL = 3 };
    long domain = 0;
    long code = 0;
};
std::string GetErrorMessage(const TError& error);

struct SError {
    std::string context;  // what was being done, on what: "store settings in /x/settings.json"
    std::string reason;   // why: "No space left on device", an exception's what()
    int code = 0;         // errno or the library's own code; 0 when there is none

    // "context: reason", with " (code N)" when there is a code; either part may be missing.
    std::string Text() const;
};

// A failed system call: the reason is strerror's text of the errno value.
SError PosixError(std::string context, int error);

}  // namespace velko
