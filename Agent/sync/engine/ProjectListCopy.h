#pragma once
// What the engine keeps of the project folders' recovery: the account's project list copy.
#include <string>

namespace velko::sync {

// Throws the account's project list copy in the configuration folder away (the project folder
// manager reads it for recovery).
void DiscardProjectListCopy(const std::string& configurationFolder, const std::string& rcid);

}  // namespace velko::sync
