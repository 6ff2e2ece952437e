/*
 * Compares the running version with the one kept in a stamp file and tells the caller whether it
 * changed, storing the new one first.
 */
#include "client/statusapp/AfterUpdate.h"

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/text/LogText.h"

namespace velko::statusapp {

bool TakeVersionChange(const std::string& stampFile, const std::string& version) {
    if (stampFile.empty()) return false;
    std::string recorded;
    if (LoadDataFromFile(stampFile, recorded)) {
        while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\r')) recorded.pop_back();
        if (recorded == version) return false;
    }
    const std::string line = version + "\n";
    if (!StoreDataToFile(stampFile, line.data(), line.size()))
        VLOG(1, "ERROR: cannot record the started version in " << stampFile);
    VLOG(1, "INFO: first start of version " << version << (recorded.empty() ? "" : " after " + LogText(recorded)));
    return true;
}

}  // namespace velko::statusapp
