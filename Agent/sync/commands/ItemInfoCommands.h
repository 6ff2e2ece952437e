#pragma once
// Three small commands that each send one request about one item and record the answer; the
// scheduler creates them through the command kinds registry:
// - "RequestFileInfo": a file whose upload had started and which vanished locally before its
//   server id was known asks the service whether it exists after all ("cl_sync_req_file_info",
//   189); if so it learns its server id, so that its delete can remove it there; if not
//   ("NOT_FOUND") the obsolete item is dropped.
// - "RequestMissingItem": asks the service to send again a file ("cl_sync_req_file", 183) or a
//   folder ("cl_sync_req_folder", 215) the agent knows but misses locally; after the answer it
//   waits two hours before asking again, as long as the item stays missing. Errors retry every
//   120 s up to the tenth.
// - "MapLocalName": tells the service the local name of an item whose server name differs
//   ("cl_sync_map_local_name", 230), then clears the item's map-name content flag.
//
// Engine thread only, like every command.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/AgentItemCommand.h"

namespace velko::sync {

// Whether the file-info request is needed for the context's item: sync enabled, an obsolete
// file without a server id whose push had started (upload flag), and no upload command for it.
bool IsFileInfoNeeded(CCommandContext& context);

class CRequestFileInfoCommand : public CAgentItemCommand {
public:
    static constexpr uint16_t kType = 189;

    explicit CRequestFileInfoCommand(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;
};

class CRequestMissingItemCommand : public CAgentItemCommand {
public:
    static constexpr uint16_t kFileType = 183;
    static constexpr uint16_t kFolderType = 215;
    // After an answer the item is asked for again at the earliest this much later.
    static constexpr double ANSWERED_DELAY = 7200;
    static constexpr double ERROR_DELAY = 120;
    // The last error answer that is still retried.
    static constexpr int32_t kErrorRetries = 9;

    explicit CRequestMissingItemCommand(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;
    // Runs at once unless a postponement holds.
    void NotifyConnected(CCommandContext& context) override;

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;
};

class CMapLocalNameCommand : public CAgentItemCommand {
public:
    static constexpr uint16_t kType = 230;
    static constexpr double ERROR_DELAY = 60;
    // From this error answer on the command gives up.
    static constexpr int32_t kGiveUpRetries = 21;

    explicit CMapLocalNameCommand(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

private:
    void ClearMapName(CCommandContext& context);
};

// The kinds' creators: a new command for the context's item.
CCommand* CreateCRequestFileInfoCommand(CCommandContext& context);
CCommand* CreateCRequestMissingItemCommand(CCommandContext& context);
CCommand* CreateCMapLocalNameCommand(CCommandContext& context);

}  // namespace velko::sync
