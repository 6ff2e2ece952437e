#pragma once
// What the session needs of its neighbours, as interfaces: the transport (the connection
// manager, or a fake in tests) and the notification manager (connection status, errors and
// agent events towards the user-facing programs).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/config/ConfigurationNotifications.h"

namespace velko {

class CConnectionManager;

// The connection status posted to the desktop programs.
enum EConnectionStatus : int {
    kConnectionStatusNone = 0,
    kConnectionStatusDisconnected = 1,
    kConnectionStatusConnecting = 2,
    kConnectionStatusLoggingIn = 3,
    kConnectionStatusLoggedIn = 4,
    kConnectionStatusWaitingReconnect = 5,
    kConnectionStatusLowDiskSpace = 6,
};

class ISessionTransport {
public:
    virtual ~ISessionTransport() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual bool Send(const CMessage& message) = 0;
    virtual bool Send(const CSmartPtr<CPayloadProvider*>& provider) = 0;
    virtual CSmartPtr<CMessage*> NextMessage() = 0;
    virtual int GetLocalAddress(uint32_t& address) = 0;
    // The local address of the active connection as text: IPv4 dotted, or IPv6 when the
    // connection has no IPv4 address. By default the IPv4 address of GetLocalAddress.
    virtual int GetLocalAddressText(std::string& address);
    // The host of the active connection, else the configured one (or the redirect target).
    virtual std::string ServerName() = 0;
    virtual void SetServerName(const std::string& host) = 0;
    // The port of the active connection; 0 when there is none.
    virtual uint32_t ActivePort() { return 0; }
    virtual void SetInputLimit(uint32_t bytesPerSecond) = 0;
    virtual void SetOutputLimit(uint32_t bytesPerSecond) = 0;
    virtual void SetBaseChunkSize(uint32_t bytes) = 0;
    virtual void SetInboundLogging(bool enabled) = 0;
    // Monotonic seconds of the last activity on the active connection.
    virtual double LastActivityTime() = 0;
};

// The real transport.
class CConnectionManagerTransport : public ISessionTransport {
public:
    explicit CConnectionManagerTransport(CConnectionManager* manager) : m_Manager(manager) {}
    bool Start() override;
    void Stop() override;
    bool Send(const CMessage& message) override;
    bool Send(const CSmartPtr<CPayloadProvider*>& provider) override;
    CSmartPtr<CMessage*> NextMessage() override;
    int GetLocalAddress(uint32_t& address) override;
    int GetLocalAddressText(std::string& address) override;
    uint32_t ActivePort() override;
    std::string ServerName() override;
    void SetServerName(const std::string& host) override;
    void SetInputLimit(uint32_t bytesPerSecond) override;
    void SetOutputLimit(uint32_t bytesPerSecond) override;
    void SetBaseChunkSize(uint32_t bytes) override;
    void SetInboundLogging(bool enabled) override;
    double LastActivityTime() override;

private:
    CConnectionManager* m_Manager;
};

class ISessionNotifier {
public:
    virtual void AddClient(CNotificationClient* client) = 0;
    virtual void RemoveClient(CNotificationClient* client) = 0;
    virtual void NotifyConnectionStatusChanged(EConnectionStatus status, long time) = 0;
    // The AgentError notification with this tag and message, domain 0 and code 0; remembered as
    // the last error.
    virtual void NotifyConnectionError(const std::string& tag, const std::string& message) = 0;
    virtual void ResetLastError() = 0;
    virtual void NotifyAgentEvent(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& parameters) = 0;

protected:
    ~ISessionNotifier() = default;
};

}  // namespace velko
