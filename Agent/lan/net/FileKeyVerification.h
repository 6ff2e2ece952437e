#pragma once
// Whether a peer that asks for content holds a file key the service issued for that file and
// content. Keys the service confirmed are remembered (the 50 most recent); other questions go to
// the service as "cl_sync_verify_file_key". Questions about the same file, content and key are
// merged into one; a question with another key is asked on its own, so no peer ever gets the
// verdict on someone else's key. Unanswered questions are asked again when the agent logs in
// again. Keys are secrets: they are sent to the service and compared, never logged.
//
// Threads: Verify, IsValidFileKey and Cancel run on the engine's task threads, HandleResponse on
// the thread that delivers the service's messages, OnServerConnected from the registry's
// SetConnected (with the registry's lock held). Clients are told with the manager's lock held:
// they only record the answer and post the work on; once Cancel(client) returned, it may go.
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/lan/net/SignatureManager.h"

namespace velko::fsa {

inline constexpr uint16_t kMsgSyncVerifyFileKey = 236;  // "cl_sync_verify_file_key"

class CFileKeyVerificationManagerClient {
public:
    virtual void OnFileKeyVerificationFinished(bool valid) = 0;

protected:
    ~CFileKeyVerificationManagerClient() = default;
};

class CFileKeyVerificationManager : public CServerConnectionClient {
public:
    static constexpr size_t kRemembered = 50;

    // Registers with the registry, which outlives the manager.
    explicit CFileKeyVerificationManager(CServerConnection& registry);
    ~CFileKeyVerificationManager();
    CFileKeyVerificationManager(const CFileKeyVerificationManager&) = delete;
    CFileKeyVerificationManager& operator=(const CFileKeyVerificationManager&) = delete;

    // The answer comes through the client: before Verify returns, or with the service's reply.
    void Verify(const std::string& fileId, const std::string& md5, const std::string& fileKey,
                CFileKeyVerificationManagerClient* client);
    bool IsValidFileKey(const std::string& fileId, const std::string& md5, const std::string& fileKey);
    // The client hears nothing more; its questions stay open for the others.
    void Cancel(CFileKeyVerificationManagerClient* client);
    // Drops every open question without telling its clients and leaves the registry.
    void Halt();
    void HandleResponse(const CMessageWrapper& reply);
    void OnServerConnected() override;

    size_t PendingCount();
    size_t KnownCount();

    // The question's body; the file id is read as a signed decimal number, 0 when it is none.
    static std::string RequestBody(const std::string& fileId, const std::string& md5, const std::string& fileKey);

private:
    struct SPendingReq {
        uint32_t id = 0;  // 0 while not sent
        std::string fileId, md5, fileKey;
        std::vector<CFileKeyVerificationManagerClient*> clients;
    };
    struct SKeyInfo {
        std::string fileId, md5, fileKey;
    };

    void SendRequest(SPendingReq& request, CLanSyncAPI* link);
    void AddKeyInfo(const std::string& fileId, const std::string& md5, const std::string& fileKey);

    std::recursive_mutex m_Mutex;
    CServerConnection* m_Registry;    // null once halted; guarded by m_Mutex
    std::list<SPendingReq> m_Pending; // oldest first; guarded by m_Mutex
    std::list<SKeyInfo> m_Known;      // oldest first; guarded by m_Mutex
};

}  // namespace velko::fsa
