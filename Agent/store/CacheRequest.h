#pragma once
// Two-way sync's snapshot of a file before it uploads it: the file is copied into the work area
// (prefix "sync") as a backup's work copy is, while its bytes feed the sync engine's entropy
// calculator; office documents get their content signature; the answer carries the copy's path
// and MD5 and the file's Finder information. A current copy is reused without reading the file.
// The copy stays for the sync engine (its push reads it) and for later reuse.
//
// Threads: Start, the retries and the completion on the store engine's worker; ProcessFile on a
// pool thread, which reads only what the constructor set and leaves its outcome in m_Copy for
// OnProcessFileFinished. The completion is called once, on the worker, and never for a request
// that was aborted (the sync side that cancelled it hears "remove").
//
// A copy made ahead (StartAhead: the file settled, its request is likely to follow) runs as a
// request without a completion. A request for the file that arrives while it copies adopts it
// and is answered when it ends; one that arrives after it ended is answered from it at once, if
// the file is still exactly what was copied (device, inode, size, modification and change
// times to the nanosecond, compared before and after the copy and again then). A copy the file
// changed under, or no request claimed within kAheadHold seconds, is deleted.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Agent/store/StoreRequest.h"
#include "Agent/store/entropy/EntropyCalculator.h"

namespace velko {

struct SCacheResponse {
    uint32_t result = 0;  // 0 or the copy's errno value (28 no space, 9 changed, 4 aborted, ...)
    int64_t mtime = 0;
    int64_t size = 0;
    std::string cachedPath;
    std::string md5;
    std::string signature;  // empty when there is none or when it equals the MD5
    std::string metainfo;   // up to 16 bytes of Finder information, result 0 only
    std::string entropy;
};

struct SCacheRequest {
    std::string path;
    int64_t mtime = 0;
    int64_t size = 0;
    std::function<void(SCacheResponse&)> completion;
    // Fed with the file's bytes; the request owns it from its construction on.
    sync::CEntropyCalculatorInterface* entropyCalculator = nullptr;
};

class CCacheRequest : public CStoreRequest {
public:
    static constexpr int kMaxChangedRetries = 299;
    static constexpr double kChangedRetryDelay = 60.0;
    static constexpr double kAheadHold = 600.0;

    CCacheRequest(CStoreEngine* engine, const SCacheRequest& request);
    ~CCacheRequest() override;

    // Worker.
    void Start();
    // A copy ahead of a request: nothing when a request for the file is live, its copy is
    // current already, or a copy would be postponed now.
    void StartAhead();
    void ProcessRequest();
    // Deletes the file's cache work files and tells the sync side (also for a request made only
    // to name them).
    void Cleanup();

    const char* TypeId() const override { return "CacheReq"; }
    const char* WorkPathPrefix() const override { return "sync"; }
    void OnRequestRemoved() override;
    void OnTimeout() override;
    int ProcessFile() override;
    void OnProcessFileFinished(int result) override;

    std::function<void(SCacheResponse&)> m_Callback;
    std::string m_Md5;
    std::string m_Signature;
    std::string m_Entropy;
    std::unique_ptr<sync::CEntropyCalculatorInterface> m_EntropyCalculator;

private:
    // What the pool's copy found.
    struct SCopyOutcome {
        int64_t size = 0;
        int64_t mtime = 0;
        std::string md5, entropy, signature;
    };
    struct SIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{}, changed{};
        bool operator==(const SIdentity& other) const;
    };
    static bool Identify(const std::string& path, SIdentity& identity);
    // request: a request for the same file, arriving now. True when this copy ahead answers it
    // (now or when the copy ends); false when it must copy by itself (this one is gone then).
    bool Adopt(CCacheRequest& request);
    void TakeOutcome();

    std::string ProcessSignature(const std::string& copyPath, const std::string& md5) const;
    void CallCallback(int result);
    void ScheduleCacheRequest(double delay);
    void CopyProcessCallback(long long copied, long long size);
    void PostStatus(const char* status);

    SCopyOutcome m_Copy;
    bool m_RemovalReported = false;
    bool m_Ahead = false;  // a copy ahead that no request has adopted
    bool m_Held = false;   // ... and that ended well: it waits for its request
    SIdentity m_Before, m_After;
};

}  // namespace velko
