#pragma once
// The desktop programs' "browse-folder": the listing of a service folder, asked with
// "cl_browse_folder" (202) and handed to the program as the service wrote it. Errors,
// disconnects and time-outs are answered as every JSON request answers them.
//
// Engine thread only, like every command.
#include <memory>

#include "Agent/sync/engine/ListCommands.h"

namespace velko::sync {

class CBrowseFolderCommand : public CJsonRequest {
public:
    static constexpr uint16_t BROWSE_FOLDER_TYPE = 202;
    CBrowseFolderCommand(int requestId, std::unique_ptr<rapidjson::Document> request)
        : CJsonRequest(BROWSE_FOLDER_TYPE, "browse-folder", requestId, std::move(request)) {}
    void ProcessCommitResponse(uint32_t, CCommandContext& context, const std::string& body) override {
        ReportRaw(context, body);
    }
};

}  // namespace velko::sync
