#pragma once
// The agent's own folders: its settings (the certificate pins among them), the secret-store
// files, the logs, the work area and cache, and its local socket. Files the service sends are
// never written below them, whatever the backup selection or a restore's destination says:
// a service that could replace the pins or the key would own the next start. Any thread.
#include <string>
#include <vector>

namespace velko {

class CConfiguration;

std::vector<std::string> AgentOwnFolders(const CConfiguration& configuration);

// True when path (absolute) lies at or below one of the folders, compared as written and with
// the links of both resolved as far as they exist.
bool LiesInOwnFolders(const std::string& path, const std::vector<std::string>& folders);
// The same for a path whose real form is already known (realPath: reached without links, as
// beneath a resolved root): only the folders are resolved, so the cost does not grow with the
// path's depth.
bool LiesInOwnFolders(const std::string& path, const std::string& realPath, const std::vector<std::string>& folders);

}  // namespace velko
