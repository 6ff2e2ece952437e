#pragma once
// One folder's listing from the directory scanner: the entries it accepted, in the order the
// system returned them, each loaded without following links and carrying its own name.
//
// A client that takes listings in parts (CDirectoryScannerClient::ListingPartSize) gets the
// result before the folder is read: ForEachEntry reads it while the client handles the result,
// holding one part of the entries at a time, so a folder of any size costs one part's memory.
// Such a listing can be read once, during the delivery; m_Entries holds the current part only.
#include <cstddef>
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
    // The request's priority and pace (CDirectoryScanner::EScanPace), for follow-up requests
    // that should go alike.
    int m_Priority = 0;
    int m_Pace = 0;

    // The client could not take this listing and will ask for the folder again itself: during
    // the delivery of a listing taken in parts, the scanner then reads no more of it and queues
    // none of its subfolders (a whole listing queued them before its delivery).
    void Abandon() { m_Abandoned = true; }
    bool m_Abandoned = false;

    // Reads the next part of a listing taken in parts; the scanner's, during the delivery.
    class IPartReader {
    public:
        // Replaces part with the next entries; false when the listing has ended (part then holds
        // the last of them, and m_Error is set when it could not be read to its end).
        virtual bool ReadPart(CLinkedList<CDirectoryEntry>& part) = 0;

    protected:
        ~IPartReader() = default;
    };
    IPartReader* m_PartReader = nullptr;  // set by the scanner while it delivers a listing in parts
    bool m_PartsGone = false;             // a listing in parts, no longer there to read

    // Calls each(CDirectoryEntry*) for every entry, in the system's order. True when the whole
    // listing was read; false when it could not be (m_Error says why) or a listing taken in
    // parts is read again or after its delivery: the entries handed out so far are then not the
    // whole folder.
    template <class Each>
    bool ForEachEntry(Each&& each) {
        if (m_PartsGone) return false;
        if (!m_PartReader) {
            m_Entries.ForEach(each);
            return m_Error == 0;
        }
        IPartReader* reader = m_PartReader;
        m_PartReader = nullptr;
        m_PartsGone = true;
        bool more = true;
        while (more) {
            more = reader->ReadPart(m_Entries);
            m_Entries.ForEach(each);
        }
        m_Entries.Clear();
        return m_Error == 0;
    }
};

using CDirectoryScannerResultPtr = CSmartPtr<CDirectoryScannerResult*>;

}  // namespace velko
