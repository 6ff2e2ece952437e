#pragma once
// For tests: hands the service's sync requests that reach a session to the facade, as the
// two-way sync module does: each type of the engine's request table is registered with the
// session's dispatcher; a request document's parameters (or, for srv_listdata, the body) go to
// the facade operation of that type with the message's id. Main thread (the dispatching one).
#include <map>
#include <string>

#include "Agent/shell/session/BasicProtocol.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "common/data/RequestParameters.h"

namespace velko::sync::testing {

class CSyncRequestRouter : public CTarget {
public:
    // The request types the engine serves.
    static const std::vector<uint16_t>& Types() {
        static const std::vector<uint16_t> types{146, 147, 148, 149, 150, 151, 153, 154, 155, 156, 168, 169,
                                                 174, 175, 187, 188, 190, 192, 201, 209, 211, 218, 229};
        return types;
    }

    void Initialize(CBasicProtocol* session, CTwoWaySyncCore* core) {
        m_Session = session;
        m_Core = core;
        for (uint16_t type : Types()) session->Dispatcher().RegisterHandler(type, this, &CSyncRequestRouter::OnRequest);
    }
    void Halt() {
        if (!m_Session) return;
        for (uint16_t type : Types()) m_Session->Dispatcher().UnregisterHandler(type);
        m_Session = nullptr;
    }

    void OnRequest(CMessage& message) {
        const std::string body = message.PayloadString();
        const uint32_t id = message.Id();
        StringMap params;
        ParseRequestParameters(body, params);
        CTwoWaySyncCore& c = *m_Core;
        switch (message.Type()) {
            case 146: c.RequestDownloadFile(id, params); break;
            case 147: c.RequestDeleteFile(id, params); break;
            case 148: c.RequestDeleteFolder(id, params); break;
            case 149: c.RequestCreateFolder(id, params); break;
            case 150: c.RequestRenameFile(id, params); break;
            case 151: c.RequestRenameFolder(id, params); break;
            case 153: c.RequestCreateProject(id, params); break;
            case 154: c.RequestDeleteProject(id, params); break;
            case 155: c.RequestInit(id, params); break;
            case 156: c.RequestUploadFile(id, params); break;
            case 168: c.RequestPartialInfo(id, params); break;
            case 169: c.NotifyNewProject(id, params); break;
            case 174: c.NotifyUpdates(id, params); break;
            case 175: c.NotifyUpdatesComplete(id, params); break;
            case 187: c.ProcessLockFile(id, params); break;
            case 188: c.ProcessUnlockFile(id, params); break;
            case 190: c.RequestFileList(id); break;
            case 192: c.RequestInitDbStatus(id, params); break;
            case 201: c.NotifySingleUpdate(id, params); break;
            case 209: c.RequestUpdatePermissions(id, params); break;
            case 211: c.UpdateSyncLists(id, body); break;
            case 218: c.NotifySyncListsChanged(); break;
            case 229: c.RequestConfiguration(id, params); break;
            default: break;
        }
    }

private:
    CBasicProtocol* m_Session = nullptr;
    CTwoWaySyncCore* m_Core = nullptr;
};

}  // namespace velko::sync::testing
