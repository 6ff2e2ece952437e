#pragma once
// The streaming reader of a project listing: the service's XML description of one project's whole
// tree (a "project" element, "folder" elements nested in it, "file" elements as leaves, each
// item's server data in attributes). The rebuild, import and merge readers share it. It turns the
// document into a flat sequence of element events and, for each, fills one record with the
// element's attributes; the readers keep the tree structure themselves and decide what is valid
// where.
//
// Only "project", "folder" and "file" produce events (names compared exactly); any other element
// is logged and skipped, its children are still read. An element written empty yields only its
// start event with the empty flag set; a file yields only its start event. An end event carries
// the attributes of the element's start tag again. String values are percent-unescaped
// ("%2F;" is "/") on top of the XML entities; numbers are read from the start of the value.
//
// The names in the record are the service's words: readers that make paths of them validate
// them first. One thread at a time; the buffer given to OpenMemory must outlive the reading.
//
// A raw NUL byte is no XML at all (not even as a reference), and libxml2 gives the whole document
// up at the first one. OpenMemoryMarkingNul reads a copy in which each raw NUL is replaced by
// kRawNulMarker, a text the service's escaping never writes ("%" is always "%25;"), so one bad
// name costs only its element: an element whose id, name or local name held a raw NUL reads with
// m_RawNul set, the value as it came with the marker in place of the byte.
#include <stdexcept>
#include <string>

#include "Agent/sync/common/TwoWaySyncCoreCommon.h"
#include "common/data/Xml.h"

namespace velko::sync {

class CProjectXmlException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The attributes of the current element; an absent attribute leaves its reset value.
struct SProjectXmlElement {
    std::string m_Id;
    std::string m_Name;
    std::string m_LocalName;
    long m_Date = 0;
    bool m_OnSubpath = false;  // "onsubpath" is exactly "Y"
    EItemPermissions m_Perm = PERM_NONE;
    long long m_Size = 0;
    std::string m_Lut;
    std::string m_Md5;
    std::string m_Key;
    // "changedby" of a file and "owner" of a project: the later one in the element wins.
    long long m_UserId = 0;
    long long m_LockId = 0;
    long long m_LockUserId = 0;
    std::string m_LockUserName;
    std::string m_LockType;
    std::string m_Details;
    long m_LockTime = 0;  // the current time when a lock carries none
    long m_LockExpires = 0;  // "lockkeepfor" seconds from now, as seconds since the epoch
    // The id, name or local name held a raw NUL (OpenMemoryMarkingNul only).
    bool m_RawNul = false;

    // The permission stored for a project or folder: subscribed unless it lies on a sub-path.
    EItemPermissions FolderPermissions() const {
        return m_OnSubpath ? m_Perm : EItemPermissions(m_Perm + PERM_SUBSCRIBED);
    }
};

class CProjectXmlParser {
public:
    enum EEvent : int {
        PROJECT_START = 0,
        PROJECT_END = 1,
        FOLDER_START = 2,
        FOLDER_END = 3,
        FILE = 4,
        END_OF_DOCUMENT = 5,
    };

    CProjectXmlParser() = default;
    CProjectXmlParser(const CProjectXmlParser&) = delete;
    CProjectXmlParser& operator=(const CProjectXmlParser&) = delete;

    // Opens the reader on the buffer with libxml2's recovery (a malformed document is read as far
    // as it can be); false when no reader could be made.
    bool OpenMemory(const char* data, size_t size) {
        m_MarkingNul = false;
        return m_Reader.InitWithMemory(data, size);
    }
    // The same over a copy of the buffer with each raw NUL replaced by kRawNulMarker; the buffer
    // need not outlive the reading.
    bool OpenMemoryMarkingNul(const char* data, size_t size);
    bool OpenFile(const std::string& path) {
        m_MarkingNul = false;
        return m_Reader.InitWithFile(path);
    }
    void Close() { m_Reader.Close(); }
    CXmlReader& Reader() { return m_Reader; }

    // The next event, its attributes in m_Element. At the end of the input END_OF_DOCUMENT, the
    // record and the current event left as they were. Throws CProjectXmlException: "Parsing
    // error" for a failing reader, "Unknown exception catched" for anything else (an element
    // without attributes among them); the record is then partly filled.
    int ReadNext();

    static constexpr char kRawNulMarker[] = "%NUL;";

    int m_Event = END_OF_DOCUMENT;
    bool m_Empty = true;
    SProjectXmlElement m_Element;

private:
    void ReadAttrs();

    CXmlReader m_Reader;
    std::string m_Marked;     // the copy OpenMemoryMarkingNul reads
    bool m_MarkingNul = false;
};

}  // namespace velko::sync
