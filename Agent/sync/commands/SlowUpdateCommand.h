#pragma once
// Long database work on a folder (deleting or unsubscribing a large folder) done in slices, one
// slice per scheduler turn, so that the engine thread keeps serving everything else in between.
//
// The code that starts the work makes the command with the folder's item id and an updater and
// hands it to the scheduler with unique set: a folder never has two slow updates at once, and a
// second one is dropped together with its updater. The command owns its updater and destroys it
// with itself. Each slice counts as an attempt; a slice that throws ends the work (logged by the
// server command's Execute), the slices done before stay done. The command ends when the updater
// reports nothing left, or when the folder item is gone. Work that ends any other way than by
// its last slice (a failed slice, the folder gone, the command dropped by an engine restart) is
// abandoned, so a service request it was to answer is answered with an error.
//
// Engine thread only.
#include <memory>

#include "Agent/sync/engine/ServerCommand.h"
#include "Agent/sync/engine/SlowUpdater.h"

namespace velko::sync {

class CSlowUpdateCommand : public CServerCommand {
public:
    static constexpr char KIND[] = "SlowUpdate";

    CSlowUpdateCommand(long long folderId, std::unique_ptr<CSlowUpdater> updater)
        : CServerCommand(folderId), m_Updater(std::move(updater)) {}
    ~CSlowUpdateCommand() override;
    const char* Kind() const override { return KIND; }
    void Abort(CCommandContext& context) override;

protected:
    void Handle(CCommandContext& context) override;

private:
    void Abandon(const char* error);

    std::unique_ptr<CSlowUpdater> m_Updater;
    bool m_Done = false;
};

}  // namespace velko::sync
