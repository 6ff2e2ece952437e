// The service's rules for what is backed up and when it is reported: the share-info filter,
// the backup selection ("storage_info.plist") and the excluded files.
#include "Agent/FileSystem/ConfinedPaths.h"
#include "Agent/FileSystem/FileRequests.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/config/ConfigStore.h"
#include "common/config/PropertyList.h"
#include "common/data/RequestParameters.h"
#include "common/os/Files.h"
#include "common/os/PathLimits.h"
#include "common/text/LogText.h"

namespace velko {

// Each handler takes one service message, turns its payload into data, answers with an error and
// returns if that fails, and otherwise hands the result on: a filter list to the inventory, an
// edited selection to a property list on disk, excluded names to the configuration. The document
// below is used when a filter message has an empty payload, and it passes through the same parser
// as one that was sent. The selection is loaded, changed by one folder and written back whole for
// each request.
const char* const CFileSystemRequests::kDefaultShareInfoFilter =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<agent-filtering>\n"
    "  <file-filter expression=\"/Users/.*/Library/\">\n"
    "    <size expression=\"lte 10gb\"><delay>600</delay></size>\n"
    "  </file-filter>\n"
    "</agent-filtering>\n";

// The document is parsed in full before the inventory hears of it, so a rejected one leaves the
// filter list in use untouched.
void CFileSystemRequests::HandleShareInfoFilter(CMessage& message) {
    std::string document = message.PayloadString();
    if (document.empty()) document = kDefaultShareInfoFilter;
    // Stays null when the constructor throws, which lets the single test after the catch blocks
    // answer for every kind of parse failure.
    CShareInfoFilterListPtr list;
    try {
        list = CShareInfoFilterListPtr(new CShareInfoFilterList(document));
    } catch (const CShareInfoFilterException& e) {
        VLOG(1, "Exception parsing share info filter: " << LogText(e.what()));
    } catch (...) {
        VLOG(1, "Unknown exception in share info filter: message " << message.Id() << ": " << CaughtException());
    }
    if (!list) {
        ReplyError(message.Id(), "Invalid share info filter");
        return;
    }
    if (m_Inventory) m_Inventory->PostFilterList(list);
    ReplyOk(message.Id());
}

void CFileSystemRequests::HandleBackupConfiguration(CMessage& message) {
    std::map<std::string, std::string> params;
    if (!ParseRequestParameters(message.PayloadString(), params)) {
        ReplyError(message.Id(), "Cannot parse backup configuration request");
        return;
    }
    if (!RemoteAccessAllowed()) {
        VLOG(1, "Backup configuration refused: remote access is not allowed: message " << message.Id());
        ReplyError(message.Id(), "PERMISSION_NOT_ALLOWED");
        return;
    }
    const std::string command = params["command"];
    std::string folder;
    const char* reason = "";
    // Bounded before the expansion copies and rescans it.
    const std::string& given = params["folder"];
    // An over-long path goes in unexpanded and is refused there as "too long", so the log gets the
    // reason. An expanded path is held to the same limit again. The stored form is the normalised
    // one: "/a/./b//" is kept as "/a/b".
    if (!NormalizeServicePath(PathWithinLimits(given) ? m_Configuration->ExpandPath(given) : given, folder, &reason)) {
        VLOG(1, "Backup configuration refused: " << reason << ": '" << LogText(params["folder"]) << "'");
        ReplyError(message.Id(), "INVALID_PATH");
        return;
    }
    const std::string file = GetConfigurationPath("storage_info.plist");
    CFolderConfiguration::Ptr selection(new CFolderConfiguration());
    // A selection file with content that cannot be read is not overwritten with this one
    // folder: the user's selection would be lost. A missing or empty file is an empty selection.
    const bool hadContent = GetFileSize(file) > 0;
    if (!LoadFolderConfiguration(*selection, file) && hadContent) {
        VLOG(1, "Backup configuration refused: cannot read " << file);
        ReplyError(message.Id(), "Cannot read backup configuration");
        return;
    }
    if (command == "includeFolder") selection->SetPathStored(folder, true);
    else if (command == "excludeFolder") selection->SetPathStored(folder, false);
    if (!StoreFolderConfiguration(*selection, file)) {
        VLOG(1, "Backup configuration: cannot write " << file);
        ReplyError(message.Id(), "Cannot write backup configuration");
        return;
    }
    VLOG(3, "Backup configuration: " << LogText(command) << " '" << LogText(folder) << "'");
    // Sent only after the write succeeded, so whoever reacts to the hint by reading the file finds
    // the new selection.
    NotificationManager().NotifyAgentSettingsChanged(kHintSharedFolders);
    ReplyOk(message.Id());
}

void CFileSystemRequests::HandleNotifyExcludedFiles(CMessage& message) {
    std::vector<std::string> files;
    if (!ParseRequestParameterArray(message.PayloadString(), "file", files)) {
        ReplyError(message.Id(), "Invalid parameters");
        return;
    }
    // The reply is given the request's own priority and goes out before the names are added, so it
    // does not wait for AddExcludedFiles.
    ReplyOk(message.Id(), unsigned(message.Priority()));
    m_Configuration->AddExcludedFiles(files);
}

}  // namespace velko
