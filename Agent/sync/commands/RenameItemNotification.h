#pragma once
// A local rename on its way to the service. The static Process functions take the watcher's
// rename reports (by item id, or by old path and new name) and record the rename in the item;
// the command of kind "RenameItemNotification", which the scheduler creates for an item with a
// pending local rename, sends "cl_sync_rename_file" (162) or "cl_sync_rename_folder" (163) and
// commits the answer.
//
// Renames that swap names within a folder are ordered here: an item waits (15 s at a time) for
// the item that still holds its new name on the service; in a cycle the item with the smallest
// id first moves to a temporary server name ("<name> renamed <n>"), and the real rename follows
// a second after that commit. A project's top folder refused because its new name is taken is
// asked for again under a free generated project name; when no free name is left the rename is
// refused as a rename to an existing name.
//
// Engine thread only. The watcher's reports run in a transaction of their own; what they raise
// (database errors, consistency errors) goes to the caller, the project folder's guard.
#include <cstdint>
#include <string>

#include "Agent/sync/commands/ProjectNameGenerator.h"
#include "Agent/sync/engine/AgentItemCommand.h"

namespace velko::sync {

class CUpdateEngine;

class CRenameItemNotification : public CAgentItemCommand {
public:
    explicit CRenameItemNotification(int64_t itemId) : CAgentItemCommand(itemId) {}
    const char* Kind() const override;

    // The watcher's reports. watcherId 0: none.
    static void Process(CUpdateEngine* engine, long long itemId, long long watcherId, const std::string& newName);
    // After a report by path the entry now at the new path goes to the change processing, which
    // updates the renamed item or, when the source was unknown, creates the target.
    static void Process(CUpdateEngine* engine, const std::string& oldPath, long long watcherId,
                        const std::string& newName);
    // A created entry at the path the agent itself just renamed an item to: handled as that
    // item's rename (true); false leaves it to the change processing.
    static bool ProcessCreate(CUpdateEngine* engine, const std::string& path);

    // The state tests compare.
    const std::string& NewName() const { return m_NewName; }
    bool TemporaryRename() const { return m_TemporaryRename; }
    int32_t NameAttempt() const { return m_NameGenerator.Counter(); }

protected:
    void SendCommand(CCommandContext& context) override;
    void HandleCommit(uint32_t msgId, CCommandContext& context, const std::string& body) override;
    void HandleError(CCommandContext& context, const char* code, const std::string& body) override;

    // True when another item must take the new name's place on the service first (the command
    // is then delayed), or when this item breaks a cycle through a temporary name.
    bool ShouldPostponeCommand(CCommandContext& context);
    void SendRenameFolderCommand(CCommandContext& context, bool generateName);
    void SendRenameFileCommand(CCommandContext& context);

private:
    void SendRename(CCommandContext& context, const std::string& newName);
    // The service keeps the name it has: the item is rejected and the denial reported.
    void RefuseAsTaken(CCommandContext& context);

    std::string m_NewName;
    bool m_TemporaryRename = false;
    CProjectNameGenerator m_NameGenerator;
};

// The kind's creator: a new command for the context's item.
CCommand* CreateCRenameItemNotification(CCommandContext& context);

}  // namespace velko::sync
