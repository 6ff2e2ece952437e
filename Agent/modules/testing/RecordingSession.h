/*
 * Lets a test drive a module and then read its effects from public vectors and counters. Plain
 * messages, error replies and written-out payloads end in one list, in sending order, while the
 * content provider sends are accepted and dropped. Posted functions wait until the test runs them,
 * and public fields such as status and localAddressError set what the session answers.
 */
#pragma once
// A session that records what a module sends (replies with their bodies written out, error
// replies, reconnects, fired notifications) and a notification manager that records hints and
// events: the module's whole effect, without a connection. For the module tests and the fuzz
// target; main thread only.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/config/ConfigurationNotifications.h"

namespace velko::modules_test {

// One recorded reply; for an error reply the body is the error text.
struct SReply {
    unsigned type = 0, id = 0;
    std::string body;
};

// Records what the module sends; nothing is connected.
class CRecordingSession : public ISession {
public:
    // Clients are not kept, so the session calls no module by itself and a test invokes the
    // handlers directly.
    void AddClient(CBasicProtocolClient*) override {}
    void RemoveClient(CBasicProtocolClient*) override {}
    CMessageDispatcher& Dispatcher() override { return m_Dispatcher; }
    // Incremented before use: with the initial 1000 the first id handed out is 1001.
    unsigned NextMessageId() override { return ++lastMessageId; }
    unsigned NextUploadId() override { return 1; }
    bool SendMessage(const CMessage& message) override {
        replies.push_back({message.Type(), message.Id(), message.PayloadString()});
        return true;
    }
    // Returns true without recording, so the caller goes on as if the send had worked.
    bool SendMessage(unsigned short, unsigned, CSmartPtr<CContentProvider*>, unsigned) override { return true; }
    bool SendCompressedMessage(unsigned, unsigned short, unsigned, CSmartPtr<CContentProvider*>, unsigned long long) override {
        return true;
    }
    bool SendErrorReply(unsigned id, const std::string& text, unsigned) override {
        replies.push_back({msgtype::cl_error, id, text});
        return true;
    }
    // Accepts only a provider that is a CMessageProvider, because its type, id and container are
    // needed; any other gives false and no record.
    bool SendPayload(const CSmartPtr<CPayloadProvider*>& provider) override {
        auto* message = dynamic_cast<CMessageProvider*>(provider.Get());
        if (!message) return false;
        SReply reply{message->Type(), message->Id(), {}};
        CBuffer buffer;
        // Collects the body piece by piece until the container is written out. A negative result
        // returns before push_back, so a partial reply is never recorded.
        while (!message->Container().IsWritten()) {
            if (message->Container().Write(buffer, 1 << 20) < 0) return false;
            reply.body.append(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
            // The whole buffer is appended in each round, so bytes left in it would be added
            // twice.
            buffer.Clear();
        }
        replies.push_back(std::move(reply));
        return true;
    }
    // Dropped here; a test that cares about ping attributes overrides it.
    void SetPingAttribute(const std::string&, const std::string&, bool) override {}
    void DelayedRequestSendClientConfiguration(double) override {}
    void Reconnect() override { ++reconnects; }
    void Disconnect() override { ++disconnects; }
    void Pause(bool pause) override { pauses.push_back(pause); }
    int SessionStatus() const override { return status; }
    void FireNotification(const char* name, const void*, const void*) override { notifications.push_back(name); }
    // The address is filled in even when an error is returned; unless a test changes the fields,
    // callers get 0 and ENOTCONN.
    int GetLocalAddress(uint32_t& address) override {
        address = localAddress;
        return localAddressError;
    }
    void Post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    // Runs what was posted, as the main loop would later.
    void RunPosted() {
        while (!posted.empty()) {
            // Moved out and erased before the call, because fn may post again and so change the
            // vector. What it posts runs in this same loop, so a function that always reposts
            // itself would keep the loop from ending.
            auto fn = std::move(posted.front());
            posted.erase(posted.begin());
            fn();
        }
    }

    CMessageDispatcher m_Dispatcher;
    std::vector<SReply> replies;
    std::vector<std::string> notifications;
    int reconnects = 0, disconnects = 0;
    std::vector<bool> pauses;
    int status = 4;  // logged in
    unsigned lastMessageId = 1000;
    uint32_t localAddress = 0;
    int localAddressError = ENOTCONN;
    std::vector<std::function<void()>> posted;
};

// Records hints and events without passing them on to a client. Entries with the same index in
// events and eventParameters come from the same call.
class CRecordingManager : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned hint) override { hints.push_back(hint); }
    void NotifyAgentEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& parameters) override {
        events.push_back(name);
        eventParameters.push_back(parameters);
    }
    std::vector<unsigned> hints;
    std::vector<std::string> events;
    std::vector<std::vector<std::pair<std::string, std::string>>> eventParameters;
};

}  // namespace velko::modules_test
