#pragma once
// Test support of the sync engine: an agent side that records what the engine asks of it, a
// logger that keeps each line with its level, and a fixture that runs a facade over a private
// configuration folder with the virtual clock installed.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/sync/commands/RebuildProjectCommand.h"
#include "Agent/sync/commands/RequestProjectsCommand.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"
#include "common/base/Logger.h"
#include "common/data/RequestParameters.h"
#include "platform/clock/Clock.h"
#include "platform/runloop/EventLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::sync::testing {

// Every line with its level, while installed.
class CLevelLogger : public CLogger {
public:
    explicit CLevelLogger(int traceLevel = 4) : m_Previous(m_Instance) {
        m_TraceLevel = traceLevel;
        m_Instance = this;
    }
    ~CLevelLogger() override { m_Instance = m_Previous; }
    void WriteProlog(int level) override {
        m_Mutex.Lock();
        m_Level = level;
        Reset();
    }
    void WriteEpilog() override {
        m_Lines.emplace_back(m_Level, m_Stream.str());
        Reset();
        m_Mutex.Unlock();
    }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}

    // Lines containing part (at the given level, 0 for any).
    size_t Count(const std::string& part, int level = 0) {
        CMutexLock g(m_Mutex);
        size_t n = 0;
        for (auto& [l, text] : m_Lines) n += (level == 0 || l == level) && text.find(part) != std::string::npos;
        return n;
    }
    std::string Find(const std::string& part) {
        CMutexLock g(m_Mutex);
        for (auto& line : m_Lines)
            if (line.second.find(part) != std::string::npos) return line.second;
        return std::string();
    }
    std::string All() {
        CMutexLock g(m_Mutex);
        std::string out;
        for (auto& [l, text] : m_Lines) out += std::to_string(l) + " " + text + "\n";
        return out;
    }
    void Clear() {
        CMutexLock g(m_Mutex);
        m_Lines.clear();
    }

private:
    CMutex m_Mutex;
    std::vector<std::pair<int, std::string>> m_Lines;  // guarded by m_Mutex
    CLogger* m_Previous;
};

// The agent side. Every call comes on the engine thread; the test reads from its own.
class CRecordingAgent : public CTwoWaySyncCoreClient, public CItemStatusClient {
public:
    struct SSent {
        uint16_t type;
        std::string body;
        StringMap params;
    };

    // Set before the engine starts.
    bool m_OpenFailureAnswer = true;
    // While set, every request is refused as a session that cannot take it would (id 0).
    std::atomic<bool> m_RefuseRequests{false};
    // Re-initialises this core after SYNC_ERROR_DB_REBUILD, as the agent does.
    CTwoWaySyncCore* m_Reinitialise = nullptr;
    CSyncConfigPtr m_NextConfig;
    // Called on the engine thread after each import event is recorded; set while the engine is idle.
    std::function<void(EImportEvent)> m_OnImportEvent;

    std::vector<SSent> Sent() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Sent;
    }
    // The requests from index first on (a test that answers thousands reads only the new ones).
    std::vector<SSent> SentFrom(size_t first) {
        std::lock_guard<std::mutex> g(m_Lock);
        if (first >= m_Sent.size()) return {};
        return std::vector<SSent>(m_Sent.begin() + long(first), m_Sent.end());
    }
    size_t SentCount() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Sent.size();
    }
    // The "syncstate" values of the sync-state requests, in order ("off:<reason>" for off).
    std::vector<std::string> SyncStates() {
        std::vector<std::string> out;
        for (const SSent& s : Sent()) {
            if (s.type != 196) continue;
            auto state = s.params.find("syncstate");
            auto reason = s.params.find("reason");
            std::string text = state == s.params.end() ? "?" : state->second;
            if (reason != s.params.end()) text += ":" + reason->second;
            out.push_back(text);
        }
        return out;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Calls;
    }
    // A chunked file message with the file's content as it was when sent.
    struct SChunkedFile {
        uint16_t type;
        uint32_t msgId;
        std::string header;
        std::string path;
        std::string content;
    };
    std::vector<SChunkedFile> ChunkedFiles() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Chunked;
    }
    // The progress figures, item reports and status lists the status side handed over, in order.
    std::vector<SProgressStatus> Progress() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Progress;
    }
    std::vector<SSyncItemNotification> ItemReports() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_ItemReports;
    }
    std::vector<SSyncStatusNotificationList> StatusLists() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_StatusLists;
    }
    void ClearReports() {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Progress.clear();
        m_ItemReports.clear();
        m_StatusLists.clear();
    }
    size_t CountCalls(const std::string& what) {
        std::lock_guard<std::mutex> g(m_Lock);
        size_t n = 0;
        for (auto& c : m_Calls) n += c == what;
        return n;
    }
    // The import events in the order sent.
    std::vector<std::pair<EImportEvent, StringMap>> ImportEvents() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_ImportEvents;
    }
    // The sync errors reported so far with their parameters, in order.
    std::vector<std::pair<ESyncError, StringMap>> ErrorReports() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_ErrorReports;
    }
    int OpenFailureQuestions() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_OpenFailureQuestions;
    }

    // --- CTwoWaySyncCoreClient ---
    void ReportError(ESyncError error, const StringMap& params) override {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_ErrorReports.emplace_back(error, params);
        }
        Call("ReportError(" + std::to_string(int(error)) + ")");
        if (error == SYNC_ERROR_DB_REBUILD && m_Reinitialise) {
            CSyncConfigPtr config = m_NextConfig;
            m_Reinitialise->Initialize(nullptr, this, this, config);
        }
    }
    CWatcherInterface* StartWatcher(const std::string&, CThreadWithLoop&, CWatcherClient*) override { return nullptr; }
    void StopWatcher(CWatcherInterface*) override {}
    void SendClientMessage(uint16_t type, uint32_t msgId, const void* body, uint32_t length, int) override {
        Call("SendClientMessage(" + std::to_string(type) + "," + std::to_string(msgId) + "," +
             std::string(static_cast<const char*>(body ? body : ""), length) + ")");
    }
    void SendClientMessageFile(uint16_t, uint32_t, const std::string&, bool, int) override {}
    // The file is read (and deleted when asked) at once, as the sending side does when it opens it.
    void SendChunkedMessageFile(uint16_t type, uint32_t msgId, const std::string& header, const std::string& path,
                                bool deleteFile, int) override {
        std::string content;
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, n);
            std::fclose(file);
            if (deleteFile) std::remove(path.c_str());
        }
        std::lock_guard<std::mutex> g(m_Lock);
        m_Chunked.push_back({type, msgId, header, path, content});
        m_Calls.push_back("SendChunkedMessageFile(" + std::to_string(type) + "," + std::to_string(msgId) + ")");
    }
    uint32_t SendRequest(uint16_t type, const void* body, uint32_t length, int) override {
        // A session that cannot take the message answers id 0 and the request never leaves.
        if (m_RefuseRequests) return 0;
        SSent sent{type, std::string(static_cast<const char*>(body), length), {}};
        ParseRequestParameters(sent.body, sent.params);
        std::lock_guard<std::mutex> g(m_Lock);
        m_Sent.push_back(sent);
        return ++m_NextId;
    }
    void RequestCacheFile(const SCacheRequest& request) override {
        Call("RequestCacheFile(" + std::to_string(request.m_RequestId) + "," + request.m_Path + ")");
    }
    void WarmCacheFile(const std::string& path, int64_t size, int64_t) override {
        Call("WarmCacheFile(" + path + "," + std::to_string(size) + ")");
    }
    void RequestPushFile(const SPushRequest&) override {}
    void RequestFSAPushFile(const SPushRequest&) override {}
    void AbortPush(int64_t requestId, const std::string& path) override {
        Call("AbortPush(" + std::to_string(requestId) + "," + path + ")");
    }
    void DropStaleSyncCopies() override { Call("DropStaleSyncCopies()"); }
    void UpdateFSACacheFileKey(const SPushRequest&) override {}
    void RequestCopyFile(const SCopyRequest&) override {}
    void AbortCopy(int64_t) override {}
    void RequestDownloadFile(const SDownloadRequest&) override {}
    void AbortDownload(uint32_t) override {}
    // Success for any path; a file that exists gives its size and time.
    os::EStatusCode GetDownloadFileInfo(CDirectoryEntry& entry, const std::string& path) override {
        entry.Load(path);
        return os::kSuccess;
    }
    bool RequestCommitUpdateCommand(const char*, const SSyncItemNotification&) override { return true; }
    void NotifyNewProject() override { Call("NotifyNewProject"); }
    void NotifyProjectListChanged() override { Call("NotifyProjectListChanged"); }
    void NotifyProjectList(EProjectListResult, const SProjectListResponse&) override {}
    void NotifySubscribedFolderListChanged() override {}
    void NotifyProjectStatistics(const std::string&, const StringMap&) override {}
    // "Subscription(<project id>,<result>,<result's name>)".
    void NotifyProjectSubscriptionFinished(const std::string& projectId, const StringMap&,
                                           EProjectSubscriptionResult result) override {
        Call("Subscription(" + projectId + "," + std::to_string(int(result)) + "," + EnumString(result) + ")");
    }
    void NotifyProjectQuotaStatusChanged(const std::string&, const std::string&, bool) override {}
    void NotifyProgressStatus(const SProgressStatus& status) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Progress.push_back(status);
    }
    void NotifyLockRequestResult(const StringMap&, ELockRequestResult) override {}
    void NotifyRequestLockedItemsEnd() override {}
    void NotifySyncListUpdated(const std::string&, bool, long) override {}
    void NotifySyncListItemChanged(const std::string&, EListItemChange, const rapidjson::Value&) override {}
    void NotifySyncList(const std::string&, const rapidjson::Value&, const rapidjson::Value&, long) override {}
    void NotifyServerResponse(const std::string&, int, const std::string&) override {}
    void NotifyImportEvent(EImportEvent event, const StringMap& params) override {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_ImportEvents.emplace_back(event, params);
        }
        if (m_OnImportEvent) m_OnImportEvent(event);
    }
    bool RequestLockFile(const SLockRequest& request) override {
        Call(std::string("RequestLockFile(") + EnumString(request.m_RequestType) + "," + request.m_Path + ")");
        return true;
    }
    // "ConnectStatus(<project id>,<status>,<count>)".
    void NotifyProjectConnectStatus(const std::string& projectId, const StringMap&, EProjectConnectStatus status,
                                    int count) override {
        Call("ConnectStatus(" + projectId + "," + std::to_string(int(status)) + "," + std::to_string(count) + ")");
    }
    bool RequestRenameLockedFile(const std::string&, const std::string&) override { return false; }
    void PingFSAServer(int64_t) override {}
    void ConnectToFSAServer(const std::string&, const std::string&, int64_t, int) override {}
    void DisonnectFSAServer(int64_t) override {}
    long BeginLanChunkTransfer(fsa::SLanFileRequest&) override { return 0; }
    void RequestHasFileCheck(int64_t, const std::string&, const std::string&, const std::string&) override {}

    // --- CItemStatusClient ---
    void NotifySyncStatus(const SSyncItemNotification& item) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_ItemReports.push_back(item);
    }
    void NotifySyncStatusList(const SSyncStatusNotificationList& list) override {
        std::lock_guard<std::mutex> g(m_Lock);
        m_StatusLists.push_back(list);
    }
    void NotifySyncInfo(const std::string&, const StringMap&, const SSyncItemInfo&) override {}
    void NotifyConflictResolved(const SConflictResolvedNotification&) override {}
    void NotifyDroppedChange(EDropModificationReason, const std::string&) override {}
    void NotifyDroppedChanges(EDropModificationReason reason, const std::string& path, int count) override {
        Call("NotifyDroppedChanges(" + std::to_string(int(reason)) + "," + path + "," + std::to_string(count) + ")");
    }
    void NotifyPermissionsDenied(EPermissionsDenied, int64_t, EItemPermissions, const std::string&) override {}
    void NotifyDatabaseRebuild() override { Call("NotifyDatabaseRebuild"); }
    bool HandleDatabaseOpenFailure() override {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_OpenFailureQuestions;
        m_Calls.push_back("HandleDatabaseOpenFailure");
        return m_OpenFailureAnswer;
    }

private:
    void Call(const std::string& what) {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Calls.push_back(what);
    }

    std::mutex m_Lock;
    std::vector<SSent> m_Sent;          // guarded by m_Lock
    std::vector<std::string> m_Calls;   // guarded by m_Lock
    std::vector<SChunkedFile> m_Chunked;  // guarded by m_Lock
    std::vector<SProgressStatus> m_Progress;                  // guarded by m_Lock
    std::vector<SSyncItemNotification> m_ItemReports;         // guarded by m_Lock
    std::vector<SSyncStatusNotificationList> m_StatusLists;   // guarded by m_Lock
    std::vector<std::pair<EImportEvent, StringMap>> m_ImportEvents;  // guarded by m_Lock
    std::vector<std::pair<ESyncError, StringMap>> m_ErrorReports;  // guarded by m_Lock
    uint32_t m_NextId = 0;              // guarded by m_Lock
    int m_OpenFailureQuestions = 0;     // guarded by m_Lock
};

inline CSyncConfigPtr MakeConfig(const std::string& folder, const std::string& rcid = "r1") {
    CSyncConfigPtr config(new CSyncConfig());
    config->SetConfigurationFolder(folder);
    config->SetRcid(rcid);
    config->SetUserId(42);
    config->SetUsername("user@example.com");
    return config;
}

// A facade over a private configuration folder, with the virtual clock and the level logger.
class CEngineFixture {
public:
    CEngineFixture() { platform::SetClock(&m_Clock); }
    ~CEngineFixture() {
        m_Core.reset();
        CRebuildProjectCommand::SetProcessForTests(nullptr);
        CUpdateEngine::SetFileOpsForTests(nullptr, nullptr);
        platform::SetClock(nullptr);
    }

    CUpdateEngine& Engine() { return m_Core->Engine(); }
    std::string DbPath() const { return m_Folder.File("sync_r1.db"); }

    void Start(CSyncConfigPtr config = {}) {
        if (!config) config = MakeConfig(m_Folder.Path());
        m_Core->Initialize(m_Scanner, &m_Agent, &m_Agent, config);
        Settle();
    }
    // Runs fn on the engine thread and waits for it.
    void OnEngine(std::function<void()> fn) {
        if (!Engine().CallQueue().CallWaitResponse(std::move(fn))) ADD_FAILURE() << "engine call not run";
    }
    template <class T>
    T Read(const std::function<T()>& fn) {
        T value{};
        OnEngine([&] { value = fn(); });
        return value;
    }
    CUpdateEngine::EStatus Status() { return Engine().Status(); }
    // Lets everything posted so far, and what it posts in turn, run.
    void Settle() {
        for (int i = 0; i < 4; ++i) OnEngine([] {});
    }
    // What a timer does is waited for: the engine loop reaches its timers only after the calls
    // it is draining, which may include those Advance and Settle post.
    bool WaitFor(const std::function<bool()>& pred) { return velko::testing::WaitUntil(pred, 20.0); }
    // The project manager asks for the project list (171) once the engine is started and
    // connected. Tests that count the service's unanswered requests refuse it first, which
    // leaves nothing else changed. Message ids are the recording agent's (the n-th request n).
    // Answers the error reports (227) sent since the last call as the service does: unanswered,
    // they count against the engine's limit of requests under way and hold commands back.
    void AnswerErrorReports(CRecordingAgent* agent = nullptr) {
        if (!agent) agent = &m_Agent;
        const auto sent = agent->Sent();
        for (size_t i = m_AnsweredReports; i < sent.size(); ++i)
            if (sent[i].type == 227) m_Core->HandleResponseMessage(5, uint32_t(i + 1), "", 0);
        m_AnsweredReports = sent.size();
        Settle();
    }
    size_t m_AnsweredReports = 0;
    // Answers the update-info requests (176) sent since the last call with nothing left to
    // fetch: unanswered, the one unanswered request counts against the same limit.
    void AnswerUpdateInfoRequests(CRecordingAgent* agent = nullptr) {
        if (!agent) agent = &m_Agent;
        const auto sent = agent->Sent();
        static const std::string kNothing =
            "<request id=\"cl_sync_req_updateinfo\"><parameters><dirtyfiles count=\"0\" size=\"0\"/></parameters></request>";
        for (size_t i = m_AnsweredInfo; i < sent.size(); ++i)
            if (sent[i].type == 176)
                m_Core->HandleResponseMessage(5, uint32_t(i + 1), kNothing.data(), uint32_t(kNothing.size()));
        m_AnsweredInfo = sent.size();
        Settle();
    }
    size_t m_AnsweredInfo = 0;
    // The scheduler's commands beside the project manager's list request, which stays pending
    // (or comes back) while the test's service does not answer it.
    size_t CommandsBesideTheProjectList() {
        return Read<size_t>([&] {
            CUpdateScheduler& scheduler = Engine().UpdateScheduler();
            const bool listing =
                scheduler.FindCommand(CRequestProjectsCommand::kCommandId, CRequestProjectsCommand::KIND) != nullptr;
            return scheduler.CommandCount() - (listing ? 1 : 0);
        });
    }
    void AnswerProjectListRequest(CRecordingAgent* agent = nullptr) {
        if (!agent) agent = &m_Agent;
        const auto listed = [&] {
            for (const auto& s : agent->Sent())
                if (s.type == 171) return true;
            return false;
        };
        ASSERT_TRUE(WaitFor(listed));
        const auto sent = agent->Sent();
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].type == 171) m_Core->HandleResponseMessage(7, uint32_t(i + 1), "FAILURE", 7);
        Settle();
    }
    // Moves the virtual clock and lets the engine loop run the timers that fell due. Calls posted
    // back to back (as OnEngine does) keep the loop in its call drain, which gives way to timers
    // only after a budget of calls: each step ends with a fence that is itself a timer, so it runs
    // after every timer due before it. The fence's bound only catches a loop that never comes
    // back; a step that legitimately holds the loop longer (SQLite's busy waits) passes its own.
    void Advance(double seconds, double step = 1.0, int fenceSeconds = 20) {
        for (double done = 0; done < seconds; done += step) {
            m_Clock.Advance(std::min(step, seconds - done));
            OnEngine([] { CRunLoop::Current()->ClockChanged(); });
            Settle();
            TimerFence(fenceSeconds);
        }
    }
    void TimerFence(int fenceSeconds = 20) {
        platform::CEventLoop* loop = nullptr;
        OnEngine([&] { loop = CRunLoop::Current().Get(); });
        if (!loop) return;
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        if (loop->AddTimer(loop->Now(), 0, [ran] { ran->set_value(); }) == 0) return;
        if (done.wait_for(std::chrono::seconds(fenceSeconds)) != std::future_status::ready)
            ADD_FAILURE() << "the engine loop ran no timer";
    }

    CLevelLogger m_Log;
    platform::CVirtualClock m_Clock;
    velko::testing::CTempFolder m_Folder;
    CRecordingAgent m_Agent;
    std::unique_ptr<CTwoWaySyncCore> m_Core = std::make_unique<CTwoWaySyncCore>();
    // The directory scanner the engine is started with; none unless a test sets it before Start.
    CDirectoryScanner* m_Scanner = nullptr;
};

// A child process's line to its parent through the pipe fd.
inline void Report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
}

}  // namespace velko::sync::testing
