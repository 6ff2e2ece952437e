/*
 * Ties the sync engine to the session, the settings and the LAN side, and starts and stops them
 * together. Service messages come in through handlers on the session's dispatcher and pass to
 * m_SyncCore; the engine calls back here to send messages, move content, start watchers and report
 * errors. Initialize() must come first, since StartSync() and UpdateLan() rely on the
 * configuration, session and LAN link it sets up, and Halt() takes everything down while those
 * still exist. m_SyncStarted, m_HandlersRegistered and m_Lan record which parts are up, so
 * repeated starts and stops do nothing. Handlers stand only while the engine runs and the session
 * is logged in.
 */
#include "Agent/sync/module/TwoWaySyncModule.h"

#include "Agent/sync/module/ModuleSyncBus.h"
#include "Agent/sync/module/bus/ServerMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Agent/fsbase/DirectoryScanner.h"
#include "Agent/shell/services/ChunkService.h"
#include "Agent/shell/services/Session.h"
#include "Agent/shell/session/MessageDispatcher.h"
#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/Message.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/transfer/OwnFolders.h"
#include "Agent/store/transfer/TransferService.h"
#include "Agent/sync/commands/CommandKinds.h"
#include "Agent/sync/host/SyncConfigFromSettings.h"
#include "Agent/sync/host/SyncFsEventsWatcher.h"
#include "Agent/sync/module/MasterProjectFolder.h"
#include "common/base/Logger.h"
#include "common/config/ConfigurationLists.h"
#include "common/contract/AgentEvents.h"
#include "common/os/Paths.h"
#include "common/data/InternalDump.h"
#include "common/data/Loggable.h"
#include "common/data/RequestParameters.h"
#include "common/notify/Notifications.h"
#include "common/text/LogText.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace events = contract::events;

namespace {

// The module's own answers to the service's sync messages, through the session.
class CSessionMessageReplies final : public sync::ISyncMessageReplies {
public:
    // Lives for one message only: it keeps a reference to the session and a bare pointer to the
    // LAN client, so whoever creates it must keep both alive for as long as it is used.
    CSessionMessageReplies(ISession& session, fsa::CClientEngine* lanClient)
        : m_Session(session), m_LanClient(lanClient) {}
    void SendErrorReply(uint32_t id, const std::string& text) override { m_Session.SendErrorReply(id, text, 0); }
    void SendOk(uint32_t id) override { m_Session.SendMessage(CMessage(msgtype::cl_ok, id, 0, std::string())); }
    // True means only that a LAN client was there to take the abort, not that it knew the
    // transfer; false means LAN transfer is off.
    bool AbortLanTransfer(uint32_t serverTransferId) override {
        if (!m_LanClient) return false;
        m_LanClient->AbortTransferByServerTransferId(serverTransferId);
        return true;
    }

private:
    ISession& m_Session;
    fsa::CClientEngine* m_LanClient;  // null: LAN transfer is off
};

// "y" (and for some properties other spellings) is true; the caller checks presence.
const std::string* Find(const TStringMap& map, const char* key) {
    // The pointer leads into the map itself and holds only while that entry exists. Null means the
    // property was not sent, which callers treat differently from an empty value.
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// scanf's "%lf" and "%ld": a leading number, 0 when there is none.
double ReadDouble(const std::string& text) {
    // Text after the number is ignored: "12.5 min" reads as 12.5, while "x" reads as 0 and cannot
    // be told from a real "0".
    double value = 0;
    return std::sscanf(text.c_str(), "%lf", &value) == 1 ? value : 0;
}
long ReadLong(const std::string& text) {
    // Stops at the first character that is no digit: "3.9" reads as 3 and "-1" as -1, the value
    // for which some properties in ApplyProperties() are skipped.
    long value = 0;
    return std::sscanf(text.c_str(), "%ld", &value) == 1 ? value : 0;
}

// Uses the strerror_r that returns a char pointer, which may point to a constant text and leave
// the buffer untouched; so the returned pointer is read, not the buffer, and it is copied into the
// string before the buffer goes out of scope.
std::string ErrnoText(int error) {
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? text : "";
}

}  // namespace

// RegisterHandlers() and UnregisterHandlers() both walk this list, so a type added to it is also
// removed again on disconnect.
const std::vector<uint16_t>& CTwoWaySyncModule::HandledTypes() { return sync::SyncMessageTypes(); }

// The call scope is set here, before the engine can be started, so that no engine call runs
// outside it. The lambda captures nothing and therefore does not depend on this object's lifetime.
CTwoWaySyncModule::CTwoWaySyncModule()
    : CProtocolModule("2-way sync"),
      m_SubscribedProjectsTimer(this, &CTwoWaySyncModule::OnSubscribedProjectsTimer),
      m_Bus(std::make_unique<CModuleSyncBus>(*this, m_SyncCore)) {
    // A placed file makes several agent events on the engine's thread: the sender is woken once
    // for each engine call's events rather than once for each.
    m_SyncCore.Engine().CallQueue().SetCallScope([](const CCallQueueForLoop::Function& call) {
        // Declared ahead of the call so that it covers the whole call and ends only after it has
        // returned.
        CAgentEventWakeBatch batch(AgentEventQueue());
        call();
    });
}

// Halt() does nothing if the module was halted already or never initialized. The main queue is
// halted only here, because its calls capture this object and must not run once it is gone, while
// a halted module may be initialized again on the same queue.
CTwoWaySyncModule::~CTwoWaySyncModule() {
    Halt();
    m_MainQueue.Halt();
}

// Tries it out by opening an inotify instance and closing it at once. This also fails when the
// kernel has inotify but the user's limit of instances or the process's limit of descriptors is
// reached, so the answer can change between calls.
bool CTwoWaySyncModule::FsEventsAvailable() {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// --- Life cycle -------------------------------------------------------------------------------

bool CTwoWaySyncModule::Initialize(CConfiguration* configuration, ISession* session, SParts parts) {
    // Refused before anything is stored or registered: m_Session stays null, and a later Halt()
    // finds nothing to undo.
    if (!parts.scanner) {
        VLOG(1, "2 way sync: no directory scanner");
        return false;
    }
    // Stored ahead of the registrations and StartSync() below, which read them.
    m_Configuration = configuration;
    m_Session = session;
    m_Parts = std::move(parts);
    m_NextLanDownloadId = 1;
    // Halt() leaves the queue bound to its loop, so a second Initialize() keeps the loop of the
    // first one. Otherwise the queue takes the loop of the calling thread, which makes that thread
    // the module's main one.
    if (!m_MainQueue.GetLoop()) {
        CRunLoop loop = CRunLoop::Current();
        m_MainQueue.Initialize(loop);
    }
    m_Bus->m_SmartLock.Initialize();
    if (platform::CEventLoop* loop = m_MainQueue.GetLoop().Get()) m_Bus->WatchSmartLockProgram(*loop);
    CAgentService<CTwoWaySyncService>::s_Instance = this;
    session->AddClient(this);
    configuration->AddClient(this);
    NotificationManager().AddClient(this);
    m_ProgressModule.Initialize(NotificationManager());
    m_DroppedChanges.Initialize(configuration, NotificationManager());
    // The link has to exist before StartSync(): UpdateLan() returns early without it, and the LAN
    // side would stay off although the settings ask for it.
    m_LanLink = std::make_unique<fsa::CSessionLanLink>(*session);
    m_LanLink->Attach();
    // A sync that is switched off or fails to start does not fail the module. It stays registered,
    // and a later settings or property change calls StartSync() again.
    if (configuration->two_way_sync) StartSync();
    return true;
}

// A non-null m_Session marks an initialized module, so a second call returns at once. The order
// matters: the registrations go first, so that no callback meets a half-stopped module, then sync
// stops while the session, the LAN link and the parts it uses are still there, and the pointers
// are cleared last.
void CTwoWaySyncModule::Halt() {
    if (!m_Session) return;
    // Cleared only if it still points here, so that another instance that took the place keeps it.
    if (CAgentService<CTwoWaySyncService>::s_Instance == this) CAgentService<CTwoWaySyncService>::s_Instance = nullptr;
    m_Session->RemoveClient(this);
    m_Configuration->RemoveClient(this);
    NotificationManager().RemoveClient(this);
    m_ProgressModule.Halt();
    m_DroppedChanges.Halt();
    m_Bus->StopWatchingSmartLockProgram();
    m_SubscribedProjectsTimer.Unregister();
    // Before the link and the session go: UnregisterHandlers() does nothing without a session, and
    // the LAN side was built on a reference to *m_LanLink.
    StopSync();
    if (m_LanLink) {
        m_LanLink->Detach();
        m_LanLink.reset();
    }
    m_Configuration = nullptr;
    m_Session = nullptr;
    m_Parts = SParts();
    m_LoggedIn = false;
}

// Can be called at any time; it does nothing when sync runs already. Each early return leaves
// m_SyncStarted false, so the next call tries again from the start, reusing the transfers if they
// were made before the failure.
void CTwoWaySyncModule::StartSync() {
    if (m_SyncStarted || !m_Configuration) return;
    if (!FsEventsAvailable()) {
        VLOG(4, "2 way sync: FS Events not availabe");
        return;
    }
    // The engine's command kinds are known before it first starts, once per process.
    if (!m_CommandKindsOffered) {
        // The once_flag is shared by all instances in the process, while m_CommandKindsOffered
        // only spares this instance from asking again.
        static std::once_flag offered;
        std::call_once(offered, [] { sync::OfferCommandKinds(); });
        m_CommandKindsOffered = true;
    }
    // Without a store there are no content transfers at all, and the request methods further down
    // then drop what the engine asks for. The results object is made first because the transfers
    // take a bare pointer to it.
    if (m_Parts.store && !m_Transfers) {
        m_TransferResults = std::make_unique<sync::CCoreTransferResults>(m_SyncCore);
        m_Transfers = std::make_unique<sync::CContentTransfers>(m_TransferResults.get(), m_Parts.store, m_Session,
                                                                 m_Parts.transfers, this);
    }
    // The module is passed twice because it fills two roles for the engine. The transfers already
    // exist at this point, so a request made during the engine's start finds them.
    if (!m_SyncCore.Initialize(m_Parts.scanner, this, this, GetConfig())) {
        VLOG(1, "2 way sync: the sync engine did not start");
        return;
    }
    // Set before UpdateLan(), which reads it to decide whether the LAN side is wanted; the other
    // way round, LAN transfer would not come up with sync.
    m_SyncStarted = true;
    UpdateLan();
    // A session that logged in before this start sends no second OnAuthenticated() for it, so the
    // handlers are registered here. Otherwise they wait for the login.
    if (SessionLoggedIn()) RegisterHandlers();
    // Forced past the throttle: a sync that was stopped and started again within two seconds still
    // asks for the list.
    RequestSubscribedProjects(true);
}

// Takes down in the reverse order of StartSync(): first no more service messages, then the LAN
// side, then the engine, and last the transfers the engine was calling into.
void CTwoWaySyncModule::StopSync() {
    if (!m_SyncStarted) return;
    UnregisterHandlers();
    // Peers' requests wait for the engine: the LAN side goes while it still answers.
    StopLan();
    m_SyncCore.Halt();
    // Completions of transfers still under way go nowhere now; the engine asks again at its next
    // start.
    if (m_Transfers) m_Transfers->Detach();
    // The transfers go before the results object, to which they hold a bare pointer.
    m_Transfers.reset();
    m_TransferResults.reset();
    m_SyncStarted = false;
}

// Needs m_Configuration; callers check it themselves or rely on m_SyncStarted, which Halt() clears
// before the pointer. The velko:: is needed because the plain name would find this method instead
// of the free function.
sync::CSyncConfigPtr CTwoWaySyncModule::GetConfig() { return velko::GetConfig(*m_Configuration, &m_UserId); }

// Nothing is lost when sync is stopped: StartSync() builds a fresh configuration from the
// settings.
void CTwoWaySyncModule::UpdateConfiguration() {
    if (!m_SyncStarted) return;
    m_SyncCore.UpdateConfiguration(GetConfig());
    UpdateMpf();
}

// Brings the engine's master project folder in line with the settings. With none known it is
// created, but only while sync runs; with one at another path it is moved to the wanted path; an
// empty setting changes nothing. Only the first folder of the list is compared.
void CTwoWaySyncModule::UpdateMpf() {
    if (!m_Configuration) return;
    const std::string wanted = m_Configuration->master_project_folder;
    if (wanted.empty()) return;
    const std::vector<sync::SSyncRootInfo> roots = m_SyncCore.GetMasterProjectFolderList();
    if (roots.empty()) {
        if (m_SyncStarted) m_SyncCore.CreateMasterProjectFolder(sync::FS_TYPE_REGULAR, wanted, true);
        return;
    }
    if (roots.front().m_Path != wanted) m_SyncCore.UpdateProjectFolderPath(roots.front().m_RootId, wanted);
}

// Sends at most one unforced request in about three seconds, counted in whole seconds. After a
// request at 100, a call at 102 is held back, since 100 >= 100, and the timer is set to 100 + 3 -
// 102 = 1 second; a call at 103 goes out, since 100 < 101.
void CTwoWaySyncModule::RequestSubscribedProjects(bool force) {
    // m_Clock, when set, takes the place of the platform's clock for the throttle.
    platform::IClock& clock = m_Clock ? *m_Clock : platform::Clock();
    const long long now = static_cast<long long>(std::floor(clock.Now()));
    if (!force && m_LastSubscribedProjectsRequest >= now - 2) {
        // Within the throttle the change that asked is not dropped: one request follows once the
        // throttle has passed, or the status it feeds (the out-of-storage status) keeps the value
        // of the list before that change.
        if (!m_SubscribedProjectsTimer.IsRegistered())
            m_SubscribedProjectsTimer.RegisterAsTimer(double(m_LastSubscribedProjectsRequest + 3 - now), 0);
        return;
    }
    // This request also serves a change that was waiting for the timer, so the timer is dropped
    // rather than left to send a second one.
    m_SubscribedProjectsTimer.Unregister();
    m_SyncCore.RequestSubscribedProjects({{"command", "subscribed-projects"}}, false);
    m_LastSubscribedProjectsRequest = now;
}

// Unregistered first, because RequestSubscribedProjects() sets a new timer only when none is
// registered; if the throttle still holds, the change would otherwise lose its request.
void CTwoWaySyncModule::OnSubscribedProjectsTimer(CTimer*) {
    m_SubscribedProjectsTimer.Unregister();
    // Through the throttle again: a request that went meanwhile has served it.
    if (m_Session) RequestSubscribedProjects(false);
}

void CTwoWaySyncModule::InternalDump(CInternalDump& dump) {
    dump.Dump("m_SyncStarted", m_SyncStarted.load());
    dump.StartVariable("m_SyncCore");
    dump.IncreaseIndent();
    m_SyncCore.InternalDump(dump);
    dump.DecreaseIndent();
    dump.EndVariable("m_SyncCore");
}

// An empty path is the answer while sync is stopped, so callers must be ready for it.
std::string CTwoWaySyncModule::GetPathForFileId(const std::string& fileId) {
    if (!m_SyncStarted) return {};
    return m_SyncCore.GetPathForFileId(std::string(), fileId);
}

// --- Session ----------------------------------------------------------------------------------

void CTwoWaySyncModule::OnAuthenticated() {
    // Login and sync start can come in either order: the handlers are registered by whichever
    // comes second, here or in StartSync().
    m_LoggedIn = true;
    if (m_SyncStarted) RegisterHandlers();
}

// The engine goes on running without a connection; only the handlers go, and through
// UnregisterHandlers() the engine learns that it is offline.
void CTwoWaySyncModule::OnDisconnected() {
    m_LoggedIn = false;
    if (m_SyncStarted) UnregisterHandlers();
}

void CTwoWaySyncModule::OnRequestClientConfiguration(TStringMap& configuration) {
    if (m_Configuration) configuration["projects_folderpath"] = m_Configuration->master_project_folder;
}

// Adds this agent's sync state to the login request. The sequence number is -2 when sync is not
// running, and "fsaport" is left out when there is no listener, so its absence tells that peers
// cannot fetch from here.
void CTwoWaySyncModule::OnLoginRequest(const TStringMap&, TStringMap&, TStringMap& agent) {
    agent["sync-sequence"] = std::to_string(m_SyncStarted ? m_SyncCore.GetSyncSequenceNumber() : -2);
    agent["sync-status"] = "false";
    if (std::shared_ptr<CModuleLan> lan = Lan()) {
        uint32_t address = 0;
        // Peers reach the listener where the service sees this agent; none without IPv4.
        if (m_Session && m_Session->GetLocalAddress(address) == 0 && address != 0) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr in{};
            in.s_addr = address;
            if (inet_ntop(AF_INET, &in, text, sizeof text)) lan->Listen(text);
        }
        // Asked only after Listen(), so that the port sent belongs to the listener as it stands
        // now. A port of 0 means there is none.
        if (const uint16_t port = lan->Port()) agent["fsaport"] = std::to_string(port);
    }
    // Appends to what others have put there, separated by spaces: "a" with the capabilities "x"
    // and "y" becomes "a x y", and an empty entry gets no leading space.
    std::string& capabilities = agent["agentcapabilities"];
    for (const char* capability : kCapabilities) {
        if (!capabilities.empty()) capabilities += ' ';
        capabilities += capability;
    }
}

// The two arguments are read as text only for "login-result"; for other names they are not looked
// at. A "login-result" without a first argument is ignored.
void CTwoWaySyncModule::OnNotification(const char* name, const void* first, const void* second) {
    if (!name) return;
    const std::string which = name;
    const char* a = static_cast<const char*>(first);
    const char* b = static_cast<const char*>(second);
    if (which == "$restartsync") {
        m_SyncCore.RequestRestart(false);
    } else if (which == "$restartsyncdb") {
        m_SyncCore.RequestRestart(true);
    } else if (which == "login-result" && a) {
        if (std::strcmp(a, "ONLINE") == 0) {
            // A successful login uses up one sequence number, so a login request sent with 7 is
            // followed by 8. With sync stopped, -2 was sent and there is nothing to advance.
            if (m_SyncStarted) m_SyncCore.SetSyncSequenceNumber(m_SyncCore.GetSyncSequenceNumber() + 1);
        } else if (std::strcmp(a, "BAD_SYNC_SEQUENCE") == 0) {
            // The second argument carries the number to go on from; a missing or unreadable one
            // counts as 0.
            m_SyncCore.BadSyncSequenceNumber(b ? ReadLong(b) : 0);
        }
    }
}

void CTwoWaySyncModule::OnPropertiesChanged(const TStringMap& properties) {
    if (!m_Configuration) return;
    // Read before ApplyProperties(), which may change this very setting. It decides only when the
    // properties do not mention sync, so an unrelated property leaves sync on or off as it was.
    const bool wasEnabled = m_Configuration->two_way_sync;
    // Applied before the start or update below, so that the engine's configuration is built from
    // the new values and not from the previous ones.
    ApplyProperties(properties);
    const std::string* enabled = Find(properties, "account.sync_enabled");
    const bool wanted = enabled ? *enabled == "y" : wasEnabled;
    if (wanted && !m_SyncStarted) StartSync();
    else if (!wanted && m_SyncStarted) StopSync();
    else if (wanted && m_SyncStarted) UpdateConfiguration();
}

// Picks the master project folder from the service's candidates, and falls back to the default
// when none is chosen and none is set. An empty list therefore leads straight to the default.
void CTwoWaySyncModule::ProcessLorvaneFolderList(const std::vector<std::string>& candidates) {
    CConfiguration& c = *m_Configuration;
    const std::string chosen = sync::ChooseLorvaneFolder(
        candidates,
        [&c](const std::string& raw) {
            // Percent parameters are expanded before the tilde, so a value that brings in a
            // leading "~" is still resolved. The trailing slash goes last: with the home folder
            // /home/u, "~/Projects/" and "~/Projects" both become /home/u/Projects and compare as
            // equal.
            std::string path = ExpandTildeInPath(c.ExpandPercentParams(raw));
            RemoveLastSlashFromPath(path);
            return path;
        },
        AgentOwnFolders(c), c.Copy(&CConfiguration::rcid));
    if (!chosen.empty()) c.SetMasterProjectFolder(chosen);
    if (c.master_project_folder.empty()) c.SetMasterProjectFolder(c.DefaultMasterProjectFolder());
}

// Moves the status to the main loop, where it is compared and stored. Only a change makes an
// event, and a call that runs after Halt() finds no session and does nothing.
void CTwoWaySyncModule::ProcessQuotaStatus(uint32_t status) {
    m_MainQueue.Call([this, status] {
        if (!m_Session || status == m_OutOfStorageStatus) return;
        m_OutOfStorageStatus = status;
        SendQuotaStatusEvent();
    });
}

// Takes over only the properties that are present; a missing one leaves its setting alone. For the
// switches, "y" turns on and any other text turns off, apart from the few that accept further
// spellings.
void CTwoWaySyncModule::ApplyProperties(const TStringMap& s) {
    CConfiguration& c = *m_Configuration;
    auto yes = [](const std::string& v) { return v == "y"; };
    {
        // Both properties must be there and the first must be "true"; one without the other makes
        // no event.
        const std::string* show = Find(s, "eula.showeula");
        const std::string* remind = Find(s, "eula.rmlbutton");
        if (show && remind && *show == "true")
            PostAgentEvent(events::kEulaAccept, {{events::kRemind, *remind == "true" ? "1" : "0"}});
    }
    // Updated only when the text differs, so that a filter sent again unchanged does not count as
    // a change.
    if (auto v = Find(s, "desktop.sync_filter"); v && *v != c.sync_filter) c.UpdateSyncFilter(*v);
    if (auto v = Find(s, "desktop.pl_webview_url_template")) c.SetPlWebViewURLTemplate(*v);
    if (auto v = Find(s, "account.sync_enabled")) c.UpdateSyncEnabled(yes(*v));
    // The service's folder list counts only as long as no folder is set: it never replaces one
    // that is already in use.
    if (c.master_project_folder.empty()) {
        const std::string* paths = Find(s, "company.lorvaneFolderPaths");
        ProcessLorvaneFolderList(paths ? ParseLorvaneFolderPaths(*paths) : std::vector<std::string>());
    }
    if (auto v = Find(s, "account.sync_file_locking")) c.UpdateSyncFileLocking(yes(*v));
    if (auto v = Find(s, "account.secure_wipe")) c.SetSecureWipeEnabled(yes(*v));
    if (auto v = Find(s, "account.external_sync")) c.SetExternalSyncEnabled(yes(*v));
    if (auto v = Find(s, "account.selective_sync")) c.SetSelectiveSyncEnabled(yes(*v));
    if (auto v = Find(s, "account.project_loader")) c.SetProjectLoaderEnabled(yes(*v));
    if (auto v = Find(s, "account.secure_delete")) c.SetSecureDeleteEnabled(yes(*v));
    if (auto v = Find(s, "account.pref_rescan_time")) c.SetPrefRescanTime(ReadDouble(*v));
    if (auto v = Find(s, "account.full_rescan_interval")) c.SetFullRescanInterval(ReadDouble(*v));
    if (auto v = Find(s, "account.fsa_lorvane_folder")) c.SetFSALorvaneFolder(yes(*v));
    if (auto v = Find(s, "account.fsa_backup_enabled")) c.SetFSABackupEnabled(yes(*v));
    if (auto v = Find(s, "account.fsa_external_sync")) c.SetFSAExternalSync(yes(*v));
    // -1 means that the service has no value to set, so the present limit stays. Text without a
    // number reads as 0 and is set as 0.
    if (auto v = Find(s, "account.fsa_upload"); v && ReadLong(*v) != -1) c.SetFSAUploadLimit(ReadLong(*v));
    if (auto v = Find(s, "account.fsa_download"); v && ReadLong(*v) != -1) c.SetFSADownloadLimit(ReadLong(*v));
    if (auto v = Find(s, "account.fsa_pingtime_thresh"); v && ReadLong(*v) != -1)
        c.SetFSAPingtimeThreshold(ReadLong(*v));
    if (auto v = Find(s, "account.epf_restricted_to_userprofile"))
        c.SetEpfRestrictedToUserprofile(*v == "y" || *v == "Y");
    // Either the start or the end of pending updates is passed on; with the property missing,
    // neither call is made.
    if (auto v = Find(s, "desktop.dirtyhint")) {
        if (*v == "true") m_SyncCore.NotifyUpdates(0, {});
        else m_SyncCore.NotifyUpdatesComplete(0, {});
    }
    if (auto v = Find(s, "company.policyPreventProjectCreation"))
        c.SetPreventProjectCreationPolicy(*v == "y" || *v == "Y" || *v == "true");
}

// --- Settings ---------------------------------------------------------------------------------

void CTwoWaySyncModule::ConfigurationUserInfoChanged() {
    // The LAN state is noted before anything changes, so that it can be compared afterwards.
    // StartSync() and StopSync() do nothing when sync is already as wanted, and UpdateLan() is
    // still called for a change that concerns only the LAN settings.
    if (!m_Configuration) return;
    const bool wasRunning = LanRunning();
    const uint16_t portBefore = LanPort();
    if (m_Configuration->two_way_sync) StartSync();
    else StopSync();
    UpdateLan();
    // The service learns the listener's port at login only.
    const bool moved = wasRunning && LanRunning() && LanPort() != portBefore;
    // Reconnects when the LAN side came up, went down or changed its port, for example from 5000
    // to 5001, and only when logged in: a login still to come carries the new port anyway.
    if ((wasRunning != LanRunning() || moved) && m_LoggedIn && m_Session) m_Session->Reconnect();
}

void CTwoWaySyncModule::ConfigurationSyncProjectsChanged() { UpdateConfiguration(); }

void CTwoWaySyncModule::PostAgentEvent(const std::string& name,
                                       const std::vector<std::pair<std::string, std::string>>& parameters) {
    NotificationManager().NotifyAgentEvent(name, parameters);
}

// --- Errors and watchers (engine thread) -------------------------------------------------------

void CTwoWaySyncModule::ReportError(sync::ESyncError error, const StringMap& details) {
    // Every error ends in an event for the programs; two of them first need work here.
    VLOG(4, "Report Sync Error: " << sync::EnumString(error) << ": " << LoggableParams(details));
    // The archive is made before the engine is initialized again, so that it is written before the
    // engine works on in the fresh state.
    if (error == sync::SYNC_ERROR_DB_REBUILD) {
        RebuildArchive();
        // The engine runs on over a fresh snapshot after rebuilding its database.
        if (m_Configuration) m_SyncCore.Initialize(m_Parts.scanner, this, this, GetConfig());
    } else if (error == sync::SYNC_ERROR_WATCHER_STARTED) {
        // With the watcher running, the master project folder can be created or moved to where the
        // settings want it.
        UpdateMpf();
    }
    SendSyncErrorEvent(error, details);
}

// Packs the configuration folder into an archive inside that same folder. A failure is logged and
// goes no further, so the rebuild in ReportError() carries on without an archive.
void CTwoWaySyncModule::RebuildArchive() {
    if (!m_Configuration) return;
    const std::string folder = m_Configuration->m_ConfigurationFolder;
    const std::string path = folder + "/" + kRebuildArchive;
    // The previous archive goes first, so that it is not packed into the new one; none being there
    // is the normal case and is not logged. It goes even if no archive writer exists.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VLOG(2, "Cannot remove " << LogText(path) << ": " << ErrnoText(errno));
    if (!m_Parts.archiveFolder) {
        VLOG(2, "No archive of the configuration folder: no archive writer");
        return;
    }
    if (!m_Parts.archiveFolder(folder, kRebuildArchive))
        VLOG(2, "Cannot write " << LogText(path));
}

// The caller owns the returned watcher and gives it back through StopWatcher(), which deletes it.
// Null means that no watcher could be started.
sync::CWatcherInterface* CTwoWaySyncModule::StartWatcher(const std::string& rootPath, CThreadWithLoop& thread,
                                                         sync::CWatcherClient* client) {
    if (!FsEventsAvailable()) return nullptr;
    return CSyncFsEventsWatcher::Start(rootPath, thread, client).release();
}

void CTwoWaySyncModule::StopWatcher(sync::CWatcherInterface* watcher) { delete watcher; }

// --- Sending (engine thread) -------------------------------------------------------------------

void CTwoWaySyncModule::SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length,
                                          int flags) {
    // Read once into a local, so that the check and the use see the same pointer. A message
    // without a session is dropped without a log line.
    ISession* session = m_Session;
    if (!session) return;
    // A null body makes an empty payload whatever the length says, since the length must not be
    // applied to the empty text standing in for it.
    std::string payload(static_cast<const char*>(body ? body : ""), body ? length : 0);
    session->SendMessage(CMessage(type, msgId, uint16_t(flags), payload));
}

// Sends a file's content as the message body. With deleteFile the file is gone afterwards in every
// case where a session exists, even if it could not be opened, so the caller must not count on it
// for a retry.
void CTwoWaySyncModule::SendClientMessageFile(uint16_t type, uint32_t msgId, const std::string& path,
                                              bool deleteFile, int flags) {
    ISession* session = m_Session;
    if (!session) return;
    CSmartPtr<CFileContentProvider*> provider(new CFileContentProvider);
    // The result is 0 or an error number, which the log line below turns into text.
    const int rc = provider->Initialize(path, false);
    // The open provider keeps the content readable once the name is gone.
    if (deleteFile) ::unlink(path.c_str());
    if (rc != 0) {
        VLOG(1, "SendClientMessageFile type=" << type << " id=" << msgId << " filename=" << LogText(path)
                                              << " failed: (" << rc << ") " << ErrnoText(rc));
        return;
    }
    session->SendMessage(type, msgId, CSmartPtr<CContentProvider*>(provider.Get()), unsigned(flags));
}

// Like SendClientMessageFile(), but the header travels as the message's payload and the file goes
// out separately in chunks. The file is opened before it is unlinked, and with deleteFile it is
// removed even when sending then fails.
void CTwoWaySyncModule::SendChunkedMessageFile(uint16_t type, uint32_t msgId, const std::string& header,
                                               const std::string& path, bool deleteFile, int flags) {
    CSmartPtr<CFileContentProvider*> provider(new CFileContentProvider);
    const int rc = provider->Initialize(path, false);
    if (deleteFile) ::unlink(path.c_str());
    if (rc != 0) {
        VLOG(1, "SendChunkedMessageFile type=" << type << " id=" << msgId << " filename=" << LogText(path)
                                               << " failed: (" << rc << ") " << ErrnoText(rc));
        return;
    }
    CChunkService* chunks = CAgentService<CChunkService>::s_Instance;
    if (!chunks) {
        // Without the store's upload service the file cannot go out in chunks, and a plain
        // message would be read by the service as something else.
        VLOG(1, "SendChunkedMessageFile type=" << type << " id=" << msgId << " filename=" << LogText(path)
                                               << " not sent: no chunked upload service");
        return;
    }
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(type, msgId, uint16_t(flags)));
    message->SetVarSizedPayload(CSmartPtr<CContentProvider*>(new CBufferContentProvider(header.data(), header.size())));
    chunks->SendChunkedMessage(path, message, CSmartPtr<CContentProvider*>(provider.Get()));
}

// Returns the message id under which the reply will reach the engine, or 0 when nothing was sent;
// after a 0 no reply comes.
uint32_t CTwoWaySyncModule::SendRequest(uint16_t type, const void* body, uint32_t length, int flags) {
    ISession* session = m_Session;
    if (!session) return 0;
    const uint32_t id = session->NextMessageId();
    // Registered before the request leaves: a quick answer finds its handler.
    session->Dispatcher().RegisterResponseHandler(id, this, &CTwoWaySyncModule::HandleResponse);
    std::string payload(static_cast<const char*>(body ? body : ""), body ? length : 0);
    if (!session->SendMessage(CMessage(type, id, uint16_t(flags), payload))) {
        // No reply will arrive for a message that did not go out, so its handler would otherwise
        // stay registered for good.
        session->Dispatcher().RemoveResponseHandler(id);
        return 0;
    }
    return id;
}

// The body is kept in a local because the engine is given a bare pointer and length into it.
void CTwoWaySyncModule::HandleResponse(CMessage& reply) {
    // A stopped engine answers at once and drops the reply.
    const std::string body = reply.PayloadString();
    m_SyncCore.HandleResponseMessage(reply.Type(), reply.Id(), body.data(), uint32_t(body.size()));
}

// --- The service's sync messages (main loop) ---------------------------------------------------

void CTwoWaySyncModule::RegisterHandlers() {
    // StartSync() and OnAuthenticated() can both lead here; the flag keeps the types from being
    // registered twice.
    if (!m_Session || m_HandlersRegistered) return;
    for (uint16_t type : HandledTypes()) m_Session->Dispatcher().RegisterHandler(type, this, &CTwoWaySyncModule::HandleMessage);
    m_HandlersRegistered = true;
    // Only after the handlers stand: the engine may start talking to the service once it is
    // connected, and the service's messages must find their way back.
    m_SyncCore.SetConnected(true);
    // The programs get the storage status again with each connection, changed or not, whereas
    // ProcessQuotaStatus() reports only changes.
    SendQuotaStatusEvent();
}

void CTwoWaySyncModule::UnregisterHandlers() {
    // After Halt() the session is null and the handlers are gone already, as StopSync() removed
    // them while it was still set.
    if (!m_Session || !m_HandlersRegistered) return;
    for (uint16_t type : HandledTypes()) m_Session->Dispatcher().UnregisterHandler(type);
    m_HandlersRegistered = false;
    m_SyncCore.SetConnected(false);
}

void CTwoWaySyncModule::HandleMessage(CMessage& message) {
    if (!m_Session) return;
    // The list of LAN peers concerns only the LAN side and does not go to the engine.
    if (message.Type() == msgtype::srv_notify_fsa_list) {
        HandleFsaServerList(message.PayloadString());
        return;
    }
    sync::CCoreSyncMessageEngine engine(m_SyncCore);
    // Held until the message is handled: the replies object keeps only a bare pointer to the LAN
    // client, which another thread's StopLan() could otherwise destroy meanwhile.
    const std::shared_ptr<CModuleLan> lan = Lan();
    CSessionMessageReplies replies(*m_Session, lan ? lan->Client() : nullptr);
    sync::HandleSyncMessage(message.Type(), message.Id(), message.PayloadString(), engine, replies);
}

// Works like SendRequest(), with the handler registered before sending and 0 for a message not
// sent, but the answer goes to the programs as an event instead of to the engine. The set flag
// picks which handler reads the reply.
uint32_t CTwoWaySyncModule::SendPartialSubscriptionRequest(uint16_t type, const std::string& body, bool set) {
    if (!m_Session) return 0;
    const uint32_t id = m_Session->NextMessageId();
    if (set)
        m_Session->Dispatcher().RegisterResponseHandler(id, this, &CTwoWaySyncModule::HandleSetPartialSubscriptionResponse);
    else
        m_Session->Dispatcher().RegisterResponseHandler(id, this, &CTwoWaySyncModule::HandleGetPartialSubscriptionResponse);
    if (!m_Session->SendMessage(CMessage(type, id, 0, body))) {
        m_Session->Dispatcher().RemoveResponseHandler(id);
        return 0;
    }
    return id;
}

// Any reply other than srv_ok counts as a failure, and its body goes to the programs as the
// payload. On success the project list is requested anew, since the subscription just changed what
// belongs in it.
void CTwoWaySyncModule::HandleSetPartialSubscriptionResponse(CMessage& reply) {
    const std::string body = reply.PayloadString();
    VLOG(4, "Handle partial subscription list response: " << LoggableAnswer(body));
    if (reply.Type() == msgtype::srv_ok) {
        m_SyncCore.RequestUpdateProjectList();
        PostAgentEvent(events::kServerResponse, {{events::kCommand, "set-partial-subscribe"}, {events::kResult, "1"}});
        return;
    }
    VLOG(1, "Set partial subscription list error: " << LoggableAnswer(body));
    PostAgentEvent(events::kServerResponse,
                   {{events::kCommand, "set-partial-subscribe"}, {events::kResult, "0"}, {events::kPayload, body}});
}

// The payload is the list itself on srv_ok and the error text on srv_error, told apart by the
// result "1" or "0". A reply of another type is only logged and makes no event.
void CTwoWaySyncModule::HandleGetPartialSubscriptionResponse(CMessage& reply) {
    const std::string body = reply.PayloadString();
    VLOG(4, "HandleGetPartialSubscriptionResponse: " << LoggableAnswer(body));
    if (reply.Type() == msgtype::srv_error) {
        VLOG(1, "Received srv_error: " << LoggableAnswer(body));
        PostAgentEvent(events::kServerResponse,
                       {{events::kCommand, "get-partial-subscribe"}, {events::kResult, "0"}, {events::kPayload, body}});
    } else if (reply.Type() == msgtype::srv_ok) {
        PostAgentEvent(events::kServerResponse,
                       {{events::kCommand, "get-partial-subscribe"}, {events::kResult, "1"}, {events::kPayload, body}});
    } else {
        VLOG(1, "Unknow response for HandleGetPartialSubscriptionResponse:" << LoggableAnswer(body));
    }
}

// --- Content transfers (engine thread) ---------------------------------------------------------

void CTwoWaySyncModule::RequestCacheFile(const sync::SCacheRequest& request) {
    // m_Transfers is null without a store and after StopSync(); the request is then dropped here,
    // as in the methods that follow.
    if (m_Transfers) m_Transfers->RequestCacheFile(request);
}

void CTwoWaySyncModule::WarmCacheFile(const std::string& path, int64_t size, int64_t mtime) {
    if (m_Transfers) m_Transfers->WarmCacheFile(path, size, mtime);
}
void CTwoWaySyncModule::RequestPushFile(const sync::SPushRequest& request) {
    if (m_Transfers) m_Transfers->RequestPushFile(request);
}
void CTwoWaySyncModule::AbortPush(int64_t requestId, const std::string& cachePath) {
    if (m_Transfers) m_Transfers->AbortPush(requestId, cachePath);
}
void CTwoWaySyncModule::DropStaleSyncCopies() {
    if (m_Transfers) m_Transfers->DropStaleSyncCopies();
}
void CTwoWaySyncModule::RequestCopyFile(const sync::SCopyRequest& request) {
    if (m_Transfers) m_Transfers->RequestCopyFile(request);
}
void CTwoWaySyncModule::AbortCopy(int64_t requestId) {
    if (m_Transfers) m_Transfers->AbortCopy(requestId);
}
void CTwoWaySyncModule::RequestDownloadFile(const sync::SDownloadRequest& request) {
    if (m_Transfers) m_Transfers->RequestDownloadFile(request);
}
void CTwoWaySyncModule::AbortDownload(uint32_t transferId) {
    if (m_Transfers) m_Transfers->AbortDownload(transferId);
}
void CTwoWaySyncModule::RefuseDownload(uint32_t transferId) {
    if (m_Transfers) m_Transfers->RefuseDownload(transferId);
}
os::EStatusCode CTwoWaySyncModule::GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) {
    if (m_Transfers) return m_Transfers->GetDownloadFileInfo(entry, path);
    // Without transfers there is no downloaded file to describe, so the caller gets the answer for
    // a missing one.
    return os::EStatusCode(ENOENT);
}

// --- LAN peers --------------------------------------------------------------------------------

std::shared_ptr<CModuleLan> CTwoWaySyncModule::Lan() {
    // Hands out a shared copy under the lock, so that the LAN side stays alive for the caller even
    // if StopLan() takes it out of m_Lan right after. Callers should fetch it once and keep it
    // rather than call twice, since the second call may return null.
    std::lock_guard<std::mutex> lock(m_LanMutex);
    return m_Lan;
}

bool CTwoWaySyncModule::LanRunning() { return Lan() != nullptr; }

uint16_t CTwoWaySyncModule::LanPort() {
    std::shared_ptr<CModuleLan> lan = Lan();
    // 0 stands for no LAN side, so it never equals the port of a running listener.
    return lan ? lan->Port() : 0;
}

// Brings the LAN side in line with the settings: stops it, starts it, or only changes the port. It
// is wanted only while sync runs, because its content comes from the engine.
void CTwoWaySyncModule::UpdateLan() {
    if (!m_Configuration || !m_Session || !m_LanLink) return;
    const bool wanted = m_SyncStarted && m_Configuration->lan_transfer;
    if (!wanted) {
        StopLan();
        return;
    }
    if (std::shared_ptr<CModuleLan> lan = Lan()) {
        // A running LAN side takes over only a new port here. The name, label and cache settings
        // below are read when it is built and hold until it is stopped and started again.
        lan->SetPort(m_Configuration->lan_port);
        return;
    }
    CModuleLan::SSettings settings;
    settings.rcid = m_Configuration->Copy(&CConfiguration::rcid);
    // Reads the leading digits: "42" gives 42, and text without a number gives 0.
    settings.ownId = std::strtoll(settings.rcid.c_str(), nullptr, 10);
    settings.name = m_Configuration->Copy(&CConfiguration::desktop_name);
    settings.configLabel = m_Configuration->Copy(&CConfiguration::config_label);
    settings.port = m_Configuration->lan_port;
    settings.cache = m_Configuration->lan_cache;
    // The setting is in megabytes and the limit in bytes: 512 becomes 536870912.
    settings.cacheLimit = m_Configuration->lan_cache_limit_mb * 1024 * 1024;
    // Made once and kept over LAN restarts; the LAN side gets only a bare pointer to it.
    if (!m_LanContent) m_LanContent = std::make_unique<CSyncCoreContent>(m_SyncCore);
    std::unique_ptr<CCachedFileRows> rows;
    if (settings.cache) {
        sync::CTwoWaySyncCore* core = &m_SyncCore;
        // The cache's rows live in the engine's database, so the work is handed to the engine,
        // either waiting for the result or posted. StopSync() stops the LAN side before the engine
        // so that these calls still find it running.
        rows = std::make_unique<CCachedFileRows>(
            [core](sync::CTwoWaySyncCore::TDbWork work) { return core->RunOnSyncDb(std::move(work)); },
            [core](sync::CTwoWaySyncCore::TDbWork work) { core->PostToSyncDb(std::move(work)); });
    }
    auto lan = std::make_shared<CModuleLan>(this, *m_LanLink, m_LanContent.get(), settings,
                                            [this](int error, const std::string& params) {
                                                ReportLanSyncError(error, params);
                                            },
                                            std::move(rows));
    // A LAN side that did not start is halted and never stored in m_Lan; sync goes on without it,
    // and the next UpdateLan() tries again.
    if (!lan->Start()) {
        lan->Halt();
        return;
    }
    // Stored only after a successful start, so other threads see either no LAN side or a started
    // one. The lock covers just the assignment and not Start(), whose callbacks may themselves
    // call Lan().
    std::lock_guard<std::mutex> lock(m_LanMutex);
    m_Lan = std::move(lan);
}

// Taken out under the lock but halted outside it: a thread that Halt() waits for may be calling
// Lan(), and holding the mutex would block both. From the swap on, new callers see no LAN side.
void CTwoWaySyncModule::StopLan() {
    std::shared_ptr<CModuleLan> lan;
    {
        std::lock_guard<std::mutex> lock(m_LanMutex);
        lan.swap(m_Lan);
    }
    // Server engine first: peers fetching from here stop before the fetches from them.
    if (lan) lan->Halt();
}

// A list that cannot be parsed is dropped whole, and the peers known so far stay as they are.
void CTwoWaySyncModule::HandleFsaServerList(const std::string& body) {
    std::vector<SFsaServer> servers;
    if (!ParseFsaServerList(body, servers)) {
        VLOG(1, "FSA server list not understood: " << LoggableAnswer(body));
        return;
    }
    VLOG(3, "FSA server list: " << servers.size() << " peers");
    if (std::shared_ptr<CModuleLan> lan = Lan()) lan->ApplyServerList(servers);
}

void CTwoWaySyncModule::RequestFSAPushFile(const sync::SPushRequest& request) {
    if (m_Transfers) m_Transfers->RequestFSAPushFile(request);
}
void CTwoWaySyncModule::UpdateFSACacheFileKey(const sync::SPushRequest&) {}

void CTwoWaySyncModule::PingFSAServer(int64_t serverId) {
    if (std::shared_ptr<CModuleLan> lan = Lan(); lan && lan->Client()) lan->Client()->Ping(serverId);
}

void CTwoWaySyncModule::ConnectToFSAServer(const std::string& peer, const std::string& host, int64_t serverId,
                                           int port) {
    // Checked before the narrowing to 16 bits, which would turn 65536 into 0 and 70000 into 4464,
    // a different port.
    if (port < 1 || port > 65535) return;
    if (std::shared_ptr<CModuleLan> lan = Lan(); lan && lan->Client())
        lan->Client()->Connect(serverId, peer, host, uint16_t(port));
}

void CTwoWaySyncModule::DisonnectFSAServer(int64_t serverId) {
    if (std::shared_ptr<CModuleLan> lan = Lan(); lan && lan->Client()) lan->Client()->Disconnect(serverId);
}

// Returns 1 when the LAN client took the transfer and 0 when it did not or there is none, so that
// the caller can fetch the content another way.
long CTwoWaySyncModule::BeginLanChunkTransfer(fsa::SLanFileRequest& request) {
    std::shared_ptr<CModuleLan> lan = Lan();
    if (!lan || !lan->Client()) return 0;
    VLOG(3, "TwoWaySyncMain::BeginLanChunkTransfer: transferId " << request.serverMessageId);
    const bool started = lan->Client()->BeginFileTransfer(std::move(request));
    request.callerFlag2 = false;
    return started ? 1 : 0;
}

void CTwoWaySyncModule::RequestHasFileCheck(int64_t serverId, const std::string& fileServerId, const std::string& md5,
                                            const std::string& fileKey) {
    if (std::shared_ptr<CModuleLan> lan = Lan(); lan && lan->Client())
        lan->Client()->RequestHasFileCheck(serverId, fileServerId, md5, fileKey);
}

bool CTwoWaySyncModule::HasLanClient() {
    std::shared_ptr<CModuleLan> lan = Lan();
    return lan && lan->Client();
}

// Asks the serving side, not the client. Without one the answer is false, the same as for content
// that nobody is fetching.
bool CTwoWaySyncModule::DownloadInProgress(int64_t size, const std::string& md5) {
    std::shared_ptr<CModuleLan> lan = Lan();
    return lan && lan->Server() && lan->Server()->DownloadInProgress(size, md5);
}

bool CTwoWaySyncModule::BeginLanDownload(const sync::SDownloadRequest& request, fsa::IFileTransferHandler* sink) {
    // The record owns the sink from here: dropped without a start it tells the sink once.
    fsa::SLanFileRequest lanRequest(request.m_DestinationPath, request.m_MessageId, request.m_TransferId,
                                    request.m_Name, request.m_Size, request.m_Mtime, request.m_Md5,
                                    request.m_ProjectId, request.m_FileId, request.m_LanHint, request.m_FileKey,
                                    int64_t(request.m_TransferId), false, false, -1, -1, sink);
    return BeginLanChunkTransfer(lanRequest) != 0;
}

// Offers content to the peers' caches, either as a file by its path or, when the path is empty, as
// the bytes carried in the offer. Without a LAN client the offer is dropped.
void CTwoWaySyncModule::OfferToPeers(const sync::SLanCacheOffer& offer) {
    std::shared_ptr<CModuleLan> lan = Lan();
    if (!lan || !lan->Client()) return;
    // Peers record who changed the content: this account's user.
    std::string user, userId;
    if (m_Configuration) {
        user = m_Configuration->Copy(&CConfiguration::user);
        userId = m_Configuration->Copy(&CConfiguration::user_id);
    }
    // An empty or non-numeric user id becomes 0.
    const int64_t changedById = std::strtoll(userId.c_str(), nullptr, 10);
    if (!offer.path.empty()) {
        lan->Client()->BeginCacheUpload(offer.path, offer.projectId, offer.parentId, offer.serverId, offer.md5,
                                        offer.fileKey, offer.projectPath, user, changedById);
    } else {
        lan->Client()->BeginCacheUpload(offer.content, offer.projectId, offer.parentId, offer.serverId, offer.md5,
                                        offer.fileKey, offer.projectPath, user, changedById);
    }
}

// Returns the handler that receives the pushed content, or null when the module has no transfer
// service, as after Halt().
fsa::IFileTransferHandler* CTwoWaySyncModule::InitLanDownload(const fsa::DownloadRequest& request) {
    CTransferService* transfers = m_Parts.transfers;
    if (!transfers) return nullptr;
    // Content a peer pushes into the LAN cache: the transfer checks its MD5, the cache keeps it.
    CTransferRequest transfer;
    // fetch_add returns the value before the increment, so the first download after Initialize()
    // gets the id 1 and the next one 2, also when several peers push at once.
    transfer.fileId = uint32_t(m_NextLanDownloadId.fetch_add(1));
    transfer.fileSize = request.size;
    transfer.fileTime = request.timestamp;
    transfer.path = request.cacheFilePath;
    transfer.md5 = request.md5;
    // Nobody here waits for the outcome, but the transfer gets callbacks to call all the same, and
    // they do nothing.
    transfer.finished = [](uint32_t, CTransferService::EResult, const std::string&, const std::string&) {};
    transfer.progress = [](uint32_t, uint32_t) {};
    return transfers->InitLanTransfer(-1, transfer);
}

fsa::IStreamingSource* CTwoWaySyncModule::InitStreamingSource(const fsa::StreamingRequest& request) {
    CTransferService* transfers = m_Parts.transfers;
    return transfers ? transfers->InitStreamingSource(request) : nullptr;
}

// The source goes back to the transfer service that handed it out in InitStreamingSource(); it is
// not deleted here.
void CTwoWaySyncModule::ReleaseStreamingSource(fsa::IStreamingSource* source) {
    if (CTransferService* transfers = m_Parts.transfers) transfers->ReleaseStreamingSource(source);
}

// Passes changes in the lists of connections and transfers on to the programs. A null or different
// list id is logged and makes no event.
void CTwoWaySyncModule::NotifyLanSyncListItemUpdate(const char* listId, int operation, const std::string& item) {
    // By text as well: a constant seen from another library need not keep one address.
    if (!listId || (std::strcmp(listId, fsa::LIST_CONNECTIONS) != 0 && std::strcmp(listId, fsa::LIST_TRANSFERS) != 0)) {
        VLOG(1, "Unexpected listID in NotifyLanSyncListItemUpdate");
        return;
    }
    PostAgentEvent(events::kLanEvent,
                   {{events::kLid, listId}, {events::kOp, std::to_string(operation)}, {events::kItem, item}});
}

void CTwoWaySyncModule::NotifyFSAMessage(const std::string& text) { VLOG(3, "NotifyFSAMessage" "message:" << text); }

void CTwoWaySyncModule::ReportLanSyncError(int error, const std::string& params) {
    VLOG(4, "Report LanSync Error: " << fsa::EnumString(fsa::ELanSyncError(error)) << ": " << params);
    PostAgentEvent(events::kLansyncError, {{events::kError, std::to_string(error)}, {events::kParams, params}});
}

// Without a link, as before Initialize() and after Halt(), the answer is the one for a message
// that was not sent: false here, and 0 as the request id in SendFsaRequest().
bool CTwoWaySyncModule::SendFsaMessage(uint16_t type, uint32_t id, const std::string& body) {
    return m_LanLink ? m_LanLink->SendFsaMessage(type, id, body) : false;
}
uint32_t CTwoWaySyncModule::SendFsaRequest(uint16_t type, const std::string& body, TResponseHandler handler) {
    return m_LanLink ? m_LanLink->SendFsaRequest(type, body, std::move(handler)) : 0;
}
void CTwoWaySyncModule::ResetFsaResponseHandler(uint32_t id) {
    if (m_LanLink) m_LanLink->ResetFsaResponseHandler(id);
}

}  // namespace velko
