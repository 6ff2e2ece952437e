/*
 * Lists folders for clients on a run loop timer, one folder for each firing. A request waits in
 * the queue of its priority and is also indexed by path and counted by root, so that coverage,
 * supersession and progress can be judged without walking the queues. The timer callback takes the
 * most urgent request, reads the folder without holding the lock, hands the result to the client
 * and puts the subfolders of a recursive request back at the front of the same queue. Cancelling
 * leaves a marker that the callback finds before it delivers. One mutex guards queues, flags and
 * statistics, and it is released around the calls into clients.
 */
#include "Agent/fsbase/DirectoryScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <memory>
#include <sstream>

#include "common/os/PathContainment.h"
#include "common/base/Logger.h"
#include "common/data/InternalDump.h"
#include "platform/clock/Clock.h"

namespace velko {

namespace {

// Markers are recognised by their type and stay out of the path index, so this text appears just
// in dumps and queue snapshots.
const char* const kCancelPath = "<cancel>";

// Seconds with three decimals, as the statistics lines print them.
struct SSeconds {
    double value;
};
// fixed and setprecision stay set on a stream, so both are put back; otherwise later numbers on
// the same log line would change their format. 0.5 prints as 0.500.
std::ostream& operator<<(std::ostream& s, SSeconds seconds) {
    std::ios_base::fmtflags flags = s.flags();
    std::streamsize precision = s.precision();
    s << std::fixed << std::setprecision(3) << seconds.value;
    s.flags(flags);
    s.precision(precision);
    return s;
}

// Leaves the name alone: the exclusion probe gets its path separately, and ReadPart sets the name
// on the entries it keeps.
void FillEntry(CDirectoryEntry& entry, const struct stat& st) {
    entry.m_Mode = static_cast<uint32_t>(st.st_mode);
    entry.m_ModificationTime = static_cast<int64_t>(st.st_mtime);
    entry.m_Size = static_cast<int64_t>(st.st_size);
    entry.m_Inode = static_cast<uint64_t>(st.st_ino);
}

// closedir also closes the descriptor that fdopendir took over, so nothing else may close it once
// a DIR exists.
struct SDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Every folder that contains path in the sense of StartsWithPath: path itself, each prefix that
// ends before a "/", and "/" for an absolute path (the empty prefix is the one before the first
// "/").
std::vector<std::string> ContainingFolders(const std::string& path) {
    // "/a/b" gives "/a/b", "", "/a" and "/"; the relative "a/b" gives "a/b" and "a".
    std::vector<std::string> folders{path};
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
        folders.push_back(path.substr(0, i));
    // For "/" itself the list already starts with "/", and a second copy would make IsCovered
    // visit the same requests twice.
    if (path.size() > 1 && path[0] == '/') folders.push_back("/");
    return folders;
}

}  // namespace

CDirectoryScanner::CDirectoryScanner() : m_Timer(this, &CDirectoryScanner::OnCallback) {
    ResetStatisticsLocked();
}

CDirectoryScanner::~CDirectoryScanner() { Halt(); }

// Before Initialize there is no loop, so the platform clock stands in.
double CDirectoryScanner::Now() { return m_Loop ? m_Loop->Now() : platform::Clock().Now(); }

bool CDirectoryScanner::Initialize(CRunLoop& loop) {
    CMutexLock lock(m_Mutex);
    // Set before the statistics are reset, so that their start is read from the loop's clock, the
    // one later times are compared with.
    m_Loop = loop.Get();
    ResetStatisticsLocked();
    m_Paused = false;
    m_InCallback = false;
    // Fires once now, then only when re-armed: the interval never comes round.
    m_Timer.RegisterAsTimer(loop, 0, CTimer::kNever);
    m_CurrentPriority = kPriorityCount - 1;
    return true;
}

// Queued requests are dropped without a call to their clients. The destructor runs this too, so
// after an explicit Halt it runs a second time on empty queues.
void CDirectoryScanner::Halt() {
    CMutexLock lock(m_Mutex);
    ClearQueues();
    m_Timer.Unregister();
    m_RequestStatistics.clear();
    m_CurrentRoot.clear();
}

void CDirectoryScanner::ResetStatistics() {
    CMutexLock lock(m_Mutex);
    ResetStatisticsLocked();
}

// Expects m_Mutex to be held, except in the constructor, where no other thread can know the object
// yet.
void CDirectoryScanner::ResetStatisticsLocked() {
    platform::IClock& clock = m_Loop ? m_Loop->GetClock() : platform::Clock();
    // AbsoluteNow counts from another epoch than Unix time; the constant shifts it.
    double unixNow = clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970;
    m_Statistics = SDirectoryScannerStatistics();
    m_Statistics.started.tv_sec = static_cast<time_t>(unixNow);
    // The fraction left after the whole seconds, in microseconds: 1000.25 gives 1000 and 250000.
    m_Statistics.started.tv_usec = static_cast<suseconds_t>((unixNow - static_cast<double>(m_Statistics.started.tv_sec)) * 1e6);
    // Elapsed time is measured from this value; the wall-clock start above is for display.
    m_StatisticsStarted = Now();
}

// A folder already being read is finished and its subfolders are still queued; the next firing
// then finds GetRequest returning nothing.
void CDirectoryScanner::Pause() {
    CMutexLock lock(m_Mutex);
    m_Paused = true;
}

// Arms the timer even when nothing is queued; that firing then just closes the statistics.
void CDirectoryScanner::Resume() {
    CMutexLock lock(m_Mutex);
    m_Paused = false;
    Rearm();
}

// The timer fires once per arming, so everything that leaves work in the queues has to come
// through here; 0 means now, as at registration.
void CDirectoryScanner::Rearm() { m_Timer.SetNextFire(0); }

// Read at the end of each folder, so a change takes effect with the folder now in hand. 0 turns
// the pauses off.
void CDirectoryScanner::SetSleepFactor(uint32_t factor) {
    CMutexLock lock(m_Mutex);
    m_SleepFactor = factor;
}

uint32_t CDirectoryScanner::SleepFactor() {
    CMutexLock lock(m_Mutex);
    return m_SleepFactor;
}

SDirectoryScannerStatistics CDirectoryScanner::Statistics() {
    CMutexLock lock(m_Mutex);
    return m_Statistics;
}

// The path is examined on the caller's thread before the lock is taken. If it can't be loaded, the
// client gets the error result from within this call and nothing is queued, so a client must be
// ready for its completion call before AddScanRequest returns.
void CDirectoryScanner::AddScanRequest(CDirectoryScannerClient* client, const std::string& path, bool recursive,
                                       int priority, EScanPace pace) {
    // The priority indexes the queue arrays, so it must be in range; 0 is served first.
    priority = std::clamp(priority, 0, kPriorityCount - 1);
    CDirectoryEntry entry;
    if (int error = entry.Load(path)) {
        CSmartPtr<CDirectoryScannerResult*> result(new CDirectoryScannerResult);
        result->m_Scanner = this;
        result->m_Client = client;
        result->m_Recursive = recursive;
        result->m_Path = path;
        result->m_Error = error;
        result->m_Priority = priority;
        result->m_Pace = pace;
        client->OnDirectoryScanCompleted(result);
        return;
    }
    // An excluded path gets no completion call at all; it shows just in the ignored count.
    if (client->IsDirectoryScanExcluded(path, entry)) {
        CMutexLock lock(m_Mutex);
        ++m_Statistics.ignored;
        return;
    }
    CMutexLock lock(m_Mutex);
    // Coverage is tested before anything is removed. The other way round, repeating a recursive
    // request would delete the queued one and add it again at the back, losing its place.
    if (IsCovered(client, path, recursive, priority, pace)) return;
    if (recursive) RemoveSuperseded(client, path, priority, pace);
    AppendScanRequest(client, path, recursive, priority, pace);
}

// True when a request of the same client that is already queued will deliver this path no later
// and no slower than the new one would. A recursive "/a" at priority 1 covers "/a/b" at priority
// 2, but not at priority 0.
bool CDirectoryScanner::IsCovered(CDirectoryScannerClient* client, const std::string& path, bool recursive,
                                  int priority, EScanPace pace) {
    // Looked up by the folders that contain the path, not by walking the queues.
    const std::vector<std::string> folders = ContainingFolders(path);
    // Less urgent queues are left out: a request there would be served later than the caller
    // asked.
    for (int p = 0; p <= priority; ++p) {
        for (const std::string& folder : folders) {
            auto range = m_ByPath[p].equal_range(folder);
            for (auto it = range.first; it != range.second; ++it) {
                ++m_QueueVisits;
                const ScanRequest* r = it->second;
                if (r->client != client) continue;
                // A paced request may sleep between folders, so it can't stand in for a catch-up
                // one; the reverse is fine.
                if (pace == ScanPaceCatchUp && r->pace != ScanPaceCatchUp) continue;
                if (r->type == RequestTypeRecursive) return true;
                // A request for a single folder says nothing about what lies below it, so it
                // covers just the same path, and that not recursively.
                if (!recursive && r->type == RequestTypeFolder && r->path == path) return true;
            }
        }
    }
    return false;
}

// Calls visit for each request queued at this priority for folder or anything below it, and
// returns false as soon as visit does. The visitor may dequeue the request it is given, but no
// other, since the iteration already stands on the next one.
template <class Visit>
bool CDirectoryScanner::ForEachBelow(int priority, const std::string& folder, Visit&& visit) {
    PathIndex& index = m_ByPath[priority];
    // The folder itself, then the range of paths that continue it after a "/" ("0" follows "/").
    // "/" contains every absolute path, the empty folder those and itself.
    auto visitRange = [&](PathIndex::iterator it, PathIndex::iterator end) {
        while (it != end) {
            ScanRequest* r = (it++)->second;  // visit may remove it
            ++m_QueueVisits;
            if (!visit(r)) return false;
        }
        return true;
    };
    // For "/" the range below starts at "/" itself, so an exact lookup would visit those requests
    // twice.
    if (folder != "/") {
        auto exact = index.equal_range(folder);
        if (!visitRange(exact.first, exact.second)) return false;
    }
    // For "/a/b" the range runs from "/a/b/" up to "/a/b0": "/a/b/c" is inside, "/a/bc" and
    // "/a/b-x" are not. For "/" and the empty folder it runs from "/" to "0".
    const std::string below = folder.empty() || folder == "/" ? std::string("/") : folder + "/";
    const std::string end = below.substr(0, below.size() - 1) + "0";
    return visitRange(index.lower_bound(below), index.lower_bound(end));
}

// The counterpart of IsCovered: drops the client's requests that a new recursive one makes
// pointless. More urgent queues are left alone because their requests come sooner, and a paced
// request doesn't replace catch-up ones.
void CDirectoryScanner::RemoveSuperseded(CDirectoryScannerClient* client, const std::string& path, int priority,
                                         EScanPace pace) {
    for (int p = priority; p < kPriorityCount; ++p) {
        ForEachBelow(p, path, [&](ScanRequest* r) {
            if (r->client == client && (pace == ScanPaceCatchUp || r->pace != ScanPaceCatchUp)) {
                Dequeue(r);
                delete r;
            }
            return true;
        });
    }
}

// The one place where a request enters a queue, keeping list, path index, root count and catch-up
// count in step. Expects the lock.
void CDirectoryScanner::Enqueue(ScanRequest* request, int priority, bool front) {
    if (front)
        m_ScanRequests[priority].PushFront(request);
    else
        m_ScanRequests[priority].PushBack(request);
    request->queue = priority;
    // A marker has no folder, so it must not be found by path nor keep a root looking unfinished.
    if (request->type == RequestTypeCancel) return;
    // Several requests may share a path, so the iterator is kept for Dequeue to erase exactly this
    // one.
    request->indexed = m_ByPath[priority].emplace(request->path, request);
    ++m_QueuedRoots[request->root];
    if (request->pace == ScanPaceCatchUp) ++m_QueuedCatchUps;
}

// Undoes Enqueue but doesn't free the request: from here on it belongs to the caller.
void CDirectoryScanner::Dequeue(ScanRequest* request) {
    CLinkedList<ScanRequest>::Unlink(request);
    const int priority = request->queue;
    request->queue = -1;
    if (request->type == RequestTypeCancel || priority < 0) return;
    m_ByPath[priority].erase(request->indexed);
    if (request->pace == ScanPaceCatchUp) --m_QueuedCatchUps;
    auto root = m_QueuedRoots.find(request->root);
    // Entries disappear at zero because HasQueuedRequestOfRoot takes mere presence as work left.
    if (root != m_QueuedRoots.end() && --root->second == 0) m_QueuedRoots.erase(root);
}

void CDirectoryScanner::ClearQueues() {
    // The index holds pointers into the queues, so it is emptied before the requests go.
    for (auto& index : m_ByPath) index.clear();
    m_QueuedRoots.clear();
    m_QueuedCatchUps = 0;
    for (auto& queue : m_ScanRequests) queue.Clear();
}

uint64_t CDirectoryScanner::QueueVisits() {
    CMutexLock lock(m_Mutex);
    return m_QueueVisits;
}

void CDirectoryScanner::AppendScanRequest(CDirectoryScannerClient* client, const std::string& path, bool recursive,
                                          int priority, EScanPace pace) {
    // A folder being read counts as work even with empty queues, since its subfolders may still
    // follow. Just when neither exists does a new run begin and the totals restart.
    bool idle = !m_InCallback;
    for (auto& queue : m_ScanRequests) idle = idle && queue.IsEmpty();
    if (idle) {
        ResetStatisticsLocked();
        VLOG(4, "Directory scanner starting for " << path << " recursive: " << (recursive ? 1 : 0));
    } else {
        VLOG(4, "Directory scanner queueing for " << path << " recursive: " << (recursive ? 1 : 0));
    }
    auto* request = new ScanRequest;
    request->client = client;
    request->path = path;
    request->type = recursive ? RequestTypeRecursive : RequestTypeFolder;
    // The request is its own root; subfolder requests inherit it, which ties their counts and time
    // to this request.
    request->root = path;
    request->pace = pace;
    Enqueue(request, priority, false);
    // While paused the request just waits; Resume arms the timer.
    if (!m_Paused) Rearm();
}

// Queued requests can be deleted here, but the folder being read has already left its queue. The
// marker reaches that one: ProcessScanResult finds it and withholds the result.
void CDirectoryScanner::CancelClient(CDirectoryScannerClient* client) {
    CMutexLock lock(m_Mutex);
    for (auto& queue : m_ScanRequests) {
        for (ScanRequest* r = queue.Front(); r;) {
            // Fetched first, because r may be deleted below.
            ScanRequest* next = queue.Next(r);
            if (r->client == client) {
                Dequeue(r);
                delete r;
            }
            r = next;
        }
    }
    auto* marker = new ScanRequest;
    marker->client = client;
    marker->path = kCancelPath;
    marker->type = RequestTypeCancel;
    // At the very front of queue 0, where ProcessScanResult looks. Requests the client makes
    // afterwards land behind it and are not affected.
    Enqueue(marker, 0, true);
}

// Judged by the queues: the visitor stops at the first request for path or below it, and that stop
// is the answer.
bool CDirectoryScanner::IsScanning(const std::string& path) {
    CMutexLock lock(m_Mutex);
    for (int p = 0; p < kPriorityCount; ++p) {
        if (!ForEachBelow(p, path, [](ScanRequest*) { return false; })) return true;
    }
    return false;
}

bool CDirectoryScanner::IsCatchingUp() {
    CMutexLock lock(m_Mutex);
    // Between taking the last catch-up request and queueing its subfolders the count is 0, so the
    // one in hand is tracked by its own flag.
    return m_QueuedCatchUps != 0 || m_CatchUpInCallback;
}

// A snapshot in the order of service, cancel markers included.
std::vector<CDirectoryScanner::SQueuedRequest> CDirectoryScanner::QueuedRequests() {
    CMutexLock lock(m_Mutex);
    std::vector<SQueuedRequest> out;
    for (int p = 0; p < kPriorityCount; ++p) {
        for (ScanRequest* r = m_ScanRequests[p].Front(); r; r = m_ScanRequests[p].Next(r))
            out.push_back({p, r->client, r->path, r->type, r->subRequest, r->pace});
    }
    return out;
}

// Takes the first request of the most urgent queue that has one; the caller owns it, and priority
// is set just when one is returned. A less urgent queue gets its turn once those before it are
// empty.
CDirectoryScanner::ScanRequest* CDirectoryScanner::GetRequest(int& priority) {
    if (m_Paused) return nullptr;
    for (int p = 0; p < kPriorityCount; ++p) {
        while (ScanRequest* r = m_ScanRequests[p].Front()) {
            Dequeue(r);
            // No folder is being read at this point, so a marker has nothing left to cancel and is
            // thrown away.
            if (r->type == RequestTypeCancel) {
                delete r;
                continue;
            }
            priority = p;
            return r;
        }
    }
    return nullptr;
}

bool CDirectoryScanner::HasQueuedRequestOfRoot(const std::string& root) {
    ++m_QueueVisits;
    return m_QueuedRoots.count(root) != 0;
}

void CDirectoryScanner::LogFinished(const std::string& root, const SScanRequestStatistic& stat) {
    VLOG(4, "Directory scanner finished for " << root << " files " << stat.files << " folders " << stat.folders
                                              << " ignored " << stat.ignored << " elapsed " << SSeconds{stat.elapsed}
                                              << " s");
}

// Called under the lock for each request taken. It keeps time per root: moving to another root
// stops the clock of the one before and starts that of the new one.
SScanRequestStatistic* CDirectoryScanner::ProcessStatistics(const ScanRequest& request, int priority) {
    double now = Now();
    // Empty at the start of a run; adopting the new root here skips the switch below, as there is
    // nothing to close.
    if (m_CurrentRoot.empty()) m_CurrentRoot = request.root;
    bool priorityChanged = priority != m_CurrentPriority;
    if (priorityChanged) {
        VLOG(4, "Directory scanner is changing priority from " << m_CurrentPriority << " to " << priority);
        m_CurrentPriority = priority;
    }
    // The common case, the next subfolder of a root under way: its clock is already running and
    // nothing has to be switched.
    if (request.subRequest && !priorityChanged) {
        auto it = m_RequestStatistics.find(request.root);
        if (it == m_RequestStatistics.end()) {
            VLOG(1, "Statistics not found for request path " << request.path);
            return nullptr;
        }
        return &it->second;
    }
    if (request.root != m_CurrentRoot) {
        auto current = m_RequestStatistics.find(m_CurrentRoot);
        if (current != m_RequestStatistics.end()) {
            // With 1.5 s so far, a start at 10 and now at 12, this gives 3.5 s. Moving lastStarted
            // along keeps the same stretch from being added twice.
            current->second.elapsed += now - current->second.lastStarted;
            current->second.lastStarted = now;
            // The request in hand is already off its queue, so this sees just what still waits. A
            // root with requests left was merely overtaken and keeps its entry; otherwise it is
            // done.
            if (HasQueuedRequestOfRoot(m_CurrentRoot)) {
                VLOG(4, "Directory scanner pausing request " << m_CurrentRoot << " elapsed until now: "
                                                             << SSeconds{current->second.elapsed} << " s");
            } else {
                LogFinished(m_CurrentRoot, current->second);
                m_RequestStatistics.erase(current);
            }
        }
    }
    auto it = m_RequestStatistics.find(request.root);
    if (it == m_RequestStatistics.end()) {
        VLOG(4, "Directory scanner starting processing for: " << request.root << " recursive: "
                                                               << (request.type == RequestTypeRecursive ? "1" : "0"));
        it = m_RequestStatistics.emplace(request.root, SScanRequestStatistic()).first;
    } else {
        VLOG(4, "Directory scanner returning to request " << request.root);
        // Taking up the root that is already current must not lose the time since it started.
        if (request.root == m_CurrentRoot) it->second.elapsed += now - it->second.lastStarted;
    }
    it->second.lastStarted = now;
    m_CurrentRoot = request.root;
    return &it->second;
}

// Reached when GetRequest had nothing to give, either because of a pause or because the queues are
// empty.
void CDirectoryScanner::EndStatistics() {
    double now = Now();
    if (m_Paused) {
        // The time so far is added and the entry kept, so that the root goes on after Resume.
        auto current = m_RequestStatistics.find(m_CurrentRoot);
        if (current != m_RequestStatistics.end()) {
            current->second.elapsed += now - current->second.lastStarted;
            current->second.lastStarted = now;
        }
        return;
    }
    // Nothing was taken since the last close: an idle firing, not an inconsistency.
    if (m_RequestStatistics.empty()) return;
    // Normally one root remains, as ProcessStatistics closes finished ones when it moves on.
    if (m_RequestStatistics.size() == 1) {
        auto only = m_RequestStatistics.begin();
        only->second.elapsed += now - only->second.lastStarted;
        LogFinished(only->first, only->second);
        m_RequestStatistics.clear();
        m_CurrentRoot.clear();
        VLOG(3, "Directory scanner finished all requests total stats"
                    << " files " << m_Statistics.files << " folders " << m_Statistics.folders << " ignored "
                    << m_Statistics.ignored << " elapsed " << SSeconds{now - m_StatisticsStarted} << " s");
        return;
    }
    // An overtaken root whose queued requests were then cancelled or superseded is not taken up
    // again, so its entry can be left over. All are dropped so that the next run starts empty.
    VLOG(1, "Unexpected count of requests statistics: " << m_RequestStatistics.size());
    m_RequestStatistics.clear();
    m_CurrentRoot.clear();
}

// Decides under the lock whether the folder in hand may be delivered, and queues its subfolders if
// so. Each goes to the front, so a tree is read depth first and subfolders b, c, d are served as
// d, c, b. On false the subfolders are dropped and the client must not be called.
bool CDirectoryScanner::ProcessScanResult(CDirectoryScannerClient* client, CLinkedList<ScanRequest>& subRequests,
                                          int priority) {
    bool cancelled = false;
    // All leading markers go, not just this client's: one folder is read at a time, so markers of
    // other clients have no result to stop.
    while (ScanRequest* front = m_ScanRequests[0].Front()) {
        if (front->type != RequestTypeCancel) break;
        cancelled = cancelled || front->client == client;
        Dequeue(front);
        delete front;
    }
    if (cancelled) {
        VLOG(4, "Cancel directory scan client on delivery");
        subRequests.Clear();
        return false;
    }
    while (ScanRequest* sub = subRequests.PopFront()) Enqueue(sub, priority, true);
    return true;
}

#ifdef VELKO_TEST_HOOKS
bool CDirectoryScanner::FolderFaultsInjectable() { return true; }
int CDirectoryScanner::InjectedFault(const std::string& path, bool opening) {
    return m_FolderFault ? m_FolderFault(path, opening) : 0;
}
#else
bool CDirectoryScanner::FolderFaultsInjectable() { return false; }
// 0 means no fault, so callers carry on with the real outcome.
int CDirectoryScanner::InjectedFault(const std::string&, bool) { return 0; }
#endif

// Reads one folder for OnCallback: names by readdir, attributes by fstatat without following
// links, the client's exclusions, the counts, and a sub-request per subfolder of a recursive
// request. Entries come in parts of at most the part size.
class CDirectoryScanner::CFolderReader : public CDirectoryScannerResult::IPartReader {
public:
    // Keeps references to scanner, request and result, so all three must outlive the reader;
    // OnCallback holds them in its own frame or members.
    CFolderReader(CDirectoryScanner& scanner, const ScanRequest& request, CDirectoryScannerResult& result,
                  std::unique_ptr<DIR, SDirCloser> dir)
        : m_Scanner(scanner), m_Request(request), m_Result(result), m_Dir(std::move(dir)),
          // One buffer for every entry's full path: "/" + name for the root folder itself.
          m_Full(request.path == "/" ? std::string("/") : request.path + "/"),
          m_PrefixLength(m_Full.size()) {}

    void SetPartSize(size_t size) { m_PartSize = size; }
    bool Ended() const { return m_Ended; }
    int Files() const { return m_Files; }
    int Ignored() const { return m_Ignored; }
    CLinkedList<ScanRequest>& SubRequests() { return m_SubRequests; }
    void Close() { m_Dir.reset(); }

    // Replaces the contents of part with the next entries. True means the part is full and there
    // may be more; false means the listing ended or failed, and the last part may still hold
    // entries. With a part size of 2, three entries come as 2 with true, then 1 with false.
    bool ReadPart(CLinkedList<CDirectoryEntry>& part) override {
        part.Clear();
        if (m_Ended || !m_Dir) {
            m_Ended = true;
            return false;
        }
        CDirectoryScannerClient* client = m_Request.client;
        const bool recursive = m_Request.type == RequestTypeRecursive;
        // Attributes are looked up relative to the open folder, so they belong to what is being
        // listed even if its path is renamed meanwhile. The descriptor stays the DIR's.
        const int fd = dirfd(m_Dir.get());
        size_t count = 0;
        // readdir returns null both at the end and on failure, and errno alone tells them apart.
        // It must be 0 before each call, which is why every way round the loop clears it again.
        errno = 0;
        while (count < m_PartSize) {
            struct dirent* d = readdir(m_Dir.get());
            if (!d) {
                if (errno == 0) errno = m_Scanner.InjectedFault(m_Request.path, false);
                break;
            }
            const char* name = d->d_name;
            // Hidden names are skipped, and with them "." and "..", which would otherwise make a
            // recursive scan loop.
            if (name[0] == '.') {
                ++m_Ignored;
                errno = 0;
                continue;
            }
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since the listing, or not ours to examine: not counted.
                errno = 0;
                continue;
            }
            const bool isFolder = S_ISDIR(st.st_mode);
            // A symbolic link is seen as itself and dropped here with sockets, pipes and devices,
            // so a scan can't leave the tree or run in circles through links.
            if (!isFolder && !S_ISREG(st.st_mode)) {
                ++m_Ignored;
                errno = 0;
                continue;
            }
            m_Full.resize(m_PrefixLength);
            m_Full.append(name);
            // The client is asked with a reusable probe, so excluded entries cost no allocation.
            FillEntry(m_Probe, st);
            if (client->IsDirectoryScanExcluded(m_Full, m_Probe)) {
                ++m_Ignored;
                errno = 0;
                continue;
            }
            auto* entry = new CDirectoryEntry;
            FillEntry(*entry, st);
            entry->m_Name = name;
            part.PushBack(entry);
            ++count;
            if (!isFolder) {
                ++m_Files;
            } else if (recursive) {
                auto* sub = new ScanRequest;
                sub->client = client;
                sub->path = m_Full;
                sub->type = RequestTypeRecursive;
                sub->subRequest = true;
                // Root and pace pass down from the request, so the whole tree is counted together
                // and a catch-up stays one at every depth.
                sub->root = m_Request.root;
                sub->pace = m_Request.pace;
                m_SubRequests.PushBack(sub);
            }
            errno = 0;
        }
        // A folder that ends exactly on a part boundary still reports true; the next call then
        // returns false with an empty part.
        if (count == m_PartSize) return true;
        m_Ended = true;
        // Parts handed out earlier stay with the client, which learns from m_Error that the
        // listing is incomplete. Subfolders collected so far are dropped too.
        if (errno != 0) {
            // A listing cut short would read as deleted entries: the folder counts as unreadable.
            m_Result.m_Error = errno;
            part.Clear();
            m_SubRequests.Clear();
        }
        return false;
    }

private:
    CDirectoryScanner& m_Scanner;
    const ScanRequest& m_Request;
    CDirectoryScannerResult& m_Result;
    std::unique_ptr<DIR, SDirCloser> m_Dir;
    std::string m_Full;
    // Names are appended after this length: "/a" gives the prefix "/a/" with length 3. It is
    // initialised from m_Full, so it has to stay declared after it.
    const size_t m_PrefixLength;
    size_t m_PartSize = SIZE_MAX;
    CDirectoryEntry m_Probe;
    CLinkedList<ScanRequest> m_SubRequests;
    int m_Files = 0;
    int m_Ignored = 0;
    bool m_Ended = false;
};

// Handles one request per firing: take it under the lock, read without the lock, check for
// cancellation, deliver, count, then perhaps sleep.
void CDirectoryScanner::OnCallback(CTimer*) {
    std::unique_ptr<ScanRequest> request;
    int priority = 0;
    {
        CMutexLock lock(m_Mutex);
        request.reset(GetRequest(priority));
        if (!request) {
            EndStatistics();
            // While paused the run is not over: its totals go on after Resume.
            if (!m_Paused) ResetStatisticsLocked();
            return;
        }
        // Set under the same lock that took the request, so AppendScanRequest can't mistake the
        // emptied queue for an idle scanner.
        m_InCallback = true;
        m_CatchUpInCallback = request->pace == ScanPaceCatchUp;
        ProcessStatistics(*request, priority);
        // Armed even if this was the last request: the firing that finds nothing is what closes
        // the statistics.
        Rearm();
    }
    CDirectoryScannerClient* client = request->client;
    const bool recursive = request->type == RequestTypeRecursive;
    CSmartPtr<CDirectoryScannerResult*> result(new CDirectoryScannerResult);
    result->m_Scanner = this;
    result->m_Client = client;
    result->m_Recursive = recursive;
    result->m_Path = request->path;
    result->m_Priority = priority;
    result->m_Pace = request->pace;

    // O_NOFOLLOW: a requested folder that is a link is not listed through either.
    std::unique_ptr<DIR, SDirCloser> dir;
    int folderFd = open(request->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // An injected fault replaces just a successful open. errno is set after close, which may
    // change it itself.
    if (const int fault = InjectedFault(request->path, true); fault != 0 && folderFd >= 0) {
        close(folderFd);
        folderFd = -1;
        errno = fault;
    }
    if (folderFd >= 0) {
        dir.reset(fdopendir(folderFd));
        if (!dir) {
            int error = errno;
            // fdopendir takes the descriptor over just on success; here it is still ours, and
            // close must not overwrite the reason for the failure.
            close(folderFd);
            errno = error;
        }
    }
    if (!dir) {
        result->m_Error = errno;
        bool deliver;
        CLinkedList<ScanRequest> none;
        {
            CMutexLock lock(m_Mutex);
            // There are no subfolders to queue, but a cancellation during the open must still
            // suppress the error result.
            deliver = ProcessScanResult(client, none, priority);
        }
        if (deliver) client->OnDirectoryScanCompleted(result);
        CMutexLock lock(m_Mutex);
        m_InCallback = false;
        m_CatchUpInCallback = false;
        return;
    }

    const double start = Now();
    CFolderReader reader(*this, *request, *result, std::move(dir));
    bool deliver;
    const size_t partSize = client->ListingPartSize();
    if (partSize == 0) {
        reader.SetPartSize(SIZE_MAX);
        // With no limit on the part size the first call reads to the end and returns false. A
        // second call would clear the entries again.
        while (reader.ReadPart(result->m_Entries)) {
        }
        CMutexLock lock(m_Mutex);
        deliver = ProcessScanResult(client, reader.SubRequests(), priority);
    } else {
        // Read while the client handles it; whatever it leaves is read afterwards, for the counts
        // and the subfolders.
        reader.SetPartSize(partSize);
        CLinkedList<ScanRequest> none;
        {
            CMutexLock lock(m_Mutex);
            // Here the client sees entries while reading goes on, so cancellation is checked
            // before the first part, with no subfolders known yet.
            deliver = ProcessScanResult(client, none, priority);
        }
        if (deliver) {
            // The reader lives in this frame, so the client may use it just during the call; the
            // pointer is cleared right after.
            result->m_PartReader = &reader;
            client->OnDirectoryScanCompleted(result);
        }
        result->m_PartReader = nullptr;
        result->m_PartsGone = true;
        // A listing the client gave up needs neither its counts nor its subfolders: the client
        // asks for the folder again once it can take it.
        const bool abandoned = deliver && result->m_Abandoned;
        if (abandoned) deliver = false;
        CLinkedList<CDirectoryEntry> rest;
        // Each call clears rest first, so no more than one part is in memory.
        while (!abandoned && !reader.Ended() && reader.ReadPart(rest)) {
        }
        if (abandoned) reader.SubRequests().Clear();
        rest.Clear();
        result->m_Entries.Clear();
        if (deliver) {
            CMutexLock lock(m_Mutex);
            // A second check, since the client may have been cancelled while it handled the parts;
            // its subfolders must then not be queued.
            deliver = ProcessScanResult(client, reader.SubRequests(), priority);
        }
        // Delivered already: only the subfolders hung on it.
        deliver = false;
    }
    // Closed before the delivery below and the sleep, so the descriptor isn't held through either.
    reader.Close();

    uint32_t factor;
    {
        CMutexLock lock(m_Mutex);
        m_Statistics.files += reader.Files();
        m_Statistics.folders += 1;
        m_Statistics.ignored += reader.Ignored();
        // Halt may have cleared the entries while the folder was being read.
        auto it = m_RequestStatistics.find(request->root);
        if (it != m_RequestStatistics.end()) {
            it->second.files += reader.Files();
            it->second.folders += 1;
            it->second.ignored += reader.Ignored();
        }
        factor = m_SleepFactor;
    }
    if (deliver) client->OnDirectoryScanCompleted(result);
    // Lets go of the listing before the sleep, so this reference doesn't keep it in memory
    // meanwhile.
    result = nullptr;

    if (factor != 0 && request->pace != ScanPaceCatchUp) {
        // The pause is in proportion to the work: factor 3 after 0.2 s gives 0.6 s, cut to
        // kMaxSleep. In the parts mode the time includes the client's handling.
        double pause = static_cast<double>(factor) * (Now() - start);
        if (pause > 0) Sleep(std::min(pause, kMaxSleep));
    }
    // Cleared after the sleep, so a request made during it joins the current run instead of
    // resetting the totals.
    CMutexLock lock(m_Mutex);
    m_InCallback = false;
    m_CatchUpInCallback = false;
}

// Blocks the calling thread and so the loop's other work; it is called without m_Mutex, so
// requests can still be queued. A set m_Sleep replaces the real wait.
void CDirectoryScanner::Sleep(double seconds) {
    if (m_Sleep) {
        m_Sleep(seconds);
        return;
    }
    platform::IClock& clock = m_Loop ? m_Loop->GetClock() : platform::Clock();
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    platform::InitMonotonicCondition(&cond);
    // Nothing signals this local condition, so the wait ends by its deadline; the loop that
    // follows absorbs early wakeups.
    const double deadline = clock.Now() + seconds;
    pthread_mutex_lock(&mutex);
    while (clock.Now() < deadline) clock.TimedWait(&cond, &mutex, deadline);
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void CDirectoryScanner::InternalDump(CInternalDump& dump) {
    static const char* const kQueueNames[kPriorityCount] = {"priority_0", "priority_1", "priority_2", "priority_3"};
    CMutexLock lock(m_Mutex);
    dump.StartVariable("m_ScanRequests");
    dump.IncreaseIndent();
    for (int p = 0; p < kPriorityCount; ++p) {
        dump.StartVariable(kQueueNames[p]);
        dump.IncreaseIndent();
        size_t written = 0, more = 0;
        for (ScanRequest* r = m_ScanRequests[p].Front(); r; r = m_ScanRequests[p].Next(r)) {
            // Past the limit the walk goes on just to count: 250 requests with a limit of 100 give
            // 100 items and a count of 150.
            if (written >= dump.ItemLimit()) {
                ++more;
                continue;
            }
            ++written;
            dump.StartVariable("item");
            dump.IncreaseIndent();
            dump.Dump("client", static_cast<const void*>(r->client));
            dump.Dump("path", r->path);
            dump.Dump("requestType", static_cast<int>(r->type));
            dump.DecreaseIndent();
            dump.EndVariable("item");
        }
        if (more) dump.Dump("more_items_count", more);
        dump.DecreaseIndent();
        dump.EndVariable(kQueueNames[p]);
    }
    dump.DecreaseIndent();
    dump.EndVariable("m_ScanRequests");
    dump.Dump("m_SleepFactor", m_SleepFactor);
    dump.StartVariable("m_Statistics");
    dump.IncreaseIndent();
    dump.Dump("files", m_Statistics.files);
    dump.Dump("folders", m_Statistics.folders);
    dump.Dump("ignored", m_Statistics.ignored);
    // Seconds and microseconds of the wall clock.
    std::ostringstream started;
    // The padding keeps the fraction right: 42 microseconds must read .000042, not .42. setw holds
    // for the next value alone, so it stands directly before it.
    started << m_Statistics.started.tv_sec << '.' << std::setw(6) << std::setfill('0') << m_Statistics.started.tv_usec;
    dump.Dump("started", started.str());
    dump.DecreaseIndent();
    dump.EndVariable("m_Statistics");
    dump.Dump("m_Paused", m_Paused);
}

}  // namespace velko
