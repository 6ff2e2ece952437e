/*
 * Forwards the request unchanged, message id included, to CRebuildProjectCommand::Process; nothing
 * is checked or answered on the way there.
 */
#include "Agent/sync/commands/InitiateDatabaseStatusRequest.h"

#include "Agent/sync/commands/RebuildProjectCommand.h"

namespace velko::sync {

void CInitiateDatabaseStatusRequest::Process(CUpdateEngine* engine, uint32_t msgId,
                                             const std::map<std::string, std::string>& params) {
    CRebuildProjectCommand::Process(engine, msgId, params);
}

}  // namespace velko::sync
