/*
 * Sends a file, or its end, to an FTP server on a worker thread and reports the outcome on the
 * event loop. Start launches the thread; it runs Transfer, puts the outcome into m_Result under
 * m_Lock and signals the loop's source, which makes the loop run Finished to join the thread and
 * call the callback. Cancel raises an atomic flag that the libcurl callbacks poll, waits for the
 * thread and drops callback and result. Transfer is static and shares just that flag with the
 * object.
 */
#include "client/common/reports/ReportUploader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko::reports {
namespace {

// Lives on Transfer's stack, which is enough because libcurl calls ReadFromFile only inside
// curl_easy_perform.
struct SReadState {
    int fd = -1;
    const std::atomic<bool>* cancelled = nullptr;
};

// Returning fewer bytes than asked for is fine; 0 tells libcurl that the file has ended. A read
// interrupted by a signal is repeated, other errors abort the transfer.
size_t ReadFromFile(char* buffer, size_t size, size_t count, void* context) {
    auto* state = static_cast<SReadState*>(context);
    if (state->cancelled->load()) return CURL_READFUNC_ABORT;
    for (;;) {
        const ssize_t n = read(state->fd, buffer, size * count);
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

// A nonzero return aborts the transfer. libcurl also calls this while no data flows, so a cancel
// is noticed when ReadFromFile is not being called.
int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(context)->load() ? 1 : 0;
}

// A function's static is initialised once even when several threads arrive together, so more
// uploaders do not repeat the global setup.
void InitCurlOnce() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

}  // namespace

std::string UrlForLog(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t hostStart = scheme + 3;
    const size_t pathStart = url.find('/', hostStart);
    const size_t at = url.rfind('@', pathStart == std::string::npos ? url.size() : pathStart);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

CCurlFtpUploader::CCurlFtpUploader(platform::CEventLoop& loop) : m_Loop(loop) {
    InitCurlOnce();
    m_Source = m_Loop.AddSource([this] { Finished(); });
}

CCurlFtpUploader::~CCurlFtpUploader() {
    // Cancel joins the thread first, so nothing can signal the source once it is removed.
    Cancel();
    m_Loop.RemoveSource(m_Source);
}

void CCurlFtpUploader::Start(const SUploadJob& job, std::function<void(CResult<void>)> done) {
    assert(!m_Thread.joinable() && "an upload is in progress");
    // Reached with a running upload only where assert is compiled out. The old thread must be
    // joined, because assigning to a joinable std::thread ends the program.
    if (m_Thread.joinable()) Cancel();
    // Cancel leaves the flag raised; without this reset the new transfer would abort at once.
    m_Cancelled = false;
    m_Done = std::move(done);
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Result.reset();
    }
    // The job is captured by copy, since the caller's object may be gone while the thread still
    // runs.
    m_Thread = std::thread([this, job] {
        CResult<void> result = SError{"upload " + UrlForLog(job.url), "not run", 0};
        try {
            result = Transfer(job, m_Cancelled);
        } catch (...) {
            // An exception that left the thread's function would end the program, so it becomes a
            // failed result.
            LogCurrentException("crash report upload");
            result = SError{"upload " + UrlForLog(job.url), "exception", 0};
        }
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Result = std::move(result);
        }
        // Signalled after the result is stored, because Finished treats a missing result as
        // nothing to do.
        m_Loop.SignalSource(m_Source);
    });
}

void CCurlFtpUploader::Cancel() {
    m_Cancelled = true;
    // Blocks until the transfer has noticed the flag. Only after the join is it certain that no
    // result is written behind the reset below.
    if (m_Thread.joinable()) m_Thread.join();
    m_Done = nullptr;
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Result.reset();
}

void CCurlFtpUploader::Finished() {
    std::optional<CResult<void>> result;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        result.swap(m_Result);
    }
    if (!result) return;  // cancelled, or a signal left from an earlier upload
    if (m_Thread.joinable()) m_Thread.join();
    // Moved out before the call, with the thread already joined, so the callback may itself call
    // Start for the next upload.
    std::function<void(CResult<void>)> done = std::move(m_Done);
    m_Done = nullptr;
    if (done) done(std::move(*result));
}

CResult<void> CCurlFtpUploader::Transfer(const SUploadJob& job, const std::atomic<bool>& cancelled) {
    const std::string context = "upload " + job.path + " to " + UrlForLog(job.url);
    const int fd = open(job.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PosixError(context, errno);
    struct stat st {};
    // Checks the opened descriptor and not the path, so the answer concerns the very file that is
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return SError{context, "not a regular file", EINVAL};
    }
    // An offset at or past the end sends the whole file: of 1000 bytes, offset 200 sends 800 and
    // offset 1000 sends all 1000.
    const uint64_t offset = job.offset < uint64_t(st.st_size) ? job.offset : 0;
    if (offset && lseek(fd, off_t(offset), SEEK_SET) < 0) {
        const int error = errno;
        close(fd);
        return PosixError(context, error);
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        close(fd);
        return SError{context, "no curl handle", ENOMEM};
    }
    SReadState state{fd, &cancelled};
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, job.account.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, job.password.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(uint64_t(st.st_size) - offset));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadFromFile);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, long(CURLFTP_CREATE_DIR_RETRY));
    // Without this libcurl would not call Progress at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    // Keeps libcurl from using signals for its timeouts, which does not suit a transfer outside
    // the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled server is a failure (retried later), not an upload that never ends.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    close(fd);
    if (rc == CURLE_OK) return Success();
    // libcurl does not fill the buffer for every error, hence the general text as a fallback.
    return SError{context, errorText[0] ? errorText : curl_easy_strerror(rc), int(rc)};
}

}  // namespace velko::reports
