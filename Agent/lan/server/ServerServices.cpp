/*
 * Answers requests from LAN peers: StartTransfer here turns a download down with ERR_NOT_NEEDED,
 * and a file check is looked up in the content source and answered in JSON with yes or no.
 */
#include "Agent/lan/server/ServerServices.h"

#include "Agent/lan/Payloads.h"
#include "Agent/lan/transfer/DownloadHandler.h"

namespace velko::fsa {

void ILanCacheView::StartTransfer(CDownloadHandler& handler, DownloadRequest& request) {
    handler.SendError(request.transferId, ERR_NOT_NEEDED);
}

// Accepts exactly 32 hex digits and works on a copy, so a refused string stays as it was.
bool NormalizePeerMd5(std::string& md5) {
    if (md5.size() != 32) return false;
    std::string lower = md5;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    md5 = std::move(lower);
    return true;
}

std::string AnswerHasFileCheck(ILanContentSource* content, const CMessage& request) {
    const SPayload p = ReadPayload(request, ESide::kClient);
    bool has = false;
    std::string md5 = p.String("md5");
    // The order matters: `md5` is in lower case by the time the source is asked. An invalid
    // payload, a null source or a malformed md5 is answered with "no".
    if (p.valid && content && NormalizePeerMd5(md5)) {
        SContentInfo info;
        has = content->GetFileContentInfo(p.String("serverid"), md5, p.String("key"), info, !p.Has("noCache"));
    }
    std::string json;
    WritePayload(fsa_response_file_check, ESide::kClient,
                 {{"key", p.String("key")}, {"hasfile", std::string(has ? "yes" : "no")}}, json);
    return json;
}

}  // namespace velko::fsa
