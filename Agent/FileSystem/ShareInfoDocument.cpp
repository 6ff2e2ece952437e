#include "Agent/FileSystem/ShareInfoDocument.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "Agent/FileSystem/ServerDb.h"
#include "Agent/FileSystem/ShareDb.h"
#include "common/base/Logger.h"

namespace velko {

namespace {

const char kVersion[] = "8.4.2.3";
const char kProtocol[] = "435";

// ctime's text without its line end.
std::string TimeText(int64_t seconds) {
    time_t value = static_cast<time_t>(seconds);
    char buffer[64] = {};
    struct tm local;
    if (!localtime_r(&value, &local) || !asctime_r(&local, buffer)) return std::to_string(seconds);
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

SShareInfoDocumentResult GenerateShareInfoXml(XmlWriter& writer, std::ostream& out, CShareDb& db,
                                              const SShareInfoDocumentRequest& request) {
    SShareInfoDocumentResult result;
    writer.WriteStartElement("desktop", false);
    writer.WriteAttribute("operation", request.update ? "update" : "init");
    const std::string sequence = db.Sequence();
    writer.WriteAttribute("sequence", sequence);
    writer.WriteAttribute("version", kVersion);
    writer.WriteAttribute("protocol", kProtocol);
    writer.WriteCloseElement();
    const double started = db.Clock().Now();
    if (request.update) {
        SGenerateContext context(request.filters, request.lastUpdate, db.UnixNow(), writer, out);
        CUpdateDbXml generator(db, request.volumeType);
        result.written = generator.GenerateXml(context);
        VLOG(4, "Generate XML: update generate took: " << (db.Clock().Now() - started));
        result.send = result.written;
        if (result.written && context.delay != 0 && context.delay != SGenerateContext::kNoDelay) {
            result.send = false;
            result.heldUntil =
                context.delay > INT64_MAX - request.lastUpdate ? INT64_MAX : request.lastUpdate + context.delay;
            VLOG(4, "Share info update delayed to " << TimeText(result.heldUntil) << " (last update "
                                                    << TimeText(request.lastUpdate) << ")");
        }
        // Recorded before the document can leave: after a kill between the service's acceptance
        // and the commit, the next start must know that the service may be one update ahead.
        if (result.send) db.SetSentSequence(sequence);
        db.SetUpdateInFlight(result.send);
    } else {
        CServerDb& mirror = db.ServerDb();
        std::vector<CNodeStoragePtr> storages = mirror.SelectAllStorages();
        std::stable_sort(storages.begin(), storages.end(),
                         [](const CNodeStoragePtr& a, const CNodeStoragePtr& b) { return a->root < b->root; });
        for (const CNodeStoragePtr& storage : storages) mirror.GenerateXml(storage, writer);
        result.written = !storages.empty();
        result.send = true;
        // Like an update: what is scanned while the document waits for its answer was not in
        // it, so it goes to the journal and out with the next update.
        db.SetUpdateInFlight(true);
        VLOG(4, "GenerateXml full in " << (db.Clock().Now() - started) << " secs: generated=" << 1);
    }
    writer.WriteEndElement();
    return result;
}

}  // namespace velko
