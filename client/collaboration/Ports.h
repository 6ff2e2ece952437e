#pragma once
// What the smart-locking models need of their surroundings, each behind a small interface so
// the models run without a bus, a window system or settings files and tests record every call.
//
// All of it is used on the program's main thread only; the objects passed to the models must
// outlive them.
#include <map>
#include <optional>
#include <string>

namespace velko::collab {

// An agent event's string values ("command", "path", ...).
using TEventValues = std::map<std::string, std::string>;

// Reads a value of an event; the empty string when absent.
const std::string& Value(const TEventValues& event, const char* key);
bool HasValue(const TEventValues& event, const char* key);
// A decimal integer value; `fallback` when absent or not a number (clamped to int).
int IntValue(const TEventValues& event, const char* key, int fallback = 0);

// The parts of a smart-locking popup link "smart-locking:<path>:<type>:<action>". The path may
// hold ":" itself (Linux file names do), so the type and action are the last two fields and the
// path is everything between the first and those.
struct SPopupAction {
    std::string prefix;
    std::string path;
    std::string type;
    std::string action;
};
// nullopt for a text with fewer than four fields; the prefix is not checked here.
std::optional<SPopupAction> ParsePopupLink(const std::string& text);

// Posting agent events. The bus implementation is CBusAgentChannel (BusAgentChannel.h).
class IAgentChannel {
public:
    virtual ~IAgentChannel() = default;
    virtual void Post(const std::string& agentId, const std::string& eventName, const TEventValues& values) = 0;
    // While true the agents hold back updates of registered open documents for confirmation;
    // while false they commit at once.
    virtual void AnnounceSmartLocking(bool on) = 0;
};

// The account values smart locking reads: those of the default account's settings.
class IAccountView {
public:
    virtual ~IAccountView() = default;
    virtual std::string Rcid() const = 0;
    virtual std::string UserId() const = 0;
    virtual bool SmartLocking() const = 0;  // "smart_locking"
    virtual bool SmartBadge() const = 0;    // "smart_badge"
    virtual int BadgeIntroduction() const = 0;
    virtual void SetBadgeIntroduction(int value) = 0;
    virtual std::string TeamNameForAgent(const std::string& agentId) const = 0;
};

// The popup manager of the status program, for the smart-lock popups ("SMARTLOCK:" + path).
class IUserNotifications {
public:
    virtual ~IUserNotifications() = default;
    virtual void ShowNotification(int type, const std::string& path) = 0;
    virtual void HideNotification(const std::string& path) = 0;
};

// Whether a path lies inside a synced project (the projects list).
class IProjectPaths {
public:
    virtual ~IProjectPaths() = default;
    virtual bool IsInSyncedProject(const std::string& path) const = 0;
};

}  // namespace velko::collab
