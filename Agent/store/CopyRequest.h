#pragma once
// The store request with which two-way sync has a file copied locally, checked against the MD5
// it expects, instead of downloading content that is already on the disk.
//
// The copy is written to a new temporary file beside the destination (created exclusively, so it
// is never someone else's file) and renamed onto the destination only when the content matched:
// a missing source, a read or write error, a mismatch or an abort leave an existing destination
// as it was, and only the temporary file the request created is ever deleted.
//
// Threads: Start, AbortCopy and OnProcessFileFinished run on the store engine's worker;
// ProcessFile on a pool thread, reading only the strings and time the constructor set and the
// aborted flag. The callback runs on the worker, once, and never for an aborted request.
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/store/StoreRequest.h"

namespace velko {

struct SCopyResponse {
    int64_t requestId = 0;
    std::string destination;
    std::string md5;  // the expected MD5, lower case
    int64_t mtime = 0;
    int64_t size = 0;
    int result = 0;  // 0, or an errno value: 14 aborted, 2 content did not match
};

struct SCopyRequest {
    int64_t requestId = 0;
    std::string filename;  // the engine lists the request under it; a second copy of it replaces the first
    std::string source;
    std::string destination;
    std::string md5;
    int64_t mtime = 0;  // seconds since 1970, given to the destination
    int64_t size = 0;
    std::function<void(SCopyResponse&)> callback;
};

class CCopyRequest : public CStoreRequest {
public:
    static constexpr size_t kBlockSize = 65536;
    static constexpr int kResultAborted = 14;
    static constexpr int kResultMismatch = 2;

    CCopyRequest(CStoreEngine* engine, const SCopyRequest& request);

    // Worker.
    void Start();
    static void AbortCopy(CStoreEngine* engine, int64_t requestId);

    const char* TypeId() const override { return "CopyReq"; }
    const char* WorkPathPrefix() const override { return "xxx"; }
    int ProcessFile() override;
    void OnProcessFileFinished(int result) override;

    std::function<void(SCopyResponse&)> m_Callback;
    int64_t m_Rid;
    std::string m_Source;
    std::string m_Destination;
    std::string m_Md5;
};

// A live copy request with the id.
struct CopyReqWithRid {
    explicit CopyReqWithRid(int64_t rid) : m_Rid(rid) {}
    bool operator()(const CStoreRequest* request) const;
    int64_t m_Rid;
};

}  // namespace velko
