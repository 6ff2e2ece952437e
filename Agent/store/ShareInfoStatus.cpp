#include "Agent/store/ShareInfoStatus.h"

#include <memory>
#include <mutex>

namespace velko {

namespace {

std::mutex g_QueryLock;
std::shared_ptr<const TShareInfoStatusQuery> g_Query;  // guarded by g_QueryLock

}  // namespace

void SetShareInfoStatusQuery(TShareInfoStatusQuery query) {
    std::shared_ptr<const TShareInfoStatusQuery> installed;
    if (query) installed = std::make_shared<const TShareInfoStatusQuery>(std::move(query));
    std::lock_guard<std::mutex> lock(g_QueryLock);
    g_Query = std::move(installed);
}

bool ShareInfoStatusOf(const std::string& path, int& status) {
    std::shared_ptr<const TShareInfoStatusQuery> query;
    {
        std::lock_guard<std::mutex> lock(g_QueryLock);
        query = g_Query;
    }
    if (!query) return false;
    // Asked outside the lock: the share storage may take a while over its database.
    status = (*query)(path);
    return true;
}

}  // namespace velko
