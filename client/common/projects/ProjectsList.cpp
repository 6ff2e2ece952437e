/*
 * Holds the subscribed and not subscribed projects and keeps them in step with the agent. Requests
 * go out as events through the port; the answers arrive in the handlers, which rebuild the lists,
 * save the subscribed ones to the cache and signal the loop source whose callback tells the
 * clients. m_ProjectSubscribed notes that a subscription is changing, so that the next subscribed
 * answer also asks for the other list. m_PendingSyncOperation is 0 while a newly created external
 * project is awaited, until it shows up in a list or a timer gives up.
 */
#include "client/common/projects/ProjectsList.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "client/common/AgentSettings.h"
#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/text/LogText.h"

namespace velko::projects {
namespace {

constexpr char kAgentOne[] = "1";
constexpr char kSyncRequest[] = "sync_request";

// Gathers the names under which the user may appear as a project's owner. DecorateProject compares
// owners with this set, which is why empty names are kept out.
SProjectsSettings ReadFirstAccountSettings() {
    SProjectsSettings settings;
    client::zmrAgentSettings account(client::AccountFolderPath(kAgentOne));
    account.load();
    for (const std::string& name : {account.fullName(), account.userName(), account.email()})
        if (!name.empty()) settings.Me.insert(name);
    settings.CalculateSynced = account.calculateSynced();
    settings.MasterProjectFolder = account.masterProjectFolder();
    return settings;
}

// Letter case is ignored, and the stable sort keeps projects whose names compare equal, such as
// "Work" and "work", in the order they came.
void SortByName(std::vector<CProject>& projects) {
    std::stable_sort(projects.begin(), projects.end(), [](const CProject& a, const CProject& b) {
        return strcasecmp(a.name().c_str(), b.name().c_str()) < 0;
    });
}

// A missing key gives an empty text, which ReadNumber in turn reads as 0.
std::string Find(const TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second;
}

// A folder without its trailing separators ("/" stays "/").
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether path is folder or lies below it, comparing whole components byte for byte.
bool StartsWithFolder(const std::string& path, const std::string& folder) {
    // The root needs its own case: its one character is already the separator, so the component
    // check below would look for a second '/' in "/a".
    if (folder == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, folder.size(), folder) != 0) return false;
    // The prefix must end at a component border. With folder "/p/Foo" (6 characters), "/p/Foo/x"
    // has '/' at index 6 and matches, while "/p/Foobar" has 'b' there and does not.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

CProjectsList::CProjectsList(IAgentPort& port, platform::CEventLoop& loop, std::string cachePath,
                             TSettingsReader settings)
    : m_Port(port),
      m_Loop(loop),
      m_CachePath(cachePath.empty() ? client::GetConfigurationNsPath(kProjectsCacheFileName) : std::move(cachePath)),
      m_SettingsReader(settings ? std::move(settings) : TSettingsReader(&ReadFirstAccountSettings)) {
    // The source has to exist before loadProjectList runs at the end, since Announce does nothing
    // without one.
    m_AnnounceSource = m_Loop.AddSource([this] { DeliverAnnouncement(); });
    // Settings come before the handlers are registered: an answer needs m_Me to recognise the
    // user's own projects, and a request needs m_CalculateSynced.
    loadSettings();
    namespace ev = contract::events;
    m_Port.RegisterTarget(this, ev::kSyncResponse, [this](const TAgentEvent& e) { handleSyncResponse(e); });
    m_Port.RegisterTarget(this, ev::kSyncStatus, [this](const TAgentEvent& e) { handleSyncStatus(e); });
    m_Port.RegisterTarget(this, ev::kSyncProjectQuota, [this](const TAgentEvent& e) { handleProjectQuota(e); });
    m_Port.RegisterTarget(this, ev::kServerResponse, [this](const TAgentEvent& e) { handleServerResponse(e); });
    m_Port.RegisterConnectionStatus(this, [this](const std::optional<std::string>&, int status) {
        handleConnectionStatus(status);
    });
    loadProjectList();
}

// The handlers, timers and source call back into this object, so they are withdrawn here. Waiters
// still open are dropped without being called.
CProjectsList::~CProjectsList() {
    m_Port.UnregisterTarget(this);
    if (m_Timer) m_Loop.RemoveTimer(m_Timer);
    for (const SWaiter& w : m_Waiters) m_Loop.RemoveTimer(w.Timer);
    if (m_AnnounceSource) m_Loop.RemoveSource(m_AnnounceSource);
}

// --- Clients and announcements ------------------------------------------------------------------

void CProjectsList::AddClient(const void* client, TClient callback) {
    // The shared pointer keeps a callback alive while it runs, even if it removes its own client,
    // and its address identifies the entry in DeliverAnnouncement.
    m_Clients.emplace_back(client, std::make_shared<TClient>(std::move(callback)));
}

void CProjectsList::RemoveClient(const void* client) {
    // Removes every entry registered under this pointer, so a client added twice is gone after one
    // call.
    m_Clients.erase(std::remove_if(m_Clients.begin(), m_Clients.end(),
                                   [&](const auto& c) { return c.first == client; }),
                    m_Clients.end());
}

void CProjectsList::Announce() {
    if (m_AnnounceSource) m_Loop.SignalSource(m_AnnounceSource);
}

void CProjectsList::DeliverAnnouncement() {
    // The first value is "1" while a created external project is awaited, the second "1" after
    // that wait ran out. Both are taken once, so the clients in this round see the same state.
    const SProjectsChange change{m_PendingSyncOperation == 0 ? "1" : "0", m_TimedOut ? "1" : "0"};
    // Callbacks may add or remove clients, which would invalidate iterators into m_Clients, hence
    // the copy. A client added during the round is first called in the next one.
    auto snapshot = m_Clients;
    for (const auto& entry : snapshot) {
        const auto& callback = entry.second;
        // A client removed by an earlier callback in this round must not be called any more; its
        // owner may already be gone.
        const bool live = std::any_of(m_Clients.begin(), m_Clients.end(),
                                      [&](const auto& c) { return c.second == callback; });
        if (live) (*callback)(change);
    }
}

// --- Lists and counts ---------------------------------------------------------------------------

std::vector<CProject> CProjectsList::subscribedProjects() const {
    std::vector<CProject> all = m_SubscribedSync;
    all.insert(all.end(), m_SubscribedExternal.begin(), m_SubscribedExternal.end());
    return all;
}

std::vector<CProject> CProjectsList::projects() const {
    // The order matters to the look-ups below, which return the first match: a not subscribed
    // project comes before a subscribed one with the same name.
    std::vector<CProject> all = m_NotSubscribed;
    all.insert(all.end(), m_SubscribedSync.begin(), m_SubscribedSync.end());
    all.insert(all.end(), m_SubscribedExternal.begin(), m_SubscribedExternal.end());
    return all;
}

std::optional<size_t> CProjectsList::subscribableProjectsCount(bool known) const {
    // No value means that the list has not arrived yet, which callers must tell apart from a count
    // of 0.
    if (!m_NotSubscribedReceived) return std::nullopt;
    size_t count = 0;
    for (const CProject& p : m_NotSubscribed) {
        if (p.archived()) continue;
        // With known false, a project counts when the agent explicitly sent "known" as "0". One
        // without the attribute is left out, although known() would read it as false too.
        if (!known && !(p.Has("known") && p.Text("known") == "0")) continue;
        ++count;
    }
    return count;
}

void CProjectsList::subscribableProjectsCountWithKnown(bool known, std::function<void(size_t)> done) {
    // If the list is already there, done runs before this method returns. Otherwise it is called
    // later, by AnswerWaiters or by the timer, whichever comes first.
    if (auto count = subscribableProjectsCount(known)) {
        done(*count);
        return;
    }
    // The timer refers to its waiter by number, since positions in m_Waiters shift as others are
    // erased.
    const uint64_t id = m_NextWaiter++;
    const auto timer =
        m_Loop.AddTimer(m_Loop.Now() + kSubscribableCountWaitSeconds, 0, [this, id] { FireWaiter(id); });
    m_Waiters.push_back({id, known, std::move(done), timer});
}

void CProjectsList::FireWaiter(uint64_t id) {
    auto it = std::find_if(m_Waiters.begin(), m_Waiters.end(), [&](const SWaiter& w) { return w.Id == id; });
    if (it == m_Waiters.end()) return;
    // The callback is moved out and the entry erased before the call, so that done may safely ask
    // for the count again and change m_Waiters.
    auto done = std::move(it->Done);
    m_Waiters.erase(it);
    VLOG(1, "WARNING: Subscribable projects count still not received, failsafe returning count 1");
    done(1);
}

void CProjectsList::AnswerWaiters() {
    // The list is emptied first: a callback that registers a new waiter then adds to m_Waiters and
    // not to the vector being walked.
    std::vector<SWaiter> waiters;
    waiters.swap(m_Waiters);
    // The timers go before the first callback runs, so no waiter can be answered a second time by
    // FireWaiter.
    for (const SWaiter& w : waiters) m_Loop.RemoveTimer(w.Timer);
    for (SWaiter& w : waiters) w.Done(subscribableProjectsCount(w.Known).value_or(1));
}

// --- Look-ups -----------------------------------------------------------------------------------

std::optional<CProject> CProjectsList::projectWithId(const std::string& id) const {
    // The search runs over a merged copy, and the result is a copy too: it stays valid when the
    // lists change, but changing it does not alter the list.
    for (const CProject& p : projects())
        if (p.id() == id) return p;
    return std::nullopt;
}

std::optional<CProject> CProjectsList::projectWithPath(const std::string& path) const {
    // The paths must be equal byte for byte; unlike in splitPath, a trailing '/' makes a
    // difference here.
    for (const CProject& p : projects())
        if (p.path() == path) return p;
    return std::nullopt;
}

std::optional<CProject> CProjectsList::projectWithName(const std::string& name) const {
    for (const CProject& p : projects())
        if (p.name() == name) return p;
    return std::nullopt;
}

// Needs the flag that DecorateProject sets, because the owner text of such a project has been
// replaced by a localized word.
std::optional<CProject> CProjectsList::mineProjectWithName(const std::string& name) const {
    for (const CProject& p : projects())
        if (p.name() == name && p.ownedByMe()) return p;
    return std::nullopt;
}

// The pointers lead into the member lists and hold until those are changed or replaced. Projects
// without a path are left out because an empty folder would match every path that starts with '/'.
std::vector<const CProject*> CProjectsList::PathCandidates() const {
    std::vector<const CProject*> candidates;
    for (const auto* list : {&m_SubscribedSync, &m_SubscribedExternal})
        for (const CProject& p : *list)
            if (!p.path().empty()) candidates.push_back(&p);
    return candidates;
}

// Splits a path into the name of the project that holds it and the part below the project's
// folder. The first match in list order decides, with the master-folder projects tried before the
// external ones.
bool CProjectsList::splitPath(const std::string& path, std::optional<std::string>& name,
                              std::string& relativePath) const {
    for (const CProject* p : PathCandidates()) {
        const std::string folder = WithoutTrailingSlash(p->path());
        if (!StartsWithFolder(path, folder)) continue;
        name = p->name();
        // For "/p/Foo/a/b" and folder "/p/Foo" the rest starts at index 7, past the separator, and
        // is "a/b". The folder itself gives an empty rest. For "/" there is no further separator
        // to skip, so the rest starts at 1.
        if (path.size() <= folder.size()) relativePath.clear();
        else relativePath = path.substr(folder == "/" ? 1 : folder.size() + 1);
        return true;
    }
    // Without a match the outputs are still set: no name, and the whole path as the relative one.
    // relativePathForPath passes that on unchanged.
    name.reset();
    relativePath = path;
    return false;
}

std::optional<CProject> CProjectsList::projectForPath(const std::string& path) const {
    for (const CProject* p : PathCandidates())
        if (StartsWithFolder(path, WithoutTrailingSlash(p->path()))) return *p;
    return std::nullopt;
}

std::optional<std::string> CProjectsList::projectNameForPath(const std::string& path) const {
    if (auto p = projectForPath(path)) return p->name();
    return std::nullopt;
}

std::string CProjectsList::relativePathForPath(const std::string& path) const {
    std::optional<std::string> name;
    std::string relative;
    splitPath(path, name, relative);
    return relative;
}

// Gives a pointer into the list, to be used before the list is next changed; ApplyProjectList
// calls it while the old lists are still in place.
const CProject* CProjectsList::FindSubscribedByPath(const std::string& path) const {
    for (const auto* list : {&m_SubscribedSync, &m_SubscribedExternal})
        for (const CProject& p : *list)
            if (p.path() == path) return &p;
    return nullptr;
}

// --- Answers ------------------------------------------------------------------------------------

void CProjectsList::DecorateProject(CProject& project, bool subscribed) const {
    // A subscribed project shows what has been synced so far, any other its full size.
    const int64_t files = subscribed ? project.syncedFiles() : project.totalFiles();
    const int64_t bytes = subscribed ? project.syncedSize() : project.totalSize();
    const std::string size = client::FileSizeString(bytes);
    std::string status =
        project.outOfQuota()
            ? client::FormatLocalized("ProjectsList.OutOfStorage", "Out of Storage, %lld files, %s",
                                      static_cast<long long>(files), size.c_str())
            : client::FormatLocalized("ProjectsList.Status", "%lld files, %s", static_cast<long long>(files),
                                      size.c_str());
    if (project.partial()) status += client::LocalizedText("ProjectsList.Selective", " (Selective Sync)");
    project.SetText(CProject::kStatusKey, status);
    const std::string owner = project.owner();
    // This comparison must come before setOwner below, which overwrites the name it depends on.
    // The result is kept as a flag for the same reason.
    const bool mine = !owner.empty() && m_Me.count(owner) != 0;
    if (mine) project.setOwner(client::LocalizedText("ProjectsList.Me", "Me"));
    project.SetFlag(CProject::kOwnedByMeKey, mine);
}

// Returns whether the held state was replaced; an answer that cannot be parsed leaves it alone and
// gives false.
bool CProjectsList::parseProjectList(bool subscribed, const std::string& xml) {
    std::optional<SParsedProjectList> parsed = ParseProjectList(xml);
    if (!parsed) {
        VLOG(1, "ERROR: Unable to parse project list");
        return false;
    }
    return ApplyProjectList(subscribed, std::move(*parsed));
}

bool CProjectsList::ApplyProjectList(bool subscribed, SParsedProjectList parsed) {
    bool changed = false;
    std::vector<CProject> sync, external, notSubscribed;
    int64_t files = 0, bytes = 0;
    for (CProject& project : parsed.Projects) {
        DecorateProject(project, subscribed);
        files += subscribed ? project.syncedFiles() : project.totalFiles();
        bytes += subscribed ? project.syncedSize() : project.totalSize();
        if (subscribed) {
            // Asks whether the path is new among the held projects. It has to happen before the
            // project is moved into its list on the next step, as do the sums above.
            if (!FindSubscribedByPath(project.path())) changed = true;
            (project.external() ? external : sync).push_back(std::move(project));
        } else {
            notSubscribed.push_back(std::move(project));
        }
    }
    SortByName(sync);
    SortByName(external);
    SortByName(notSubscribed);
    // The not subscribed list is replaced without comparison. changed is still false here, so the
    // caller announces on its own.
    if (!subscribed) {
        m_NotSubscribed = std::move(notSubscribed);
        m_NotSyncedFiles = files;
        m_NotSyncedBytes = bytes;
        return changed;
    }
    // Projects are told apart as objects, not by value: any answer that holds a project, or that
    // empties a list, counts as different.
    const bool differ = !(sync.empty() && m_SubscribedSync.empty() && external.empty() && m_SubscribedExternal.empty());
    bool result = false;
    if (changed || differ) {
        m_SubscribedSync = std::move(sync);
        m_SubscribedExternal = std::move(external);
        result = true;
    }
    // The totals are compared separately because removeProject can empty the lists without
    // adjusting them. If 12 files are still on record and an empty answer brings 0, that counts as
    // a change although no list differs.
    if (files != m_SyncedFiles || bytes != m_SyncedBytes) {
        m_SyncedFiles = files;
        m_SyncedBytes = bytes;
        result = true;
    }
    return result;
}

void CProjectsList::handleSyncResponse(const TAgentEvent& event) {
    const std::string command = Find(event, "command");
    if (command == "subscribed-projects") {
        const bool changed = parseProjectList(true, Find(event, "project-list"));
        if (changed) storeProjectList();
        // The awaited external project has appeared in a list: this ends the wait, stops its timer
        // and announces it.
        if (m_PendingSyncOperation == 0 && existsPendingSyncOperationProject())
            setPendingSyncOperation(1, std::string(), std::string());
        // Clearing the mark makes this a single follow-up request per change and not one for each
        // subscribed answer.
        if (m_ProjectSubscribed) {
            requestNotSubscribedProjects();
            m_ProjectSubscribed = false;
        }
        if (changed) Announce();
    } else if (command == "not-subscribed-projects") {
        // A missing result reads as 0 and is accepted. On any other number the held list stays,
        // and waiters go on waiting for a later answer or their timer.
        if (ReadNumber(Find(event, "result")) != 0) return;
        // A list that does not parse leaves the held one as it is.
        std::optional<SParsedProjectList> parsed = ParseProjectList(Find(event, "project-list"));
        if (!parsed) {
            VLOG(1, "ERROR: Unable to parse not subscribed project list");
            return;
        }
        // Both this mark and the new list must be in place before AnswerWaiters, which would
        // otherwise hand out the fallback of 1 or a count of the old list.
        m_NotSubscribedReceived = true;
        ApplyProjectList(false, std::move(*parsed));
        Announce();
        AnswerWaiters();
    } else if (command == "subscribe") {
        // No request goes out yet; the mark takes effect when the next "subscribed-projects"
        // answer arrives.
        m_ProjectSubscribed = true;
    }
}

void CProjectsList::handleSyncStatus(const TAgentEvent& event) {
    auto send = event.find("send-count");
    auto receive = event.find("receive-count");
    if (send == event.end() || receive == event.end()) return;
    // Both counts must read as 0, so the lists are not requested again while either is above zero.
    if (ReadNumber(send->second) == 0 && ReadNumber(receive->second) == 0) requestAll();
}

// The event's own values are not used. Fresh lists bring the quota attribute along, and
// DecorateProject rebuilds the status text from it.
void CProjectsList::handleProjectQuota(const TAgentEvent&) { requestAll(); }

void CProjectsList::handleServerResponse(const TAgentEvent& event) {
    if (Find(event, "command") == "set-partial-subscribe" && Find(event, "result") == "1") requestSubscribedProjects();
}

void CProjectsList::handleConnectionStatus(int status) {
    // Status 3 passes both tests: the count becomes unknown and new lists are requested. Status 1
    // just makes it unknown, and 4 just requests.
    if (status == 1 || status == 3) m_NotSubscribedReceived = false;
    if (status == 3 || status == 4) requestAll();
}

// --- Requests -----------------------------------------------------------------------------------

void CProjectsList::SendSyncRequest(const std::string& command, TAgentEvent values) {
    // Set last, so the command wins over an entry of that name in values.
    values["command"] = command;
    m_Port.PostAgentEvent(kAgentOne, kSyncRequest, values);
}

void CProjectsList::requestAll() {
    requestSubscribedProjects();
    requestNotSubscribedProjects();
}

void CProjectsList::requestSubscribedProjects() { requestSubscribedProjectsCalculateSynced(m_CalculateSynced); }

void CProjectsList::requestSubscribedProjectsCalculateSynced(bool calculate) {
    SendSyncRequest("subscribed-projects", {{"compute-synced", calculate ? "1" : "0"}});
}

void CProjectsList::requestNotSubscribedProjects() { SendSyncRequest("not-subscribed-projects"); }

void CProjectsList::subscribeProject(const CProject& project, const std::optional<std::string>& path,
                                     const std::optional<std::string>& folderId,
                                     const std::optional<std::string>& mergeOption) {
    // The cases are tried in order of priority: a loader path wins over a selective document, and
    // both win over a merge option. A project with a loader path and a document thus goes to the
    // import, which carries the document along.
    if (project.shouldUseProjectLoader()) {
        // The path is posted ahead of the import request. With a merge option it is not sent
        // separately.
        if (path && !mergeOption) setPathForProject(path, &project);
        startImportProjects({project}, project.projectLoaderSourcePath().value_or(std::string()), path);
    } else if (project.isPartialSubscribe()) {
        if (path && !mergeOption) setPathForProject(path, &project);
        partialySubscribeProject(&project);
    } else if (mergeOption) {
        SendSyncRequest("connect-project",
                        {{"project-id", project.id()}, {"full-path", path.value_or("")}, {"merge-option", *mergeOption}});
    } else {
        SendSyncRequest("subscribe",
                        {{"project-id", project.id()}, {"full-path", path.value_or("")}, {"folder-id", folderId.value_or("")}});
    }
}

void CProjectsList::partialySubscribeProject(const CProject* project) {
    if (!project) return;
    auto payload = project->partialSubscribePayload();
    // Without a document nothing is sent and m_ProjectSubscribed stays as it was.
    if (!payload) return;
    m_ProjectSubscribed = true;
    SendSyncRequest("set-partial-subscribe", {{"payload", *payload}});
}

void CProjectsList::getPartialInfo(const std::optional<std::string>& projectId) {
    if (!projectId) return;
    SendSyncRequest("get-partial-subscribe", {{"project-id", *projectId}});
}

void CProjectsList::setPathForProject(const std::optional<std::string>& path, const CProject* project) {
    if (!path || !project) return;
    SendSyncRequest("set-project-path", {{"project-id", project->id()}, {"path", *path}});
}

void CProjectsList::unsubscribeProject(const std::string& projectId, const std::optional<std::string>& folderId) {
    m_ProjectSubscribed = true;
    // The project leaves the held lists at once, without waiting for the agent. The cache file is
    // not touched here; it is rewritten when a subscribed answer reports a change.
    removeProject(projectId);
    SendSyncRequest("unsubscribe", {{"project-id", projectId}, {"folder-id", folderId.value_or("")}});
}

void CProjectsList::unsubscribeProjectPath(const std::string& path) {
    m_ProjectSubscribed = true;
    // The look-up returned a copy, so the id stays valid while removeProject erases the original.
    // The request is sent even if no held project has this path.
    if (auto project = projectWithPath(path)) removeProject(project->id());
    SendSyncRequest("unsubscribe", {{"project-path", path}});
}

void CProjectsList::createEPPath(const std::string& path, const std::string& name) {
    m_ProjectSubscribed = true;
    // The wait starts before the request is posted, with the path as the key, since the id of the
    // new project is not known yet.
    setPendingSyncOperation(0, std::string(), path);
    SendSyncRequest("create-external", {{"path", path}, {"name", name}});
}

void CProjectsList::createEPPath(const std::string& path, const std::string& name, const std::string& owner,
                                 const std::string& password) {
    m_ProjectSubscribed = true;
    // The same wait as in the shorter form; the owner and password go into the event alone and are
    // not stored in this object.
    setPendingSyncOperation(0, std::string(), path);
    SendSyncRequest("create-external", {{"path", path}, {"name", name}, {"owner", owner}, {"password", password}});
}

void CProjectsList::updateProjectOldPath(const std::string& oldPath, const std::string& newPath) {
    m_ProjectSubscribed = true;
    auto project = projectWithPath(oldPath);
    if (!project) {
        VLOG(1, "ERROR: Project not found!");
        return;
    }
    // Just external projects can be given a new path this way; the request names them by their
    // root id, not by the project id.
    if (!project->external()) {
        VLOG(1, "ERROR: Update path of not external project [ID=" << LogText(project->id()) << ", old="
                                                                   << LogText(oldPath) << ", new=" << LogText(newPath)
                                                                   << "]");
        return;
    }
    SendSyncRequest("update-project-path", {{"root-id", project->rootId()}, {"path", newPath}});
}

void CProjectsList::commitProjects() { SendSyncRequest("commit-projects"); }

// Sends two parallel comma-separated lists, matched by position. Projects 7 and 9, of which the
// second alone has a selective document, give "7,9" and "0," followed by that document; the "0"
// keeps the place of the first.
void CProjectsList::startImportProjects(const std::vector<CProject>& projects, const std::string& sourcePath,
                                        const std::optional<std::string>& projectRoot) {
    std::string ids, xmls;
    for (const CProject& p : projects) {
        if (!ids.empty()) {
            ids += ',';
            xmls += ',';
        }
        ids += p.id();
        xmls += p.isPartialSubscribe() ? p.partialSubscribePayload().value_or("0") : "0";
    }
    // Without an explicit project root the master project folder from the account settings is
    // used.
    m_Port.PostAgentEvent(kAgentOne, "project_import_start",
                          {{"project-ids", ids},
                           {"subscribe-xmls", xmls},
                           {"path", sourcePath},
                           {"project-root", projectRoot.value_or(m_MasterProjectFolder)}});
}

// --- Pending create-external --------------------------------------------------------------------

void CProjectsList::removeProject(const std::string& projectId) {
    // An id that is not held changes nothing, but the announcement is made all the same. The not
    // subscribed list is left as it is.
    for (auto* list : {&m_SubscribedSync, &m_SubscribedExternal})
        list->erase(std::remove_if(list->begin(), list->end(), [&](const CProject& p) { return p.id() == projectId; }),
                    list->end());
    Announce();
}

// Operation 0 starts a wait for the project with the given id or path, and 1 ends it. Callers
// ending a wait pass empty texts, which clears what was awaited.
void CProjectsList::setPendingSyncOperation(int operation, const std::string& projectId,
                                            const std::string& projectPath) {
    m_PendingSyncOperation = operation;
    // A timer left from an earlier wait would otherwise cut the new one short.
    if (m_Timer) {
        m_Loop.RemoveTimer(m_Timer);
        m_Timer = 0;
    }
    if (operation == 0) {
        // Reset when a new wait starts and not when one ends, so the announcement made after a
        // timeout can still report it.
        m_TimedOut = false;
        m_Timer = m_Loop.AddTimer(m_Loop.Now() + kCreateExternalWaitSeconds, 0, [this] {
            // The timer has already fired, so its handle is cleared first; the nested call would
            // otherwise try to remove it again.
            m_Timer = 0;
            m_TimedOut = true;
            setPendingSyncOperation(1, std::string(), std::string());
        });
    }
    m_PendingProjectId = projectId;
    m_PendingProjectPath = projectPath;
    Announce();
}

bool CProjectsList::existsPendingSyncOperationProject() const {
    // An id takes precedence over the path. The search covers the not subscribed projects as well;
    // with neither key set, nothing is awaited.
    if (!m_PendingProjectId.empty()) return projectWithId(m_PendingProjectId).has_value();
    if (!m_PendingProjectPath.empty()) return projectWithPath(m_PendingProjectPath).has_value();
    return false;
}

void CProjectsList::SortAll() {
    SortByName(m_SubscribedSync);
    SortByName(m_SubscribedExternal);
    SortByName(m_NotSubscribed);
}

// --- Settings and cache -------------------------------------------------------------------------

void CProjectsList::loadSettings() {
    // Settings are copied once into members, so later changes to the account take effect when this
    // runs again.
    SProjectsSettings settings = m_SettingsReader();
    m_Me = std::move(settings.Me);
    m_CalculateSynced = settings.CalculateSynced;
    m_MasterProjectFolder = std::move(settings.MasterProjectFolder);
}

}  // namespace velko::projects
