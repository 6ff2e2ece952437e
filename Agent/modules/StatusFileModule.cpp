/*
 * Collects named status values and writes them, together with a table of projects, to a report
 * file on a timer and once more at Halt. Session callbacks, adapter changes and agent events only
 * update the tables and the two speeds; UpdateStatus alone turns them into a document. Initialize
 * loads the previous report, so values carry over a restart, and then replaces those that describe
 * the current run. Figures from events pass through Number, so unreadable text counts as 0.
 */
#include "Agent/modules/StatusFileModule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/contract/AgentEvents.h"
#include "common/contract/StatusReport.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

namespace {

constexpr const char* kAgentVersion = "8.4.2.3";

// A number as sscanf reads it from an event's text: 0 when unreadable.
long long Number(const std::string& text) {
    long long value = 0;
    // Leading blanks and trailing characters are accepted, so "12abc" gives 12.
    if (sscanf(text.c_str(), "%lld", &value) != 1) return 0;
    return value;
}

// An absent parameter and an empty one look the same to the callers, and Number turns both into 0.
std::string Param(const std::map<std::string, std::string>& parameters, const char* name) {
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
}

// Event figures are outside input: differences and products must not overflow.
long long Clamp(__int128 value) {
    // A caller widens one operand to 128 bits before it calculates, so the exact result arrives
    // here and is cut to the range only now: LLONG_MAX + 1 comes back as LLONG_MAX.
    if (value > LLONG_MAX) return LLONG_MAX;
    if (value < LLONG_MIN) return LLONG_MIN;
    return static_cast<long long>(value);
}

std::string Decimal(long long value) { return std::to_string(value); }

// The number of entries of a permission-violation list in its colon text form: total, limit and
// the count of the violations that follow, each number ended by a colon.
long long ViolationCount(const std::string& text) {
    // For "12:100:3:" the three fields are 12, 100 and 3, and the result is 3. Without the last
    // colon the third field is not ended, and the result is 0.
    size_t position = 0;
    long long numbers[3] = {};
    for (long long& number : numbers) {
        size_t colon = text.find(':', position);
        if (colon == std::string::npos) return 0;
        const std::string field = text.substr(position, colon - position);
        // One bad field makes the whole list count as 0. Checking for digits alone also turns away
        // signs and blanks, which sscanf in Number would accept.
        if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return 0;
        number = Number(field);
        position = colon + 1;
    }
    return numbers[2];
}

}  // namespace

CStatusFileModule::CStatusFileModule()
    : CProtocolModule("Status File"), m_Timer(this, &CStatusFileModule::OnTimer) {}

CStatusFileModule::~CStatusFileModule() { Halt(); }

// m_Folder wins when it is set, then the folder of the configuration, then the general path. The
// path is worked out anew at each call, so it can change once m_Configuration is dropped.
std::string CStatusFileModule::FilePath() const {
    std::string folder = m_Folder;
    if (folder.empty()) folder = m_Configuration ? m_Configuration->m_ConfigurationFolder : GetConfigurationPath();
    return folder + "/" + kFileName;
}

// The clock counts from a reference date of its own; adding the interval moves the value to
// seconds since 1970, and the cast drops any fraction.
long long CStatusFileModule::UnixNow() {
    return static_cast<long long>(platform::Clock().AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
}

bool CStatusFileModule::Initialize(CConfiguration* configuration, ISession* session) {
    m_Configuration = configuration;
    m_Session = session;
    if (m_Session) m_Session->AddClient(this);
    NotificationManager().AddClient(this);
    // The adapter service may not exist. The flag records whether there is a registration for Halt
    // to undo.
    if (CNetworkAdapterService* adapters = CAgentService<CNetworkAdapterService>::s_Instance) {
        adapters->AddClient(this);
        m_AdapterClient = true;
    }
    m_Timer.RegisterAsTimer(kFirstWrite, kWriteInterval);
    m_Initialized = true;
    RemoveStaleTemporaries();
    LoadStatus();
    // Has to follow LoadStatus, which would otherwise bring back the count of the last run.
    SetStatus("agent-connect-counter", "0");
    return true;
}

void CStatusFileModule::Halt() {
    m_Timer.Unregister();
    // A module that was not initialised, or is already halted, stops here, so the destructor's
    // call after an explicit Halt writes no second report.
    if (!m_Initialized) return;
    if (m_Session) m_Session->RemoveClient(this);
    NotificationManager().RemoveClient(this);
    if (m_AdapterClient) {
        // The service is looked up again, as it may have gone since Initialize.
        if (CNetworkAdapterService* adapters = CAgentService<CNetworkAdapterService>::s_Instance)
            adapters->RemoveClient(this);
        m_AdapterClient = false;
    }
    // The last report says disconnected whatever state came before. It is written before the
    // configuration is dropped, because UpdateStatus reads its settings and FilePath its folder.
    SetStatus("agent-online", "disconnected");
    UpdateStatus();
    m_Initialized = false;
    m_Configuration = nullptr;
    m_Session = nullptr;
    // A later Initialize must not work out remaining times from the speeds of this run.
    m_InboundSpeed = m_OutboundSpeed = 0;
}

void CStatusFileModule::OnTimer(CTimer*) { UpdateStatus(); }

// A write the process did not live to finish leaves its temporary file: one agent writes this
// folder's report, so every such file at start is a leftover.
void CStatusFileModule::RemoveStaleTemporaries() {
    const std::string path = FilePath();
    // FilePath joins folder and name with a slash, so rfind finds one here.
    const std::string folder = path.substr(0, path.rfind('/'));
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const size_t prefixLength = strlen(kTemporaryPrefix);
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, kTemporaryPrefix, prefixLength) != 0) continue;
        // The name is resolved against the open directory, so no full path is needed. A file that
        // cannot be removed stays, and the loop goes on to the next.
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) VLOG(3, "Removed an unfinished status file " << entry->d_name);
    }
    closedir(dir);
}

// Stores the text exactly as given, so it must already have its written form. Numbers and fixed
// words do; text of unknown content goes through SetStatusText.
void CStatusFileModule::SetStatus(const std::string& name, const std::string& writtenText) {
    m_Values[name] = writtenText;
}

void CStatusFileModule::SetStatusText(const std::string& name, const std::string& text) {
    SetStatus(name, contract::StatusWrittenForm(text));
}

// Reading a missing name also creates it with an empty text, and so adds it to the values handed
// to FormatReport.
std::string CStatusFileModule::Value(const std::string& name) { return m_Values[name]; }

// --- The file ---------------------------------------------------------------------------------


void CStatusFileModule::LoadStatus() {
    std::string document;
    if (FILE* file = fopen(FilePath().c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) document.append(buffer, n);
        fclose(file);
    }
    // With no earlier report, or an empty one, the table simply starts without old values.
    if (!document.empty()) {
        for (auto& [name, text] : ParseValues(document)) m_Values[name] = std::move(text);
    }
    // These come after the load because they describe the present run and must replace what the
    // old file said.
    SetStatusText("agent-version", kAgentVersion);
    SetStatusText("build-date", m_BuildDate);
    SetStatus("agent-start", Decimal(UnixNow()));
    // Loaded from an old report, this entry would otherwise be handed on with each new one.
    m_Values.erase("backup-configuration");
}


// The entries taken from the configuration are refreshed at each write, so a changed setting shows
// up without an event of its own. Without a configuration they keep their last values, and rcid
// and the backup paths are passed on empty.
void CStatusFileModule::UpdateStatus() {
    const std::string path = FilePath();
    VLOG(4, "Update status file " << path);
    std::vector<std::string> backupPaths;
    std::string rcid;
    if (m_Configuration) {
        SetStatusText("sync-mpf-location", m_Configuration->master_project_folder);
        SetStatus("backup-policy", m_Configuration->policy_backup != 0 ? "1" : "0");
        SetStatus("sync-policy-active", m_Configuration->policy_projects != 0 ? "1" : "0");
        SetStatus("agent-policy-configuration-locked", m_Configuration->policy_agent_config_locked ? "1" : "0");
        rcid = m_Configuration->rcid;
        if (m_Configuration->m_StorageConfiguration) {
            CFolderConfiguration::Ptr folders = m_Configuration->m_StorageConfiguration->FolderConfiguration();
            if (folders) CFolderConfiguration::FindTopLevelPaths(folders->Root().Get(), backupPaths);
        }
    }
    SetStatus("agent-run-mode", "unified");
    // Called only for its side effect: once there is a project, the entry exists, if need be with
    // an empty text.
    if (!m_Projects.empty()) Value("sync-mpf-status");
    const std::string document = FormatReport(UnixNow(), rcid, m_Values, backupPaths, m_Projects);
    // A file that cannot be written now is written at the next firing.
    if (!ReplaceFileContent(path, document)) {
        // errno is copied first, because the calls made while logging could change it.
        int error = errno;
        VLOG(4, "Status file " << path << " not written: " << strerror(error));
    }
}

// --- Session ----------------------------------------------------------------------------------

void CStatusFileModule::OnPropertiesChanged(const TStringMap& properties) {
    // A map without the user id leaves the stored account name as it was.
    auto it = properties.find("desktop.userid");
    if (it != properties.end()) SetStatusText("agent-account-name", it->second);
}

void CStatusFileModule::OnRequestPingParameters() {
    // With no m_Idle callback the agent is reported as not idle.
    SetStatus("agent-idle", m_Idle && m_Idle() ? "1" : "0");
}

void CStatusFileModule::OnNotification(const char* name, const void* first, const void*) {
    // The name is checked before the cast, because first is taken for a C string only with this
    // notification. A null first becomes an empty code, which ends as enabled and approved.
    if (!name || strcmp(name, "login-result") != 0) return;
    const std::string code = first ? static_cast<const char*>(first) : "";
    // A code not listed below keeps this value, so an unfamiliar login result does not mark the
    // subscription as cut off.
    const char* subscription = "enabled";
    if (code == "LOGIN_DENIED_SCRIPT" || code == "REMOTE_COMPUTER_DISABLED" || code == "AGENT_COUNT_EXCEEDED")
        subscription = "disabled";
    else if (code == "ACCOUNT_DEACTIVATED") subscription = "deleted";
    else if (code == "GUEST_ACCOUNT") subscription = "guest";
    else if (code == "IP_ADDRESS_BLOCKED") subscription = "blocked";
    else if (code == "MALWARE_QUARANTINED") subscription = "quarantined";
    SetStatus("agent-subscription-status", subscription);
    // Approval is decided apart from the subscription: AWAITING_APPROVAL gives "enabled" above and
    // 0 here.
    const bool awaiting = code == "AWAITING_APPROVAL" || code == "AWAITING_HWCHANGE_APPROVAL" ||
                          code == "HW_ID_CHANGED" || code == "APPROVAL_REJECTED";
    SetStatus("agent-hw-approved", awaiting ? "0" : "1");
}

void CStatusFileModule::OnConnectionStatusChanged(int status, const long& time) {
    // Host and port are refreshed while connecting and authenticating. The other states leave
    // them, so the report goes on showing the endpoint of the latest attempt.
    auto endpoint = [this] {
        SEndpoint at = m_Endpoint ? m_Endpoint() : SEndpoint{};
        SetStatusText("agent-connection-host", at.host);
        SetStatus("agent-connection-port", Decimal(at.port));
    };
    switch (status) {
        case 2:
            endpoint();
            SetStatus("agent-online", "connecting");
            break;
        case 3:
            endpoint();
            SetStatus("agent-online", "authenticating");
            break;
        case 4:
            SetStatus("agent-online", "online");
            SetStatus("agent-logon-time", Decimal(time));
            // The counter lives as text in the table: "4" is read back, raised and stored as "5".
            // At LLONG_MAX it stays there and does not wrap.
            SetStatus("agent-connect-counter", Decimal(Clamp(__int128(Number(Value("agent-connect-counter"))) + 1)));
            break;
        case 5: SetStatus("agent-online", "retry"); break;
        case 6: SetStatus("agent-online", "low-disk-space"); break;
        case 0:
        case 1: SetStatus("agent-online", "disconnected"); break;
        // A status without a case of its own leaves agent-online unchanged.
        default: break;
    }
}

void CStatusFileModule::NetworkAdapterSettingsChanged(const SAdapterSettings&, const SAdapterSettings&) {
    // The old and new settings passed in are not used; the mode comes from the routing adapter as
    // the service reports it now.
    CNetworkAdapterService* adapters = CAgentService<CNetworkAdapterService>::s_Instance;
    if (!adapters) return;
    switch (adapters->RoutingAdapterInfo().defaultMode) {
        case 0: SetStatus("backup-setting", "enable"); break;
        case 1: SetStatus("backup-setting", "suspended"); break;
        case 2: SetStatus("backup-setting", "don't-use"); break;
        default: SetStatus("backup-setting", "unknown"); break;
    }
}

// --- Agent events -----------------------------------------------------------------------------

void CStatusFileModule::OnAgentEvent(const std::string& name, const std::map<std::string, std::string>& p) {
    if (name == events::kSpeedStatus) {
        SetStatusText("agent-bw-inbound", Param(p, "input"));
        SetStatusText("agent-bw-outbound", Param(p, "output"));
        // The numeric copies are the divisors for the remaining times: inbound for a restore,
        // outbound for a backup.
        m_InboundSpeed = static_cast<int32_t>(Number(Param(p, "input")));
        m_OutboundSpeed = static_cast<int32_t>(Number(Param(p, "output")));
    } else if (name == events::kStoreStatus) {
        ProcessStoreStatus(p);
    } else if (name == events::kRestoreStart || name == events::kRestoreResume || name == events::kRestoreFileEnd) {
        // These events only say when to look. Their parameters are ignored, and the figures come
        // from m_RestoreSummary.
        ProcessRestoreStatus();
    } else if (name == events::kSyncStatus) {
        const long long receiveCount = Number(Param(p, "receive-count"));
        const long long sendCount = Number(Param(p, "send-count"));
        // Files waiting in either direction make the sync active; the byte figures have no part in
        // it.
        SetStatus("sync-active", receiveCount != 0 || sendCount != 0 ? "1" : "0");
        SetStatusText("sync-incoming-bytes", Param(p, "receive-size"));
        SetStatus("sync-incoming-files", Decimal(receiveCount));
        SetStatusText("sync-outgoing-bytes", Param(p, "send-size"));
        SetStatus("sync-outgoing-files", Decimal(sendCount));
    } else if (name == events::kSyncError) {
        // With mpf at 1 the code is read from "error" and goes into the value table. Otherwise it
        // is read from "err" and belongs to the project named by id; without an id the event is
        // dropped.
        if (Number(Param(p, "mpf")) == 1) {
            SetStatus("sync-mpf-status", contract::StatusWrittenForm(SyncStatusForCode(int(Number(Param(p, "error"))))));
        } else if (const std::string id = Param(p, "id"); !id.empty()) {
            // An id not seen before gets its entry here. Project texts are kept plain, without the
            // conversion to the written form that the value table needs.
            m_Projects[id]["error-status"] = SyncStatusForCode(int(Number(Param(p, "err"))));
        }
    } else if (name == events::kSyncResponse) {
        const std::string command = Param(p, "command");
        if (command == "permissions-violations-list")
            SetStatus("sync-violations", Decimal(ViolationCount(Param(p, "permissions-violation"))));
        else if (command == "subscribed-projects")
            ProcessSubscribedProjects(Param(p, "project-list"));
    }
}

void CStatusFileModule::ProcessSubscribedProjects(const std::string& xml) {
    CXmlTree root = CXmlTree::CreateFromString(xml);
    // Text that yields no tree, or a tree with another root, leaves the projects as they were.
    if (!root || root.Name() != "project-list") return;
    for (CXmlTree project = root.FirstChildNode(); project; project = project.NextNode()) {
        std::string id;
        for (CXmlTree field = project.FirstChildNode(); field; field = field.NextNode()) {
            const std::string name = field.Name();
            // The fields that follow are filed under the id read so far, so this relies on id
            // coming first in each project. Fields are merged into an existing entry, which keeps
            // an error-status set earlier.
            if (name == "id") id = field.Content();
            else if (name == "name" || name == "local-path") m_Projects[id][name] = UnescapeString(field.Content());
            else if (name == "synced-size" || name == "synced-files") m_Projects[id][name] = field.Content();
        }
    }
}

void CStatusFileModule::ProcessStoreStatus(const std::map<std::string, std::string>& p) {
    SetStatusText("backup-numbytes", Param(p, "total-bytes"));
    SetStatusText("backup-numfiles", Param(p, "total-files"));
    SetStatus("backup-stopped-quota", strcasecmp(Param(p, "backup-stopped-quota").c_str(), "true") == 0 ? "1" : "0");
    // The two counts are compared as text; different ones mean that a backup is still under way.
    if (Param(p, "total-files") != Param(p, "stored-files")) {
        const long long totalBytes = Number(Param(p, "total-bytes"));
        const long long storedBytes = Number(Param(p, "stored-bytes"));
        const long long remaining = Clamp(__int128(totalBytes) - storedBytes);
        SetStatus("backup-active", "1");
        SetStatus("backup-bytes-remaining", Decimal(remaining));
        SetStatus("backup-files-remaining",
                  Decimal(Clamp(__int128(Number(Param(p, "total-files"))) - Number(Param(p, "stored-files")))));
        long long percent = 0;
        // With 750 of 1000 bytes stored this gives 750 * 100 / 1000 = 75. More stored than the
        // total is held at 100, and a total of 0 stays at 0 percent, which avoids the division.
        if (totalBytes != 0) percent = storedBytes >= totalBytes ? 100 : Clamp(__int128(storedBytes) * 100 / totalBytes);
        SetStatus("backup-percent-complete", Decimal(percent));
        // A speed below 1 gives nothing to divide by, so -1 is written. Otherwise the division
        // drops the rest: 250 bytes at a speed of 100 give 2.
        SetStatus("backup-timeleft", m_OutboundSpeed < 1 ? "-1" : Decimal(remaining / m_OutboundSpeed));
        return;
    }
    // A repeated finished status finds 100 already stored, so the completion time does not move
    // with each event. The second branch fills that time in only when none has been recorded.
    if (Value("backup-percent-complete") != "100") {
        SetStatus("backup-percent-complete", "100");
        SetStatus("backup-timeleft", "0");
        SetStatus("backup-last-complete", Decimal(UnixNow()));
    } else if (Value("backup-last-complete").empty()) {
        SetStatus("backup-last-complete", Decimal(UnixNow()));
    }
    // On a first run the entry is still empty, which also differs from "0", so the three values
    // get set then too.
    if (Value("backup-active") != "0") {
        SetStatus("backup-active", "0");
        SetStatus("backup-bytes-remaining", "0");
        SetStatus("backup-files-remaining", "0");
    }
}

void CStatusFileModule::ProcessRestoreStatus() {
    const SRestoreSummary summary = m_RestoreSummary ? m_RestoreSummary() : SRestoreSummary{};
    // Files left decide whether a restore is active, not bytes left.
    if (summary.remainingFiles != 0) {
        SetStatus("restore-active", "1");
        SetStatus("restore-bytes", Decimal(summary.remainingBytes));
        long long status = 0;
        // The share done is worked out from what remains: 1000 bytes in total with 250 remaining
        // give 750 * 100 / 1000 = 75. A total of 0 skips the division and reports 0.
        if (summary.totalBytes != 0)
            status = Clamp((__int128(summary.totalBytes) - summary.remainingBytes) * 100 / summary.totalBytes);
        SetStatus("restore-status", Decimal(status));
        // Works like the backup estimate, but a restore brings data in, so the inbound speed is
        // the divisor.
        SetStatus("restore-timeleft", m_InboundSpeed < 1 ? "-1" : Decimal(summary.remainingBytes / m_InboundSpeed));
        return;
    }
    // The finished values are fixed ones, so a byte count still left in the summary does not show
    // in the report.
    SetStatus("restore-active", "0");
    SetStatus("restore-bytes", "0");
    SetStatus("restore-status", "100");
    SetStatus("restore-timeleft", "0");
}

// Turns a sync error code into the word shown in the report, for single projects and for
// sync-mpf-status alike. Codes without a case, such as 1, 4 or 16, get the default text with the
// number at its end, so they can still be told apart. A code that was absent or unreadable arrives
// as 0 and reads as engine_ok.
std::string CStatusFileModule::SyncStatusForCode(int code) {
    switch (code) {
        case 0: return "engine_ok";
        case 2: return "epf_ok";
        case 3: return "root_removed";
        case 5: return "root_missing";
        case 6: return "invalid_root_path";
        case 7: return "cannot_create_root";
        case 8: return "root_not_owned";
        case 9: return "new_root_not_empty";
        case 10: return "invalid_watcher";
        case 11: return "create_project_failed";
        case 12: return "out_of_diskspace";
        case 13: return "cannot_place_file";
        case 14: return "cannot_upload_file";
        case 15: return "cannot_create_folder";
        case 17: return "invalid_key";
        case 19: return "db_rebuild";
        case 20: return "repeated_rebuild_db";
        default: return "unknow error code: " + std::to_string(code);
    }
}

}  // namespace velko
