// zmrAgent: the background agent, one process per account.
//     zmrAgent [agent-id] [--hw-approved]
#include <malloc.h>

#include "Agent/app/AgentMain.h"
#include "common/runtime/FatalSignal.h"
#include "common/runtime/LoggerLinux.h"
#include "common/runtime/StatePaths.h"
#include "common/base/Logger.h"

namespace {

// Received content is allocated on the connection's thread and freed on the main loop a batch
// later. With glibc's defaults every freed batch went back to the kernel and the next one faulted
// in fresh zeroed pages: on a download that was more CPU than writing the file. Free memory at
// the top of a heap is now kept up to the trim bound (well above the input queue's few MiB), and
// blocks up to the mmap bound come from the heaps: a fixed trim bound would otherwise also pin
// the mmap bound at 128 KiB, giving the copy task's block buffer a mapping of its own per file.
//
// Every thread that allocated got an arena of its own (up to eight per core), each keeping what
// its thread once held: after a first inventory of 200,000 files the agent at rest had 16 MiB of
// anonymous memory, 6 MiB with two arenas. The threads' own caches keep most allocations off the
// arenas' locks.
constexpr int kMallocTrimThreshold = 32 << 20;
constexpr int kMallocMmapThreshold = 4 << 20;
constexpr int kMallocArenas = 2;

void TuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
    mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace

int main(int argc, char** argv) {
    TuneAllocator();
    // The first thing main makes; never destroyed, so threads that still log while the process
    // ends find it.
    new velko::CLoggerLinux("Quillfen", velko::GetLogFilePath(velko::kAgentLogFileName));
    // Linux keeps no crash log for us: the handler leaves one where the desktop programs' crash
    // reporter looks for "zmrAgent" files. A failure costs only that file.
    const std::string crashFolder = velko::GetCrashReportsFolder();
    velko::CResult<void> crashHandler = velko::InstallFatalSignalHandler("zmrAgent", crashFolder);
    if (!crashHandler) VLOG(1, "WARNING: no crash files: " << crashHandler.Error().Text());
    return velko::RunAgent(argc, argv);
}
