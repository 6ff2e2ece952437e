#pragma once
// The chunked upload of file content to the service, and the agent's picture of the account's
// backup store.
//
// A caller hands the module one upload at a time (CChunkRequest): its request message, already
// built, and a content provider. The module sends the request message with a 12-byte upload
// prefix (u64 size, u32 file id, big-endian) and flags 0x30, then the content as numbered chunk
// messages (type 60), interleaving the running uploads by priority and pacing itself on the
// connection's output-empty signal, compresses the chunks when the first one shows that this
// pays, computes the MD5 as it goes when the caller does not know it, and closes every upload
// with an end message (type 129) carrying the MD5 or an error reason.
//
// Threads: StartRequest, RequestContinue, AbortRequest, AbortRequestByFilename, RemoveRequest
// and UpdateStoreStatus may be called from any thread. The session and notification events,
// the send loop and the watchdog run on the main loop. One recursive mutex (m_Mutex) guards the
// running uploads, the send loop, the session and the settings (Halt lets both go under it); the
// progress and finished functions run under it and may call back into the module. A start
// refused (no session, or the message not taken) calls its finished function too, once.
//
// Owner: the store engine creates, initialises and halts the module; main does not. While
// initialised it is CAgentService<CChunkService>::s_Instance.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "Agent/shell/services/ChunkService.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/SessionClient.h"
#include "Agent/shell/services/ShareInfoStatus.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/store/ChunkMessage.h"
#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/config/ConfigurationNotifications.h"
#include "common/runtime/RunLoop.h"
#include "common/text/Buffer.h"
#include "common/text/ResumableMd5.h"

namespace velko {

class ISession;
class CConfiguration;
class CInternalDump;

// Where the module's agent events go (the agent's notification manager unless a test gives
// another). Any thread.
class IChunkEventSink {
public:
    // coalesceKey: null, or the key whose value identifies a waiting event this one replaces.
    virtual void Post(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
                      const char* coalesceKey) = 0;

protected:
    ~IChunkEventSink() = default;
};

class CChunkModule final : public CProtocolModule,
                           public CChunkService,
                           public CBasicProtocolClient,
                           public CNotificationClient,
                           public CTarget {
public:
    static constexpr uint32_t kDefaultChunkSize = 65506;  // 64 KiB frame less both headers
    static constexpr uint32_t kChunkHeaderSize = 12;
    static constexpr uint32_t kBudgetMargin = 20;
    static constexpr uint64_t kProgressLogStep = 10485760;
    static constexpr double kSendTimeout = 15.0;
    // Chunk messages the send loop keeps waiting in the output queue at most: enough that the
    // connection never waits for the next chunk to be read and hashed, few enough that a more
    // urgent message never waits behind much.
    static constexpr size_t kQueuedChunks = 4;

    CChunkModule();
    ~CChunkModule();

    // CProtocolModule: main thread.
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump& dump) override;

    // CChunkService
    void UpdateStoreStatus() override;
    unsigned StartRequest(unsigned fileId, const CChunkRequest& request) override;
    void RequestContinue(unsigned fileId) override;
    void AbortRequest(unsigned fileId, const char* reason) override;
    void AbortRequestByFilename(const std::string& filename, const char* reason) override;
    void RemoveRequest(unsigned fileId) override;
    // Bytes of content in one chunk: the setting, else the default. Any thread while initialised.
    uint32_t ChunkSize() const;

    // CBasicProtocolClient: main loop.
    void OnAuthenticated() override;
    void OnDisconnected() override;
    void OnOutputEmpty() override;
    void OnPropertiesChanged(const TStringMap& properties) override;
    // CNotificationClient: main loop.
    void OnReportStatus() override;
    void OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& parameters) override;

    // The send watchdog's callback.
    void SendTimeout(CTimer*);

    // For tests, before Initialize.
    void SetEventSink(IChunkEventSink* sink) { m_Events = sink; }
    size_t ProviderCount();
    unsigned long long StoreStoredBytes();
    unsigned long StoreStoredFiles();

    // One running upload; the field names are those of the internal dump.
    struct SProvider {
        std::string filename;
        uint32_t priority = 0;
        bool sync = false;
        uint64_t fileSize = 0;
        uint32_t fileId = 0;
        time_t fileTime = 0;
        std::string md5;
        uint32_t chunkId = 0;
        uint64_t sentBytes = 0;
        uint64_t nextLog = kProgressLogStep;
        uint32_t lastChunkSize = 0;
        CSmartPtr<CContentProvider*> content;
        bool compression = false;
        bool tryCompress = true;
        bool computeMd5 = false;
        bool hold = false;
        std::string type;
        int writeStatus = 0;
        CSmartPtr<CResumableMd5*> md5State;
        std::shared_ptr<const CChunkTrial> trial;  // until the first chunk went out
        TChunkProgressFunction progress;
        TChunkFinishedFunction finished;

        void InternalDump(CInternalDump& dump) const;
    };
    using TProviders = std::list<SProvider>;

private:
    // All of these run with m_Mutex held.
    void AddProvider(SProvider&& provider);
    uint32_t SendNextChunk(TProviders::iterator& position);
    TProviders::iterator RemoveProvider(TProviders::iterator position, EResult result);
    void CleanupProviders();
    void SendLoop();
    bool SendChunkEnd(SProvider& provider);
    bool SendErrorChunkEnd(SProvider& provider, const char* reason);
    void NotifyFileStoreProgress(const SProvider& provider);
    void NotifyFileStoreFinished(EResult result, const SProvider& provider, uint64_t sentBytes);
    // A chunk message whose buffers can take the next chunk: one the connection has let go of
    // (reused), or a new one.
    CSmartPtr<CChunkMessage*> FreeChunkMessage();
    // Chunk messages still waiting in the connection's output queue.
    size_t ChunksInFlight() const;
    // Moves the send watchdog to now + 15 s (through the main loop from other threads).
    void ArmWatchdog();
    TProviders::iterator Find(unsigned fileId);
    void PostEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
                   const char* coalesceKey = nullptr);

    // Store status half: the poll schedule and the counters the uploads move.
    void StartPolling(double interval, double firstDelay);
    void InternalDumpStatus(CInternalDump& dump);

    CConfiguration* m_Configuration = nullptr;  // guarded by m_Mutex
    ISession* m_Protocol = nullptr;             // guarded by m_Mutex
    IChunkEventSink* m_Events = nullptr;
    CMutex m_Mutex;
    TProviders m_Providers;                               // guarded by m_Mutex
    bool m_Sending = false;                               // guarded by m_Mutex
    bool m_CleaningUp = false;                            // guarded by m_Mutex
    std::deque<CSmartPtr<CChunkMessage*>> m_ChunkMessages; // guarded by m_Mutex
    uint64_t m_Removals = 0;                              // guarded by m_Mutex
    bool m_WatchdogPosted = false;                        // guarded by m_Mutex
    CTimer m_Timer;
    CCallQueueForLoop m_Calls;  // the main loop's, for the watchdog
    std::atomic<bool> m_Initialized{false};

    // Store status (counters moved by the uploads are guarded by m_Mutex).
    bool m_Authenticated = false;
    double m_PollingInterval = 0;
    unsigned long long m_StoreTotalBytes = 0;
    unsigned long long m_StoreStoredBytes = 0;
    unsigned long m_StoreTotalFiles = 0;
    unsigned long m_StoreStoredFiles = 0;
};

}  // namespace velko
