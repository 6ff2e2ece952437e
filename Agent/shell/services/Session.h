#pragma once
// The session as a module sees it: joining its observers, the dispatch table for the message
// types the module handles, and sending. Modules hold an ISession*, never the session's class,
// so a module builds and is tested without knowing how the session connects, logs in or pings;
// main hands every module the one session (CBasicProtocol implements this interface).
//
// Threads: AddClient, RemoveClient, SetPingAttribute, DelayedRequestSendClientConfiguration and
// Reconnect on the main thread; sending, the message ids and the dispatcher from any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"

namespace velko {

// The session's dispatch table (Agent/shell/session/MessageDispatcher.h): by message type, and
// by message id for the replies to a module's own requests.
class CMessageDispatcher;

class ISession {
public:
    virtual void AddClient(CBasicProtocolClient* client) = 0;
    virtual void RemoveClient(CBasicProtocolClient* client) = 0;
    virtual CMessageDispatcher& Dispatcher() = 0;

    virtual unsigned NextMessageId() = 0;
    // Ids of chunked uploads, counted apart from the message ids; the first is 1.
    virtual unsigned NextUploadId() = 0;

    // Each false when the message could not be handed to the connection (not connected).
    virtual bool SendMessage(const CMessage& message) = 0;
    virtual bool SendMessage(unsigned short type, unsigned id, CSmartPtr<CContentProvider*> content,
                             unsigned flags) = 0;
    virtual bool SendCompressedMessage(unsigned flags, unsigned short type, unsigned id,
                                       CSmartPtr<CContentProvider*> content, unsigned long long size) = 0;
    virtual bool SendErrorReply(unsigned id, const std::string& text, unsigned flags) = 0;
    // Any payload provider (a streamed or pre-framed message).
    virtual bool SendPayload(const CSmartPtr<CPayloadProvider*>& provider) = 0;

    // An attribute of the next ping; soon: send that ping now rather than at the interval.
    virtual void SetPingAttribute(const std::string& name, const std::string& value, bool soon = false) = 0;
    // The client configuration is sent again (when changed) after this many seconds.
    virtual void DelayedRequestSendClientConfiguration(double seconds) = 0;
    // Drops the connection and connects again.
    virtual void Reconnect() = 0;
    // Drops the connection without connecting again (main thread).
    virtual void Disconnect() = 0;
    // true: disconnects and remembers the pause; false: connects again, but only after such a
    // pause (main thread).
    virtual void Pause(bool pause) = 0;
    // The connection status: 1 disconnected, 2 connecting, 3 logging in, 4 logged in, 5 waiting
    // to reconnect, 6 low disk space (main thread).
    virtual int SessionStatus() const = 0;
    // The local IPv4 address (network byte order) of the current connection: 0, or an errno
    // when there is no connection.
    virtual int GetLocalAddress(uint32_t& address) = 0;
    // Runs fn later on the main loop, never inside the caller (any thread).
    virtual void Post(std::function<void()> fn) = 0;
    // Calls every client's OnNotification with the name and both arguments (main thread).
    virtual void FireNotification(const char* name, const void* first, const void* second) = 0;

protected:
    ~ISession() = default;
};

}  // namespace velko
