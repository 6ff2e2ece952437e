#pragma once
// A host for the change processing's memories: a sync database with its tables and the path
// cache over them (CTablesFixture, with the virtual clock installed), a loop on that clock that
// the test runs itself, and the two settings the memories read. Test thread only.
#include <string>
#include <vector>

#include "Agent/sync/changes/ChangesHost.h"
#include "Agent/sync/store/PathCache.h"
#include "Agent/sync/store/testing/TablesTestSupport.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/Waits.h"

namespace velko::sync::testing {

class CChangesHost : public IChangesHost {
public:
    CChangesHost() : m_Loop(&m_Tables.m_Clock.Clock()) {
        m_Paths.Initialize(m_Tables.m_Items, m_Tables.m_Projects, 50);
    }
    ~CChangesHost() { m_Paths.Halt(); }

    CRunLoop Loop() override { return CRunLoop(&m_Loop); }
    CPathCache& Paths() override { return m_Paths; }
    std::vector<std::string> PushDelayExtensions() override { return m_Extensions; }
    bool DeleteDeferralsDisabled() override { return m_DeferralsDisabled; }

    // Moves the virtual clock, letting the loop's timers fire on the way.
    void Advance(double seconds) { velko::testing::AdvanceLoop(m_Tables.m_Clock.Clock(), m_Loop, seconds); }
    platform::CVirtualClock& Clock() { return m_Tables.m_Clock.Clock(); }
    // Wall-clock seconds since 1970, as file modification times count.
    int64_t WallNow() {
        return static_cast<int64_t>(Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    }

    CTablesFixture m_Tables;
    platform::CEventLoop m_Loop;
    CPathCache m_Paths;
    std::vector<std::string> m_Extensions;
    bool m_DeferralsDisabled = false;
};

}  // namespace velko::sync::testing
