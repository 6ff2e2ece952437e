#pragma once
// What the request classes behind the engine's gate share: their parameters and the batch
// operation a request belongs to. Engine thread only.
#include <cstdint>
#include <map>
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUpdateEngine;
class CSyncItem;
using SyncRequestParams = std::map<std::string, std::string>;

// The batch file-operation id of a request: "fspid" as a decimal number, -1 when absent or not
// a number (not part of a batch).
int64_t BatchFileOperationId(const SyncRequestParams& params);
// The transfer id of a download request: "transfer_fileid" ("%u"; text that is no number reads
// as 0), else the low 32 bits of "fspid" ("%lld"), else 0.
uint32_t DownloadTransferId(const SyncRequestParams& params);


}  // namespace velko::sync
