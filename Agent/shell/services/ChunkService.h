#pragma once
// The chunked upload service as other modules reach it: the share-info upload asks it for a fresh
// storage status, the store engine and two-way sync hand it uploads. The chunk module
// (Agent/store/ChunkModule.h) provides it; it says how an upload goes on the wire.
//
// Threads: every operation may be called from any thread.
#include <functional>
#include <memory>
#include <string>

#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/Message.h"
#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"
#include "common/text/ResumableMd5.h"

namespace velko {

struct CChunkRequest;
class CChunkTrial;

// The upload service, reached as CAgentService<CChunkService>::s_Instance (null while absent).
class CChunkService : public CAgentService<CChunkService> {
public:
    // The outcome of one upload.
    enum EResult { SUCCEEDED = 0, ABORTED = 1, FAILED = 2, REMOVED = 3 };
    // "CChunkService::SUCCEEDED" ...; "<UNKNOWN>" for other values.
    static const char* EnumString(int result);

    // Asks for a fresh storage status (quota request now, or within 0.5 s).
    virtual void UpdateStoreStatus() = 0;
    // Starts an upload; file id 0 asks for a new id. Returns the upload's file id, or 0 when the
    // request message could not be handed to the connection (the request's finished function
    // has then already been called with FAILED).
    virtual unsigned StartRequest(unsigned fileId, const CChunkRequest& request) = 0;
    // Releases an upload whose request message carried the hold flag: its next chunk goes out
    // at once. Unknown ids are ignored.
    virtual void RequestContinue(unsigned fileId) = 0;
    // Ends an upload early: with a reason, the error end message carries it; ABORTED.
    virtual void AbortRequest(unsigned fileId, const char* reason) = 0;
    // The same for the first upload of that file name (byte for byte); reason must not be null.
    virtual void AbortRequestByFilename(const std::string& filename, const char* reason) = 0;
    // Forgets an upload without any message to the service; REMOVED.
    virtual void RemoveRequest(unsigned fileId) = 0;

    // Sends a whole file behind the caller's message (which keeps its type and id): the MD5 is
    // computed, no progress or completion is reported. Returns the new file id, or 0.
    unsigned SendChunkedMessage(const std::string& filename, const CSmartPtr<CMessageProvider*>& message,
                                const CSmartPtr<CContentProvider*>& content);

protected:
    ~CChunkService() = default;
};

// Called after every chunk that went out: (file id, content bytes of the chunk, content bytes
// sent so far).
using TChunkProgressFunction = std::function<void(unsigned, unsigned long long, unsigned long long)>;
// Called exactly once when an upload ends, including a start that was refused: (file id,
// result, upload size, content bytes sent).
using TChunkFinishedFunction =
    std::function<void(unsigned, CChunkService::EResult, unsigned long long, unsigned long long)>;

// One upload as the caller describes it; StartRequest copies what it needs.
struct CChunkRequest {
    std::string filename;                 // events, logs, end message, modification time
    bool filenameResolved = false;        // filename is realpath's answer already
    unsigned long long startOffset = 0;   // only reported
    CSmartPtr<CMessageProvider*> message; // type, id, flags (priority, hold) and body: the caller's
    CSmartPtr<CContentProvider*> content; // Size() is the upload size
    std::string type;                     // only reported
    std::string md5;                      // hex MD5 when known; empty: computed while sending
    CSmartPtr<CResumableMd5*> md5State;   // fed with every chunk when md5 is empty
    bool sync = false;                    // two-way sync: other events, no store counters
    bool delta = false;                   // only reported
    // The first chunk's compression trial when the caller had it made ahead, off the thread that
    // starts the upload; it counts only for the very bytes it was made on. Null: tried as sent.
    std::shared_ptr<const CChunkTrial> firstChunkTrial;
    TChunkProgressFunction progress;
    TChunkFinishedFunction finished;
};

}  // namespace velko
