/*
 * Doubles that let a test drive the edit sessions without real popups or an editor. Popup and open
 * calls become lines in a journal the test passes in by reference, so their order can be compared
 * with whatever else writes there. The delegate only gathers row indexes, and the public fields
 * set the answers beforehand.
 */
#pragma once
// Recording stand-ins of the edit sessions' ports for the tests (journal shared with the event
// sender's fake).
#include <functional>
#include <string>
#include <vector>

#include "client/statusapp/editsessions/LocalEditSessions.h"
#include "client/statusapp/events/testing/Fakes.h"

namespace velko::statusapp::testing {

class CFakeEditHost : public ILocalEditHost {
public:
    explicit CFakeEditHost(SJournal& j) : m_J(j) {}
    void ShowSessionPopup(int type, const std::string& path) override {
        m_J.Add("popup " + std::to_string(type) + " " + path);
    }
    void HideSessionPopup(const std::string& path) override { m_J.Add("hide " + path); }
    void MoveSessionPopup(const std::string& from, const std::string& to) override {
        m_J.Add("move popup " + from + " -> " + to);
    }
    // Leaves no journal line; a test has to look at iconFlag instead.
    void SetLocalEditSessions(bool any) override { iconFlag = any; }
    std::string UserId() const override { return userId; }
    // Calls done before returning, so the caller gets the result while still inside its own
    // OpenFile call.
    void OpenFile(const std::string& path, std::function<void(bool)> done) override {
        m_J.Add("open " + path);
        opened.push_back(path);
        done(openSucceeds);
    }
    void ShowUnableToOpen(const std::string& name) override { m_J.Add("unable to open " + name); }

    bool iconFlag = false;
    bool openSucceeds = true;
    std::string userId = "u7";
    std::vector<std::string> opened;
    SJournal& m_J;
};

struct CRecordingDelegate : ILocalEditSessionsDelegate {
    void SessionChangedAtIndex(size_t index) override { changed.push_back(index); }
    void RemoveSessionAtIndex(size_t index) override { removed.push_back(index); }
    std::vector<size_t> changed;
    std::vector<size_t> removed;
};

}  // namespace velko::statusapp::testing
