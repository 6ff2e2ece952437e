#pragma once
// This computer and user as the set-up program describes them to the service: the computer
// name, the system version, the agent's hardware id, the login name and the full name of the
// password entry. Reads the system each call; main thread.
#include <string>

#include "client/setup/SetupController.h"

namespace velko::setup {

CSetupController::SClient CurrentClient();
// The full name of a password entry's comment field: the text before the first comma.
std::string FullNameFromGecos(const std::string& gecos);

}  // namespace velko::setup
