#include "Agent/shell/services/ShareInfoStatus.h"

#include <memory>
#include <mutex>

namespace velko {

namespace {

// Made on first use and never destroyed: a worker still asking while the process ends finds it.
struct SShareStorageHooks {
    std::mutex lock;
    std::shared_ptr<const TShareInfoStatusQuery> query;  // guarded by lock
    std::shared_ptr<const TFileUploadedHook> uploaded;   // guarded by lock
    std::shared_ptr<const TBackupSizeQuery> totalSize;   // guarded by lock
};

SShareStorageHooks& Hooks() {
    static SShareStorageHooks* hooks = new SShareStorageHooks;
    return *hooks;
}

template <class T>
void Install(std::shared_ptr<const T>& slot, T function) {
    std::shared_ptr<const T> installed;
    if (function) installed = std::make_shared<const T>(std::move(function));
    std::lock_guard<std::mutex> lock(Hooks().lock);
    slot = std::move(installed);
}

template <class T>
std::shared_ptr<const T> Installed(const std::shared_ptr<const T>& slot) {
    std::lock_guard<std::mutex> lock(Hooks().lock);
    return slot;
}

}  // namespace

void SetShareInfoStatusQuery(TShareInfoStatusQuery query) { Install(Hooks().query, std::move(query)); }

bool ShareInfoStatusOf(const std::string& path, int& status) {
    std::shared_ptr<const TShareInfoStatusQuery> query = Installed(Hooks().query);
    if (!query) return false;
    // Asked outside the lock: the share storage may take a while over its database.
    status = (*query)(path);
    return true;
}

void SetFileUploadedHook(TFileUploadedHook hook) { Install(Hooks().uploaded, std::move(hook)); }

bool ReportFileUploaded(const std::string& path, time_t modificationTime) {
    std::shared_ptr<const TFileUploadedHook> hook = Installed(Hooks().uploaded);
    if (!hook) return false;
    (*hook)(path, modificationTime);
    return true;
}

void SetBackupTotalSizeQuery(TBackupSizeQuery query) { Install(Hooks().totalSize, std::move(query)); }

long long BackupTotalSize() {
    std::shared_ptr<const TBackupSizeQuery> query = Installed(Hooks().totalSize);
    return query ? (*query)() : 0;
}

}  // namespace velko
