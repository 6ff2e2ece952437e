#pragma once
// Stand-ins of the commands the project manager queues: the project list request, the subscribe
// and connect commands and the reconcile request of a project folder. The list request waits
// until someone completes it with an answer (tests script the answer); the others are announced
// (StandinAnnounce), and so are the recovery checks. Engine thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/sync/engine/TwoWaySyncCoreClient.h"
#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

class CUpdateEngine;

class CRecoveryCheckCommand {
public:
    static void RequestReconcile(CUpdateEngine*, long long itemId) {
        StandinAnnounce("RecoveryCheckCommand.RequestReconcile(" + std::to_string(itemId) + ")");
    }
    // A recovery check of the project whose top folder is rootId.
    static void RequestRecovery(CUpdateEngine*, long long rootId) {
        StandinAnnounce("RecoveryCheckCommand.RequestRecovery(" + std::to_string(rootId) + ")");
    }
};

}  // namespace velko::sync
