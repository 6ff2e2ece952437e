#pragma once
// Content filters of projects: which kinds of files (documents, images, videos, other files) a
// subscription keeps the content of, and the two walks that set or remove a filter on a folder
// tree. A filtered folder carries content flag filter and, when the filter was set on it and not
// inherited from its parent, its own filter letters in its signature column; a filtered file keeps
// its row but not its content.
//
// Engine thread only, inside the caller's transaction. Each walk does its whole work in its
// constructor: it keeps only the stack of folders still to visit, reads each folder's direct
// children with one query, and ends with CConsistencyError "Sync item parent cycle" when a folder
// comes back (parent links that form a cycle), so the engine rebuilds instead of looping.
// Database errors pass through to the caller's transaction.
#include <string>

namespace velko::sync {

class CServerUpdate;
class CSyncItem;

// Removes the filter from the folder and from its subfolders that inherit it (every subfolder
// when recursive); the content of the files below is asked for again.
class DeleteFilterOp {
public:
    DeleteFilterOp(CServerUpdate& update, CSyncItem* folder, const std::string& spec, bool recursive);
};

// Sets the filter text (sorted unique letters of "DIOV") on the folder and passes it down to the
// subfolders without a filter of their own (every subfolder when recursive); the files below
// keep or lose their content by the filter text.
class UpdateFilterOp {
public:
    UpdateFilterOp(CServerUpdate& update, CSyncItem* folder, const std::string& spec, bool recursive);
};

}  // namespace velko::sync
