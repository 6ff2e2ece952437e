#pragma once
// The image module: the agent serves no image previews. Every image request (req_image,
// srv_req_image2) is answered "DISABLED" at once, whatever it holds, so that the service knows
// the feature is off on this computer. Handlers exist from each login to the next disconnect.
//
// Threads: the main loop.
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"

namespace velko {

class CImageModule : public CProtocolModule, public CBasicProtocolClient, public CTarget {
public:
    CImageModule() : CProtocolModule("Image module") {}
    ~CImageModule() { Halt(); }

    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    void OnAuthenticated() override;
    void OnDisconnected() override;

    void HandleImageRequest(CMessage& message);
    void HandleImageRequest2(CMessage& message);

private:
    void RemoveHandlers();

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    bool m_HandlersInstalled = false;
};

}  // namespace velko
