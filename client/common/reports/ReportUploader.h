#pragma once
// One report file's upload to the crash server, and the libcurl FTP uploader that does it.
//
// The uploader belongs to an event loop: Start, Cancel and destruction happen on that loop's
// thread, and `done` is called there, once per Start that was not cancelled. The transfer itself
// runs on a thread of the uploader's own, streaming from the file (never holding it in memory).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/base/Result.h"
#include "platform/runloop/EventLoop.h"

namespace velko::reports {

struct SUploadJob {
    std::string path;        // the file to send
    uint64_t offset = 0;     // bytes of the file to skip (only its end is sent)
    std::string url;         // "ftp://host[:port]/folder/.../name", no credentials in it
    std::string account;     // given to the server apart from the URL, never logged
    std::string password;
};

class IReportUploader {
public:
    virtual ~IReportUploader() = default;
    // At most one upload at a time: Start while one runs is a programming fault.
    virtual void Start(const SUploadJob& job, std::function<void(CResult<void>)> done) = 0;
    // Stops the running upload (if any); its `done` is not called.
    virtual void Cancel() = 0;
};

// FTP through libcurl: missing remote folders are made on the way (one that exists is no
// failure), the file is written from its offset. Only "ftp" is allowed, redirections are not
// followed, and the system's proxy settings (ftp_proxy, all_proxy, no_proxy) apply.
class CCurlFtpUploader final : public IReportUploader {
public:
    explicit CCurlFtpUploader(platform::CEventLoop& loop);
    ~CCurlFtpUploader() override;
    CCurlFtpUploader(const CCurlFtpUploader&) = delete;
    CCurlFtpUploader& operator=(const CCurlFtpUploader&) = delete;

    void Start(const SUploadJob& job, std::function<void(CResult<void>)> done) override;
    void Cancel() override;

private:
    void Finished();  // on the loop: the thread has ended
    static CResult<void> Transfer(const SUploadJob& job, const std::atomic<bool>& cancelled);

    platform::CEventLoop& m_Loop;
    platform::CEventLoop::Id m_Source = 0;
    std::thread m_Thread;                       // the transfer of the running upload
    std::function<void(CResult<void>)> m_Done;  // loop thread only
    std::atomic<bool> m_Cancelled{false};
    std::mutex m_Lock;
    std::optional<CResult<void>> m_Result;  // guarded by m_Lock: set by the transfer thread
};

// The URL with any "user:password@" part removed: what logs show.
std::string UrlForLog(const std::string& url);

}  // namespace velko::reports
