#pragma once
// What the projects windows read of the first account's settings: whether the selective and the
// local-files choices are offered, and the limits of a limited connection account.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velko::projects {

struct SSubscriptionSettings {
    bool SelectiveSync = false;
    bool ProjectLoader = false;
    bool LimitedAccount = false;
    int64_t ProjectCountLimit = 0;
    int64_t SizeLimitBytes = 0;
};
using TSubscriptionSettingsReader = std::function<SSubscriptionSettings()>;

// The first account's settings file as it is now.
SSubscriptionSettings ReadFirstAccountSubscriptionSettings();

// The alert both windows show when a limited account would sync more than its total size.
struct SProjectsAlert {
    bool Critical = true;
    std::string Title;
    std::string Message;
    std::vector<std::string> Buttons;  // the first is the default; none gives "OK"
};
SProjectsAlert MaxSizeForLimitedAlert(int64_t limitBytes);

class CProjectsList;
// The sum of the subscribed projects' total sizes, what a limited account's size limit counts.
int64_t SubscribedTotalSize(const CProjectsList& list);

}  // namespace velko::projects
