#pragma once
// The checks that stand between the bus and the desktop. Any program of the session can post
// an agent event, so what an event asks to open is judged here before anything is touched:
//  - a path to open or reveal must name an existing entry inside one of the allowed roots (the
//    master project folder, a subscribed project's folder) once every link is resolved, must
//    not spell "..", and a file must be one the desktop may open for editing (no programs,
//    launchers or scripts; see common/system/DesktopOpen);
//  - a link to open from the bus must be a web page (http or https); the tray's own popup
//    actions ("notification:") are routed in-process and never taken from the bus;
//  - a report to upload must be the regular file "dbrebuild.zip" directly in the account's
//    configuration folder, not a link to one.
//
// Any thread: the checks read the file system and keep no state.
#include <string>
#include <vector>

#include "common/base/Result.h"

namespace velko::statusapp {

// The resolved path to hand to the desktop, or why the request is refused.
// forEditing: the file itself is handed to its application (not only shown in its folder).
CResult<std::string> CheckOpenablePath(const std::string& path, const std::vector<std::string>& roots,
                                       bool forEditing = true);

// Whether a link that came over the bus may go to the browser.
bool IsBusOpenableLink(const std::string& url);

// The report's name the agent writes for a database rebuild.
inline constexpr char kRebuildReportName[] = "dbrebuild.zip";
// The report's path (configFolder + "/dbrebuild.zip") when the event's path names that file
// and it is a regular file reached without following a link; else why not.
CResult<std::string> CheckReportFile(const std::string& path, const std::string& configFolder);

}  // namespace velko::statusapp
