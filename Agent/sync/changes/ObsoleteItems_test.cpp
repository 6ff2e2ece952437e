// The hold-back of deletes on the virtual clock, over a database with a project in a regular
// root, one in a virtual root and an item in a folder that no project holds.
#include "Agent/sync/changes/ObsoleteItems.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Agent/sync/changes/testing/ChangesTestSupport.h"

namespace velko::sync {
namespace {

using testing::CChangesHost;
using testing::CTablesFixture;

enum EEvent {
    VANISH_REGULAR,  // an item of the regular root's project vanished
    VANISH_VIRTUAL,
    VANISH_ORPHAN,   // an item no project holds
    SCAN_REGULAR,    // the folder of the regular project's item was scanned
    ROOT_REGULAR,    // the regular root itself
    ROOT_VIRTUAL,
    ROOT_NULL,
    ENGINE_STARTED,
};

struct SObsoleteWorld {
    SObsoleteWorld() {
        CTablesFixture& t = m_Host.m_Tables;
        m_Regular = t.AddRoot(t.m_Dir.File("regular"));
        m_Virtual = CSyncRootPtr(new CSyncRoot(FS_TYPE_VIRTUAL, MASTER_PROJECT_FOLDER, t.m_Dir.File("virtual"), false));
        t.m_Projects.Create(m_Virtual.Get());
        m_InRegular = t.Add(t.AddProject(*m_Regular, "R")->id(), ITEM_TYPE_FILE, "r.txt");
        m_InVirtual = t.Add(t.AddProject(*m_Virtual, "V")->id(), ITEM_TYPE_FILE, "v.txt");
        // A top folder without its project row.
        m_Orphan = t.Add(t.Add(0, ITEM_TYPE_FOLDER, "loose")->id(), ITEM_TYPE_FILE, "o.txt");
    }
    void Happen(EEvent event) {
        switch (event) {
            case VANISH_REGULAR: m_Obsolete.Add(m_InRegular.Get()); break;
            case VANISH_VIRTUAL: m_Obsolete.Add(m_InVirtual.Get()); break;
            case VANISH_ORPHAN: m_Obsolete.Add(m_Orphan.Get()); break;
            case SCAN_REGULAR: m_Obsolete.PostponeProject(m_InRegular.Get()); break;
            case ROOT_REGULAR: m_Obsolete.PostponeRoot(m_Regular.Get()); break;
            case ROOT_VIRTUAL: m_Obsolete.PostponeRoot(m_Virtual.Get()); break;
            case ROOT_NULL: m_Obsolete.PostponeRoot(nullptr); break;
            case ENGINE_STARTED: m_Obsolete.OnNotifyEngineStarted(); break;
        }
    }

    CChangesHost m_Host;
    CObsoleteItems m_Obsolete{m_Host};
    CSyncRootPtr m_Regular, m_Virtual;
    CSyncItemPtr m_InRegular, m_InVirtual, m_Orphan;
};

TEST(ObsoleteItems, DeletesWaitUntilATenthOfASecondAfterFiveSecondsPastTheLatestVanishInARegularRoot) {
    struct SCase {
        const char* what;
        std::vector<std::pair<double, EEvent>> events;  // seconds from the start
        bool disabled;
        std::vector<std::pair<double, double>> asks;    // when, and the delay of any item's delete
    };
    const SCase cases[] = {
        {"three vanishes 2 s apart",
         {{0, VANISH_REGULAR}, {2, VANISH_REGULAR}, {4, VANISH_REGULAR}},
         false,
         {{4, 5.1}, {8.5, 0.6}, {9, 0}}},
        {"a vanish in a virtual root alone", {{0, VANISH_VIRTUAL}}, false, {{0, 0}}},
        {"a virtual vanish leaves a regular hold-back as it was",
         {{0, VANISH_REGULAR}, {3, VANISH_VIRTUAL}},
         false,
         {{3, 2.1}}},
        {"an item no project holds", {{0, VANISH_ORPHAN}}, false, {{0, 0}}},
        {"a scan of the item's folder", {{0, SCAN_REGULAR}}, false, {{1, 4.1}}},
        {"a scan of the regular root", {{0, ROOT_REGULAR}}, false, {{0, 5.1}}},
        {"a virtual root or none", {{0, ROOT_VIRTUAL}, {0, ROOT_NULL}}, false, {{0, 0}}},
        {"right after the engine starts", {{0, VANISH_REGULAR}, {1, ENGINE_STARTED}}, false, {{1, 0}}},
        {"holding back switched off", {{0, VANISH_REGULAR}}, true, {{0, 0}, {1, 0}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SObsoleteWorld w;
        w.m_Host.m_DeferralsDisabled = c.disabled;
        const double start = w.m_Host.Clock().Now();
        auto moveTo = [&](double at) { w.m_Host.Advance(start + at - w.m_Host.Clock().Now()); };
        EXPECT_EQ(w.m_Obsolete.ComputeItemDelay(w.m_InRegular.Get()), 0.0) << "nothing held at first";
        for (const auto& [at, event] : c.events) {
            moveTo(at);
            w.Happen(event);
        }
        for (const auto& [at, delay] : c.asks) {
            moveTo(at);
            // One time for every item, wherever it lies.
            for (const CSyncItemPtr& item : {w.m_InRegular, w.m_InVirtual, w.m_Orphan})
                EXPECT_NEAR(w.m_Obsolete.ComputeItemDelay(item.Get()), delay, 1e-9) << "at " << at;
        }
    }
}

}  // namespace
}  // namespace velko::sync
