#pragma once
// Remote access: the service asks for an arbitrary file of the computer (srv_req_any_file). The
// agent snapshots it like a pushed backup (work prefix "any") and uploads the whole copy as the
// answer cl_resp_any_file; the fatal copy errors go back as an error reply to the request.
//
// The path is resolved (links, "..") before anything is read, every access is logged with the
// resolved path, and only regular files are read: a FIFO would hold a pool thread and a device
// may never end.
//
// Threads: as the backup request it extends (the store engine's worker; the copy on the pool).
#include <string>

#include "Agent/store/BackupRequest.h"

namespace velko {

class CAnyFileRequest : public CBackupRequest {
public:
    static constexpr const char* kNotRegular = "2:CAN_NOT_OPEN_FILE";

    CAnyFileRequest(CStoreEngine* engine, long expires, unsigned msgId, const std::string& path, unsigned priority);
    ~CAnyFileRequest() override;

    // Worker.
    void StartAnyRequest();
    void ProcessRequest();

    const char* TypeId() const override { return "AnyFileReq"; }
    const char* WorkPathPrefix() const override { return "any"; }
    void OnTimeout() override;
    void StartTransfer() override;
    void OnPushFailed(const std::string& body) override;
    void SendPushError(const std::string& reason) override;

    // Both settings allow remote access (any thread).
    static bool RemoteAccessAllowed(const CConfiguration* configuration);

private:
    bool RemoteAccessAllowed() const;
};

}  // namespace velko
