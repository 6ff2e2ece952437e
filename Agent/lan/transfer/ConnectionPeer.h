#pragma once
// The transfer handlers' view of a real connection: messages go through the connection handler,
// posted calls run as tasks of the connection's context on the engine's queue. The handler, the
// queue and the context outlive the adapter; Post may be called from any thread.
#include "Agent/lan/net/ConnectionHandler.h"
#include "Agent/lan/transfer/UploadHandler.h"

namespace velko::fsa {

class CConnectionPeer : public IPeerConnection {
public:
    CConnectionPeer(CConnectionHandler* handler, CTaskQueue* queue, CTaskContext* context)
        : m_Handler(handler), m_Queue(queue), m_Context(context) {}
    uint32_t Send(CMessage& message) override { return m_Handler->Send(message); }
    int Descriptor() const override { return m_Handler->Descriptor(); }
    int64_t PeerId() const override { return m_Handler->PeerId(); }
    void Post(std::function<void()> task) override { m_Queue->Submit(std::move(task), m_Context); }

private:
    CConnectionHandler* m_Handler;
    CTaskQueue* m_Queue;
    CTaskContext* m_Context;
};

}  // namespace velko::fsa
