/*
 * Builds argument vectors for the settings program and the desktop opener, spawns them, and keeps
 * each child in a map until it has been reaped. The map's key is the id of the loop's watch on the
 * child's descriptor, so the callback can find its own child when the descriptor turns readable.
 */
#include "client/statusapp/events/ProgramStarter.h"

#include <sys/epoll.h>

#include "common/base/Logger.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

CProgramStarter::CProgramStarter(platform::CEventLoop& loop, std::string programFolder, std::string opener)
    : m_Loop(loop), m_ProgramFolder(std::move(programFolder)), m_Opener(std::move(opener)) {}

CProgramStarter::~CProgramStarter() {
    // The callbacks capture this, so the watches must be gone before the object is.
    for (auto& child : m_Children) m_Loop.RemoveFd(child.first);
}

std::vector<std::string> CProgramStarter::PreferencesArguments(const std::string& tab) const {
    std::vector<std::string> argv{m_ProgramFolder + "/quillfen-prefs"};
    if (!tab.empty()) {
        argv.emplace_back("--tab");
        argv.push_back(tab);
    }
    return argv;
}

std::vector<std::string> CProgramStarter::OpenerArguments(const std::string& target) const {
    // "--" is not understood by xdg-open; checked targets are absolute paths or web URLs, so
    // none can pass for an option.
    return {m_Opener, target};
}

bool CProgramStarter::OpenPreferences(const std::string& tab) {
    return Start(PreferencesArguments(tab), client::CChildProcess::EOutput::kInherited);
}

bool CProgramStarter::OpenWithDesktop(const std::string& target) {
    if (target.empty() || target[0] == '-') return false;
    // The opener prints the whole address when it fails; a page's login ticket stays out of
    // the log.
    return Start(OpenerArguments(target), client::CChildProcess::EOutput::kDiscarded);
}

bool CProgramStarter::RevealWithDesktop(const std::string& checkedPath) {
    // Cuts the last component: "/a/b" opens "/a", and "/a" opens "/" instead of an empty target,
    // which would be refused.
    const size_t slash = checkedPath.rfind('/');
    if (slash == std::string::npos) return false;
    return OpenWithDesktop(slash == 0 ? "/" : checkedPath.substr(0, slash));
}

bool CProgramStarter::Start(const std::vector<std::string>& argv, client::CChildProcess::EOutput output) {
    if (argv.empty()) return false;
    CResult<client::CChildProcess> spawned = client::CChildProcess::Spawn(argv[0], argv, output);
    if (!spawned) {
        VLOG(1, "Cannot start " << LogText(argv[0]) << ": " << spawned.Error().Text());
        return false;
    }
    auto child = std::make_unique<client::CChildProcess>(std::move(spawned.Value()));
    const int fd = child->Descriptor();
    // AddFd returns the id only after the callback has been built, so both share a heap cell that
    // is filled in afterwards.
    auto id = std::make_shared<platform::CEventLoop::Id>(0);
    *id = m_Loop.AddFd(fd, EPOLLIN, [this, id](uint32_t) {
        const auto found = m_Children.find(*id);
        if (found == m_Children.end()) return;
        int status = 0;
        // A child that cannot be reaped yet keeps its watch and its map entry, and a later wake-up
        // tries again.
        if (!found->second->Reap(false, &status)) return;
        // The watch is removed while the child still exists; erasing the entry destroys it.
        m_Loop.RemoveFd(*id);
        m_Children.erase(found);
    });
    // Adding the entry after the watch is fine because the callback runs on this same thread, once
    // control is back in the loop.
    m_Children.emplace(*id, std::move(child));
    return true;
}

}  // namespace velko::statusapp
