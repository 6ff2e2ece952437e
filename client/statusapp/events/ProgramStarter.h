#pragma once
// Starts the programs the tray opens, by argv (never a shell, never looked up through a PATH the
// bus could influence): the settings program "quillfen-prefs" beside the tray's executable, with
// "--tab <id>" (a running one takes the request and raises itself), and the desktop's opener
// "xdg-open" for checked paths and web pages. Each child is reaped when it ends, from the loop,
// through its pidfd: the GUI thread never waits for one.
//
// Thread: the loop's. The loop must outlive the starter; children still running when the
// starter goes are left to run (not signalled) and reaped by init.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/common/agents/ChildProcess.h"
#include "platform/runloop/EventLoop.h"

namespace velko::statusapp {

class CProgramStarter {
public:
    // programFolder: where "quillfen-prefs" lies; opener: the opener's full path.
    CProgramStarter(platform::CEventLoop& loop, std::string programFolder, std::string opener = "/usr/bin/xdg-open");
    ~CProgramStarter();
    CProgramStarter(const CProgramStarter&) = delete;
    CProgramStarter& operator=(const CProgramStarter&) = delete;

    // The argument vectors (tests read them without starting anything).
    std::vector<std::string> PreferencesArguments(const std::string& tab) const;
    std::vector<std::string> OpenerArguments(const std::string& target) const;

    bool OpenPreferences(const std::string& tab);
    bool OpenWithDesktop(const std::string& checkedPathOrUrl);
    // Shows the entry's folder.
    bool RevealWithDesktop(const std::string& checkedPath);

    // Started programs not yet reaped.
    size_t Running() const { return m_Children.size(); }
    // Starts argv[0] with argv; false (logged) when it cannot be started.
    bool Start(const std::vector<std::string>& argv,
               client::CChildProcess::EOutput output = client::CChildProcess::EOutput::kInherited);

private:
    platform::CEventLoop& m_Loop;
    const std::string m_ProgramFolder;
    const std::string m_Opener;
    std::map<platform::CEventLoop::Id, std::unique_ptr<client::CChildProcess>> m_Children;
};

}  // namespace velko::statusapp
