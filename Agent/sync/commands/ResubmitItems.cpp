/*
 * Puts an in-sync item back on its way to the service, in one database transaction and only on a
 * started engine.
 */
#include "Agent/sync/commands/ResubmitItems.h"

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {

void Resubmit(CUpdateEngine* engine, int64_t itemId) {
    CSyncItemPtr item = engine->ItemsDb().Load(itemId);
    // The item may have been deleted or changed since the call was queued, so its state is loaded
    // and checked afresh.
    if (!item || item->status() != InSync) return;
    VLOG(3, "Sync resubmit items: " << item->Dump());
    sqlite3x::sqlite3_transaction transaction(engine->SyncDb());
    engine->LocalUpdate().ResubmitItems(item.Get(), false);
    transaction.commit();
}

}  // namespace

void ResubmitItems(CUpdateEngine* engine, int64_t itemId) {
    if (!engine || engine->Status() != CUpdateEngine::ENGINE_STARTED) return;
    VELKO_SYNC_GUARD(engine, "ResubmitItems", __LINE__, false, Resubmit(engine, itemId))
}

}  // namespace velko::sync
