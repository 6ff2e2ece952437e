#pragma once
// Helpers of this folder's tests: peers run by argv in the background (a Python HTTPS server,
// tinyproxy), a self-signed certificate made with the openssl tool, loopback ports.
#include <string>

#include "common/os/testing/LoopbackGuardCheck.h"
#include "common/text/testing/TestSupport.h"

namespace velko::http_testing {

using velko::testing::CProcess;
using velko::testing::CTempDir;
using velko::testing::FreePort;
using velko::testing::PortAccepts;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WaitUntil;
using velko::testing::WriteFile;

// A self-signed certificate for 127.0.0.1 and localhost: dir/cert.pem, dir/key.pem.
inline bool MakeCertificate(const CTempDir& dir) {
    return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", dir.File("key.pem"), "-out", dir.File("cert.pem"), "-days", "2",
                       "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                      "", "") == 0;
}

}  // namespace velko::http_testing
