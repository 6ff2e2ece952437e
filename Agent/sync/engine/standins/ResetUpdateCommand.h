#pragma once
// Stand-in of the command that performs a pending sync reset: it holds the fixed item-less id
// the scheduler adopts it under (so a second request joins the first) and records its runs;
// the reset itself comes with the sync commands.
#include "Agent/sync/engine/Command.h"
#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

class CResetUpdateCommand : public CCommand {
public:
    static constexpr int64_t RESET_UPDATE_COMMAND_ID = -100;
    static constexpr char KIND[] = "ResetCommand";

    CResetUpdateCommand() : CCommand(RESET_UPDATE_COMMAND_ID) {}
    const char* Kind() const override { return KIND; }
    void Execute(CCommandContext& context) override {
        StandinAnnounce("ResetUpdateCommand.Execute");
        context.m_UpdateEngine->UpdateScheduler().SetFinished(this);
    }
    void Abort(CCommandContext& context) override { context.m_UpdateEngine->UpdateScheduler().SetFinished(this); }
};

}  // namespace velko::sync
