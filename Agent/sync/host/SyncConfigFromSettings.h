#pragma once
// The sync engine's configuration snapshot built from the account's settings, as the sync module
// hands it to the engine at start, after a database rebuild and on every settings change.
//
// Reads the settings' fields: call it on the thread that owns them (the main thread).
#include "Agent/sync/engine/SyncConfig.h"

namespace velko {

class CConfiguration;

// A fresh snapshot (not yet frozen). userId, when given, receives the account's user id (0 when
// the setting is no number).
sync::CSyncConfigPtr GetConfig(const CConfiguration& settings, long long* userId = nullptr);

// The disk quota every later snapshot carries (negative: none, the settings' only value). No
// setting names one; test builds set it from their environment (AgentMain) before the modules
// start, so that end-to-end tests reach the quota's refusal. Any thread.
void SetDiskQuotaForTests(long long bytes);

}  // namespace velko
