#pragma once
// STAND-IN for the session object until the session state machine lands. It keeps the
// interface main, the module container, the modules and the notification manager use: the
// client register, Initialize/Connect/Disconnect/Reconnect/Halt, the connection status posted
// to the desktop programs, the ping attributes and the hardware-change flag. It never logs in:
// Connect only moves to "connecting" and starts the connection manager, whose events it ignores.
#include <atomic>
#include <ctime>
#include <string>

#include "Agent/shell/NotificationManager.h"
#include "Agent/shell/ProtocolModule.h"
#include "Agent/shell/net/ConnectionManager.h"
#include "common/base/RefCounted.h"

namespace velko {

class CBasicProtocolBase : public CTarget,
                           public CConnectionManagerClient,
                           public CNotificationClient,
                           public CRegister<CBasicProtocolBase, CBasicProtocolClient> {
public:
    CBasicProtocolBase();
    ~CBasicProtocolBase();

    // False when already initialised.
    bool Initialize(CConfiguration* configuration, CConnectionManager* connectionManager);
    void Connect();
    void Reconnect();
    void Disconnect();
    void Halt();

    void SetConnectionStatus(EConnectionStatus status);
    EConnectionStatus ConnectionStatus() const { return m_Status; }
    unsigned NextMessageId() { return ++m_MessageId; }

    void SetHardwareChangeApproved(bool approved) { m_HardwareChangeApproved = approved; }
    bool HardwareChangeApproved() const { return m_HardwareChangeApproved; }

    void SetPingAttribute(const std::string& name, const std::string& value) { m_PingAttributes[name] = value; }
    const TStringMap& PingAttributes() const { return m_PingAttributes; }

    // A named session notification to every client.
    void FireNotification(const char* name, const void* first, const void* second);

    void OnReportStatus() override;

private:
    CConfiguration* m_Configuration = nullptr;
    CConnectionManager* m_ConnectionManager = nullptr;
    std::atomic<unsigned> m_MessageId{0};
    EConnectionStatus m_Status = kConnectionStatusNone;
    long m_StatusTime = 0;
    TStringMap m_PingAttributes;
    bool m_HardwareChangeApproved = false;
};

class CBasicProtocol : public CBasicProtocolBase {};

}  // namespace velko
