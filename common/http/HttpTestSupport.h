#pragma once
// Names of this folder's tests for the shared test support: peers run by argv in the background
// (a Python HTTPS server, tinyproxy), certificates made with the openssl tool, loopback ports.
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"
#include "tests/support/Waits.h"
#include "common/os/testing/LoopbackGuardCheck.h"

namespace velko::http_testing {

using CProcess = velko::testing::CChildProcess;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::FreePort;
using velko::testing::MakeCertificate;
using velko::testing::PortAccepts;
using velko::testing::ReadFile;
using velko::testing::RunProgram;
using velko::testing::WaitUntil;
using velko::testing::WriteFile;

}  // namespace velko::http_testing
