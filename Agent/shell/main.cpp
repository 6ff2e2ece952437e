// zmrAgent: the background agent, one process per account.
//     zmrAgent [agent-id] [--hw-approved]
#include "Agent/shell/AgentMain.h"
#include "common/runtime/LoggerLinux.h"
#include "common/runtime/StatePaths.h"

namespace {
// Built by static initialisation, before main; lives until the process ends.
velko::CLogger* const s_Logger = new velko::CLoggerLinux("Quillfen", velko::GetLogFilePath(velko::kAgentLogFileName));
}  // namespace

int main(int argc, char** argv) {
    (void)s_Logger;
    return velko::RunAgent(argc, argv);
}
