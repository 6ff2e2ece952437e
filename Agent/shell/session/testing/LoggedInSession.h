#pragma once
// A real session and connection manager on the test's main loop, logging in to the service
// emulator on loopback (account "R1", its settings written into a private home). A fixture
// derives from it and:
//   - declares its logger and what it attaches to the session (modules, handlers) as members of
//     its own, so that they are destroyed before the session;
//   - may override BeforeInitialize to change the loaded settings or the session before the
//     session is initialised;
//   - calls StartSession, attaches its parts, then LogIn, each under ASSERT_NO_FATAL_FAILURE;
//   - in TearDown halts what it attached, then calls StopSession.
// Each test has an emulator of its own (CTest runs every test in a process of its own anyway).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "Agent/shell/net/ConnectionManager.h"
#include "Agent/shell/net/SslConnection.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::session_test {

class CLoggedInSessionTest : public ::testing::Test {
protected:
    // The emulator, the settings it wrote and an initialised session, not connected yet.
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
        BeforeInitialize();
        if (HasFatalFailure()) return;
        m_Connections->Initialize(m_Config.get(), m_Session.get());
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<CQuietReachability>(); });
        ASSERT_TRUE(m_Session->Initialize(m_Config.get(), m_Connections.get()));
    }
    // Settings loaded, session made, neither initialised.
    virtual void BeforeInitialize() {}

    // Connects (unless logged in) and waits for the login.
    void LogIn() {
        if (m_Session->ConnectionStatus() != kConnectionStatusLoggedIn) m_Session->Connect();
        ASSERT_TRUE(Pump([&] { return m_Session->ConnectionStatus() == kConnectionStatusLoggedIn; }))
            << m_Emulator.Log();
    }

    // After the fixture halted what it attached to the session. A reconnect attempt may still be
    // in its handshake: it logs until it ends, so the test's logger must outlive it.
    void StopSession() {
        if (m_Session) m_Session->Halt();
        if (m_Connections) m_Connections->Stop();
        if (m_Loop) {
            EXPECT_TRUE(Pump([] { return CSslConnection::RunningThreads() == 0; }));
        }
    }

    // Turns the main loop until done() or the time is up.
    bool Pump(const std::function<bool()>& done, double seconds = 60) {
        return velko::testing::Pump(*m_Loop, done, seconds);
    }

    velko::testing::CTempFolder m_Home;
    velko::testing::CTempFolder m_Files;
    velko::testing::CEmulator m_Emulator;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    CSilentManager m_Manager;
    platform::CEventLoop* m_Loop = nullptr;
    std::unique_ptr<CConfiguration> m_Config;
    std::unique_ptr<CConnectionManager> m_Connections;
    CFakeNotifier m_Notifier;
    std::unique_ptr<CBasicProtocol> m_Session;
};

}  // namespace velko::session_test
