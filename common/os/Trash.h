#pragma once
// Moving files to the user's Trash as freedesktop.org describes it: the file goes to
// <trash>/files/<name> and <trash>/info/<name>.trashinfo records where it came from and when,
// so file managers can show and restore it.
#include <ctime>
#include <string>

#include "common/os/FileSystem.h"

namespace velko {
namespace os {

// $XDG_DATA_HOME/Trash (an absolute XDG_DATA_HOME only), else $HOME/.local/share/Trash; empty
// when neither is set. Not created here.
std::string GetHomeTrashFolder();

// The trash for a file: the home trash when the file is on the same device, else on the
// file's own mount ($topdir/.Trash/$uid when $topdir/.Trash is a sticky folder, otherwise
// $topdir/.Trash-$uid). Creates the trash with its files/ and info/ folders (0700) when
// missing. infoPath receives the form of the file's path for the Path= key: absolute for the
// home trash, relative to $topdir otherwise.
EStatusCode TrashFolderForPath(const std::string& absolutePath, std::string& trash,
                               std::string& infoPath);

// The name tried for the counter-th attempt: 0 the name itself; 1 the base name followed by
// the time as " h.MM.SS AM" and the extension; n >= 2 the same with " n" before the extension.
std::string TrashEntryName(const std::string& name, const struct tm& time, int counter);

// Percent-encodes every byte except letters, digits, "-._~" and "/".
std::string EncodeTrashInfoPath(const std::string& path);

// Moves the file or folder to the trash under a name not yet used there. now: the deletion
// time (local time is used for the name and for DeletionDate=).
EStatusCode MoveToTrash(const std::string& path);
EStatusCode MoveToTrash(const std::string& path, time_t now);

}  // namespace os
}  // namespace velko
