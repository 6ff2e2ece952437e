#pragma once
// The share-info document as a whole: the declaration, the root element "desktop" with its
// operation ("update" or "init"), the stored sequence, the version and the protocol, and inside
// it either the pending update or the complete inventory from the mirror; then the decision
// whether an update goes out now or waits for its share-info filter delay.
//
// Threads: the share-info worker, with the share storage's and the share database's mutexes held
// by the caller for the whole call. A complete inventory must follow a commit of everything
// pending (journal included), so that it matches the mirror it is written from; the caller does
// that commit. Failures: database exceptions reach the caller, which discards the document and
// records the error; the update-in-flight mark is then left as it was.
#include <cstdint>
#include <ostream>

#include "Agent/FileSystem/ShareInfoFilters.h"
#include "Agent/FileSystem/ShareInfoUpdate.h"
#include "common/data/Xml.h"

namespace velko {

class CShareDb;

struct SShareInfoDocumentRequest {
    bool update = true;                            // false: the complete inventory
    const CShareInfoFilterList* filters = nullptr; // delays of the update; null for none
    int64_t lastUpdate = 0;                        // seconds since 1970 of the last accepted update
    CUpdateDbXml::VolumeTypeFunction volumeType;   // null: the running system's volumes
};

struct SShareInfoDocumentResult {
    bool send = false;     // the document is worth sending now
    bool written = false;  // something was written inside the root element
    // An update written but held back by a filter delay: the time (seconds since 1970) it is
    // due; 0 otherwise.
    int64_t heldUntil = 0;
};

// Writes the document through writer, which writes to out (the stream that the sections of the
// update are appended to) and has written the declaration already. For an update the
// update-in-flight mark of the database is set to whether it is sent; a complete inventory always
// sets it, so that only what the document carried is committed when the service accepts it.
SShareInfoDocumentResult GenerateShareInfoXml(XmlWriter& writer, std::ostream& out, CShareDb& db,
                                              const SShareInfoDocumentRequest& request);

}  // namespace velko
