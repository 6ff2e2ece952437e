/*
 * Keeps the standing sync errors as a list of JSON texts and sends the service the whole list,
 * with the violation count, whenever it changes. A report is turned into text first, and that text
 * is its identity: an equal one is a repeat, or with the clearing parameter a removal. Removals by
 * project parse the stored texts back to find their codes and members. Sending while disconnected
 * just sets m_NotifyPending, which stays set until an answer comes, so a connect sends again. The
 * list and the flag have no lock and rely on the engine thread.
 */
#include "Agent/sync/commands/ErrorManager.h"

#include <charconv>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/data/Json.h"

namespace velko::sync {

namespace {

// Which report parameter fills which member after "code" and "desc", in member order.
struct SErrorKind {
    const char* desc;
    // A null member ends the rows early. Their order is the order in the JSON, and stored errors
    // are compared as text, so it must be the same for each report of a kind.
    const char* members[5][2];  // {member, parameter}
    const char* clearing;       // the parameter whose absence or "0" clears; null: never
};

// Null means that the code is not kept. The tables are static because ErrorJson lets its document
// borrow their strings without copying.
const SErrorKind* KindOf(ESyncError error) {
    static const SErrorKind kRoot = {"project root not found or owned or empty",
                                     {{"path", "path"}, {"param1", "name"}, {"param2", "id"}, {"param3", "mpf"},
                                      {"param4", "owner"}},
                                     nullptr};
    static const SErrorKind kCreateRoot = {
        "cannot create project folder root",
        {{"path", "path"}, {"param1", "mpf"}, {"param2", "error"}, {"param3", "status-code"}, {nullptr, nullptr}},
        nullptr};
    static const SErrorKind kCreateProject = {
        "project create failed",
        {{"path", "path"}, {"param1", "name"}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
        nullptr};
    // "low" is not among the members, nor is "err" below. Only so does a clearing report give the
    // same text as the report that recorded the error, and find it.
    static const SErrorKind kDisk = {
        "out of disk space",
        {{"path", "path"}, {"param1", "mpf"}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
        "low"};
    static const SErrorKind kFile = {
        "cannot place/upload file",
        {{"path", "path"}, {"param1", "id"}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
        "err"};
    static const SErrorKind kLock = {
        "A newer version of the following file was available locally, so the file lock was automatically "
        "released :",
        {{"path", "path"}, {"param1", "id"}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
        "err"};
    // Switched as an int because kLockReleased (21) is not an enumerator of ESyncError.
    switch (static_cast<int>(error)) {
        case SYNC_ERROR_ROOT_MISSING:
        case SYNC_ERROR_ROOT_NOT_OWNED:
        case SYNC_ERROR_NEW_ROOT_NOT_EMPTY: return &kRoot;
        case SYNC_ERROR_CANNOT_CREATE_ROOT: return &kCreateRoot;
        case SYNC_ERROR_CREATE_PROJECT_FAILED: return &kCreateProject;
        case SYNC_ERROR_OUT_OF_DISKSPACE: return &kDisk;
        case SYNC_ERROR_CANNOT_PLACE_FILE:
        case SYNC_ERROR_CANNOT_UPLOAD_FILE:
        case SYNC_ERROR_CANNOT_CREATE_FOLDER: return &kFile;
        case static_cast<int>(CErrorManager::kLockReleased): return &kLock;
        default: return nullptr;
    }
}

bool IsFileError(int code) {
    return code == SYNC_ERROR_CANNOT_PLACE_FILE || code == SYNC_ERROR_CANNOT_UPLOAD_FILE ||
           code == SYNC_ERROR_CANNOT_CREATE_FOLDER;
}

// Gives an empty text both for an absent member and for one that is not a string; callers use Has
// to tell these from a member that is really empty.
std::string Member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return {};
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool Has(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString();
}

int Code(const rapidjson::Value& object) {
    auto it = object.FindMember("code");
    return it != object.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : -1;
}

}  // namespace

CErrorManager::CErrorManager() : m_ValidationTimer(this, &CErrorManager::OnValidationTimer) {}

// The timer calls back into this object, so it is taken off the loop before the members go.
CErrorManager::~CErrorManager() { m_ValidationTimer.Unregister(); }

void CErrorManager::Initialize(CUpdateEngine* engine) {
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
}

void CErrorManager::Halt() {
    CUpdateEngineClient::Halt();
}

// The flag starts true, so the first connect sends a report even with no errors stored.
void CErrorManager::OnNotifyConnected(bool connected) {
    if (connected && m_NotifyPending) SendNotifyErrorMessage();
}

std::string CErrorManager::ErrorJson(ESyncError error, const StringMap& params) {
    const SErrorKind* kind = KindOf(error);
    if (!kind) return {};
    // A missing root with an empty path is not kept, but one with no "path" at all is, as are the
    // other root codes with an empty path.
    if (error == SYNC_ERROR_ROOT_MISSING) {
        auto path = params.find("path");
        if (path != params.end() && path->second.empty()) return {};
    }
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    doc.AddMember("code", static_cast<int>(error), a);
    doc.AddMember("desc", rapidjson::StringRef(kind->desc), a);
    // Absent parameters are skipped without moving the later ones up: with just "path" and "id", a
    // root error has "path" and "param2", and no "param1".
    for (const auto& [member, parameter] : kind->members) {
        if (!member) break;
        auto it = params.find(parameter);
        if (it == params.end()) continue;
        doc.AddMember(rapidjson::StringRef(member), rapidjson::Value(it->second.data(), rapidjson::SizeType(it->second.size()), a), a);
    }
    return json::ToString(doc);
}

void CErrorManager::ReportError(ESyncError error, const StringMap& params, const std::string& key) {
    const std::string text = ErrorJson(error, params);
    if (text.empty()) return;
    bool clears = false;
    // KindOf cannot be null here, since a code without a kind gave an empty text above.
    if (const char* clearing = KindOf(error)->clearing) {
        auto it = params.find(clearing);
        clears = it == params.end() || it->second == "0";
    }
    for (auto it = m_Errors.begin(); it != m_Errors.end(); ++it) {
        // At most one entry can match among reported errors, because a repeat returns before the
        // push. It also leaves the first report's key in place.
        if (it->m_Json != text) continue;
        if (!clears) return;
        m_Errors.erase(it);
        SendNotifyErrorMessage();
        return;
    }
    // Clearing an error that is not stored neither records nor sends anything.
    if (clears) return;
    m_Errors.push_back({text, key});
    SendNotifyErrorMessage();
}

bool CErrorManager::ItemExists(const std::string& id) {
    long long value = 0;
    const char* end = id.data() + id.size();
    // The whole text must be a number in range: "12a" stops before the end, and a value too large
    // for long long sets ec.
    auto [p, ec] = std::from_chars(id.data(), end, value);
    // A text that is no id names no item.
    if (ec != std::errc() || p != end || id.empty()) return false;
    return bool(m_Engine->ItemsDb().Load(value));
}

void CErrorManager::NotifyErrorRemove(ESyncError error, const std::string& path, const std::string& id) {
    if (CTwoWaySyncCoreClient* client = m_Engine->CoreClient())
        client->ReportError(error, StringMap{{"path", path}, {"err", "0"}, {"id", id}});
}

// m_ViolationCount is the count of the last report built. While it is not zero, a removal that
// dropped nothing still sends, which reads the count afresh.
void CErrorManager::AfterRemoval(bool removed) {
    if (removed || m_ViolationCount != 0) SendNotifyErrorMessage();
}

// File errors are judged by whether their item still loads from the database, whatever their path,
// so errors of other projects can go too. The other two root codes are left alone.
void CErrorManager::RemoveRootError(const std::string& path) {
    if (!m_Engine || (m_Errors.empty() && m_ViolationCount == 0)) return;
    bool removed = false;
    for (auto it = m_Errors.begin(); it != m_Errors.end();) {
        rapidjson::Document doc;
        if (!json::ParseObject(doc, it->m_Json)) {
            ++it;
            continue;
        }
        const int code = Code(doc);
        bool drop = false;
        if (code == SYNC_ERROR_ROOT_MISSING || code == SYNC_ERROR_CANNOT_CREATE_ROOT ||
            code == SYNC_ERROR_CREATE_PROJECT_FAILED) {
            // Has comes first so that an error without a path does not match an empty argument.
            drop = Has(doc, "path") && Member(doc, "path") == path;
        } else if (IsFileError(code) && Has(doc, "param1") && !ItemExists(Member(doc, "param1"))) {
            NotifyErrorRemove(ESyncError(code), Member(doc, "path"), Member(doc, "param1"));
            drop = true;
        }
        if (drop) {
            it = m_Errors.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    AfterRemoval(removed);
}

// The project id sits in different places: a missing root has it as "param2", while file and
// create-root errors hold it just in m_Key. A failed project create is not matched here.
void CErrorManager::RemoveRootErrorById(const std::string& projectId) {
    if (!m_Engine || (m_Errors.empty() && m_ViolationCount == 0)) return;
    bool removed = false;
    for (auto it = m_Errors.begin(); it != m_Errors.end();) {
        rapidjson::Document doc;
        if (!json::ParseObject(doc, it->m_Json)) {
            VLOG(1, "Cannot parse error item: " << it->m_Json);
            ++it;
            continue;
        }
        const int code = Code(doc);
        bool drop = false;
        if (code == SYNC_ERROR_ROOT_MISSING) {
            drop = Has(doc, "param2") && Member(doc, "param2") == projectId;
        } else if (IsFileError(code)) {
            drop = it->m_Key == projectId;
            if (drop) NotifyErrorRemove(ESyncError(code), Member(doc, "path"), Member(doc, "param1"));
        } else if (code == SYNC_ERROR_CANNOT_CREATE_ROOT) {
            drop = it->m_Key == projectId;
        }
        if (drop) {
            it = m_Errors.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    AfterRemoval(removed);
}

// Compares whole decimal texts, so item 4 does not match an error of item 41. Each call parses the
// stored texts until one matches.
bool CErrorManager::HasUploadError(int64_t itemId) const {
    const std::string id = std::to_string(itemId);
    for (const SErrorDesciption& error : m_Errors) {
        rapidjson::Document doc;
        if (!json::ParseObject(doc, error.m_Json)) continue;
        if (Code(doc) == SYNC_ERROR_CANNOT_UPLOAD_FILE && Has(doc, "param1") && Member(doc, "param1") == id)
            return true;
    }
    return false;
}

void CErrorManager::PermissionViolationChange() {
    CUpdateEngine* engine = m_Engine;
    if (!engine) return;
    // The timer and the report it sends belong to the engine thread, whoever asks.
    if (!engine->IsEngineThread()) {
        // m_Engine is tested again because the queued call runs later than the test above.
        engine->CallQueue().Call([this] {
            if (m_Engine) m_ValidationTimer.RegisterAsTimer(kViolationDelay, 0);
        });
        return;
    }
    // Registering again restarts the wait: changes at 0 s and 3 s give one report at 8 s.
    m_ValidationTimer.RegisterAsTimer(kViolationDelay, 0);
}

void CErrorManager::OnValidationTimer(CTimer*) {
    if (m_Engine) SendNotifyErrorMessage();
}

void CErrorManager::SendNotifyErrorMessage() {
    CUpdateEngine* engine = m_Engine;
    if (!engine) return;
    if (!engine->UpdateScheduler().m_Connected) {
        m_NotifyPending = true;
        return;
    }
    // Put together by hand because the entries are JSON text already.
    std::string text = "{ \"errors\": [";
    for (size_t i = 0; i < m_Errors.size(); ++i) {
        if (i) text += ", ";
        text += m_Errors[i].m_Json;
    }
    text += "], \"violations\": { ";
    perms::CViolationListPtr list;
    engine->GetPermissionsViolationList(false, kViolationLimit, list);
    // Reset before the list is looked at, so without a list the count is 0 and "violations" goes
    // out as an empty object.
    m_ViolationCount = 0;
    if (list) {
        m_ViolationCount = static_cast<int>(list->Violations().size());
        const std::string n = std::to_string(m_ViolationCount);
        text += "\"count\":" + n + ", \"fixable\":" + n;
    }
    text += "} }";
    VLOG(3, "CErrorManager::SendNotifyErrorMessage: " << text);
    const uint32_t msgId = engine->SendAwaitedRequest(kNotifyErrorsType, text);
    // An id of 0 gets no handler, so no answer to it can lower m_NotifyPending.
    if (msgId != 0) engine->RegisterResponseHandler(msgId, this, &CErrorManager::OnNotifyErrorsAnswer);
}

bool CErrorManager::OnNotifyErrorsAnswer(uint16_t, uint32_t, const std::string&) {
    m_NotifyPending = false;
    return true;
}

}  // namespace velko::sync
