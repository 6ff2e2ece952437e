#pragma once
// Everything the smart locks, watchers and the manager share: the ports to the agent, the
// account, the popups, the office program and the desktop, the locked-files list and the clock.
// The owner (the status program, or a test) keeps every referenced object alive longer than the
// manager and its watchers and smart locks.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/collaboration/DelayedCalls.h"
#include "client/collaboration/LockedFilesList.h"
#include "client/collaboration/OfficeBackend.h"
#include "client/collaboration/Ports.h"
#include "client/collaboration/SmartLockBadge.h"
#include "platform/clock/Clock.h"

namespace velko::collab {

// The desktop's services smart locking uses beside the office program.
class IDesktop {
public:
    virtual ~IDesktop() = default;
    virtual bool CopyToClipboard(const std::string& text) = 0;
    virtual bool OpenUrl(const std::string& url) = 0;
    // The service's web base URL and the signed direct link path of a file ("/filelink/..."); empty
    // when there is none (no direct-link key in the server settings).
    virtual std::string WebBaseUrl() const = 0;
    virtual std::string DirectLinkPath(const std::string& userId, const std::string& fileId) const = 0;
    virtual std::string CellId() const = 0;
    virtual bool FileExists(const std::string& path) const = 0;
    // Content modification time (seconds since 1970, sub-second part kept); nullopt when unreadable.
    virtual std::optional<double> ModificationTime(const std::string& path) const = 0;
};

struct SCollabContext {
    IAgentChannel& agent;
    IAccountView& account;
    IUserNotifications& popups;
    IOfficeBackend& office;
    IDesktop& desktop;
    LockedFilesList& lockedFiles;
    platform::IClock& clock;
    CDelayedCalls& delayed;
    IProjectPaths& projects;
    std::function<std::unique_ptr<ISmartLockBadge>()> makeBadge;
};

}  // namespace velko::collab
