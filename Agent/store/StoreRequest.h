#pragma once
// One piece of work of the store engine (back up or push a file, fill the sync cache, compute an
// MD5 or a content signature, copy a file) and the lists the engine keeps of them.
//
// Threads: a request lives on the store engine's worker thread; every field but m_Aborted is read
// and written there. ProcessFile runs on a thread of the engine's file-processing pool and may
// read only the fields the constructor set (file names, size, time) and m_Aborted. The aborted
// flag is the one field shared between threads: it changes only by compare-and-swap.
//
// Ownership: requests are reference counted; the engine's lists, the timer queue, the transfer
// queue and every call posted to the worker each hold a reference of their own.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "Agent/store/ChunkModule.h"
#include "common/base/RefCounted.h"

namespace velko {

class CStoreEngine;
class ISession;
class CInternalDump;
namespace config {
class CPropertyWriter;
}

enum EStoreRequestStatus : int32_t {
    STORE_REQUEST_NEW = 0,
    STORE_REQUEST_SCHEDULED = 1,
    STORE_REQUEST_READY_TO_CACHE = 2,
    STORE_REQUEST_PROCESSING = 3,
    STORE_REQUEST_READY = 4,
    STORE_REQUEST_WAIT_CONTINUE = 5,
    STORE_REQUEST_TRANSFER = 6,
    STORE_REQUEST_WAIT_COMMIT = 7,
};

// The status's name for logs and the dump. The table has always lacked the name of
// STORE_REQUEST_WAIT_CONTINUE: support scripts read "<UNKNOWN>" for it, so it stays.
const char* EnumString(EStoreRequestStatus status);

class CStoreRequest : public CReferenceCounted {
public:
    CStoreRequest(CStoreEngine* engine, long expires, unsigned msgId, const std::string& filename, long long size,
                  long mtime);
    ~CStoreRequest() override;

    // Another request of the same kind for the same file arrived: this one gives way.
    virtual bool OnAddSame(CStoreRequest* other);
    // The request kind; two requests are "the same" only when these texts are equal.
    virtual const char* TypeId() const = 0;
    // The folder of the request's work files below the work area.
    virtual const char* WorkPathPrefix() const = 0;
    // The engine dropped the request from its list of live requests.
    virtual void OnRequestRemoved();
    // The request's timer entry fell due.
    virtual void OnTimeout() {}
    // Pool thread. A negative result means that no completion follows.
    virtual int ProcessFile() { return -1; }
    virtual void OnProcessFileFinished(int /*result*/) {}
    // The request's turn to upload has come (it calls the engine's StartStore or StartPush).
    virtual void StartTransfer() {}
    virtual void OnTransferFinished(CChunkService::EResult /*result*/) {}
    // True when the request now waits for the service's commit of the push.
    virtual bool OnPushFinished(CChunkService::EResult /*result*/) { return false; }
    virtual void OnPushCommitted(const std::string& /*body*/) {}
    virtual void OnPushFailed(const std::string& /*body*/) {}
    // What a request kept across restarts writes; others write nothing.
    virtual void GetPersistentProperties(config::CPropertyWriter& /*writer*/) {}
    virtual void OnConnect() {}
    virtual void OnDisconnect() {}

    // Seconds since 1970 of the file's last change; 0 (and an error line) when it cannot be read.
    long FileTimeModified() const;
    // A file changed within the last minute, once a few attempts have been made.
    bool IsFileHot() const;
    // Answers the service's message with the error (nothing without a message id: a request
    // the agent made itself has no one to answer) and ends the request.
    void FinishWithError(const std::string& text);
    ISession* BasicProtocol() const;
    void InternalDump(CInternalDump& dump);

    // Any thread. Abort: 0 -> 1; commit: 1 -> 0; both full barriers.
    bool SetAborted();
    bool ClearAborted();
    bool IsAborted() const;
    // The flag itself, for tasks that poll it from the pool (read-only).
    const std::atomic<int32_t>* AbortedFlag() const { return &m_Aborted; }

    CStoreEngine* m_Engine;
    long m_Expires;
    unsigned m_MsgId;
    // m_Filename is the system's resolution of the requested name: resolving it again gives
    // the same name, so what passes it on need not. Declared first: m_Filename's initializer
    // sets it.
    bool m_FilenameResolved = false;
    std::string m_Filename;
    std::string m_RequestFilename;
    double m_FireTime = 0;  // the worker loop's clock; 0: not in the timer queue
    EStoreRequestStatus m_Status = STORE_REQUEST_NEW;
    long long m_FileSize;
    long m_Mtime;
    unsigned m_FileId = 0;
    int m_RetryCount = 0;
    long m_LastProcessedTimestamp = 0;

private:
    mutable std::atomic<int32_t> m_Aborted{0};
};

using CStoreRequestPtr = CSmartPtr<CStoreRequest*>;

// Live requests in the order they came; every entry holds a reference.
class CStoreRequestList {
public:
    using List = std::list<CStoreRequestPtr>;

    void Add(CStoreRequest* request) { m_List.emplace_back(request); }
    // Takes the request out and tells it so (OnRequestRemoved); an absent one changes nothing.
    void Remove(CStoreRequest* request);
    // Takes the request out without telling it (it stays live elsewhere).
    void Unlink(CStoreRequest* request);
    // Takes the first request out without telling it. Only on a list that is not empty.
    CStoreRequestPtr Pop();
    // Drops every entry without telling the requests.
    void Clear() { m_List.clear(); }
    bool Contains(const CStoreRequest* request) const;
    template <class Predicate>
    CStoreRequest* FindFirst(Predicate predicate) const {
        for (const auto& r : m_List)
            if (predicate(r.Get())) return r.Get();
        return nullptr;
    }
    size_t Size() const { return m_List.size(); }
    bool IsEmpty() const { return m_List.empty(); }
    const List& Entries() const { return m_List; }
    void InternalDump(CInternalDump& dump);

private:
    List m_List;
};

// A live request of the same kind for the same file.
struct StoreReqEquals {
    explicit StoreReqEquals(const CStoreRequest* request) : m_Request(request) {}
    bool operator()(const CStoreRequest* other) const;
    const CStoreRequest* m_Request;
};

// A live request for the file.
struct StoreReqWithFilename {
    explicit StoreReqWithFilename(std::string filename) : m_Filename(std::move(filename)) {}
    bool operator()(const CStoreRequest* other) const;
    std::string m_Filename;
};

}  // namespace velko
