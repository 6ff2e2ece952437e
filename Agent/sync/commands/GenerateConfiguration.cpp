/*
 * Answers a configuration request with one JSON text built in memory and sent as a single client
 * message. BuildText() walks the project list and keeps the external ones, while Process() logs
 * the request and sends what BuildText() returned. The small helpers copy every value into the
 * document's allocator, so no string has to outlive its loop step.
 */
#include "Agent/sync/commands/GenerateConfiguration.h"

#include <cstdlib>
#include <vector>

#include "Agent/sync/commands/RequestAnswers.h"
#include "Agent/sync/engine/ProjectManager.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/data/Json.h"
#include "common/system/Volumes.h"

namespace velko::sync {

namespace {

void SetText(rapidjson::Value& object, const char* key, const std::string& text,
             rapidjson::Document::AllocatorType& allocator) {
    // The text is copied with its length, but the key is only referenced and must outlive the
    // document; callers pass literals.
    rapidjson::Value value;
    value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    object.AddMember(rapidjson::StringRef(key), value, allocator);
}

// The project id as the number the service reads; an id that is none stays a string.
void SetProjectId(rapidjson::Value& object, const std::string& id, rapidjson::Document::AllocatorType& allocator) {
    // Nineteen digits at most: 9999999999999999999 still fits in 64 unsigned bits, while a longer
    // id could overflow, so it stays a string, as an empty one does.
    bool digits = !id.empty() && id.size() <= 19;
    for (char c : id) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        rapidjson::Value number(static_cast<uint64_t>(std::strtoull(id.c_str(), nullptr, 10)));
        object.AddMember("pid", number, allocator);
        return;
    }
    SetText(object, "pid", id, allocator);
}

}  // namespace

std::string CGenerateConfiguration::BuildText() {
    CSyncConfigPtr config = m_Engine->Config();
    // Without a configuration the path is empty, and both members are still written.
    const std::string mpf = config ? config->MasterProjectFolder() : std::string();
    rapidjson::Document document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    SetText(document, "mpfpath", mpf, allocator);
    SetText(document, "mpfvolume", os::GetVolumeType(mpf), allocator);
    rapidjson::Value epf(rapidjson::kArrayType);
    std::vector<SProjectInfo> projects;
    m_Engine->ProjectManager().GetProjectInfoList(projects);
    for (const SProjectInfo& project : projects) {
        if (!project.External) continue;
        rapidjson::Value entry(rapidjson::kObjectType);
        SetText(entry, "path", project.LocalPath, allocator);
        SetText(entry, "volume", os::GetVolumeType(project.LocalPath), allocator);
        SetProjectId(entry, project.ProjectId, allocator);
        epf.PushBack(entry, allocator);
    }
    document.AddMember("epf", epf, allocator);
    return json::ToString(document);
}

void CGenerateConfiguration::Process(uint32_t msgId, const std::map<std::string, std::string>& params) {
    VLOG(3, "Sync configuration request: " << RequestLogText(params));
    const std::string text = BuildText();
    // Without a connected client the finished text is dropped.
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
        client->SendClientMessage(32, msgId, text.data(), static_cast<uint32_t>(text.size()), 0);
}

}  // namespace velko::sync
