/*
 * Turns requests down: each one is announced with its class, operation and message id, then
 * answered with RESPONSE_RESOURCE_UNAVAILABLE through the engine's SendError. The Process methods
 * share one helper, which also passes on the batch id read from the parameters. The file-list
 * command has a Refuse of its own, which sends no batch id and reports the command finished to the
 * scheduler.
 */
#include "Agent/sync/engine/standins/SyncRequests.h"

#include <cerrno>
#include <cstdlib>

#include "Agent/sync/engine/UpdateEngine.h"

namespace velko::sync {

int64_t BatchFileOperationId(const SyncRequestParams& params) {
    auto it = params.find("fspid");
    if (it == params.end() || it->second.empty()) return -1;
    const char* text = it->second.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so a stale value
    // would reject a good id. "12" gives 12, while "12x" stops at the x and gives -1.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return -1;
    return value;
}

namespace {
void Refuse(CUpdateEngine* engine, const char* what, uint32_t msgId, const SyncRequestParams& params) {
    StandinAnnounce(std::string(what) + "(" + std::to_string(msgId) + ")");
    engine->SendError(msgId, BatchFileOperationId(params), RESPONSE_RESOURCE_UNAVAILABLE, 0);
}
}  // namespace

#define VELKO_SYNC_REQUEST_STANDIN(Name)                                                              \
    void Name::Process(CUpdateEngine* engine, uint32_t msgId, const SyncRequestParams& params) {     \
        Refuse(engine, #Name ".Process", msgId, params);                                              \
    }
VELKO_SYNC_REQUEST_STANDIN(CUpdatePermissionsRequest)
#undef VELKO_SYNC_REQUEST_STANDIN

void CGenerateInitXml::Process(uint32_t msgId, const SyncRequestParams& params) {
    Refuse(m_Engine, m_FullScan ? "CGenerateInitXml.Process[full]" : "CGenerateInitXml.Process", msgId, params);
}

void CGenerateConfiguration::Process(uint32_t msgId, const SyncRequestParams& params) {
    Refuse(m_Engine, "CGenerateConfiguration.Process", msgId, params);
}

void CFileListCommand::Refuse(const char* what) {
    StandinAnnounce(std::string(what) + "(" + std::to_string(m_MsgId) + ")");
    m_Engine->SendError(m_MsgId, RESPONSE_RESOURCE_UNAVAILABLE, 0);
    // Execute and Abort both end here, so the scheduler hears that the command is done on either
    // path.
    m_Engine->UpdateScheduler().SetFinished(this);
}

void CFileListCommand::Execute(CCommandContext&) { Refuse("CFileListCommand.Execute"); }

void CFileListCommand::Abort(CCommandContext&) { Refuse("CFileListCommand.Abort"); }

}  // namespace velko::sync
