#pragma once
// What the serving side of LAN transfers asks of the rest of the agent: the synced content of
// two-way sync, the LAN cache and the file-key checks. Interfaces only, so that the LAN libraries
// link none of the modules that answer them; the sync module implements them over its core and
// the cache and key managers.
#include <cstdint>
#include <string>

#include "Agent/lan/interfaces/LanTransfer.h"
#include "Agent/lan/net/FileKeyVerification.h"

namespace velko::fsa {

class CDownloadHandler;

// Two-way sync's view of file content. The calls wait for the sync engine's thread.
class ILanContentSource {
public:
    virtual ~ILanContentSource() = default;
    // True when the file with this id, md5 and key is synced (fromCache false) or held in the LAN
    // cache (fromCache true); the info then says where its content is.
    virtual bool GetFileContentInfo(const std::string& serverFileId, const std::string& md5, const std::string& fileKey,
                                    SContentInfo& info, bool fromCache) = 0;
    virtual bool HasPendingUpload(const std::string& md5) = 0;
    // Drops the cache rows whose files are missing from the folder.
    virtual void VerifyCachedFiles(const std::string& folder) = 0;
};

// The LAN cache as the upload queue reads it.
class ILanCacheView {
public:
    virtual ~ILanCacheView() = default;
    // True while exactly this content (md5 and size) is being received into the cache; the info
    // then describes the partly written file and keyMatches whether the key is the writer's.
    virtual bool GetTransferInfo(const std::string& md5, const std::string& fileKey, int64_t size, SContentInfo& info,
                                 bool& keyMatches) = 0;
    // The cache file of a (validated, lower-case) md5.
    virtual std::string GetFilePath(const std::string& md5) = 0;
    // True when a completed cache file of exactly this content is on disk, whatever key its row
    // was recorded with (a push from a peer's upload carries none); the info then names it.
    virtual bool GetCachedFile(const std::string& /*md5*/, int64_t /*size*/, SContentInfo& /*info*/) { return false; }
    virtual std::string GetFSACacheFolder() = 0;
    // Peers are told at approval whether this agent takes content into its cache.
    virtual bool GetFSACacheEnabled() { return false; }
    // A valid push ("fsa_req_send_file", its md5 not yet checked) in the pushing connection's
    // context: the cache takes it through the connection's download handler or answers the peer
    // through it. Without a cache every push is "NOT_NEEDED".
    virtual void StartTransfer(CDownloadHandler& handler, DownloadRequest& request);
    // A valid file-key update of a cached file (its md5 not yet checked) in the sending
    // connection's context. Nothing is answered, whatever the cache does with it.
    virtual void UpdateFilekey(CDownloadHandler& /*handler*/, DownloadRequest& /*request*/) {}
    // Whether exactly this content is being received right now; any thread.
    virtual bool IsReceiving(int64_t /*size*/, const std::string& /*md5*/) { return false; }
};

// A client of the file-key checks is a client of the verification manager itself, so the real
// manager takes it as it is.
class IFileKeyVerificationClient : public CFileKeyVerificationManagerClient {
public:
    virtual ~IFileKeyVerificationClient() = default;
    // Any thread, at most once per Verify; only records the answer and posts the work on.
    void OnFileKeyVerificationFinished(bool valid) override = 0;
};

// The file-key checks. Cancel withdraws a client: when it returns, no call to the client runs or
// will start, so the client may be destroyed.
class IFileKeyVerifier {
public:
    virtual ~IFileKeyVerifier() = default;
    virtual bool IsValidFileKey(const std::string& serverFileId, const std::string& md5, const std::string& fileKey) = 0;
    virtual void Verify(const std::string& serverFileId, const std::string& md5, const std::string& fileKey,
                        IFileKeyVerificationClient* client) = 0;
    virtual void Cancel(IFileKeyVerificationClient* client) = 0;
};

// An md5 a peer sent is 32 hex digits; it is lower-cased in place. Any other text is refused
// before it names a file or reaches a query.
bool NormalizePeerMd5(std::string& md5);

class CMessage;
// The answer to a received "fsa_req_has_file_check" (the payload of "fsa_response_file_check"):
// "yes" only when two-way sync has the content for that id, md5 and key (also in the LAN cache
// unless the request says "noCache"); an invalid request or md5 asks nothing and is answered "no".
std::string AnswerHasFileCheck(ILanContentSource* content, const CMessage& request);

}  // namespace velko::fsa
