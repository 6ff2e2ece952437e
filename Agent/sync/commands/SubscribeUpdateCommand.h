#pragma once
// Subscribing this agent to a project of the service ("cl_sync_subscribe", 173), and the
// resubscription the recovery of a bad sync sequence uses ("cl_sync_delete_project", 165, then a
// new subscription whatever the service answered). Both are item-less agent commands: the
// scheduler gives them ids counting down from -1000.
//
// A subscription reports exactly one result through NotifyProjectSubscriptionFinished, unless its
// reply never comes (the answer deadline ends it silently): PS_FAILED at once while offline or
// with sync disabled (nothing is sent), else the result the reply names. While an unsubscription
// of the same project is still under way (its top folder carries send-unsubscribe or is
// AgentObsolete) the request waits, looking again every second. The project's content filter
// and its local root are recorded as soon as the request is sent, whatever the service answers:
// the service's create-project request that follows a success reads them.
//
// Engine thread only, like every command.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "Agent/sync/engine/AgentCommand.h"

namespace velko::sync {

class CSubscribeUpdateCommand : public CAgentCommand {
public:
    static constexpr uint16_t kRequestType = 173;
    static constexpr char KIND[] = "SubscribeUpdateCommand";
    // How often a subscription waiting for an unsubscription of its project looks again.
    static constexpr double UNSUBSCRIBE_WAIT = 1;

    // A subscription into a master project folder by root id (0: the default root).
    CSubscribeUpdateCommand(const std::string& projectId, const std::string& folderId,
                            const std::map<std::string, std::string>& params, long long rootId);
    // A subscription into an external project folder at path.
    CSubscribeUpdateCommand(const std::string& projectId, const std::string& folderId,
                            const std::map<std::string, std::string>& params, EFsType fsType,
                            const std::string& path);

    const char* Kind() const override { return KIND; }
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

    // The result an error body names: its code before the first ";" compared exactly; a body
    // without ";" (or starting with it) names none and is PS_FAILED.
    static EProjectSubscriptionResult ResultOfError(const std::string& body);

    const std::string& ProjectId() const { return m_ProjectId; }

protected:
    void SendCommand(CCommandContext& context) override;

private:
    void Report(CCommandContext& context, EProjectSubscriptionResult result);

    std::string m_ProjectId;
    std::string m_FolderId;
    std::map<std::string, std::string> m_Params;
    EFsType m_FsType;
    std::string m_Path;
    long long m_RootId;
};

class CResubscribeCommand : public CAgentCommand {
public:
    static constexpr uint16_t kRequestType = 165;
    static constexpr char KIND[] = "ResubscribeCommand";

    // The second text is the folder the project is dropped from; the recovery passes the project
    // id again.
    CResubscribeCommand(const std::string& projectId, const std::string& folderId,
                        const std::map<std::string, std::string>& params);

    const char* Kind() const override { return KIND; }
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;

protected:
    void SendCommand(CCommandContext& context) override;

private:
    // Any answer: the project is subscribed again.
    void Subscribe(CCommandContext& context);

    std::string m_ProjectId;
    std::string m_FolderId;
    std::map<std::string, std::string> m_Params;
};

}  // namespace velko::sync
