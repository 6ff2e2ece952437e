/*
 * Lets a test act as the agent and as time. Answers go in through Subscribed and NotSubscribed,
 * which build the XML and deliver it to the port, and the program's requests come back out through
 * Requests. Nothing moves by itself: Pump runs the loop, and Advance moves the virtual clock and
 * then pumps.
 */
#pragma once
// What the projects tab's and the folder dialog's tests share: a private home, the projects list
// over a recording agent port on a virtual clock, and project list answers built from rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/common/projects/ProjectsList.h"
#include "client/common/projects/testing/RecordingPort.h"
#include "client/common/testing/ClientTestHome.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"

namespace velko::prefpane::testing {

// One project of an answer, written in braces by the tests; leaving out the last value gives an
// ordinary synced project.
struct SRow {
    std::string id, name, path;
    bool external = false;
};

// Values go into the XML unescaped, so rows must not contain markup characters such as an
// ampersand. The external element is written only when set.
inline std::string ProjectListXml(const std::vector<SRow>& rows) {
    std::string xml = "<project-list>";
    for (const SRow& r : rows)
        xml += "<project><id>" + r.id + "</id><name>" + r.name + "</name><local-path>" + r.path +
               "</local-path><owner>Bob</owner><known>1</known>" + (r.external ? "<external>1</external>" : "") +
               "</project>";
    return xml + "</project-list>";
}

class CProjectsFixture : public ::testing::Test {
protected:
    // The list keeps using port and loop, so it is declared after them and destroyed first;
    // likewise clock stands before the loop that reads it.
    CProjectsFixture() : loop(&clock) {
        list = std::make_unique<projects::CProjectsList>(port, loop, home.Config() + "/subscribed_projects.plist", [] {
            projects::SProjectsSettings s;
            s.Me = {"ann"};
            return s;
        });
    }
    void Pump() {
        // One round may queue work for the next, so four are run, each with a zero time.
        for (int i = 0; i < 4; ++i) loop.RunInMode(0, false);
    }
    void Advance(double seconds) {
        clock.Advance(seconds);
        // The loop is told that the clock jumped before it is run, so that timers now due can
        // fire.
        loop.ClockChanged();
        Pump();
    }
    void Subscribed(const std::vector<SRow>& rows) {
        port.Deliver("sync_response", {{"command", "subscribed-projects"}, {"project-list", ProjectListXml(rows)}});
        Pump();
    }
    void NotSubscribed(const std::vector<SRow>& rows) {
        port.Deliver("sync_response",
                     {{"command", "not-subscribed-projects"}, {"result", "0"}, {"project-list", ProjectListXml(rows)}});
        Pump();
    }
    // The posted sync requests with that command.
    std::vector<projects::TAgentEvent> Requests(const std::string& command) const {
        std::vector<projects::TAgentEvent> out;
        for (const auto& p : port.Posted) {
            auto it = p.Values.find("command");
            // An event without a command entry is skipped rather than treated as an error.
            if (p.EventName == "sync_request" && it != p.Values.end() && it->second == command) out.push_back(p.Values);
        }
        return out;
    }

    client::testing::CClientTestHome home;
    platform::CVirtualClock clock;
    platform::CEventLoop loop;
    projects::testing::CRecordingPort port;
    std::unique_ptr<projects::CProjectsList> list;
};

}  // namespace velko::prefpane::testing
