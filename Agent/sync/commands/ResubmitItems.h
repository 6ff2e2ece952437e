#pragma once
// Sends an item that is InSync again, with its subtree, back to the service through the local
// update (server file ids kept). The delete and unsubscribe commands post it to the engine's
// call queue when they are aborted while their request is out: the item came back meanwhile, so
// whatever the service does with the request, the local content must reach it again.
//
// Engine thread only; runs as a call of its own (inside no command), so it settles its own
// database errors through the engine's exception handling. Does nothing while the engine is not
// started, or when the item is gone or not InSync.
#include <cstdint>

namespace velko::sync {

class CUpdateEngine;

void ResubmitItems(CUpdateEngine* engine, int64_t itemId);

}  // namespace velko::sync
