#pragma once
// The store request with which two-way sync has the content signature of a file computed (see
// Agent/store/signatures): the work runs on the engine's file-processing pool, the callback on
// the engine's worker.
//
// Threads: Start and OnProcessFileFinished on the engine's worker, ProcessFile on a pool thread
// (it reads only the type and path the constructor set and the aborted flag). A request aborted
// before its work ended is dropped by the engine without a callback.
#include <functional>
#include <string>

#include "Agent/store/StoreRequest.h"

namespace velko {

struct SSignatureRequest {
    std::string type;  // an extension without its dot
    std::string path;  // the file to read
    std::function<void(const std::string& path, const std::string& signature)> callback;
};

class CSignatureRequest : public CStoreRequest {
public:
    CSignatureRequest(CStoreEngine* engine, const SSignatureRequest& request);

    // Worker: adds the request to the engine and hands it to the pool.
    void Start();
    const char* TypeId() const override { return "SignatureReq"; }
    const char* WorkPathPrefix() const override { return "xxx"; }
    int ProcessFile() override;
    void OnProcessFileFinished(int result) override;

    const std::string& Signature() const { return m_Signature; }

private:
    const std::string m_Type;
    std::string m_Signature;  // written by the pool's work, read on the worker after it
    std::function<void(const std::string&, const std::string&)> m_Callback;
};

}  // namespace velko
