#include "tests/support/Tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "tests/support/Network.h"
#include "tests/support/Waits.h"

namespace velko::testing {

bool MakeCertificate(const std::string& prefix, const std::string& caPrefix, const std::string& subject,
                     const std::string& altNames) {
    std::vector<std::string> req = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", prefix + ".key", "-subj", subject};
    if (caPrefix.empty()) {
        req.insert(req.end(), {"-x509", "-days", "2", "-out", prefix + ".crt"});
        if (!altNames.empty()) req.insert(req.end(), {"-addext", "subjectAltName=" + altNames});
        return RunProgram(req) == 0;
    }
    // Signing takes two runs: the first writes the new key and a request, the second turns the
    // request into a certificate with the CA's key.
    req.insert(req.end(), {"-out", prefix + ".csr"});
    if (RunProgram(req) != 0) return false;
    return RunProgram({"openssl", "x509", "-req", "-in", prefix + ".csr", "-CA", caPrefix + ".crt", "-CAkey",
                       caPrefix + ".key", "-CAcreateserial", "-days", "2", "-out", prefix + ".crt"}) == 0;
}

std::string CertificateSha256(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return {};
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    std::string hex;
    // x is null when the file holds no PEM certificate; hex then stays empty, and X509_free
    // accepts null.
    if (x && X509_digest(x, EVP_sha256(), digest, &length) == 1) {
        static const char kDigits[] = "0123456789abcdef";
        for (unsigned i = 0; i < length; ++i) {
            // High half first: byte 0xa7 gives 'a', then '7'.
            hex.push_back(kDigits[digest[i] >> 4]);
            hex.push_back(kDigits[digest[i] & 15]);
        }
    }
    X509_free(x);
    return hex;
}

std::string HexDecode(const std::string& hex) {
    std::string out;
    // A last unpaired digit is dropped: "0aff1" gives the two bytes 0x0a and 0xff. A pair that
    // doesn't begin with a number makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool COpenSslServer::Start(const std::string& prefix, const std::vector<std::string>& options,
                           const std::string& logPath) {
    CChildProcess::SOptions streams;
    streams.out = {-1, logPath, true};
    streams.errToOut = true;
    return Start(prefix, options, streams);
}

bool COpenSslServer::Start(const std::string& prefix, const std::vector<std::string>& options,
                           const CChildProcess::SOptions& streams) {
    port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", prefix + ".crt", "-key", prefix + ".key"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The wait below also ends when the process exits, so a rejected option fails at once instead
    // of after a minute; the closing Running() check turns that case into false.
    if (!m_Process.Start(argv, streams)) return false;
    // The limit only guards a hang: a loaded machine may take seconds to start the tool.
    return WaitUntil([&] { return PortAccepts(port) || !m_Process.Running(); }, 60.0) && m_Process.Running();
}

}  // namespace velko::testing
