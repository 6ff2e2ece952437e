#pragma once
// A real session and connection manager for the engine's tests against the service emulator on
// loopback (account "R1"). A fixture derives from it, declares its bridge and core after these
// members (so that they are destroyed first), calls StartSession in SetUp and, after halting its
// core and bridge, StopSession in TearDown.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/sync/engine/testing/EngineTestSupport.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::sync::testing {

class CLoggedInSessionTest : public ::testing::Test {
protected:
    // The emulator and an initialised session, not connected yet. Call it under
    // ASSERT_NO_FATAL_FAILURE: a failure here ends the set-up.
    void StartSession() {
        ASSERT_TRUE(m_Emulator.Start({"--account", "rcid=R1", "key=K3yzq", "--client-home", m_Home.Path()}))
            << m_Emulator.Log();
        m_Settings.emplace(m_Home.Path(), &m_Manager);
        SetSecretStoreBackend(platform::CSecretStore::kFilesOnly);
        m_Loop = platform::CEventLoop::Current();
        m_Config = std::make_unique<CConfiguration>();
        ASSERT_TRUE(m_Config->LoadSettings("1"));
        m_Connections = std::make_unique<CConnectionManager>();
        m_Session = std::make_unique<CBasicProtocol>();
        m_Connections->Initialize(m_Config.get(), m_Session.get());
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<session_test::CQuietReachability>(); });
        ASSERT_TRUE(m_Session->Initialize(m_Config.get(), m_Connections.get()));
    }
    // After the fixture halted what it attached to the session.
    void StopSession() {
        if (m_Session) m_Session->Halt();
        if (m_Connections) m_Connections->Stop();
        if (m_Loop) Pump([] { return CSslConnection::RunningThreads() == 0; }, 15);
        m_Session.reset();
        m_Connections.reset();
        m_Config.reset();
        m_Settings.reset();
    }

    // Turns the main loop until done() or the time is up.
    bool Pump(const std::function<bool()>& done, double seconds = 30) {
        return velko::testing::WaitUntil(
            [&] {
                m_Loop->RunInMode(0.002, false);
                return done();
            },
            seconds);
    }
    void LogIn() {
        m_Session->Connect();
        ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }, 60))
            << m_Emulator.Log();
    }

    CLevelLogger m_Log{4};
    velko::testing::CTempFolder m_Home;
    velko::testing::CTempFolder m_Files;
    velko::testing::CEmulator m_Emulator;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    session_test::CSilentManager m_Manager;
    platform::CEventLoop* m_Loop = nullptr;
    std::unique_ptr<CConfiguration> m_Config;
    std::unique_ptr<CConnectionManager> m_Connections;
    session_test::CFakeNotifier m_Notifier;
    std::unique_ptr<CBasicProtocol> m_Session;
};

}  // namespace velko::sync::testing
