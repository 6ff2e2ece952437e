#pragma once
// Turns a local folder that no sync root holds into a new project of another user (its owner) on
// the service, then into this agent's external project folder: one request
// ("cl_sync_create_project", 164), and on its commit the root, the project and its top folder in
// one transaction. The owner is named by user name and password or by user id.
//
// The folder must be readable, lie in no sync root and hold none (nor the configuration folder):
// otherwise nothing is sent and SYNC_ERROR_CANNOT_CREATE_ROOT reports INVALID_PATH. Every other
// failure (offline, a lost connection, an error reply) is SYNC_ERROR_CREATE_PROJECT_FAILED with
// the reason; a reply that never comes ends the command silently at the answer deadline.
//
// The password reaches no log line (the request's log masks it) and, like the owner's name, is
// overwritten before its memory is given back.
//
// Engine thread only, like every command; item-less (the scheduler gives it an id from -1000
// down).
#include <cstdint>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CCreateExternalProjectCommand : public CAgentCommand {
public:
    static constexpr uint16_t kRequestType = 164;
    static constexpr char KIND[] = "CreateExternalProjectCommand";

    // The owner by user name and password.
    CCreateExternalProjectCommand(EFsType fsType, const std::string& path, const std::string& ownerName,
                                  const std::string& ownerPassword, const std::string& projectName,
                                  const std::string& encryptedMessage, bool ssoSetup);
    // The owner by user id.
    CCreateExternalProjectCommand(EFsType fsType, const std::string& path, const std::string& ownerUserId,
                                  const std::string& projectName, const std::string& encryptedMessage);
    ~CCreateExternalProjectCommand() override;

    const char* Kind() const override { return KIND; }
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    void NotifyDisconnected(CCommandContext& context) override;

    const std::string& Path() const { return m_Path; }

protected:
    void SendCommand(CCommandContext& context) override;

private:
    // SYNC_ERROR_CREATE_PROJECT_FAILED with the reason ("error" when not empty), then finished.
    void FinishWithError(CCommandContext& context, const std::string& error);
    // SYNC_ERROR_CANNOT_CREATE_ROOT with the status code, then finished.
    void FinishWithError(CCommandContext& context, os::EStatusCode status);
    StringMap ErrorParams() const;

    EFsType m_FsType;
    std::string m_Path;
    std::string m_OwnerName;
    std::string m_OwnerPassword;
    std::string m_OwnerUserId;
    std::string m_ProjectName;
    std::string m_EncryptedMessage;
    bool m_SsoSetup = false;
    CDirectoryEntry m_Entry;
};

}  // namespace velko::sync
