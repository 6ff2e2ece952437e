#pragma once
// The store engine's answer to the service asking for the content of a backed-up file.
//
// Two roads. The store road answers the service's request message itself: when the file is
// unchanged since the service saw it and the delta configuration wants it whole, the file goes
// out as cl_file (3) with the service's message id, from the start offset the service named,
// its MD5 resumable in ".copymd5". The push road is taken otherwise and always for the push
// list: the request is answered "PUSH_REQUIRED" (when it has a message id), the file is copied
// into the work area (CCopyTask), the delta task decides whether a delta replaces it, and the
// copy or the delta is announced with cl_file_push (127) and streamed; the request then waits
// for the service's commit, and only then its work files go.
//
// Threads: every step runs on the store engine's worker, except ProcessFile (the copy and the
// delta, on a pool thread), which reads only what does not change while the request is
// PROCESSING and leaves its outcome in m_CopyResult for OnProcessFileFinished.
#include <memory>
#include <string>
#include <vector>

#include "Agent/store/DeltaBackupConfiguration.h"
#include "Agent/store/StoreRequest.h"

namespace velko {

namespace config {
class CPropertyReader;
}

// The parameters of one backup request, from the service's file request or a push-list entry.
struct SBackupRequest {
    unsigned messageId = 0;
    std::string filename;
    long long fileSize = 0;
    long long startOffset = 0;
    long timestamp = 0;
    std::string serverMd5;
    std::string storeType;
    int priority = 0;
    long long fileId = 0;
};

// A runtime error with an errno value, thrown and caught between the request's steps.
class CSystemError : public std::runtime_error {
public:
    CSystemError(int code, const std::string& text);
    static std::string build_msg(int code, const std::string& text);
    int m_Code;
};

class CBackupRequest;
using CBackupRequestPtr = CSmartPtr<CBackupRequest*>;

class CBackupRequest : public CStoreRequest {
public:
    static constexpr long kDefaultExpiry = 86400;

    CBackupRequest(CStoreEngine* engine, long expires, const SBackupRequest& request);
    // A persisted entry of the push list: message id 0, expiry a day from now.
    CBackupRequest(CStoreEngine* engine, const config::CPropertyReader& reader);

    const char* TypeId() const override { return "BackupReq"; }
    const char* WorkPathPrefix() const override { return "backup"; }
    void OnRequestRemoved() override;
    void OnTimeout() override;
    int ProcessFile() override;
    void OnProcessFileFinished(int result) override;
    void StartTransfer() override;
    void OnTransferFinished(CChunkService::EResult result) override;
    bool OnPushFinished(CChunkService::EResult result) override;
    void OnPushCommitted(const std::string& body) override;
    void OnPushFailed(const std::string& body) override;
    void GetPersistentProperties(config::CPropertyWriter& writer) override;
    void OnConnect() override;
    void OnDisconnect() override;
    virtual void SendPushError(const std::string& reason);

    // Entry points (worker).
    void StartBackupRequest(bool push, double delay);
    static void SetPushList(CStoreEngine* engine, const std::vector<CBackupRequestPtr>& list);
    void Update(const CBackupRequest& newer);

    // The reason text of a fatal error ("1:NO_DISK_SPACE_TO_COPY" ...).
    static const char* FatalReason(int error);
    bool IsFatalError(int error) const;
    // The flags word of every message the request sends: the message priority only.
    uint16_t MessageFlags() const;
    // Seconds since 1970 on the agent's clock.
    static long Now();

    long long m_Offset = 0;
    unsigned m_Priority = 0;
    std::string m_ServerMd5;
    std::string m_Type;
    std::string m_CopyMd5;
    bool m_Copied = false;
    bool m_Delta = false;
    // Read back from the push list at start and not started yet: it waits for the service's next
    // push list, which starts or drops it; logins and logouts meanwhile leave it alone.
    bool m_Reloaded = false;
    int32_t m_BackupType = 0;
    long long m_ServerFileId = 0;

    // What the copy on the pool found; read by the worker once the copy's completion runs.
    struct SCopyResult {
        long long size = 0;
        long mtime = 0;
        std::string md5;
        int32_t backupType = 0;
        bool delta = false;
        bool resetOffset = false;
    };
    SCopyResult m_CopyResult;

protected:
    void StartPushRequest(double delay);
    void StartStoreRequest();
    void ProcessPushRequest();
    void OnCopyFinished(int error);
    void StartPushTransfer();
    void StartStoreTransfer();
    bool CanResumeStore();
    void CommitTransfer();
    void ResetResume();
    void SchedulePushRequest(double delay);
    void AddToTransferQueue();
    void CopyProcessCallback(long long copied, long long size);
    bool PostponeCopying();
    void SendFatalError(int error);
    int32_t UpdateBackupType();
    // The error reply to the service's request; nothing without a message id.
    void ReplyError(const std::string& text);

private:
    // The configuration the copy step reads on the pool (set on the worker before it starts).
    CDeltaBackupConfigurationPtr m_ProcessConfiguration;
};

}  // namespace velko
