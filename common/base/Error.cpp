/*
 * Turns error values into the text a log line shows. A connection-layer error is worded by its
 * domain: errno values through strerror, SSL codes through the table below, and the rest as bare
 * numbers. A failed system call takes the other path: PosixError captures the reason together with
 * the caller's context, and Text later joins the parts that are present. Nothing is kept between
 * calls.
 */
#include "common/base/Error.h"

#include <cstring>
#include <sstream>

#include "common/base/Logger.h"

namespace velko {

namespace {
// Keys are the negative codes cast to unsigned, so a lookup must cast the same way: -9800 is
// stored as 4294957496 where unsigned has 32 bits. The codes have a gap between -9840 and -9844.
// The last entry's null name, not its value 0, ends the search, so new entries go above it.
const SKeyword kSslErrors[] = {
    {unsigned(-9800), "SSL protocol error."},
    {unsigned(-9801), "The cipher suite negotiation failed."},
    {unsigned(-9802), "A fatal alert was encountered."},
    {unsigned(-9803), "Function is blocked; waiting for I/O. This is not fatal."},
    {unsigned(-9804), "An attempt to restore an unknown session failed."},
    {unsigned(-9805), "The connection closed gracefully."},
    {unsigned(-9806), "The connection closed due to an error."},
    {unsigned(-9807), "Invalid certificate chain."},
    {unsigned(-9808), "Bad certificate format."},
    {unsigned(-9809), "An underlying cryptographic error was encountered."},
    {unsigned(-9810), "Internal error."},
    {unsigned(-9811), "Module attach failure."},
    {unsigned(-9812), "Certificate chain is valid, but root is not trusted."},
    {unsigned(-9813), "No root certificate for the certificate chain."},
    {unsigned(-9814), "The certificate chain had an expired certificate."},
    {unsigned(-9815), "The certificate chain had a certificate that is not yet valid."},
    {unsigned(-9816), "The server closed the session with no notification."},
    {unsigned(-9817), "An insufficient buffer was provided."},
    {unsigned(-9818), "A bad SSL cipher suite was encountered."},
    {unsigned(-9819), "An unexpected message was received."},
    {unsigned(-9820), "A bad record MAC was encountered."},
    {unsigned(-9821), "Decryption failed."},
    {unsigned(-9822), "A record overflow occurred."},
    {unsigned(-9823), "Decompression failed."},
    {unsigned(-9824), "The handshake failed."},
    {unsigned(-9825), "A bad certificate was encountered."},
    {unsigned(-9826), "An unsupported certificate format was encountered."},
    {unsigned(-9827), "The certificate was revoked."},
    {unsigned(-9828), "The certificate expired."},
    {unsigned(-9829), "The certificate is unknown."},
    {unsigned(-9830), "An illegal parameter was encountered."},
    {unsigned(-9831), "An unknown certificate authority was encountered."},
    {unsigned(-9832), "Access was denied."},
    {unsigned(-9833), "A decoding error occurred."},
    {unsigned(-9834), "A decryption error occurred."},
    {unsigned(-9835), "An export restriction occurred."},
    {unsigned(-9836), "A bad protocol version was encountered."},
    {unsigned(-9837), "There is insufficient security for this operation."},
    {unsigned(-9838), "An internal error occurred."},
    {unsigned(-9839), "The user canceled the operation."},
    {unsigned(-9840), "No renegotiation is allowed."},
    {unsigned(-9844), "The peer dropped the connection before responding."},
    {unsigned(-9845), "Decryption failed."},
    {unsigned(-9846), "A bad record MAC was encountered."},
    {unsigned(-9847), "A record overflow occurred."},
    {unsigned(-9848), "A configuration error occurred."},
    {0, nullptr},
};
}  // namespace

// Every domain yields some text, so a caller can log the result without checking the domain first.
std::string GetErrorMessage(const TError& error) {
    std::ostringstream s;
    switch (error.domain) {
        case TError::kOSStatus:
            // Linux has no OSStatus names; the code alone identifies it.
            s << "OS(" << error.code << ":" << "<unknown>" << "):";
            break;
        case TError::kPosix:
            s << "(" << error.code << "): " << strerror(int(error.code));
            break;
        case TError::kSSL:
            // A code the table lacks, such as -9841, comes back from GetKeywordName as
            // "<unknown>"; the number printed before it still identifies the error.
            s << "SSL(" << error.code << "): " << GetKeywordName(kSslErrors, unsigned(error.code));
            break;
        default:
            // Also taken by a default-constructed TError, whose domain 0 is none of the
            // enumerators: it reads "Domain: 0 Error code: 0".
            s << "Domain: " << error.domain << " Error code: " << error.code;
    }
    return s.str();
}

// For example, context "open /x", reason "No such file or directory" and code 2 give "open /x: No
// such file or directory (code 2)".
std::string SError::Text() const {
    std::string text = context;
    // The colon is added only between two parts, so a reason without a context stands alone.
    if (!reason.empty()) text += (text.empty() ? "" : ": ") + reason;
    if (code != 0) text += " (code " + std::to_string(code) + ")";
    return text;
}

SError PosixError(std::string context, int error) {
    char buffer[256];
    // The result is used as a pointer, which is the GNU form of strerror_r: it may point to a
    // constant string and leave buffer untouched, so read text, not buffer. SError copies it into
    // a string before buffer goes out of scope.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return SError{std::move(context), text ? text : "", error};
}

}  // namespace velko
