// The handlers that turn the service's words into actions, fed the bodies a service could send.
// Byte 0 picks the family; the rest is records (ServiceFuzzRig.h) whose kind picks a message
// type of that family. The session is logged in, HOME is the backup selection, and after every
// input the agent's own files and the folder beside HOME must be as they were. The parsers the
// handlers use are also fed each body directly, where they have promises of their own.
#include <string>
#include <vector>

#include "Agent/FileSystem/ConfinedPaths.h"
#include "Agent/store/DeltaBackupConfiguration.h"
#include "fuzz/ServiceFuzzRig.h"

using namespace velko;
using velko::fuzz::CServiceRig;

namespace {

struct SFamily {
    const char* name;
    std::vector<unsigned> types;
};

const std::vector<SFamily>& Families() {
    using namespace msgtype;
    static const std::vector<SFamily> families = {
        {"restores and pushed files",
         {srv_transfer_file, srv_post_file_chunk, srv_notify_restore_start, srv_notify_restore_resume,
          srv_req_restore_file, srv_req_restore_folder, srv_req_restore_status, srv_notify_restore_end,
          srv_req_query_restore, srv_req_folder_list}},
        {"push list and store status",
         {srv_notify_push_list, srv_notify_store_status, srv_resp_quota, srv_resp_folder_storage, srv_req_md5,
          srv_req_file2, srv_cancel_file_req, srv_req_any_file}},
        {"account settings and pings",
         {srv_notify_account_settings, srv_notify_comm_config, srv_notify_configuration2, ping_response}},
        {"remote file operations",
         {srv_delete_item, srv_create_folder, srv_rename_item, srv_copy_item, srv_move_item, srv_req_file,
          srv_req_file_info, srv_req_file_info2, srv_req_invalidate_thumbs, srv_req_invalidate_thumbs2}},
        {"backup and delta configuration",
         {srv_notify_backup_configuration, srv_notify_delta_conf, srv_notify_backup_exclusions,
          srv_notify_backup_delaying_rules, srv_notify_excludedfiles, srv_notify_shareinfo_filter}},
        {"login replies and redirects",
         {srv_ok, srv_error, srv_login_token, srv_notify_login_delay, srv_notify_comm_config}},
        {"notices and commands",
         {srv_notify_user_message, srv_notify_upgrade_message, srv_notify_upgrade_action, srv_execute_command}},
    };
    return families;
}

bool IsRemoteOperation(unsigned type) {
    using namespace msgtype;
    return type == srv_delete_item || type == srv_create_folder || type == srv_rename_item || type == srv_copy_item ||
           type == srv_move_item;
}

// The parsers behind the handlers, on their own.
void ParseDirectly(CServiceRig& rig, unsigned type, const std::string& body) {
    using namespace msgtype;
    if (type == srv_notify_push_list) {
        std::vector<CBackupRequestPtr> requests;
        CStoreModule::ParsePushList(&rig.Store().Engine(), body, long(rig.Clock().AbsoluteNow()), requests);
        for (const auto& r : requests) VELKO_FUZZ_CHECK(r);
    } else if (type == srv_notify_account_settings || type == srv_ok) {
        CBasicProtocolBase::ParseAccountSettings(body);
    } else if (type == srv_notify_delta_conf) {
        try {
            // The service's expressions run against the names of the files being backed up.
            CDeltaBackupConfiguration configuration(body);
            for (const char* name : {"/home/u/Documents/report.docx", "/home/u/a.pst", "/x", ""})
                for (int64_t fileSize : {int64_t(0), int64_t(1) << 20, INT64_MAX}) configuration.GetBackupType(name, fileSize);
        } catch (const std::exception&) {
            // Refused documents throw; the handler answers them with an error.
        }
    } else if (IsRemoteOperation(type) || type == srv_req_file_info) {
        std::string normalized;
        const char* reason = nullptr;
        if (NormalizeServicePath(body, normalized, &reason)) {
            // What passes is an absolute path of plain components.
            VELKO_FUZZ_CHECK(!normalized.empty() && normalized[0] == '/');
            VELKO_FUZZ_CHECK(normalized.find('\0') == std::string::npos);
            VELKO_FUZZ_CHECK(normalized.find("/../") == std::string::npos);
            VELKO_FUZZ_CHECK(normalized.size() < 3 || normalized.compare(normalized.size() - 3, 3, "/..") != 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CServiceRig& rig = CServiceRig::Get();
    const SFamily& family = Families()[data[0] % Families().size()];
    const bool login = family.types.front() == msgtype::srv_ok;
    rig.Transport().Clear();
    rig.EnsureLoggedIn();
    if (login) rig.StartLogin();
    for (const fuzz::SRecord& record : fuzz::ReadRecords(data + 1, size - 1)) {
        const unsigned type = family.types[record.kind % family.types.size()];
        const std::string body = rig.Expand(record.body);
        // A login verdict answers the login request unless the record says otherwise.
        const uint8_t mode = login && (type == msgtype::srv_ok || type == msgtype::srv_error) && (record.mode & 3) == 0
                                 ? 2
                                 : record.mode;
        const unsigned id = rig.IdFor(mode, login ? msgtype::cl_login5 : msgtype::cl_ok);
        ParseDirectly(rig, type, body);
        rig.Deliver(type, id, body);
        rig.Settle(IsRemoteOperation(type) ? id : 0);
    }
    rig.ExpireTransfers();
    rig.Settle();
    rig.CheckUntouched();
    rig.EnsureLoggedIn();
    rig.ResetFiles();
    return 0;
}
