#pragma once
// The desktop programs' "browse-putfile": a local file put into a service folder. A target
// folder of a subscribed project held in a virtual-file-system project folder takes the file
// through the file content manager and is answered at once; otherwise the content's MD5 is
// computed on the engine's content pool (when the program gave none), and the file is pushed
// with "cl_browse_putfile" (214), whose result is the answer.
//
// The content path is opened without blocking and only a regular file is read or pushed: a FIFO
// or a device would hold a worker forever ("MD5_FAILED" / "PUSH_FAILED" with INVALID_PATH). The
// announced "size" is the file's whole 64-bit size.
//
// Every request gets one answer; one dropped unanswered (the engine stopped) answers "TIMEOUT",
// and a push it had started is aborted.
//
// Engine thread only, except CalculateMd5 (a content-pool worker: reads the file and posts its
// result back). The core client must outlive the command (it outlives the engine).
#include <cstdint>
#include <memory>
#include <string>

#include "Agent/sync/engine/AgentCommand.h"
#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "common/data/Json.h"

namespace velko::sync {

class CUpdateEngine;

// The name of the program's request and of its answer.
inline constexpr char COMMAND_RESPONSE[] = "browse-putfile";

class CBrowsePutFileCommand : public CAgentCommand {
public:
    static constexpr char BROWSE_PUT_FILE_COMMAND[] = "BrowsePutFileCommand";
    static constexpr uint16_t BROWSE_PUT_FILE_TYPE = 214;
    static constexpr size_t MD5_BLOCK = 32768;

    CBrowsePutFileCommand(int requestId, std::unique_ptr<rapidjson::Document> request);
    ~CBrowsePutFileCommand() override;
    const char* Kind() const override { return BROWSE_PUT_FILE_COMMAND; }
    void RequestProcessing(CCommandContext& context) override;
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override;

    // On a content-pool worker: the MD5 of the file, handed to ReportMd5Result on the engine
    // thread. Opens without blocking and reads only a regular file.
    static void CalculateMd5(CUpdateEngine* engine, int64_t commandId, const std::string& contentPath);
    static void ReportMd5Result(CUpdateEngine* engine, int64_t commandId, const std::string& contentPath,
                                os::EStatusCode status, const std::string& md5);
    // The status of a content path that may be read: regular file (kSuccess) or the reason not.
    static os::EStatusCode CheckContent(const std::string& path, int64_t* size = nullptr);

    int32_t State() const { return m_State; }

protected:
    void SendCommand(CCommandContext&) override {}

private:
    bool StartSyncUpdate(CCommandContext& context);
    void StartCalculateMd5(CCommandContext& context);
    void StartPushFile(CCommandContext& context);
    void FinishWithParams(CCommandContext& context, rapidjson::Document& answer);
    void FinishWithError(CCommandContext& context, const char* error, os::EStatusCode status);
    void Notify(const std::string& text);

    int m_RequestId;
    std::unique_ptr<rapidjson::Document> m_Request;
    std::string m_ContentPath;
    std::string m_FilePath;
    int32_t m_State = 0;  // 0 new, 1 MD5, 3 pushing, 4 push abort asked, 5 finished
    CUpdateEngine* m_Engine = nullptr;
    CTwoWaySyncCoreClient* m_Client = nullptr;
    bool m_Answered = false;
};

}  // namespace velko::sync
