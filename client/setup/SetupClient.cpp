/*
 * Collects the computer's and the user's description for the set-up calls, leaving a field empty
 * where the system gives none.
 */
#include "client/setup/SetupClient.h"

#include <pwd.h>
#include <unistd.h>

#include "common/config/ConfigurationFolders.h"
#include "common/system/HardwareId.h"
#include "common/system/SystemInfo.h"

namespace velko::setup {

// "Ann Lee,Room 5" gives "Ann Lee"; without a comma, find returns npos and the whole text stays.
std::string FullNameFromGecos(const std::string& gecos) { return gecos.substr(0, gecos.find(',')); }

CSetupController::SClient CurrentClient() {
    CSetupController::SClient client;
    client.remoteName = config::ComputerName();
    client.os = GetSystemVersion();
    // A failed read may leave part of a value behind, so it is emptied.
    if (!GetHardwareId(client.hardwareId)) client.hardwareId.clear();
    client.loginName = config::LoginUserName();
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A zero result with a null found means there is no entry. The name is copied, because its
    // text lives in buffer.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_gecos)
        client.fullName = FullNameFromGecos(found->pw_gecos);
    return client;
}

}  // namespace velko::setup
