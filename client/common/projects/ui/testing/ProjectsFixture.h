/*
 * Tests drive everything by hand here: a helper delivers an agent event to the port or moves the
 * clock, and Pump then runs the loop so the list can react. The XML helper turns rows into the
 * payload of the two listing answers. Nothing waits for real time, because the loop takes its time
 * from the virtual clock.
 */
#pragma once
// What the projects windows' tests share: a projects list on a virtual clock over a recording
// port, its cache in a private folder, the settings the windows read, and helpers that answer
// as the agent would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/projects/ui/SelectionSettings.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"

namespace velko::projects::testing {

struct SRow {
    std::string id, name, extra = {};
};

// Values are joined in unescaped, so extra can carry whole elements, while an id or name must not
// contain markup characters.
inline std::string ProjectListXml(const std::vector<SRow>& rows) {
    std::string xml = "<project-list>";
    for (const SRow& r : rows)
        xml += "<project><id>" + r.id + "</id><name>" + r.name + "</name><owner>Bob</owner>" + r.extra + "</project>";
    return xml + "</project-list>";
}

class CProjectsFixture : public ::testing::Test {
protected:
    CProjectsFixture() : loop(&clock) {
        list = std::make_unique<CProjectsList>(port, loop, cache.File("subscribed_projects.plist"), [] {
            SProjectsSettings s;
            s.Me = {"ann"};
            s.MasterProjectFolder = "/nonexistent/Projects";
            return s;
        });
        Pump();
    }
    // The lambda reads the member at each call, so a test can change settings after handing out
    // the reader, which must not outlive the fixture.
    TSubscriptionSettingsReader Settings() {
        return [this] { return settings; };
    }
    void Pump() {
        for (int i = 0; i < 3; ++i) loop.RunInMode(0, false);
    }
    void Advance(double seconds) {
        clock.Advance(seconds);
        loop.ClockChanged();
        Pump();
    }
    void NotSubscribed(const std::vector<SRow>& rows) {
        port.Deliver("sync_response",
                     {{"command", "not-subscribed-projects"}, {"result", "0"}, {"project-list", ProjectListXml(rows)}});
        Pump();
    }
    void Subscribed(const std::vector<SRow>& rows) {
        port.Deliver("sync_response", {{"command", "subscribed-projects"}, {"project-list", ProjectListXml(rows)}});
        Pump();
    }
    // Unlike the two listing helpers this does not pump; the test calls Pump itself when the
    // answer needs loop passes.
    void SubscribeAnswer(const std::string& id, const std::string& result) {
        port.Deliver("sync_response", {{"command", "subscribe"}, {"project-id", id}, {"result", result}});
    }
    size_t Count(const std::string& command) const {
        size_t n = 0;
        for (const std::string& c : port.Commands()) n += c == command;
        return n;
    }

    velko::testing::CTempFolder cache;
    platform::CVirtualClock clock;
    platform::CEventLoop loop;
    CRecordingPort port;
    SSubscriptionSettings settings{true, true, false, 0, 0};
    // Declared last so that it is destroyed first, while the port and loop it was given still
    // exist.
    std::unique_ptr<CProjectsList> list;
};

}  // namespace velko::projects::testing
