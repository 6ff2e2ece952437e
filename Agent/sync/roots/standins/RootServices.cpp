/*
 * Each engine call here only formats its name and arguments into one entry and hands it to Note,
 * which runs the test hook, if one is set, and then StandinAnnounce.
 */
#include "Agent/sync/roots/standins/RootServices.h"

#include <mutex>

#include "Agent/sync/engine/UpdateEngine.h"
#include "Agent/sync/roots/ProjectFolderManager.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/base/Logger.h"

namespace velko::sync {

namespace {
std::mutex g_HookLock;
// Guarded by g_HookLock; never destroyed, so a late note after main finds it.
std::function<void(const std::string&)>& Hook() {
    static auto* const hook = new std::function<void(const std::string&)>();
    return *hook;
}

void Note(const std::string& entry) {
    // The hook is copied under the lock and called after its release, so a hook that itself sets
    // another hook does not deadlock on the non-recursive mutex. If it throws, the entry is not
    // announced.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(g_HookLock);
        hook = Hook();
    }
    if (hook) hook(entry);
    StandinAnnounce(entry);
}

std::string Id(long long id) { return std::to_string(id); }
}  // namespace

void SetRootServicesHookForTests(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> g(g_HookLock);
    Hook() = std::move(hook);
}

void OutOfDiskResumeSync(CUpdateEngine*, long long rootId) { Note("OutOfDiskManager.ResumeSync(" + Id(rootId) + ")"); }
void ErrorManagerRemoveRootError(CUpdateEngine*, const std::string& rootPath) {
    Note("ErrorManager.RemoveRootError(" + rootPath + ")");
}

}  // namespace velko::sync
