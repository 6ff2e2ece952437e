#pragma once
// The master project folder's look on the desktop: its custom icon, set as the GIO metadata
// "metadata::custom-icon" (file managers built on GIO show it; where the metadata store is not
// available that call fails and is logged) and as the "Icon=" of the folder's ".directory" file
// (KDE's file managers read it; its other lines are kept), and its entry in the file managers'
// sidebar, a "file://" line of the GTK bookmarks file
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks).
//
// Any thread; the GIO calls may wait on the session's metadata service, so the tray runs
// CheckMasterProjectFolderIcon off the GUI thread. The bookmarks file is replaced whole through a
// temporary file; its other lines are kept as they are.
#include <optional>
#include <string>

namespace velko::statusapp {

inline constexpr char kCustomIconAttribute[] = "metadata::custom-icon";

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks ($HOME/.config when XDG_CONFIG_HOME is unset).
std::string GtkBookmarksPath();

// The folder's custom icon: the metadata's URI, else the .directory file's icon; none when it has
// neither.
std::optional<std::string> FolderCustomIcon(const std::string& folder);
// Sets the folder's custom icon to the image file in both places; false (logged) when neither
// could be written.
bool SetFolderCustomIcon(const std::string& folder, const std::string& iconFile);
// The GIO metadata half alone.
std::optional<std::string> FolderMetadataIcon(const std::string& folder);
bool SetFolderMetadataIcon(const std::string& folder, const std::string& iconFile);

// Whether a bookmark line names the folder (both compared with their links resolved).
bool IsInSidebar(const std::string& folder, const std::string& bookmarksFile = GtkBookmarksPath());
// Appends the folder's "file://" line; false when it cannot be written.
bool AddToSidebar(const std::string& folder, const std::string& bookmarksFile = GtkBookmarksPath());
// Removes the first line that names the folder; whether one was found (and the file rewritten).
bool RemoveFromSidebar(const std::string& folder, const std::string& bookmarksFile = GtkBookmarksPath());

struct SMasterFolderIconSettings {
    bool syncEnabled = false;     // the first account's two-way sync
    std::string masterFolder;     // the first account's master project folder
    std::string iconFile;         // the image to show (branded logo or the program's own)
    std::string bookmarksFile = GtkBookmarksPath();
};
// With two-way sync on and an existing master folder: the icon unless the folder has one, then
// the sidebar entry unless there is one.
void CheckMasterProjectFolderIcon(const SMasterFolderIconSettings& settings);
// After an update: the icon again, whether the folder has one or not (same conditions).
void ReplaceMasterProjectFolderIcon(const SMasterFolderIconSettings& settings);

}  // namespace velko::statusapp
