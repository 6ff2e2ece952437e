#pragma once
// The LAN cache and the file-key checks as the serving side asks for them (ServerServices.h),
// over the real managers. Whoever makes the server engine makes the managers and these views of
// them; all of them outlive the engine.
#include <openssl/crypto.h>

#include "Agent/lan/net/FileKeyVerification.h"
#include "Agent/lan/server/ServerServices.h"
#include "Agent/lan/transfer/CacheManager.h"

namespace velko::fsa {

class CCacheManagerView final : public ILanCacheView {
public:
    explicit CCacheManagerView(CCacheManager& cache) : m_Cache(cache) {}

    bool GetTransferInfo(const std::string& md5, const std::string& fileKey, int64_t size, SContentInfo& info,
                         bool& keyMatches) override {
        return m_Cache.GetTransferInfo(md5, fileKey, size, info, keyMatches);
    }
    std::string GetFilePath(const std::string& md5) override { return m_Cache.GetFilePath(md5); }
    bool GetCachedFile(const std::string& md5, int64_t size, SContentInfo& info) override {
        std::string key;
        const bool found = m_Cache.GetCachedFile(md5, size, info, key);
        if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
        return found;
    }
    std::string GetFSACacheFolder() override { return m_Cache.GetFSACacheFolder(); }
    bool GetFSACacheEnabled() override { return m_Cache.GetFSACacheEnabled(); }
    void StartTransfer(CDownloadHandler& handler, DownloadRequest& request) override {
        m_Cache.StartTransfer(handler, request);
    }
    void UpdateFilekey(CDownloadHandler& handler, DownloadRequest& request) override {
        m_Cache.UpdateFilekey(handler, request);
    }
    bool IsReceiving(int64_t size, const std::string& md5) override { return m_Cache.IsReceiving(size, md5); }

private:
    CCacheManager& m_Cache;
};

class CFileKeyVerifierView final : public IFileKeyVerifier {
public:
    explicit CFileKeyVerifierView(CFileKeyVerificationManager& keys) : m_Keys(keys) {}

    bool IsValidFileKey(const std::string& serverFileId, const std::string& md5, const std::string& fileKey) override {
        return m_Keys.IsValidFileKey(serverFileId, md5, fileKey);
    }
    void Verify(const std::string& serverFileId, const std::string& md5, const std::string& fileKey,
                IFileKeyVerificationClient* client) override {
        m_Keys.Verify(serverFileId, md5, fileKey, client);
    }
    // The manager tells its clients with its lock held and Cancel takes that lock: once it
    // returned, no answer to the client runs.
    void Cancel(IFileKeyVerificationClient* client) override { m_Keys.Cancel(client); }

private:
    CFileKeyVerificationManager& m_Keys;
};

}  // namespace velko::fsa
