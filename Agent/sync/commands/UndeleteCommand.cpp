/*
 * Execute asks the core client once for a snapshot of the trashed file, then parks the command in
 * the scheduler. ProcessFileResponse takes the result, releases the snapshot with the same item id
 * and path, and compares the reported content with m_ContentKey to pick a refresh or a restore.
 * That key is read only when the result arrives, so a change made to it during the wait still
 * counts.
 */
#include "Agent/sync/commands/UndeleteCommand.h"

#include <charconv>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"

namespace velko::sync {
namespace {

const std::string* Find(const CCommand::TParameterMap& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

// A whole decimal number; false for anything else.
bool ParseNumber(const std::string* text, int64_t& value) {
    if (!text || text->empty()) return false;
    const char* end = text->data() + text->size();
    // Parsing stops at the first character that is no digit: "12x" sets value to 12 but leaves ptr
    // before end, so the result is false. Callers must not use value then.
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    return ec == std::errc() && ptr == end;
}

}  // namespace

void CUndeleteCommand::Execute(CCommandContext& context) {
    if (m_Requested) return;
    CUpdateEngine* engine = context.m_UpdateEngine;
    VLOG(4, "Request compute signature " << m_Path);
    SCacheRequest request;
    request.m_RequestId = m_ItemId;
    request.m_Path = m_Path;
    if (CTwoWaySyncCoreClient* client = engine->CoreClient()) client->RequestCacheFile(request);
    m_Requested = true;
    // No timeout ends the wait here; a cache response or Abort finishes the command.
    engine->UpdateScheduler().SetInfiniteDelay(this);
}

void CUndeleteCommand::Abort(CCommandContext& context) { context.m_UpdateEngine->UpdateScheduler().SetFinished(this); }

bool CUndeleteCommand::ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                                           const TParameterMap& params) {
    if (type != CACHE_RESPONSE) return false;
    CUpdateEngine* engine = context.m_UpdateEngine;
    std::string text;
    for (const auto& [key, value] : params) text += key + "=" + value + " ";
    VLOG(4, "Undelete process cache response: path " << m_Path << " status " << os::EnumString(status) << " params "
                                                     << text);
    if (status == os::kSuccess) {
        if (CTwoWaySyncCoreClient* client = engine->CoreClient()) client->AbortPush(m_ItemId, m_Path);
        const std::string* signature = Find(params, "signature");
        // The MD5 is consulted only when the result has no signature entry. With the key "sig", a
        // result of signature "other" and md5 "m5" restores the file.
        const std::string* value = signature ? signature : Find(params, "md5");
        // Only a known, equal content keeps the file in the trash; a result that tells nothing
        // about the content restores it, so the user's change is never left to the clean-up.
        if (value && !value->empty() && *value == m_ContentKey) {
            int64_t mtime = 0, size = 0;
            if (ParseNumber(Find(params, "mtime"), mtime) && ParseNumber(Find(params, "size"), size)) {
                engine->ProjectFolders().UpdateDeletedFile(m_Path, long(mtime), size);
            } else {
                VLOG(1, "Undelete: cache result without time or size, trash record kept: " << m_Path);
            }
        } else {
            engine->ProjectFolders().UndeleteFile(m_Path);
        }
    }
    // A failed status comes straight here, so the command ends with the file and its record
    // untouched.
    engine->UpdateScheduler().SetFinished(this);
    return true;
}

void CUndeleteCommand::InternalDump(CInternalDump& dump) const {
    CCommand::InternalDump(dump);
    dump.Dump("m_Path", m_Path);
    dump.Dump("m_Requested", m_Requested);
}

bool FindUndeleteCommand::operator()(CCommand* command) {
    // Compares addresses, not text: Kind returns this same array, and a match is what makes the
    // cast below valid.
    if (command->Kind() != CUndeleteCommand::UNDELETE_COMMAND) return true;
    auto* undelete = static_cast<CUndeleteCommand*>(command);
    if (undelete->Path() != m_Path) return true;
    m_Found = undelete;
    return false;
}

}  // namespace velko::sync
