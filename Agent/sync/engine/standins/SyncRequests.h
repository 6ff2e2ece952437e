#pragma once
// Stand-ins of the request classes behind the engine's gate: the service's requests about items,
// projects, locks and permissions. Until the commands that do the work exist each one refuses
// its request as the engine does while it is not started ("RESOURCE_UNAVAILABLE"), so the
// service asks again later instead of waiting for an answer that never comes. A request that is
// part of a batch operation ("fspid" other than -1) gets the batch form of that answer. Each
// announces "<Class>.<operation>(<message id>)" (StandinAnnounce). Engine thread only.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUpdateEngine;
using SyncRequestParams = std::map<std::string, std::string>;

// The batch file-operation id of a request: "fspid" as a decimal number, -1 when absent or not
// a number (not part of a batch).
int64_t BatchFileOperationId(const SyncRequestParams& params);

#define VELKO_SYNC_REQUEST_STANDIN(Name)                                                   \
    class Name {                                                                           \
    public:                                                                                \
        static void Process(CUpdateEngine* engine, uint32_t msgId, const SyncRequestParams& params); \
    };
VELKO_SYNC_REQUEST_STANDIN(CUpdatePermissionsRequest)
#undef VELKO_SYNC_REQUEST_STANDIN

class CGenerateInitXml {
public:
    CGenerateInitXml(CUpdateEngine* engine, bool fullScan) : m_Engine(engine), m_FullScan(fullScan) {}
    void Process(uint32_t msgId, const SyncRequestParams& params);

private:
    CUpdateEngine* m_Engine;
    bool m_FullScan;
};

class CGenerateConfiguration {
public:
    explicit CGenerateConfiguration(CUpdateEngine* engine) : m_Engine(engine) {}
    void Process(uint32_t msgId, const SyncRequestParams& params);

private:
    CUpdateEngine* m_Engine;
};

// The answer to srv_sync_req_syncfilelist: an item-less command the scheduler adopts. Until the
// listing is built it refuses the request when it runs, as the other stand-ins here do, and
// records "CFileListCommand.Execute(<message id>)"; a command aborted before it ran answers the
// same, so the service never waits for an answer that does not come.
class CFileListCommand : public CCommand {
public:
    static constexpr char FILE_LIST_COMMAND[] = "FileList";
    CFileListCommand(CUpdateEngine* engine, uint32_t msgId) : m_Engine(engine), m_MsgId(msgId) {}
    const char* Kind() const override { return FILE_LIST_COMMAND; }
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    uint32_t MsgId() const { return m_MsgId; }

private:
    void Refuse(const char* what);

    CUpdateEngine* m_Engine;
    uint32_t m_MsgId;
};

}  // namespace velko::sync
