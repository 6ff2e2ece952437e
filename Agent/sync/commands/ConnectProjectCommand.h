#pragma once
// Connecting a project of the service to a folder already on disk: subscribe it with
// "hassource" (173), suspend it on the service while the merge runs (223, "ProjectMerge"), fetch
// its listing (191, "Connect Project"), merge (CProjectConnect), resume it (223) and send the init
// of the new project (166). Connect statuses go to the programs: 0 subscribed, 1 done, 2 failed, 3
// merge progress, 4 already connected, 5 connection lost while a reply was awaited.
//
// A link option outside 0 to 2 is refused before a command is made (status 2). A merge picked up
// from an interrupted connect follows the option stored on the project's folder, and so does
// this command: it waits for folder scans exactly when that merge asks for them. When the merge
// ends its first step without asking for a scan (an error while the listing is first read, a
// project already connected) the command goes on at once.
//
// The project is marked recovering from the suspension until the merge is done or the command
// fails or is abandoned. The merge may be deleted while a folder scan is still running (its relay
// drops a late result). A reply that never comes (the request's time-out) ends the connect as
// failed (status 2): the recovery mark goes, and a project that may still be suspended on the
// service for the merge is resumed there, as the suspension lasts as long as the connection.
//
// Engine thread only, like every command; item-less.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"

namespace velko::sync {

class CProjectConnect;

enum EConnectProjectCommandStatus : int32_t {
    CP_CHECK_STARTED = 0,
    CP_REQUEST_SUBSCRIBE = 1,
    CP_WAIT_SUBSCRIPTION_REPLY = 2,
    CP_REQUEST_SUSPEND = 3,
    CP_WAIT_SUSPEND_REPLY = 4,
    CP_REQUEST_PROJECT_DATA = 5,
    CP_WAIT_PROJECT_DATA_REPLY = 6,
    CP_PROCESSING_PROJECT_DATA = 7,
    CP_PROCESSING_PROJECT_DONE = 8,
    CP_REQUEST_RESUME = 9,
    CP_WAIT_RESUME_REPLY = 10,
    CP_REQUEST_SYNC_INIT = 11,
    CP_WAIT_SYNC_INIT_REPLY = 12,
    CP_INIT_DONE = 13,
};
// "cp_check_started" … "cp_init_done"; "<UNKNOWN>" above 13.
const char* EnumString(EConnectProjectCommandStatus status);

class CConnectProjectCommand : public CAgentCommand {
public:
    using LinkOption = int32_t;
    static constexpr char KIND[] = "ConnectProjectCommand";
    static constexpr uint16_t kSubscribeType = 173;
    static constexpr uint16_t kSuspendType = 223;
    static constexpr uint16_t kListingType = 191;
    static constexpr uint16_t kInitType = 166;
    // A lost connection while the listing is awaited abandons the connect at most this often.
    static constexpr double ABORT_INTERVAL = 108000;

    static bool IsValidLinkOption(int option) { return option >= 0 && option <= 2; }

    // Builds made for tests: called where an end-to-end test stops the agent, "connect-merge-step"
    // before each step of a merge that compares folder by folder. None elsewhere; set before the
    // engine starts.
    using TestHook = void (*)(const char* point);
    static void SetTestHook(TestHook hook);

    CConnectProjectCommand(const std::string& path, const std::string& projectId, LinkOption linkOption,
                           const std::map<std::string, std::string>& params);
    ~CConnectProjectCommand() override;

    const char* Kind() const override { return KIND; }
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    void NotifyConnected(CCommandContext& context) override;
    void NotifyDisconnected(CCommandContext& context) override;

    // The merge waits for a folder scan / the scan's result has arrived.
    void HaltCommand(CUpdateScheduler& scheduler);
    void StartCommand(CUpdateScheduler& scheduler);

    EConnectProjectCommandStatus Status() const { return m_Status; }
    LinkOption Option() const { return m_LinkOption; }

protected:
    void SendCommand(CCommandContext&) override {}

private:
    void SendSubscribeCommand(CCommandContext& context);
    void SendSuspendCommand(CCommandContext& context, bool suspend);
    void SendProjectDataCommand(CCommandContext& context);
    void SendInitCommand(CCommandContext& context);
    void HandleProjectData(CCommandContext& context, const std::string& body);
    void HandleProjectDataProcessing(CCommandContext& context);
    void HandleProjectDataProcessed(CCommandContext& context);
    void HandleSubscriptionFailed(CCommandContext& context, const char* code);
    void Report(CCommandContext& context, int status, int count = 0);
    void DropMerge();
    void ResetRecovery(CCommandContext& context);
    // The awaited reply timed out in the current state: the connect ends as failed.
    void GiveUp(CCommandContext& context);

    std::string m_ProjectId;
    std::string m_FolderId;
    LinkOption m_LinkOption;
    std::string m_Path;
    EConnectProjectCommandStatus m_Status = CP_REQUEST_SUBSCRIBE;
    bool m_Halted = false;
    std::map<std::string, std::string> m_Params;
    std::unique_ptr<CProjectConnect> m_Merge;
    double m_LastAbortTime = 0;
};

}  // namespace velko::sync
