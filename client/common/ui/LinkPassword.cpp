#include "client/common/ui/LinkPassword.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace velko::ui {

CResult<std::string> GenerateLinkPassword() {
    constexpr unsigned kAlphabetSize = sizeof kLinkPasswordAlphabet - 1;
    // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that
    // every character is equally likely.
    constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;
    std::string password;
    while (password.size() < kLinkPasswordLength) {
        uint8_t bytes[32];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return PosixError("draw a link password", errno);
        }
        for (ssize_t i = 0; i < got && password.size() < kLinkPasswordLength; ++i)
            if (bytes[i] < kLimit) password += kLinkPasswordAlphabet[bytes[i] % kAlphabetSize];
    }
    return password;
}

}  // namespace velko::ui
