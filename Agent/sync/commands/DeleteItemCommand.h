#pragma once
// Removes from the service a file or folder that vanished locally. The scheduler creates the
// command (kind "DeleteItemCommand") for an obsolete item. The delete waits while the held-back
// deletes memory holds deletes back (a burst of vanishes settles first), is refused without the
// delete permission or while someone holds the file's lock, waits 10 s at a time while the
// encryption guard blocks deletes, and sends "cl_sync_delete_folder" (160) for a folder or
// "cl_sync_delete_file" (159) for a file, the file's with its stored entropy analysis and its
// last update time ("lut", "0" when none). An item that never reached the service is dropped
// locally without a request; a folder's delete covers everything below it.
//
// The local item is forgotten only once the service says the item is gone: on the commit, or
// on "NOT_FOUND", "DELETED" or "FILE_NOT_FOUND". Any other error the general handling leaves
// ("FAILURE", "SYNC_ERROR", "OUT_OF_DISK_SPACE" ...) keeps the item and sends again after the
// scheduler's delay for a failed operation: forgetting it would leave the file on the service
// while the agent no longer knows it.
//
// Engine thread only, like every command.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/AgentItemCommand.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CDeleteItemCommand : public CAgentItemCommand {
public:
    static constexpr uint16_t kDeleteFileType = 159;
    static constexpr uint16_t kDeleteFolderType = 160;
    // While the encryption guard blocks deletes the command looks again this often.
    static constexpr double BLOCKED_DELAY = 10;

    explicit CDeleteItemCommand(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;
    // Waits for the hold-back of deletes; ends at once when the item's external project folder
    // vanished as a whole (the project folders are reconciled instead).
    void RequestProcessing(CCommandContext& context) override;
    // While the request is out for an item that is InSync again, the item is sent to the
    // service again afterwards; then the base abort.
    void Abort(CCommandContext& context) override;

    // The entropy parameter text of the item's stored analysis; false (text untouched) when the
    // item has none.
    static bool GetEntropyInformation(CCommandContext& context, std::string& text);
    // The status whose retry delay an error answer that leaves the item on the service gets.
    static os::EStatusCode RetryStatusFor(const char* code);

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

    void SendFolderCommand(CCommandContext& context);
    void SendFileCommand(CCommandContext& context);
};

// The kind's creator: a new command for the context's item.
CCommand* CreateCDeleteItemCommand(CCommandContext& context);

}  // namespace velko::sync
