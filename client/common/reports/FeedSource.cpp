/*
 * Fetches the update feed as text, from a local file or over HTTPS, and hands the text or an error
 * to a callback. Refusals and file reads are answered inside Fetch, while an HTTPS request ends
 * through the client's completion or the time-out, and both go through Finish. A non-empty m_Done
 * marks a fetch in flight, and m_Request and m_Timeout belong to that same fetch. Everything runs
 * on the loop's thread, so there is no locking.
 */
#include "client/common/reports/FeedSource.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/base/Logger.h"
#include "common/runtime/RunLoop.h"

namespace velko::reports {

CResult<std::string> ReadFeedFile(const std::string& path, size_t maxBytes) {
    const std::string context = "read update feed " + path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return SError{context, strerror(errno), errno};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            close(fd);
            return SError{context, strerror(error), error};
        }
        if (n == 0) break;
        // Tested before appending, so the text never grows past the cap. A file of exactly
        // maxBytes passes; one byte more fails.
        if (text.size() + size_t(n) > maxBytes) {
            close(fd);
            return SError{context, "feed larger than " + std::to_string(maxBytes) + " bytes", 0};
        }
        text.append(buffer, size_t(n));
    }
    close(fd);
    return text;
}

CWebFeedSource::CWebFeedSource(platform::CEventLoop& loop, std::string caFile)
    : m_Loop(loop), m_Http(std::make_unique<CCurlHttpClient>()) {
    if (!caFile.empty()) m_Http->SetCaFile(caFile);
    CRunLoop runLoop(&m_Loop);
    // A failed start is only remembered here; each HTTPS fetch then reports it to its caller.
    m_HttpReady = m_Http->Initialize(runLoop);
    if (!m_HttpReady) VLOG(1, "ERROR: the update feed's web client cannot start");
}

CWebFeedSource::~CWebFeedSource() {
    // Cleared first, so that a completion arriving while the client halts finds no callback to
    // call.
    m_Done = nullptr;
    if (m_Timeout) m_Loop.RemoveTimer(m_Timeout);
    // The client's release needs a pass of its loop: when the loop has ended already (the
    // program's end), one pass is run here.
    if (m_Loop.BelongsToCurrentThread()) {
        m_Http->Halt();
    } else {
        CCurlHttpClient& http = *m_Http;
        // Halt has to run inside the loop, so a timer due at once carries it through a single
        // pass. The timer is removed afterwards because it refers to the client, which is about to
        // go.
        const platform::CEventLoop::Id timer = m_Loop.AddTimer(m_Loop.Now(), 0, [&http] { http.Halt(); });
        m_Loop.RunInMode(0, false);
        m_Loop.RemoveTimer(timer);
    }
}

void CWebFeedSource::Fetch(const std::string& url, std::function<void(CResult<std::string>)> done) {
    const std::string context = "GET " + UrlForLog(url);
    if (m_Done) return done(SError{context, "a fetch is in progress", 0});
    if (strncasecmp(url.c_str(), "file://", 7) == 0) return done(ReadFeedFile(url.substr(7), kMaxFeedSize));
    if (strncasecmp(url.c_str(), "https://", 8) != 0) return done(SError{context, "not an https address", 0});
    if (!m_HttpReady) return done(SError{context, "the web client did not start", 0});

    SHttpRequest request;
    request.url = url;
    request.maxResponseBody = kMaxFeedSize;
    request.completion = [this, context](THttpRequestId id, const SHttpResponse& response) {
        // Finish sets m_Request to 0, so a late completion of a cancelled request no longer
        // matches and cannot end a newer fetch.
        if (id != m_Request) return;
        if (response.statusCode < 0) return Finish(SError{context, response.error, 0});
        if (response.statusCode < 200 || response.statusCode > 299)
            return Finish(SError{context, "HTTP status " + std::to_string(response.statusCode), 0});
        Finish(response.body);
    };
    CResult<THttpRequestId> started = m_Http->Start(request);
    // m_Done is not set yet, so the source stays free for the next fetch.
    if (!started) return done(started.Error());
    m_Request = *started;
    m_Done = std::move(done);
    m_Timeout = m_Loop.AddTimer(m_Loop.Now() + kFetchTimeout, 0, [this, context] {
        m_Timeout = 0;
        // Cancelled before Finish, which forgets the request's id.
        m_Http->Cancel(m_Request);
        Finish(SError{context, "no answer within " + std::to_string(int(kFetchTimeout)) + " s", 0});
    });
}

void CWebFeedSource::Finish(CResult<std::string> result) {
    if (m_Timeout) m_Loop.RemoveTimer(m_Timeout);
    m_Timeout = 0;
    m_Request = 0;
    // All state is reset before the call, so the callback may start the next Fetch at once. No
    // member is used after it.
    auto done = std::move(m_Done);
    m_Done = nullptr;
    if (done) done(std::move(result));
}

}  // namespace velko::reports
