// The account's authentication key in the secret store. The item is the one the agent reads:
// service = the configuration label, account = the rcid, the key's UTF-8 bytes. Older versions
// kept it under the user's name as account; cleanupKeychain removes that form too.
//
// The keychain's two-step read (first without a prompt, then one that may ask the user to
// unlock) maps onto the secret store as two reads: a locked Secret Service collection may be
// unlocked by the second. The key is never logged.
#include "client/common/AgentSettings.h"
#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "platform/secrets/SecretStore.h"

namespace velko::client {

std::optional<std::string> zmrAgentSettings::readAuthenticationKeyWithOverwrite(bool overwrite) {
    const std::string account = rcid();
    if (account.empty()) return std::string();
    const std::string service = configLabel();
    CResult<std::string> first = ReadSecret(service, account);
    if (first) return first.Value();
    CResult<std::string> second = ReadSecret(service, account);
    if (!second) {
        VLOG(2, "INFO: no authentication key: " << second.Error().Text());
        return std::nullopt;
    }
    std::string key = second.Value();
    if (overwrite) {
        // Written again by this program, the item is readable at the first attempt next time.
        CResult<void> deleted = DeleteSecret(service, account);
        if (!deleted) VLOG(1, "WARNING: " << deleted.Error().Text());
        if (!storeAuthenticationKey(key)) VLOG(1, "ERROR: the authentication key could not be stored again");
    }
    return key;
}

bool zmrAgentSettings::storeAuthenticationKey(const std::string& key) {
    const std::string account = rcid();
    if (key.empty() || account.empty()) return false;
    const std::string service = configLabel();
    CResult<void> stored = StoreSecret(service, account, key);
    if (stored) return true;
    VLOG(1, "INFO: Overwrite authkey data");
    CResult<void> deleted = DeleteSecret(service, account);
    if (!deleted) VLOG(1, "WARNING: " << deleted.Error().Text());
    CResult<void> again = StoreSecret(service, account, key);
    if (!again) VLOG(1, "ERROR: " << again.Error().Text());
    return again.Ok();
}

bool zmrAgentSettings::cleanupKeychain() {
    const std::string service = configLabel();
    const std::string user = userName();
    bool result = true;
    if (!user.empty()) {
        CResult<void> old = DeleteSecret(service, user);
        if (!old) VLOG(1, "WARNING: " << old.Error().Text());
        result = old.Ok();
    }
    const std::string account = rcid();
    if (account.empty() || !result) return result;
    CResult<void> current = DeleteSecret(service, account);
    if (!current) VLOG(1, "WARNING: " << current.Error().Text());
    return current.Ok();
}

}  // namespace velko::client
