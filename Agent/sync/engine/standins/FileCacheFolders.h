#pragma once
// Stand-in of what the download cache asks of the project folders: one record per sync root,
// its path and its hidden ".FileCache" folder. The project folder manager answers these once it
// keeps the project folders. Engine thread only; the engine must be started (its tables loaded).
#include <string>
#include <vector>

namespace velko::sync {

class CSyncItem;
class CUpdateEngine;

struct SCacheFolderRecord {
    long long m_RootId = 0;
    std::string m_Path;
    std::string m_FileCacheFolder;  // m_Path + "/.FileCache"
};

// The file cache folder of the root that holds the item; empty when no root holds it.
std::string FileCacheFolderForItem(CUpdateEngine* engine, CSyncItem* item);
// Every root with a path, in root-id order.
std::vector<SCacheFolderRecord> FileCacheFolderList(CUpdateEngine* engine);

}  // namespace velko::sync
