/*
 * Gathers what the projects windows need to hold a limited account to its size limit: the switches
 * and limits from the first account's settings, the total already synced, and the alert for going
 * over. A caller adds the sizes of newly chosen projects to the total and compares the sum with
 * SizeLimitBytes.
 */
#include "client/common/projects/ui/SelectionSettings.h"

#include <algorithm>

#include "client/common/AgentSettings.h"
#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/projects/ProjectsList.h"

namespace velko::projects {

SSubscriptionSettings ReadFirstAccountSubscriptionSettings() {
    // A fresh object is loaded on each call, so nothing is kept between calls and a changed file
    // shows up at the next one.
    client::zmrAgentSettings account(client::AccountFolderPath("1"));
    account.load();
    SSubscriptionSettings settings;
    settings.SelectiveSync = account.selectiveSyncEnabled();
    settings.ProjectLoader = account.projectLoaderEnabled();
    settings.LimitedAccount = account.limitedConnectionAccount();
    settings.ProjectCountLimit = account.limitedConnectionProjectCount();
    settings.SizeLimitBytes = account.limitedConnectionFileSize();
    return settings;
}

SProjectsAlert MaxSizeForLimitedAlert(int64_t limitBytes) {
    SProjectsAlert alert;
    alert.Critical = false;
    alert.Title = client::LocalizedText("ProjectSync.SubscriptionFailed", "Sync failed");
    std::string text = client::LocalizedText(
        "SubscribeProjectsController.MaxSizeForLimited",
        "Cannot sync more than %@ total size of projects. This Connection account must be upgraded to full team "
        "user status to sync more Projects");
    // A translation without the placeholder is shown as it stands, without the limit.
    const auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, client::FileSizeString(limitBytes));
    alert.Message = text;
    alert.Buttons = {client::LocalizedText("ProjectSync.Ok", "OK")};
    return alert;
}

int64_t SubscribedTotalSize(const CProjectsList& list) {
    int64_t total = 0;
    // Negative sizes count as 0, so they cannot lower the sum: 300, -1 and 200 give 500.
    for (const CProject& p : list.subscribedProjects()) total += std::max<int64_t>(0, p.totalSize());
    return total;
}

}  // namespace velko::projects
