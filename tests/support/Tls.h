#pragma once
// Certificates made with the openssl tool and `openssl s_server` as a TLS peer on loopback.
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace velko::testing {

// Makes prefix.key and prefix.crt (P-256): self-signed, or signed by the CA at caPrefix.
// altNames (e.g. "IP:127.0.0.1,DNS:localhost") adds a subjectAltName to a self-signed one.
bool MakeCertificate(const std::string& prefix, const std::string& caPrefix = {},
                     const std::string& subject = "/CN=127.0.0.1", const std::string& altNames = {});

// Lower-case hex SHA-256 of a PEM certificate file; empty when it cannot be read.
std::string CertificateSha256(const std::string& path);
// The bytes of a hex text (a digest as the pin lists hold it).
std::string HexDecode(const std::string& hex);

// `openssl s_server -quiet` on a free loopback port with prefix.crt and prefix.key; ready when
// Start returns true. Ended with the object.
class COpenSslServer {
public:
    // Standard input from /dev/null, standard output and error appended to logPath.
    bool Start(const std::string& prefix, const std::vector<std::string>& options, const std::string& logPath);
    // With the streams given (a benchmark counts what the server prints).
    bool Start(const std::string& prefix, const std::vector<std::string>& options,
               const CChildProcess::SOptions& streams);
    void Stop() { m_Process.Stop(); }
    bool Running() { return m_Process.Running(); }

    int port = 0;

private:
    CChildProcess m_Process;
};

}  // namespace velko::testing
