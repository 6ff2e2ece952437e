#include "Agent/store/StoreTransferQueue.h"

#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/StoreEngine.h"
#include "common/base/Logger.h"

namespace velko {

namespace {

CStoreRequest* FindByFileId(CStoreEngine* engine, unsigned fileId) {
    return engine->Requests().FindFirst([fileId](const CStoreRequest* r) { return r->m_FileId == fileId; });
}

CStoreRequest* FindByMsgId(CStoreEngine* engine, unsigned msgId) {
    return engine->Requests().FindFirst([msgId](const CStoreRequest* r) { return r->m_MsgId == msgId; });
}

void EraseReplyHandler(CStoreEngine* engine, unsigned msgId) {
    if (ISession* session = engine->Protocol()) session->Dispatcher().RemoveResponseHandler(msgId);
}

}  // namespace

CStoreTransferQueue::~CStoreTransferQueue() { Halt(); }

void CStoreTransferQueue::Initialize(CStoreEngine* engine) {
    m_Engine = engine;
    m_ActiveTransfers = 0;
    m_PendingAcks = 0;
    m_Queue.clear();
}

void CStoreTransferQueue::Halt() {
    m_ActiveTransfers = 0;
    m_PendingAcks = 0;
    m_Queue.clear();
}

void CStoreTransferQueue::Add(CStoreRequest* request) {
    m_Queue.emplace_back(request);
    StartNextTransfer();
}

void CStoreTransferQueue::Remove(CStoreRequest* request) {
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        if (it->Get() == request) it = m_Queue.erase(it);
        else ++it;
    }
}

void CStoreTransferQueue::StartNextTransfer() {
    if (!m_Engine) return;
    while (m_Engine->Connected() && Service()) {
        if (m_ActiveTransfers >= m_MaxTransfers) return;
        if (m_PendingAcks >= m_MaxPendingAcks || m_Queue.empty()) return;
        CStoreRequestPtr next = m_Queue.front();
        m_Queue.pop_front();
        next->StartTransfer();
    }
}

void CStoreTransferQueue::StartStore(CStoreRequest* request, CChunkRequest& chunkRequest) {
    Start(request, chunkRequest, false);
}

void CStoreTransferQueue::StartPush(CStoreRequest* request, CChunkRequest& chunkRequest) {
    Start(request, chunkRequest, true);
}

void CStoreTransferQueue::Start(CStoreRequest* request, CChunkRequest& chunkRequest, bool push) {
    CChunkService* service = Service();
    if (!service) return;
    chunkRequest.finished = [this, push](unsigned fileId, CChunkService::EResult result, unsigned long long size,
                                         unsigned long long sent) {
        if (push) FilePushCallback(fileId, result, size, sent);
        else FileTransferCallback(fileId, result, size, sent);
    };
    if (ISession* session = m_Engine->Protocol()) {
        if (push) session->Dispatcher().RegisterResponseHandler(request->m_MsgId, this, &CStoreTransferQueue::HandlePushResponse);
        else session->Dispatcher().RegisterResponseHandler(request->m_MsgId, this, &CStoreTransferQueue::HandleTransferResponse);
    }
    request->m_FileId = service->StartRequest(0, chunkRequest);
    ++m_ActiveTransfers;
    if (request->m_FileId != 0) return;
    // The upload could not start: its FAILED end names an id the request never learned, so it
    // would never reach the request. That end is already on its way to the worker (it balances
    // the count raised above); the request hears of the failure right after it.
    CStoreRequestPtr keep(request);
    m_Engine->Post([this, keep, push] {
        CStoreRequest* r = keep.Get();
        if (!m_Engine->Requests().Contains(r) || r->m_FileId != 0) return;
        if (r->m_Status != STORE_REQUEST_TRANSFER && r->m_Status != STORE_REQUEST_WAIT_CONTINUE) return;
        VLOG(4, "Upload of " << r->m_Filename << " could not start");
        if (r->m_FireTime != 0) m_Engine->TimerQueue().Remove(r);
        // The service never saw the request message: no reply will come for it.
        EraseReplyHandler(m_Engine, r->m_MsgId);
        if (push) {
            r->OnPushFinished(CChunkService::FAILED);
        } else {
            r->m_MsgId = 0;
            r->OnTransferFinished(CChunkService::FAILED);
        }
        StartNextTransfer();
    });
}

void CStoreTransferQueue::RequestContinue(CStoreRequest* request) {
    if (request->m_FileId == 0) return;
    if (CChunkService* service = Service()) service->RequestContinue(request->m_FileId);
}

// --- Completions and replies from other threads ---------------------------------------------

void CStoreTransferQueue::FileTransferCallback(unsigned fileId, CChunkService::EResult result, unsigned long long,
                                               unsigned long long) {
    if (!m_Engine) return;
    m_Engine->Post([this, fileId, result] { DoFileTransferCallback(fileId, result); });
}

void CStoreTransferQueue::FilePushCallback(unsigned fileId, CChunkService::EResult result, unsigned long long,
                                           unsigned long long) {
    if (!m_Engine) return;
    m_Engine->Post([this, fileId, result] { DoFilePushCallback(fileId, result); });
}

void CStoreTransferQueue::HandleTransferResponse(CMessage& message) {
    VLOG(4, "Store error: " << message.PayloadString());
    if (message.Type() != msgtype::srv_error || !m_Engine) return;
    unsigned msgId = message.Id();
    m_Engine->Post([this, msgId] { DoTransferAbort(msgId); });
}

void CStoreTransferQueue::HandlePushResponse(CMessage& message) {
    if (!m_Engine) return;
    unsigned msgId = message.Id();
    unsigned short type = message.Type();
    std::string body = message.PayloadString();
    m_Engine->Post([this, msgId, type, body] { DoPushResponse(msgId, type, body); });
}

// --- The worker's halves ----------------------------------------------------------------------

void CStoreTransferQueue::DoTransferAbort(unsigned msgId) {
    CChunkService* service = Service();
    if (!service) return;
    CStoreRequest* request = FindByMsgId(m_Engine, msgId);
    if (!request) {
        VLOG(4, "Store request not found for msg ID " << msgId);
        return;
    }
    VLOG(4, "Server requested abort of transfer of file ID " << request->m_FileId);
    service->AbortRequest(request->m_FileId, "FILE_CHANGED");
}

void CStoreTransferQueue::DoFileTransferCallback(unsigned fileId, CChunkService::EResult result) {
    if (m_ActiveTransfers > 0) --m_ActiveTransfers;
    CStoreRequest* found = fileId ? FindByFileId(m_Engine, fileId) : nullptr;
    if (!found) {
        VLOG(4, "Cannot find store request for file ID " << fileId);
    } else {
        CStoreRequestPtr request(found);
        EraseReplyHandler(m_Engine, request->m_MsgId);
        request->m_MsgId = 0;
        request->m_FileId = 0;
        request->OnTransferFinished(result);
    }
    StartNextTransfer();
}

void CStoreTransferQueue::DoFilePushCallback(unsigned fileId, CChunkService::EResult result) {
    if (m_ActiveTransfers > 0) --m_ActiveTransfers;
    if (result != CChunkService::REMOVED && fileId != 0) {
        if (CStoreRequest* found = FindByFileId(m_Engine, fileId)) {
            CStoreRequestPtr request(found);
            request->m_FileId = 0;
            if (request->OnPushFinished(result)) ++m_PendingAcks;
            else EraseReplyHandler(m_Engine, request->m_MsgId);
        }
    }
    StartNextTransfer();
}

void CStoreTransferQueue::DoPushResponse(unsigned msgId, unsigned short type, const std::string& body,
                                         bool requeued) {
    if (!requeued && m_Engine) {
        // An upload that fits one chunk ends on this thread, in the call that starts it, and its
        // end is posted here from that call: held up between sending the end message and posting
        // the end, the thread may find the service's answer queued ahead of the end. That answer
        // must not pass for a commit of an upload still running (which would hold the next
        // pushes). Any call that ended an upload on this thread is over by now and has posted
        // its end, and an upload ended on the main loop posted its end before the answer was
        // read there: one more turn of the queue puts the answer behind the end.
        const CStoreRequest* request = FindByMsgId(m_Engine, msgId);
        if (request && request->m_FileId != 0) {
            m_Engine->Post([this, msgId, type, body] { DoPushResponse(msgId, type, body, true); });
            return;
        }
    }
    if (m_PendingAcks > 0) --m_PendingAcks;
    CChunkService* service = Service();
    if (!service) return;
    CStoreRequest* found = FindByMsgId(m_Engine, msgId);
    if (!found) {
        VLOG(3, "Push request not found for MSG ID " << msgId << " payload " << body);
        return;
    }
    CStoreRequestPtr request(found);
    request->m_MsgId = 0;
    if (type == msgtype::srv_ok) {
        VLOG(4, "Commit push request: " << request->m_Filename);
        if (request->m_FileId != 0) {
            // Committed while its upload still ran: the service has the file already. Pushes
            // that follow start held until the service asks for them.
            service->RemoveRequest(request->m_FileId);
            m_HoldCount = kHoldAfterEarlyCommit;
            VLOG(4, "Cancelled push for file ID " << request->m_FileId << " path " << request->m_Filename);
        } else if (m_HoldCount > 0) {
            --m_HoldCount;
        }
        request->ClearAborted();
        request->OnPushCommitted(body);
    } else {
        VLOG(4, "Push of " << request->m_Filename << " failed, error: " << body);
        if (request->m_FileId != 0) service->RemoveRequest(request->m_FileId);
        request->OnPushFailed(body);
    }
    StartNextTransfer();
}

}  // namespace velko
