#pragma once
// One folder's listing from the directory scanner: the entries it accepted, in the order the
// system returned them, each loaded without following links and carrying its own name.
#include <string>

#include "common/base/RefCounted.h"
#include "common/os/FileSystem.h"

namespace velko {

class CDirectoryScanner;
class CDirectoryScannerClient;

class CDirectoryScannerResult : public CReferenceCounted {
public:
    CDirectoryScanner* m_Scanner = nullptr;        // not owned
    CDirectoryScannerClient* m_Client = nullptr;   // not owned
    bool m_Recursive = false;                      // the request asked for the subtree
    std::string m_Path;                            // the folder, as requested
    int m_Error = 0;                               // errno; 0 when the folder was read
    CLinkedList<CDirectoryEntry> m_Entries;
};

using CDirectoryScannerResultPtr = CSmartPtr<CDirectoryScannerResult*>;

}  // namespace velko
