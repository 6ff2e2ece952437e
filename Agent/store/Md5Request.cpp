/*
 * Hashes one file on request and replies to the session with the digest or a short reason. Start
 * checks the selection, lists the request with the engine and queues it for the pool, where
 * ProcessFile runs Answer; the engine then calls OnProcessFileFinished on its worker, which takes
 * the request off the list. Answer compares the open file with the expected version before reading
 * and again after each block. Connecting or disconnecting aborts the request, and Answer then
 * stops without a reply.
 */
#include "Agent/store/Md5Request.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <vector>

#include "Agent/shell/services/Session.h"
#include "Agent/shell/transport/MessageTypes.h"
#include "Agent/store/StoreEngine.h"
#include "common/base/Logger.h"
#include "common/data/Xml.h"
#include "common/text/Encoding.h"

namespace velko {

namespace {

const char* const kVersionChanged = "1:VERSION_CHANGED";
const char* const kReadError = "2:READ_ERROR";

// Closes the descriptor on every return path of Answer; the negative value of a failed open is
// skipped.
struct SFdCloser {
    int fd;
    ~SFdCloser() {
        if (fd >= 0) close(fd);
    }
};

struct SMdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

CMd5Request::CMd5Request(CStoreEngine* engine, unsigned msgId, const std::string& filename, long long size, long mtime,
                         unsigned priority)
    : CStoreRequest(engine, 0, msgId, filename, size, mtime), m_Priority(priority), m_ReplyId(msgId) {}

CMd5Request::~CMd5Request() = default;

// Only the bits inside kMessagePriorityMask reach the flags word, so a priority with other bits
// set cannot switch on unrelated message flags.
uint16_t CMd5Request::Flags() const { return uint16_t(m_Priority & kMessagePriorityMask); }

void CMd5Request::SendReason(const char* reason) {
    if (ISession* session = BasicProtocol()) session->SendErrorReply(m_ReplyId, reason, Flags());
}

void CMd5Request::Start() {
    // A refused request never enters the engine's list, so this path has nothing to remove.
    if (!m_Engine->IsFileShared(m_Filename)) {
        VLOG(3, "MD5 request for a file outside the backup selection: " << m_Filename);
        if (ISession* session = BasicProtocol()) session->SendErrorReply(m_ReplyId, "FILE_NOT_SHARED", Flags());
        return;
    }
    m_Engine->AddRequest(this);
    m_Engine->Process(this);
}

// Pool thread. The answer is sent from here; the completion only takes the request out (an
// answered request that waited for nothing would stay listed until the next login).
int CMd5Request::ProcessFile() {
    // Zero is returned even after an error reply: the pool skips the completion for a negative
    // result, and then nothing would take the request off the list.
    Answer();
    return 0;
}

void CMd5Request::Answer() {
    // Not blocking: a FIFO would hold the pool thread until a writer came.
    SFdCloser file{open(m_Filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        VLOG(4, "Cannot open file " << m_Filename << ": " << errno);
        SendReason(kReadError);
        return;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the checks describe the file being read
    // even if another one is renamed over it.
    if (fstat(file.fd, &st) != 0) {
        VLOG(4, "Cannot stat file " << m_Filename << ": " << errno);
        SendReason(kReadError);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        VLOG(4, "Not a regular file " << m_Filename);
        SendReason(kReadError);
        return;
    }
    // Either difference is enough: a request for 100 bytes gets VERSION_CHANGED for a file of 120
    // bytes although the times agree.
    if (st.st_mtime != m_Mtime || st.st_size != m_FileSize) {
        VLOG(4, "File diff version " << m_Filename);
        SendReason(kVersionChanged);
        return;
    }
    VLOG(4, "Calculate MD5 for " << m_Filename);
    std::unique_ptr<EVP_MD_CTX, SMdFree> md5(EVP_MD_CTX_new());
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) {
        SendReason(kReadError);
        return;
    }
    std::vector<unsigned char> block(kBlockSize);
    for (;;) {
        ssize_t n = read(file.fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            VLOG(1, "Error reading file " << m_Filename << ": " << errno);
            SendReason(kReadError);
            return;
        }
        if (n == 0) break;
        // An abort takes effect at the next block, and no answer is sent for it.
        if (IsAborted()) {
            VLOG(4, "Calculation of MD5 aborted: " << m_Filename);
            return;
        }
        if (fstat(file.fd, &st) != 0) {
            VLOG(1, "Cannot stat file " << m_Filename << ": " << errno);
            SendReason(kReadError);
            return;
        }
        if (st.st_mtime != m_Mtime) {
            VLOG(4, "Modification detected for file " << m_Filename);
            SendReason(kVersionChanged);
            return;
        }
        EVP_DigestUpdate(md5.get(), block.data(), size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An MD5 digest is 16 bytes; any other length counts as a failure, since the encoding below
    // reads exactly 16.
    if (EVP_DigestFinal_ex(md5.get(), digest, &length) != 1 || length != 16) {
        SendReason(kReadError);
        return;
    }
    const std::string hex = CHexEncoding::Encode(digest, digest + 16);
    VLOG(4, "Calculated MD5: " << hex);
    std::ostringstream body;
    {
        // The inner block destroys the writer before body.str() is read, so nothing it writes on
        // destruction can be missed.
        XmlWriter xml(body);
        xml.WriteStartElement("request", true);
        xml.WriteStartElement("parameters", true);
        xml.WriteElementWithText("md5", hex);
        xml.WriteEndElement();
        xml.WriteEndElement();
    }
    if (ISession* session = BasicProtocol())
        session->SendMessage(CMessage(msgtype::cl_md5, m_ReplyId, Flags(), body.str()));
}

void CMd5Request::OnProcessFileFinished(int) { m_Engine->RemoveRequest(this); }

// The request is in processing state here, so the abort removes it from the list at once; the pool
// thread keeps its own reference until Answer returns.
void CMd5Request::OnConnect() { m_Engine->AbortRequest(this); }

void CMd5Request::OnDisconnect() { m_Engine->AbortRequest(this); }

}  // namespace velko
