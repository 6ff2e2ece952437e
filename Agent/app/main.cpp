// zmrAgent: the background agent, one process per account.
//     zmrAgent [agent-id] [--hw-approved]
#include "Agent/app/AgentMain.h"
#include "common/runtime/LoggerLinux.h"
#include "common/runtime/StatePaths.h"

int main(int argc, char** argv) {
    // The first thing main makes; never destroyed, so threads that still log while the process
    // ends find it.
    new velko::CLoggerLinux("Quillfen", velko::GetLogFilePath(velko::kAgentLogFileName));
    return velko::RunAgent(argc, argv);
}
