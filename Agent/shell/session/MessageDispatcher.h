#pragma once
// Routes every received message: by type through a table that the session and the modules fill,
// or, for the two reply types srv_ok and srv_error, by message id to the one handler that the
// sender of the request registered. A reply handler runs at most once.
//
// Registration, removal and lookup may happen on any thread (one recursive mutex guards the table
// and the reply map); handlers are called outside the mutex, on the thread that dispatches.
#include <cstdint>
#include <map>
#include <type_traits>

#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"

namespace velko {

class CMessageDispatcher : public CTarget, private CNoncopyable {
public:
    static constexpr unsigned kHandlerSlots = 252;
    using Member = void (CTarget::*)(CMessage&);

    struct SMessageHandler {
        CTarget* object = nullptr;
        Member member = nullptr;
    };

    // Registers its own HandleResponse for srv_ok and srv_error.
    CMessageDispatcher();

    void RegisterHandler(unsigned type, CTarget* object, Member member);
    template <class T, class = std::enable_if_t<std::is_base_of_v<CTarget, T>>>
    void RegisterHandler(unsigned type, T* object, void (T::*member)(CMessage&)) {
        RegisterHandler(type, static_cast<CTarget*>(object), static_cast<Member>(member));
    }
    void UnregisterHandler(unsigned type);
    bool HasHandler(unsigned type);

    void RegisterResponseHandler(uint32_t id, CTarget* object, Member member);
    template <class T, class = std::enable_if_t<std::is_base_of_v<CTarget, T>>>
    void RegisterResponseHandler(uint32_t id, T* object, void (T::*member)(CMessage&)) {
        RegisterResponseHandler(id, static_cast<CTarget*>(object), static_cast<Member>(member));
    }
    void RemoveResponseHandler(uint32_t id);
    bool HasResponseHandler(uint32_t id);
    size_t ResponseHandlerCount();
    // Drops every reply handler; the type table stays.
    void Reset();

    // False when no handler takes the message's type (the caller answers "Unknown message").
    bool DispatchMessage(CMessage& message);
    // srv_ok and srv_error: the reply handler registered for the id, once.
    void HandleResponse(CMessage& reply);

    // "type=0x.., ID=0x.. [size n]" as the unhandled-message lines write it.
    static std::string Describe(const CMessage& message);

private:
    CMutex m_Mutex;
    SMessageHandler m_Handlers[kHandlerSlots];
    std::map<uint32_t, SMessageHandler> m_Responses;
};

}  // namespace velko
