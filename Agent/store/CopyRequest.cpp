/*
 * Copies a local file in blocks while computing its MD5, and puts the copy in place only if the
 * digest is the expected one. Start lists the request with the engine and hands it over for
 * processing; ProcessFile does the file work and returns a result code, which
 * OnProcessFileFinished turns into the response for the callback before it takes the request off
 * the engine's list. AbortCopy finds a listed request by its id and has the engine abort it, which
 * the copy loop notices through IsAborted.
 */
#include "Agent/store/CopyRequest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "Agent/store/StoreEngine.h"
#include "common/base/Logger.h"
#include "common/os/Files.h"
#include "common/text/Encoding.h"

namespace velko {

namespace {

struct SMd5Deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A new file beside path, named after it, created exclusively (mode 0600); its descriptor or -1.
int CreateTemporaryBeside(const std::string& path, std::string& temporary) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/a/b" becomes "/a/.b.copy-XXXXXX", "/b" becomes "/.b.copy-XXXXXX" and a bare "b" becomes
    // "./.b.copy-XXXXXX". Sharing the destination's folder lets the final rename stay within one
    // file system. mkostemp writes the real name over the X characters in place.
    temporary = (folder.empty() ? std::string() : folder) + "/." + name + ".copy-XXXXXX";
    return mkostemp(temporary.data(), O_CLOEXEC);
}

}  // namespace

CCopyRequest::CCopyRequest(CStoreEngine* engine, const SCopyRequest& request)
    : CStoreRequest(engine, 0, 0, request.filename, request.size, long(request.mtime)),
      m_Callback(request.callback),
      m_Rid(request.requestId),
      m_Source(request.source),
      m_Destination(request.destination),
      m_Md5(request.md5) {}

void CCopyRequest::Start() {
    // ProcessFile compares the digests as text, so the case has to be settled before the request
    // is handed on.
    for (char& c : m_Md5) c = char(tolower(static_cast<unsigned char>(c)));
    m_Engine->AddRequest(this);
    m_Engine->Process(this);
}

void CCopyRequest::AbortCopy(CStoreEngine* engine, int64_t requestId) {
    // An unknown id, or a copy already aborted, finds nothing and is ignored.
    CStoreRequest* request = engine->Requests().FindFirst(CopyReqWithRid(requestId));
    if (!request) return;
    VLOG(3, "Request cancel copy: " << request->m_Filename);
    engine->AbortRequest(request);
}

int CCopyRequest::ProcessFile() {
    // Opened before the temporary file is made, so a missing source leaves nothing to remove. Each
    // errno is saved before logging, which may change it.
    int source = open(m_Source.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        int result = errno;
        VLOG(4, "Cannot open source file " << m_Source << ": " << result);
        return result;
    }
    std::string temporary;
    int destination = CreateTemporaryBeside(m_Destination, temporary);
    if (destination < 0) {
        int result = errno;
        VLOG(4, "Cannot open destination file " << m_Destination << ": " << result);
        close(source);
        return result;
    }
    VLOG(4, "Copy " << m_Source << " to " << m_Destination << " md5 " << m_Md5);

    int result = 0;
    bool complete = false;  // every byte read was written
    std::unique_ptr<EVP_MD_CTX, SMd5Deleter> md5(EVP_MD_CTX_new());
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) result = ENOMEM;
    std::vector<char> block(kBlockSize);
    while (result == 0) {
        ssize_t n = read(source, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            VLOG(1, "Error reading file " << m_Source << ": " << error);
            result = error;
            break;
        }
        if (n == 0) {
            complete = true;
            break;
        }
        // Looked at after each read that returned data, so a copy blocked in open or read reacts
        // once data arrives.
        if (IsAborted()) {
            VLOG(4, "Copy aborted: " << m_Source);
            result = kResultAborted;
            break;
        }
        EVP_DigestUpdate(md5.get(), block.data(), size_t(n));
        if (WriteExact(destination, block.data(), size_t(n)) != n) {
            VLOG(1, "Error writing copy file " << m_Destination << ": " << errno);
            // Leaves result at 0 but complete false, which the check below turns into
            // kResultMismatch.
            break;
        }
    }
    if (result == 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(md5.get(), digest, &size);
        std::string computed = CHexEncoding::Encode(digest, digest + size);
        // A copy cut short by a failed write never counts as a match, even when the bytes read
        // so far happen to be the whole file.
        if (complete && computed == m_Md5) {
            // Access and modification time alike, set before the rename so that the file appears
            // at the destination with its final time.
            struct timeval times[2] = {{time_t(m_Mtime), 0}, {time_t(m_Mtime), 0}};
            futimes(destination, times);
        } else {
            VLOG(3, "Copy of " << m_Source << " failed: expected=" << m_Md5 << " computed " << computed);
            result = kResultMismatch;
        }
    }
    close(source);
    // A delayed write error can surface as late as close, so it still prevents the rename, but it
    // does not replace an earlier error.
    if (close(destination) != 0 && result == 0) result = errno;
    if (result == 0 && rename(temporary.c_str(), m_Destination.c_str()) != 0) {
        result = errno;
        VLOG(1, "Cannot move copy to " << m_Destination << ": " << result);
    }
    // Only the file this copy created is ever removed.
    if (result != 0) unlink(temporary.c_str());
    return result;
}

void CCopyRequest::OnProcessFileFinished(int result) {
    // RemoveRequest may drop the last other reference; this one keeps the object alive until the
    // method returns.
    CStoreRequestPtr keep(this);
    SCopyResponse response;
    response.requestId = m_Rid;
    response.destination = m_Destination;
    response.md5 = m_Md5;
    response.mtime = m_Mtime;
    // The size given in the request, not one measured during the copy.
    response.size = m_FileSize;
    response.result = result;
    if (m_Callback) m_Callback(response);
    m_Engine->RemoveRequest(this);
}

bool CopyReqWithRid::operator()(const CStoreRequest* request) const {
    // The engine's list can hold other kinds of store request, for which the cast gives null.
    auto* copy = dynamic_cast<const CCopyRequest*>(request);
    return copy && !copy->IsAborted() && copy->m_Rid == m_Rid;
}

}  // namespace velko
