#pragma once
// Suspends projects on the service while the disk of their sync root is too full for their
// downloads, reports the shortage per root, and every 30 s measures the free space again to
// resume the suspended projects one by one, as far as the space allows. Suspensions are sent
// again on every connect, since the service keeps them per connection.
//
// A project the download request suspended because it found no project folder for it
// ("InvalidProject": suspended, in no root's set) is looked at again at every 30 s check and at
// every connect: once its folder is there and the folder's free space can be read, it is
// resumed (at a connect, simply not suspended again); until then the folder manager is asked to
// look at the roots again.
//
// Engine thread only: the timer and the answers run on the engine loop.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "Agent/sync/engine/UpdateEngineClient.h"
#include "common/os/FileSystem.h"
#include "common/runtime/RunLoop.h"

namespace velko::sync {

class COutOfDiskManager : public CTarget, public CUpdateEngineClient, private CNoncopyable {
public:
    static constexpr long long kResumeMargin = 524288000;       // 500 MiB beside a known size
    static constexpr long long kUnknownSizeFree = 734003200;    // 700 MiB without a size
    static constexpr long long kUnknownSizeReserve = 209715200;  // what such a project is expected to take
    static constexpr int kUnknownSizeFirstTick = 11;
    static constexpr double kCheckInterval = 30.0;

    // Free bytes of the file system holding a path.
    using FreeSpaceSource = std::function<os::EStatusCode(const std::string&, long long&)>;

    COutOfDiskManager();
    ~COutOfDiskManager();

    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void OnNotifyEngineStarted() override;
    void OnNotifyConnected(bool connected) override;

    void NotifyOutOfDiskSpace(int64_t rootId, const std::string& projectId);
    bool RequestSuspendProject(const std::string& projectId, const std::string& reason);
    bool SendSuspendProject(const std::string& projectId, bool suspend, const std::string& reason);
    void ResumeSync(int64_t rootId);
    bool RemoveProject(const std::string& projectId);
    void RequestProjectSizeInfo();
    void ReportError(int64_t rootId, bool low);
    // The projects suspended for a project folder that could not be found: suspended and in no
    // root's set.
    std::set<std::string> ProjectsWithoutFolder() const;
    void StartLocalUpdateTimer();
    void StopLocalUpdateTimer();
    void OnLocalUpdateTimer(CTimer*);

    // Both take their answer (true).
    bool HandleSuspendResponse(uint16_t type, uint32_t msgId, const std::string& body);
    bool HandleRespProjectInfo(uint16_t type, uint32_t msgId, const std::string& body);

    // Engine thread; null restores the file system's figure.
    void SetFreeSpaceSource(FreeSpaceSource source);
    // Free bytes of the file system holding the path, through the source above (the download
    // request asks here, so one stub serves both).
    os::EStatusCode AvailableSpace(const std::string& path, long long& bytes);

    // The 223 request body (reason "OutOfDisk" here, "ProjectMerge" for a connect's merge).
    // Characters above U+007F in the attributes go as numeric character references.
    static std::string SuspendRequestBody(const std::string& projectId, bool suspend, const std::string& reason);

    const std::set<std::string>& SuspendedProjects() const { return m_SuspendedProjects; }
    const std::map<int64_t, std::set<std::string>>& SuspendedByRoot() const { return m_SuspendedByRoot; }
    const std::map<std::string, int64_t>& ProjectSizes() const { return m_ProjectSizes; }
    int32_t TickCount() const { return m_TickCount; }
    bool SizeRequestPending() const { return m_SizeRequestPending; }
    bool TimerArmed() const { return m_LocalUpdateTimer.IsRegistered(); }

private:
    bool Connected() const;
    // Whether the project's folder is there and its free space can be read.
    bool ProjectFolderFound(const std::string& projectId);
    // Resumes the projects without folder whose folder is found now.
    void RecheckProjectsWithoutFolder();
    // The timer runs while a root is short of space or a project waits for its folder.
    void StopTimerWhenIdle();

    CTimer m_LocalUpdateTimer;
    bool m_SizeRequestPending = false;
    int32_t m_TickCount = 0;
    std::set<std::string> m_SuspendedProjects;
    std::map<int64_t, std::set<std::string>> m_SuspendedByRoot;
    std::map<std::string, int64_t> m_ProjectSizes;
    FreeSpaceSource m_FreeSpace;
};

}  // namespace velko::sync
