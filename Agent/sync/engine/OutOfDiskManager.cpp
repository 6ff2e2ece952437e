// Out-of-disk handling: the suspend and resume requests, the size request and its answer, and
// the 30 s check that resumes projects as free space returns.
#include "Agent/sync/engine/OutOfDiskManager.h"

#include <sstream>
#include <vector>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"

namespace velko::sync {

namespace {
constexpr uint16_t kSuspendRequestType = 223;
// This request is sent with an empty body; the answer is read by HandleRespProjectInfo.
constexpr uint16_t kSizeRequestType = 176;
// The reason of a suspension for a project folder that could not be found.
constexpr const char* kInvalidProject = "InvalidProject";

// The body declares ISO-8859-1, which the service reads it as, while ids are UTF-8: a character
// above U+007F goes as a numeric character reference, so the declaration and every ASCII byte
// stay as they always were. (The escaping already writes bytes that are no UTF-8 as "%XX;"; one
// that still came through would go as the Latin-1 character the declaration makes of it.)
std::string AsciiAttributeText(const std::string& value) {
    // Escaping comes first. Run afterwards, it would escape the "&" of the numeric references
    // written below.
    const std::string escaped = EscapeString(value, true);
    std::string out;
    out.reserve(escaped.size());
    const auto* p = reinterpret_cast<const unsigned char*>(escaped.data());
    const size_t n = escaped.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length. Continuation bytes and 0xC0 or 0xC1, which
        // could only begin overlong forms, give 0 and take the single-byte path below.
        size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            // Each continuation byte adds six bits: for 0xC3 0xA9 the code goes from 3 to 0xE9,
            // written as "&#233;". For 0xE2 0x82 0xAC it ends at 0x20AC, written as "&#8364;".
            code = (code << 6) | (p[i + k] & 0x3Fu);
        }
        // Overlong forms, surrogates and values above U+10FFFF are no characters.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
            length = 0;
        // Only the one byte is consumed, so decoding starts afresh at the next. A lone 0xE9
        // becomes "&#233;".
        if (length == 0) {
            code = c;
            length = 1;
        }
        out += "&#" + std::to_string(code) + ";";
        i += length;
    }
    return out;
}

// Text that is empty, has trailing characters ("12x") or overflows gives 0, and the timer check
// treats a size that is not positive as unknown.
long long ParseSize(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return 0;
    return value;
}
}  // namespace

COutOfDiskManager::COutOfDiskManager() : m_LocalUpdateTimer(this, &COutOfDiskManager::OnLocalUpdateTimer) {}

COutOfDiskManager::~COutOfDiskManager() {
    // Covers an owner that did not halt the manager first, so the timer cannot call into a
    // destroyed object.
    if (m_Engine) Halt();
    m_LocalUpdateTimer.Unregister();
}

void COutOfDiskManager::Initialize(CUpdateEngine* engine) {
    if (m_Engine) return;
    CUpdateEngineClient::Initialize(engine);
}

void COutOfDiskManager::Halt() {
    if (!m_Engine) return;
    CUpdateEngineClient::Halt();
    StopLocalUpdateTimer();
}

void COutOfDiskManager::SetFreeSpaceSource(FreeSpaceSource source) { m_FreeSpace = std::move(source); }

// An installed source replaces the system query for every caller, the folder lookup included.
os::EStatusCode COutOfDiskManager::AvailableSpace(const std::string& path, long long& bytes) {
    return m_FreeSpace ? m_FreeSpace(path, bytes) : os::AvailableDiskSpace(path, bytes);
}

bool COutOfDiskManager::Connected() const { return m_Engine && m_Engine->UpdateScheduler().m_Connected; }

void COutOfDiskManager::OnNotifyEngineStarted() {
    StopLocalUpdateTimer();
    if (Connected()) {
        // RequestProjectSizeInfo does nothing while this flag is set, so a request whose answer
        // never came would block later ones.
        m_SizeRequestPending = false;
        m_TickCount = 0;
    }
    // Suspensions outlive a restart; those waiting for their folder are still looked at.
    if (!ProjectsWithoutFolder().empty()) StartLocalUpdateTimer();
}

void COutOfDiskManager::OnNotifyConnected(bool connected) {
    // Losing the connection changes no state: the suspensions are kept and sent again on the next
    // connect.
    if (!connected) return;
    m_SizeRequestPending = false;
    m_TickCount = 0;
    // Taken before anything is erased, because it also decides below which reason each project is
    // sent with.
    const std::set<std::string> withoutFolder = ProjectsWithoutFolder();
    std::vector<std::string> found;
    VELKO_SYNC_GUARD(m_Engine, "OutOfDiskManager::OnNotifyConnected", 0, false, {
        for (const std::string& projectId : withoutFolder)
            if (ProjectFolderFound(projectId)) found.push_back(projectId);
    })
    // The new connection holds no suspension: one whose folder is there now is not asked for
    // again.
    for (const std::string& projectId : found) {
        VLOG(3, "Sync project " << projectId << ": its folder is found, not suspended again");
        // Must happen before the loop below, which sends a suspend request for whatever is still
        // in the set.
        m_SuspendedProjects.erase(projectId);
    }
    for (const std::string& projectId : m_SuspendedProjects)
        SendSuspendProject(projectId, true, withoutFolder.count(projectId) ? kInvalidProject : "OutOfDisk");
    // The timer stops with the engine: the projects still without folder are looked at again.
    if (!ProjectsWithoutFolder().empty()) StartLocalUpdateTimer();
}

// The project is recorded as suspended first and then added to its root's set, even if it was
// suspended already. One suspended for a missing folder thereby becomes an out-of-disk case.
void COutOfDiskManager::NotifyOutOfDiskSpace(int64_t rootId, const std::string& projectId) {
    RequestSuspendProject(projectId, "OutOfDisk");
    std::set<std::string>& projects = m_SuspendedByRoot[rootId];
    // Read before the insert. Only the change from empty to non-empty reports the error, so
    // further projects of the same root stay quiet.
    const bool first = projects.empty();
    projects.insert(projectId);
    if (first) {
        ReportError(rootId, true);
        RequestProjectSizeInfo();
        StartLocalUpdateTimer();
    }
}

// False means either that the project was already suspended or that there is no connection. In the
// second case it stays recorded, and OnNotifyConnected sends the request later.
bool COutOfDiskManager::RequestSuspendProject(const std::string& projectId, const std::string& reason) {
    if (!m_SuspendedProjects.insert(projectId).second) return false;
    // A project suspended for lack of space joins its root's set next; one suspended for its
    // missing folder has nothing else that would ever resume it.
    if (reason == kInvalidProject) StartLocalUpdateTimer();
    return SendSuspendProject(projectId, true, reason);
}

// The reason of a suspension is not stored but follows from the sets: with P1, P2 and P3 suspended
// and P1 and P3 held by roots, only P2 is waiting for its folder.
std::set<std::string> COutOfDiskManager::ProjectsWithoutFolder() const {
    std::set<std::string> out = m_SuspendedProjects;
    for (const auto& [rootId, projects] : m_SuspendedByRoot)
        for (const std::string& projectId : projects) out.erase(projectId);
    return out;
}

// The folder counts as found when the project has an item, the item has a project folder and the
// disk query on its root path succeeds. The amount of free space plays no part.
bool COutOfDiskManager::ProjectFolderFound(const std::string& projectId) {
    if (!m_Engine) return false;
    CSyncItemPtr item = m_Engine->ItemsDb().FindItemWithFileId(projectId, std::string());
    if (!item) return false;
    CProjectFolderPtr folder = m_Engine->ProjectFolders().ProjectFolderForItem(item.Get());
    if (!folder) return false;
    long long available = 0;
    return AvailableSpace(folder->RootPath(), available) == os::kSuccess;
}

// Needs an engine; the timer check, which calls it, has tested for one.
void COutOfDiskManager::RecheckProjectsWithoutFolder() {
    bool missing = false;
    // The loop runs over a copy, so erasing from m_SuspendedProjects inside it is allowed.
    for (const std::string& projectId : ProjectsWithoutFolder()) {
        // Given up as the roots' projects are: only once the manager lists it as unsubscribed.
        if (m_Engine->ProjectManager().IsProjectListed(projectId) &&
            !m_Engine->ProjectManager().IsProjectSubscribed(projectId)) {
            m_SuspendedProjects.erase(projectId);
            continue;
        }
        if (!ProjectFolderFound(projectId)) {
            missing = true;
            continue;
        }
        VLOG(3, "Sync project " << projectId << ": its folder is found, resume");
        // A resume that could not be sent leaves the project suspended, and the next check tries
        // again.
        if (SendSuspendProject(projectId, false, std::string())) m_SuspendedProjects.erase(projectId);
    }
    // A root the folder manager could not take up when the download asked is tried again.
    if (missing) m_Engine->ProjectFolders().RequestReconcile();
}

void COutOfDiskManager::StopTimerWhenIdle() {
    // One timer serves both kinds of suspension, so it may stop only when neither is left.
    if (m_SuspendedByRoot.empty() && ProjectsWithoutFolder().empty()) StopLocalUpdateTimer();
}

std::string COutOfDiskManager::SuspendRequestBody(const std::string& projectId, bool suspend,
                                                  const std::string& reason) {
    std::ostringstream out;
    XmlWriter writer(out, XmlWriter::IsoLatin1);
    writer.WriteStartElement("request", false);
    writer.WriteAttribute("id", "cl_sync_set_project_suspend");
    writer.WriteCloseElement();
    writer.WriteStartElement("parameters", true);
    // Passing false leaves the start tag open, so the attributes written straight to the stream
    // land inside it until WriteCloseElement.
    writer.WriteStartElement("project", false);
    // Written past the writer, whose escaping would turn the references' "&" into "&amp;".
    out << " projectid=\"" << AsciiAttributeText(projectId) << "\" suspend=\"" << (suspend ? "y" : "n") << '"';
    // Resume requests pass an empty reason and go out without the attribute.
    if (!reason.empty()) out << " reason=\"" << AsciiAttributeText(reason) << '"';
    writer.WriteCloseElement();
    writer.WriteEndElement();
    writer.WriteEndElement();
    writer.WriteEndElement();
    return out.str();
}

// True means that the request was handed to the engine, not that the service accepted it. Callers
// that resume a project rely on false to keep it suspended while offline.
bool COutOfDiskManager::SendSuspendProject(const std::string& projectId, bool suspend, const std::string& reason) {
    if (!Connected()) return false;
    VLOG(3, (suspend ? "Suspend project ID: " : "Resume project ID: ") << projectId);
    const std::string body = SuspendRequestBody(projectId, suspend, reason);
    const uint32_t msgId = m_Engine->SendAwaitedRequest(kSuspendRequestType, body);
    // The id returned by the send ties the later answer to its handler.
    m_Engine->RegisterResponseHandler(msgId, this, &COutOfDiskManager::HandleSuspendResponse);
    return true;
}

// Takes the answer without reading it. The sets were already changed when the request was sent, so
// a refusal does not roll them back.
bool COutOfDiskManager::HandleSuspendResponse(uint16_t, uint32_t, const std::string&) { return true; }

void COutOfDiskManager::RequestProjectSizeInfo() {
    if (m_SizeRequestPending || !m_Engine) return;
    // Keeps a single size request outstanding. The flag is cleared by the answer, by a new
    // connection, or by an engine start while connected.
    m_SizeRequestPending = true;
    const uint32_t msgId = m_Engine->SendAwaitedRequest(kSizeRequestType, std::string());
    m_Engine->RegisterResponseHandler(msgId, this, &COutOfDiskManager::HandleRespProjectInfo);
}

bool COutOfDiskManager::HandleRespProjectInfo(uint16_t, uint32_t, const std::string& body) {
    bool parsed = false;
    CXmlTree root = CXmlTree::CreateFromString(body);
    if (root && root.Name() == "request") {
        CXmlTree parameters = root.FindChild("parameters");
        if (parameters) {
            parsed = true;
            CXmlTree child = parameters.FirstChildNode();
            // Old sizes are dropped only when the answer has entries, so an empty parameters
            // element leaves the previous sizes in use.
            if (child) m_ProjectSizes.clear();
            for (; child; child = child.NextNode()) {
                if (child.Name() != "project") continue;
                // If an id occurs twice the last entry wins. An unreadable size is stored as 0 and
                // handled as unknown.
                m_ProjectSizes[UnescapeString(child.Attribute("id"))] = ParseSize(child.Attribute("size"));
            }
        }
    }
    if (!parsed) VLOG(3, "Invalid sync project size info: " << body);
    // Cleared for a malformed answer too, so that a later check can ask again.
    m_SizeRequestPending = false;
    return true;
}

void COutOfDiskManager::OnLocalUpdateTimer(CTimer*) {
    // Without a connection no resume could be sent, and the tick count stands still as well.
    if (!m_Engine || !Connected()) return;
    VELKO_SYNC_GUARD(m_Engine, "OutOfDiskManager::OnLocalUpdateTimer", 0, false, {
        for (auto it = m_SuspendedByRoot.begin(); it != m_SuspendedByRoot.end();) {
            // Taken before the body runs, because either ResumeSync or the erase at the end may
            // remove the current entry.
            auto next = std::next(it);
            const int64_t rootId = it->first;
            CSyncRootPtr root = m_Engine->ProjectsDb().LoadRoot(rootId);
            if (!root) {
                // The root is no longer in the database, so there is no path to measure and its
                // projects are resumed without a space check.
                ResumeSync(rootId);
                it = next;
                continue;
            }
            long long available = 0;
            const os::EStatusCode status = AvailableSpace(root->path(), available);
            // A failed query counts as a full disk, so no project of this root is resumed on an
            // unknown figure.
            if (status != os::kSuccess) available = 0;
            std::set<std::string>& projects = it->second;
            for (auto p = projects.begin(); p != projects.end();) {
                const std::string projectId = *p;
                // Only a project the manager lists as unsubscribed is given up: one not listed yet
                // (suspended before the project list arrived) would otherwise stay suspended on the
                // service with nothing left to resume it.
                if (m_Engine->ProjectManager().IsProjectListed(projectId) &&
                    !m_Engine->ProjectManager().IsProjectSubscribed(projectId)) {
                    // The project is dropped without a resume request, unlike one that fits again.
                    m_SuspendedProjects.erase(projectId);
                    p = projects.erase(p);
                    continue;
                }
                auto size = m_ProjectSizes.find(projectId);
                bool fits = false;
                long long reserve = 0;
                if (size != m_ProjectSizes.end() && size->second > 0) {
                    // The project must fit with the margin to spare: available space exactly equal
                    // to size plus margin is not enough.
                    fits = available > size->second + kResumeMargin;
                    reserve = size->second;
                } else {
                    // With no usable size the project waits for a minimum number of checks, which
                    // leaves time for a size answer, and then needs a fixed amount of free space.
                    fits = m_TickCount >= kUnknownSizeFirstTick && available > kUnknownSizeFree;
                    reserve = kUnknownSizeReserve;
                }
                // The project leaves the sets only if the request went out.
                if (fits && SendSuspendProject(projectId, false, std::string())) {
                    m_SuspendedProjects.erase(projectId);
                    p = projects.erase(p);
                    // Later projects in this pass are measured against what is left. With 600 MiB
                    // free, resuming one of 50 MiB leaves 550 for the next.
                    available -= reserve;
                    continue;
                }
                ++p;
            }
            // The set may have emptied through resumes, dropped projects or both; either way the
            // root's error is cleared.
            if (projects.empty()) {
                ReportError(rootId, false);
                m_SuspendedByRoot.erase(it);
            }
            it = next;
        }
        RecheckProjectsWithoutFolder();
        if (!m_SuspendedByRoot.empty()) {
            // The old count selects the 10th, 20th and 40th check and the new one every 60th. At
            // 30 s a check, that asks again after about 5, 10 and 20 minutes and then every 30
            // minutes.
            const int32_t before = m_TickCount++;
            if (before == 9 || before == 19 || before == 39 || m_TickCount % 60 == 0) RequestProjectSizeInfo();
        } else {
            // The timer goes on if projects without a folder remain. The count restarts so that
            // the next shortage begins its request schedule from zero.
            StopTimerWhenIdle();
            m_TickCount = 0;
        }
    })
}

// Resumes everything suspended under one root without looking at free space: first the projects in
// its out-of-disk set, then those found through the project database.
void COutOfDiskManager::ResumeSync(int64_t rootId) {
    auto found = m_SuspendedByRoot.find(rootId);
    if (found != m_SuspendedByRoot.end()) {
        for (const std::string& projectId : found->second) {
            SendSuspendProject(projectId, false, std::string());
            // Erased even if the request could not be sent, because the next connection starts
            // without suspensions and will not be told of this one.
            m_SuspendedProjects.erase(projectId);
        }
        ReportError(rootId, false);
        m_SuspendedByRoot.erase(found);
        if (m_SuspendedByRoot.empty()) m_TickCount = 0;
    }
    if (!m_Engine) {
        StopTimerWhenIdle();
        return;
    }
    std::vector<long long> folders;
    // Reaches suspended projects of this root that are missing from its out-of-disk set, such as
    // those waiting for their folder. The ids are collected first and the items loaded after the
    // traversal.
    m_Engine->ProjectsDb().Traverse([&](SProjectNode& node) {
        if (node.m_Project && node.m_Project->root_id() == rootId) folders.push_back(node.m_Project->folder_id());
    });
    for (long long folderId : folders) {
        CSyncItemPtr folder = m_Engine->ItemsDb().Load(folderId);
        if (!folder) continue;
        const std::string projectId = m_Engine->PathCache().ProjectIdForItem(folder.Get());
        // The erase doubles as the test for being suspended. Projects resumed by the first part
        // are already gone from the set, so none gets a second request.
        if (projectId.empty() || !m_SuspendedProjects.erase(projectId)) continue;
        SendSuspendProject(projectId, false, std::string());
    }
    StopTimerWhenIdle();
}

// Forgets a project without telling the service. The timer is not stopped here; a later check
// stops it once nothing is left to watch.
bool COutOfDiskManager::RemoveProject(const std::string& projectId) {
    if (!m_SuspendedProjects.erase(projectId)) return false;
    for (auto it = m_SuspendedByRoot.begin(); it != m_SuspendedByRoot.end();) {
        auto next = std::next(it);
        // The error is cleared only for a root that held this project and has now lost its last
        // one. Roots that did not hold it are left alone.
        if (it->second.erase(projectId) && it->second.empty()) {
            ReportError(it->first, false);
            m_SuspendedByRoot.erase(it);
        }
        it = next;
    }
    return true;
}

void COutOfDiskManager::ReportError(int64_t rootId, bool low) {
    VLOG(3, "COutOfDiskManager: " << (low ? "out of disk space on: " : "clear out of disk space error on: rootID=")
                                   << rootId);
    if (!m_Engine) return;
    StringMap params;
    params["root-id"] = std::to_string(rootId);
    // Raising and clearing share one error code, and this value is what tells them apart.
    params["low"] = low ? "1" : "0";
    // The root may already be gone, as when ResumeSync runs for a deleted one. The report then
    // carries only the id and the low flag.
    if (CSyncRootPtr root = m_Engine->ProjectsDb().LoadRoot(rootId)) {
        params["path"] = root->path();
        params["mpf"] = root->root_type() == MASTER_PROJECT_FOLDER ? "1" : "0";
        params["vfs"] = root->fs_type() == FS_TYPE_VIRTUAL ? "1" : "0";
    }
    m_Engine->ReportError(SYNC_ERROR_OUT_OF_DISKSPACE, params, std::string());
}

void COutOfDiskManager::StartLocalUpdateTimer() {
    const bool armed = m_LocalUpdateTimer.IsRegistered();
    VLOG(3, "OutOfDiskManager start local update timer valid=" << (armed ? 1 : 0));
    // A running timer is left as it is, so repeated shortages do not push the next check back.
    if (armed || !m_Engine) return;
    m_LocalUpdateTimer.RegisterAsTimer(kCheckInterval, kCheckInterval);
}

void COutOfDiskManager::StopLocalUpdateTimer() {
    VLOG(3, "OutOfDiskManager stop local update timer valid=" << (m_LocalUpdateTimer.IsRegistered() ? 1 : 0));
    m_LocalUpdateTimer.Unregister();
}

}  // namespace velko::sync
