#pragma once
// STAND-IN for the connection manager, until the real one (TLS attempts, message queues) is
// wired into the shell. It keeps the interface the session and main use and does no network
// work: Start only records that a connection is wanted.
#include "common/base/Logger.h"

namespace velko {

class CConfiguration;

// The session's side of the connection manager: events arrive on the manager's threads.
class CConnectionManagerClient {
public:
    virtual void ConnectionOutputEmpty() {}
    virtual void ConnectionEstablished() {}
    virtual void ConnectionFailed() {}
    virtual void ConnectionError(TError /*error*/) {}
    virtual void ConnectionClosed() {}

protected:
    ~CConnectionManagerClient() = default;
};

class CConnectionManager {
public:
    bool Initialize(CConfiguration* configuration, CConnectionManagerClient* client);
    void Start();
    void Stop();
    bool IsStarted() const { return m_Started; }

private:
    CConfiguration* m_Configuration = nullptr;
    CConnectionManagerClient* m_Client = nullptr;
    bool m_Started = false;
};

}  // namespace velko
