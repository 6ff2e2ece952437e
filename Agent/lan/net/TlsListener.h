#pragma once
// The listening side of the LAN transport: CTlsContext, the TLS set-up that accepted connections
// use (the engine's own certificate, TLS 1.2 at least, the peer's certificate requested and
// accepted whatever it is), and CTlsListener, a listening IPv4 socket whose accepted descriptors
// go to its client with the peer's address and the context.
//
// Threads: the listener is its own task context; its accept events run as tasks of the engine's
// queue, one at a time, and call the client from there. Start and Shutdown may be called from
// any thread, also from inside the client's calls; after Shutdown returns no client call is
// under way or will start.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/shell/net/SslConnection.h"
#include "common/base/RefCounted.h"
#include "common/os/FileSystem.h"
#include "common/tasks/IoEventService.h"
#include "common/tasks/Task.h"

namespace velko {

class CTlsContext : public CReferenceCounted {
public:
    // Null when the certificate or its key is refused.
    static CSmartPtr<CTlsContext*> Create(const STlsCertificate& certificate);
    ~CTlsContext() override;
    SSL_CTX* Context() const { return m_Context; }

private:
    CTlsContext() = default;
    SSL_CTX* m_Context = nullptr;
};

class CTlsListenerClient {
public:
    // The client owns the descriptor from now on (and closes it).
    virtual void OnListenerConnectionRequest(int fd, const std::string& address, uint16_t port, CTlsContext* context) = 0;
    virtual void OnListenerDisconnected() = 0;
    virtual void OnListenerError(os::EStatusCode code) = 0;

protected:
    ~CTlsListenerClient() = default;
};

class CTlsListener : public CTaskContext {
public:
    CTlsListener() = default;
    ~CTlsListener() override;

    // Listens on the IPv4 address (dotted text) and port (0: any free port). The services, the
    // context and the client outlive the listener's start; false (logged) when it cannot listen.
    bool Start(const std::string& address, uint16_t port, CTaskQueue* queue, CIoEventService* io,
               CSmartPtr<CTlsContext*> context, CTlsListenerClient* client);
    // The port listened on (the one the system chose for 0); 0 when shut.
    uint16_t Port();
    void Shutdown();

private:
    void HandleAccept();

    // Recursive: the client may shut the listener down from inside its call.
    std::recursive_mutex m_Mutex;
    int m_Fd = -1;                       // guarded by m_Mutex
    uint16_t m_Port = 0;                 // guarded by m_Mutex
    CTaskQueue* m_Queue = nullptr;       // guarded by m_Mutex
    CIoEventService* m_Io = nullptr;     // guarded by m_Mutex
    CTlsListenerClient* m_Client = nullptr;  // guarded by m_Mutex
    CSmartPtr<CTlsContext*> m_Context;   // guarded by m_Mutex
    std::unique_ptr<CIoEvent> m_Event;   // guarded by m_Mutex
    // Events of an earlier start still known to the queue (a run under way when it was shut).
    std::vector<std::unique_ptr<CIoEvent>> m_Retired;  // guarded by m_Mutex
};

}  // namespace velko
