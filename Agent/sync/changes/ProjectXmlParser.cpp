/*
 * Turns a project listing into element events by pulling nodes from a streaming reader. One of the
 * open methods has to run first; each ReadNext then skips ahead to the next node that matters,
 * lets ReadAttrs refill m_Empty and m_Element from it, and returns the event. The record is reset
 * for the next element, so a caller copies what it wants to keep before reading on. Failures
 * inside the loop leave as CProjectXmlException, with the cause only in the log.
 */
#include "Agent/sync/changes/ProjectXmlParser.h"

#include <libxml/xmlreader.h>

#include <cstring>

#include "common/base/Logger.h"
#include "platform/clock/Clock.h"
#include "common/base/SwallowedException.h"

namespace velko::sync {

namespace {

// Thrown by ReadAttrs and caught by the catch-all in ReadNext, so callers see it under the
// "Unknown exception catched" text, not as a parsing error.
class CElementWithoutAttributes : public std::runtime_error {
public:
    CElementWithoutAttributes() : std::runtime_error("element without attributes") {}
};

}  // namespace

bool CProjectXmlParser::OpenMemoryMarkingNul(const char* data, size_t size) {
    // The reader goes before the copy it reads.
    m_Reader.Close();
    m_Marked.clear();
    // Exact when the data holds no NUL; each NUL adds four bytes, since one byte becomes the five
    // of the marker.
    m_Marked.reserve(size);
    for (const char* p = data; p != data + size; ++p) {
        if (*p == '\0') m_Marked += kRawNulMarker;
        else m_Marked += *p;
    }
    m_MarkingNul = true;
    return m_Reader.InitWithMemory(m_Marked.data(), m_Marked.size());
}

int CProjectXmlParser::ReadNext() {
    try {
        while (m_Reader.Read()) {
            const int type = m_Reader.NodeType();
            if (type == XML_READER_TYPE_ELEMENT) {
                const std::string name = m_Reader.LocalName();
                int event = -1;
                if (name == "file") event = FILE;
                else if (name == "folder") event = FOLDER_START;
                else if (name == "project") event = PROJECT_START;
                if (event < 0) {
                    VLOG(1, "Project XML parser unknown element: " << name);
                    // ReadAttrs is not reached for these, so an unknown element may lack
                    // attributes, while a folder without them ends the reading with an exception.
                    continue;
                }
                ReadAttrs();
                m_Event = event;
                return event;
            }
            if (type == XML_READER_TYPE_END_ELEMENT) {
                const std::string name = m_Reader.LocalName();
                int event = -1;
                if (name == "folder") event = FOLDER_END;
                else if (name == "project") event = PROJECT_END;
                // The end tag of a file is dropped here along with those of unknown elements.
                if (event < 0) continue;
                ReadAttrs();
                m_Event = event;
                return event;
            }
        }
        return END_OF_DOCUMENT;
    } catch (const CXmlReaderException& e) {
        VLOG(1, "XML exception parsing project xml: " << e.what());
        throw CProjectXmlException("Parsing error");
    } catch (...) {
        VLOG(1, "Unknown exception parsing project xml: " << CaughtException());
        throw CProjectXmlException("Unknown exception catched");
    }
}

void CProjectXmlParser::ReadAttrs() {
    // Asked while the reader still stands on the element: libxml2 answers for the current node,
    // and an attribute is not an empty element.
    m_Empty = m_Reader.IsEmptyElement();
    m_Element = SProjectXmlElement();
    if (!m_Reader.MoveToFirstAttribute()) throw CElementWithoutAttributes();
    SProjectXmlElement& e = m_Element;
    CXmlReader& r = m_Reader;
    do {
        // Only these three attributes set the flag; a marker in "details", say, does not. One hit
        // is enough for the element.
        if (m_MarkingNul && !e.m_RawNul) {
            const std::string attribute = r.LocalName();
            if ((attribute == "id" || attribute == "name" || attribute == "localname") &&
                r.Value().find(kRawNulMarker) != std::string::npos)
                e.m_RawNul = true;
        }
        if (r.Set("id", e.m_Id) || r.Set("name", e.m_Name) || r.Set("localname", e.m_LocalName) ||
            r.Set("date", e.m_Date) || r.Set("onsubpath", e.m_OnSubpath, "Y") || r.Set("perm", e.m_Perm) ||
            r.Set("size", e.m_Size) || r.Set("lut", e.m_Lut) || r.Set("md5", e.m_Md5) || r.Set("key", e.m_Key) ||
            r.Set("changedby", e.m_UserId) || r.Set("lockid", e.m_LockId) || r.Set("lockuserid", e.m_LockUserId) ||
            r.Set("lockusername", e.m_LockUserName) || r.Set("locktype", e.m_LockType) ||
            r.Set("details", e.m_Details) || r.Set("locktime", e.m_LockTime) || r.Set("owner", e.m_UserId))
            continue;
        long keepFor = 0;
        // A "lockkeepfor" of 0 gives the current time, so 0 in the record still means that the
        // attribute was absent.
        if (r.Set("lockkeepfor", keepFor)) e.m_LockExpires = platform::UnixNow() + keepFor;
    } while (r.MoveToNextAttribute());
    // Done after the loop because "lockid" and "locktime" may come in either order.
    if (e.m_LockId != 0 && e.m_LockTime == 0) e.m_LockTime = platform::UnixNow();
    // End tags are read again from the same element: stand on it, not on its last attribute.
    r.MoveToElement();
}

}  // namespace velko::sync
