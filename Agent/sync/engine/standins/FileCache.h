/*
 * Journals engine start and stop and each finished request, while the dump reports a fixed 0 for
 * downloads.
 */
#pragma once
// Stand-in of the download cache.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/standins/RecordingClient.h"
#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CFileCache : public CRecordingClient {
public:
    CFileCache() : CRecordingClient("FileCache", kEngineStarted | kEngineStopped) {}
    // Recorded whatever the reaction mask holds, because the one-argument Record does not test it;
    // the three strings are dropped.
    void OnRequestFinished(int64_t requestId, os::EStatusCode status, const std::string&, const std::string&,
                           const std::string&) {
        Record("OnRequestFinished(" + std::to_string(requestId) + "," + std::to_string(int(status)) + ")");
    }
    void InternalDump(CInternalDump& dump) const { dump.Dump("Downloads", 0); }
};

}  // namespace velko::sync
