#pragma once
// Shared by the tests of connection handlers (here and over the real session): a handler client
// that records the events and the messages it is given, from any thread.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/net/ConnectionHandler.h"

namespace velko::lan_test {

struct SReceived {
    int type;
    uint32_t id;
    std::string payload;
    bool operator==(const SReceived&) const = default;
};

class CRecorder : public fsa::CConnectionHandlerClient {
public:
    void OnHandlerConnected(fsa::CConnectionHandler*) override { Add("connected"); }
    void OnHandlerInvalidSignature(fsa::CConnectionHandler*) override { Add("invalid"); }
    void OnHandlerDispatch(fsa::CConnectionHandler* handler, fsa::CMessage& message) override {
        const SReceived received{int(message.Type()), message.Id(), message.GetPayloadString()};
        {
            std::lock_guard lock(m_Mutex);
            m_Received.push_back(received);
        }
        if (onMessage) onMessage(handler, received);
    }
    void OnHandlerOutputQueueEmpty(fsa::CConnectionHandler*) override { Add("empty"); }
    void OnHandlerDisconnected(fsa::CConnectionHandler*) override { Add("disconnected"); }
    void OnHandlerConnectionError(fsa::CConnectionHandler*, os::EStatusCode code) override {
        Add(std::string("error:") + os::EnumString(code));
    }
    bool Has(const std::string& event) {
        std::lock_guard lock(m_Mutex);
        for (const auto& e : m_Events) {
            if (e == event) return true;
        }
        return false;
    }
    std::vector<SReceived> Received() {
        std::lock_guard lock(m_Mutex);
        return m_Received;
    }

    // Runs on the connection's context after each message is recorded (to answer it); set
    // before the connection starts.
    std::function<void(fsa::CConnectionHandler*, const SReceived&)> onMessage;

private:
    void Add(const std::string& e) {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(e);
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Events;
    std::vector<SReceived> m_Received;
};

}  // namespace velko::lan_test
