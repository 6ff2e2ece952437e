#include "Agent/sync/module/bus/ServerMessages.h"

#include <cstdio>

#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/data/RequestParameters.h"

namespace velko::sync {

namespace {

// How a service sync message reaches the engine.
enum class EKind {
    Params,          // a request document: its parameters with the message id
    EmptyOrParams,   // the same, an empty body giving an empty map
    FileList,        // the body is not read
    Configuration,   // the body is not read; an empty map
    WholeBody,       // the body as it came
    ListsChanged,    // the engine is told, the service gets "cl_ok"
    Ignored,         // accepted and dropped
    CancelSyncFile,  // a LAN transfer to cancel; the engine is not involved
};

using ParamsCall = void (ISyncMessageEngine::*)(uint32_t, const StringMap&);

struct SRow {
    uint16_t type;
    EKind kind;
    ParamsCall call;  // Params and EmptyOrParams
};

using E = ISyncMessageEngine;
const SRow kRows[] = {
    {146, EKind::Params, &E::RequestDownloadFile},
    {147, EKind::Params, &E::RequestDeleteFile},
    {148, EKind::Params, &E::RequestDeleteFolder},
    {149, EKind::Params, &E::RequestCreateFolder},
    {150, EKind::Params, &E::RequestRenameFile},
    {151, EKind::Params, &E::RequestRenameFolder},
    {153, EKind::Params, &E::RequestCreateProject},
    {154, EKind::Params, &E::RequestDeleteProject},
    {155, EKind::Params, &E::RequestInit},
    {156, EKind::Params, &E::RequestUploadFile},
    {168, EKind::Params, &E::RequestPartialInfo},
    {169, EKind::Params, &E::NotifyNewProject},
    {174, EKind::Params, &E::NotifyUpdates},
    {175, EKind::Params, &E::NotifyUpdatesComplete},
    {187, EKind::Params, &E::ProcessLockFile},
    {188, EKind::Params, &E::ProcessUnlockFile},
    {190, EKind::FileList, nullptr},
    {192, EKind::Params, &E::RequestInitDbStatus},
    {201, EKind::EmptyOrParams, &E::NotifySingleUpdate},
    {209, EKind::Params, &E::RequestUpdatePermissions},
    {211, EKind::WholeBody, nullptr},
    {218, EKind::ListsChanged, nullptr},
    {225, EKind::Ignored, nullptr},
    {229, EKind::Configuration, nullptr},
    {235, EKind::CancelSyncFile, nullptr},
    {238, EKind::Ignored, nullptr},
};

const SRow* Find(uint16_t type) {
    for (const SRow& row : kRows)
        if (row.type == type) return &row;
    return nullptr;
}

}  // namespace

const std::vector<uint16_t>& SyncMessageTypes() {
    static const std::vector<uint16_t> types = [] {
        std::vector<uint16_t> out;
        for (const SRow& row : kRows) out.push_back(row.type);
        return out;
    }();
    return types;
}

bool HandleSyncMessage(uint16_t type, uint32_t id, const std::string& body, ISyncMessageEngine& engine,
                       ISyncMessageReplies& replies) {
    const SRow* row = Find(type);
    if (!row) return false;
    switch (row->kind) {
        case EKind::Params:
        case EKind::EmptyOrParams: {
            StringMap params;
            if (!(row->kind == EKind::EmptyOrParams && body.empty()) && !ParseRequestParameters(body, params)) {
                replies.SendErrorReply(id, "INVALID_PARAMETER");
                return true;
            }
            (engine.*(row->call))(id, params);
            return true;
        }
        case EKind::FileList:
            engine.RequestFileList(id);
            return true;
        case EKind::Configuration:
            engine.RequestConfiguration(id, {});
            return true;
        case EKind::WholeBody:
            engine.UpdateSyncLists(id, body);
            return true;
        case EKind::ListsChanged:
            engine.NotifySyncListsChanged();
            replies.SendOk(id);
            return true;
        case EKind::Ignored:
            return true;
        case EKind::CancelSyncFile: {
            // Only a LAN client engine has transfers to cancel.
            StringMap params;
            if (ParseRequestParameters(body, params)) {
                const auto found = params.find("transfer_fileid");
                if (found != params.end()) {
                    unsigned transferId = 0;
                    if (std::sscanf(found->second.c_str(), "%u", &transferId) != 1) transferId = 0;
                    if (replies.AbortLanTransfer(transferId)) return true;
                }
            }
            VLOG(3, "Cancel sync file req ignored: " << LoggableAnswer(body));
            return true;
        }
    }
    return true;
}

}  // namespace velko::sync
