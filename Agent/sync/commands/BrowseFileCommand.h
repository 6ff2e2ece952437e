#pragma once
// The desktop programs' "browse-file": a service file fetched into a path the program chose.
// The agent asks the service for the file ("cl_get_project_file", 208), tells the program the
// transfer details at once, and downloads the content through the engine's file cache under
// the command's id; "browse-file-cancel" aborts the download by request id.
//
// The target must be an absolute path without ".." or NUL whose parent folder exists, and
// nothing but a regular file (or nothing) may stand there: a link is never written through. The
// content goes to a temporary file beside the target (created here, never a link) and is renamed
// into place only when the download has completed; a failed or cancelled download leaves the
// target untouched and the temporary file removed.
//
// Every request gets one answer: the transfer details, or {"fileid", "error"}; a command dropped
// unanswered (no answer of the service in time, the engine stopped) answers "TIMEOUT".
//
// Engine thread only; the core client must outlive the command (it outlives the engine).
#include <cstdint>
#include <memory>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/data/Json.h"

namespace velko::sync {

class CUpdateEngine;

class CBrowseFileCommand : public CAgentCommand {
public:
    static constexpr char BROWSE_FILE_COMMAND[] = "BrowseFileCommand";
    static constexpr uint16_t GET_PROJECT_FILE_TYPE = 208;

    CBrowseFileCommand(int requestId, std::unique_ptr<rapidjson::Document> request, const std::string& path);
    ~CBrowseFileCommand() override;
    const char* Kind() const override { return BROWSE_FILE_COMMAND; }
    void RequestProcessing(CCommandContext& context) override;
    void Execute(CCommandContext& context) override;
    void ProcessCommitResponse(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void ProcessErrorResponse(CCommandContext& context, const std::string& body) override;
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override;
    void NotifyDisconnected(CCommandContext& context) override;

    // The first browse-file command of that request id aborts its download; it ends when the
    // aborted download's result comes.
    static void RequestCancel(CUpdateEngine* engine, int requestId);

    // Whether the program's target path may be written (absolute, no "..", no NUL, existing parent
    // folder, no link or other non-regular file there).
    static bool IsUsableTarget(const std::string& path);
    // The temporary file beside the target that receives the download.
    const std::string& TemporaryPath() const { return m_TemporaryPath; }
    int RequestId() const { return m_RequestId; }

protected:
    void SendCommand(CCommandContext& context) override;

private:
    void FinishWithError(CCommandContext& context, const std::string& error);
    void Notify(const std::string& text);
    void RemoveTemporary();

    int m_RequestId;
    std::unique_ptr<rapidjson::Document> m_Request;
    std::string m_FileId;
    std::string m_Path;
    std::string m_TemporaryPath;
    int32_t m_State = 0;
    CTwoWaySyncCoreClient* m_Client = nullptr;
    bool m_Answered = false;
};

}  // namespace velko::sync
