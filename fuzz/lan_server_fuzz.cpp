// What a LAN peer sends to the serving side: the input is the received stream, cut into messages
// by the frame reader and routed as the server engine routes them (file requests to the
// connection's upload queue, has-file checks to their answer, pushes and their chunks and errors
// through the connection's download handler into a real LAN cache in a private folder), with a
// recording sync module, cache view and key check behind the queue. Other message types drive the
// queue's outside events: a key verdict, an upload ending, the posted steps running. Whatever
// comes, nothing crashes, no md5 that is not 32 lower-case hex digits reaches the sync module or
// names a cache file, the cache writes only files named by such an md5 (with its "-1" to "-3"
// forms) inside its folder and nothing else appears in the private folder, the active count
// never passes five, and Halt leaves no question open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Agent/lan/Frame.h"
#include "Agent/lan/Payloads.h"
#include "Agent/lan/server/ServerAdapters.h"
#include "Agent/lan/server/ServerEngine.h"
#include "Agent/lan/server/ServerServices.h"
#include "Agent/lan/server/UploadQueue.h"
#include "Agent/lan/transfer/CacheManager.h"
#include "Agent/lan/transfer/DownloadHandler.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::fsa;

namespace {

void CheckMd5(const std::string& md5) {
    std::string copy = md5;
    if (!NormalizePeerMd5(copy) || copy != md5) abort();
}

class CContent : public ILanContentSource {
public:
    bool GetFileContentInfo(const std::string&, const std::string& md5, const std::string&, SContentInfo& info,
                            bool fromCache) override {
        CheckMd5(md5);
        info.size = 10;
        return md5[0] < (fromCache ? '8' : '4');
    }
    bool HasPendingUpload(const std::string& md5) override {
        CheckMd5(md5);
        return md5[1] < '8';
    }
    void VerifyCachedFiles(const std::string&) override {}
};

class CCache : public ILanCacheView {
public:
    bool GetTransferInfo(const std::string& md5, const std::string&, int64_t, SContentInfo&, bool& keyMatches) override {
        CheckMd5(md5);
        keyMatches = md5[2] < '8';
        return md5[3] < '8';
    }
    std::string GetFilePath(const std::string& md5) override {
        CheckMd5(md5);
        return "/nonexistent-lan-cache/" + md5;
    }
    std::string GetFSACacheFolder() override { return "/nonexistent-lan-cache"; }
};

class CKeys : public IFileKeyVerifier {
public:
    bool IsValidFileKey(const std::string&, const std::string& md5, const std::string&) override {
        CheckMd5(md5);
        return false;
    }
    void Verify(const std::string&, const std::string& md5, const std::string&,
                IFileKeyVerificationClient* client) override {
        CheckMd5(md5);
        waiting.push_back(client);
    }
    void Cancel(IFileKeyVerificationClient* client) override { std::erase(waiting, client); }
    std::vector<IFileKeyVerificationClient*> waiting;
};

class CUploads : public IUploadTarget {
public:
    void StartStreamingTransfer(std::unique_ptr<CStreamingSourceHandlerClient> client, uint32_t, const std::string&,
                                const std::string&, const SContentInfo&, int64_t, int64_t, int64_t,
                                const std::string& md5) override {
        CheckMd5(md5);
        running.push_back(std::move(client));
    }
    void SendError(uint32_t, const std::string&) override {}
    void NotifyFSAMessage(const std::string&) override {}
    std::vector<std::unique_ptr<CStreamingSourceHandlerClient>> running;
};

class CPeer : public IPeerConnection {
public:
    uint32_t Send(CMessage&) override { return 1; }
    int Descriptor() const override { return 3; }
    int64_t PeerId() const override { return 7; }
    void Post(std::function<void()> task) override { posted.push_back(std::move(task)); }
    void RunPosted() {
        std::vector<std::function<void()>> tasks;
        tasks.swap(posted);
        for (auto& t : tasks) t();
    }
    std::vector<std::function<void()>> posted;
};

// The private folder of the cache: made once per process inside TMPDIR, emptied after each input.
const std::string& Root() {
    static const std::string* root = [] {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lan-server-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        auto* made = new std::string(pattern);
        // Empty after every input: only the folder itself is left to go.
        atexit([] { ::rmdir(Root().c_str()); });
        return made;
    }();
    return *root;
}
std::string CacheFolder() { return Root() + "/cache/.LanCache"; }

// A cache file's name: the md5, or a second, third or fourth writer's "-1" to "-3" form.
bool IsCacheName(const std::string& name) {
    std::string md5 = name.substr(0, 32);
    if (!NormalizePeerMd5(md5) || md5 != name.substr(0, 32)) return false;
    const std::string rest = name.substr(32);
    return rest.empty() || rest == "-1" || rest == "-2" || rest == "-3";
}

// Where the transfer service would take the cache's content: the path is checked before anything
// is written, then the bytes are written to it.
class CFileSink : public IFileTransferHandler {
public:
    CFileSink(const std::string& path, int64_t size) : m_Size(size) {
        const std::filesystem::path p(path);
        VELKO_FUZZ_CHECK(p.parent_path() == CacheFolder() && IsCacheName(p.filename()));
        m_Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    ~CFileSink() override {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    int DepositChunk(const void* data, uint32_t length) override {
        VELKO_FUZZ_CHECK(!m_Ended);
        if (m_Fd < 0 || ::write(m_Fd, data, length) != ssize_t(length)) return End(1);
        m_Copied += length;
        if (int64_t(m_Copied) > m_Size) return End(1);
        return int64_t(m_Copied) == m_Size ? End(2) : 0;
    }
    uint64_t BytesCopied() override { return m_Copied; }
    void Abort(const std::string&) override {
        VELKO_FUZZ_CHECK(!m_Ended);
        End(1);
    }

private:
    int End(int result) {
        m_Ended = true;
        return result;
    }
    const int64_t m_Size;
    int m_Fd = -1;
    uint64_t m_Copied = 0;
    bool m_Ended = false;
};

class CCacheLink : public CLanSyncAPI {
public:
    bool SendFsaMessage(uint16_t, uint32_t, const std::string&) override { return true; }
    uint32_t SendFsaRequest(uint16_t, const std::string&, TResponseHandler) override { return 0; }
    void ResetFsaResponseHandler(uint32_t) override {}
    IFileTransferHandler* InitLanDownload(const DownloadRequest& request) override {
        sinks.push_back(std::make_unique<CFileSink>(request.cacheFilePath, request.size));
        return sinks.back().get();
    }
    std::vector<std::unique_ptr<CFileSink>> sinks;
};

class CRows : public ICachedFileRecords {
public:
    std::vector<SCachedFileRow> List() override { return rows; }
    bool Has(const std::string& md5) override {
        for (const auto& row : rows)
            if (row.md5 == md5) return true;
        return false;
    }
    void Record(const SCachedFileRow& row) override {
        CheckMd5(row.md5);
        Remove(row.md5);
        rows.push_back(row);
    }
    void Remove(const std::string& md5) override {
        std::erase_if(rows, [&](const SCachedFileRow& r) { return r.md5 == md5; });
    }
    std::vector<SCachedFileRow> rows;
};

// A push as the server engine reads it.
void Push(ILanCacheView& cache, CDownloadHandler& download, const CMessage& message) {
    DownloadRequest request;
    if (ReadPushRequest(message, download, request)) cache.StartTransfer(download, request);
}

// Only the cache's folders and its files are in the private folder.
void CheckPrivateFolder() {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(Root(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::filesystem::path& p = it->path();
        if (p == Root() + "/cache" || p == CacheFolder()) continue;
        VELKO_FUZZ_CHECK(p.parent_path() == CacheFolder() && IsCacheName(p.filename()));
        VELKO_FUZZ_CHECK(it->is_regular_file() && !it->is_symlink());
    }
    VELKO_FUZZ_CHECK(!error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    CContent content;
    CCache cache;
    CKeys keys;
    CPeer peer;
    CUploads target;
    CCacheLink cacheLink;
    CRows rows;
    {
        // Two cache files fit; a third push evicts the least recently used.
        CCacheManager lanCache(&cacheLink, &rows, true, CacheFolder(), 2 * CCacheManager::kMinimumSize + 10,
                               [](const std::string&) { return int64_t(1) << 40; });
        CCacheManagerView lanCacheView(lanCache);
        CDownloadHandler download(&cacheLink);
        download.Initialize(&peer, nullptr, nullptr);
        CUploadQueue queue;
        queue.Initialize(&target, &content, &cache, &keys, &peer);
        CharBuffer input;
        input.Append(data, size);
        CMessage message;
        while (message.Take(input) == EFrameStatus::kMessage) {
            switch (message.Type()) {
            case fsa_req_receive_file: queue.ProcessRequestMessage(message); break;
            case fsa_req_has_file_check: AnswerHasFileCheck(&content, message); break;
            case fsa_ping:
                if (!keys.waiting.empty()) {
                    IFileKeyVerificationClient* client = keys.waiting.front();
                    keys.waiting.erase(keys.waiting.begin());
                    client->OnFileKeyVerificationFinished(message.Id() % 2 == 0);
                }
                break;
            case fsa_pong:
                if (!target.running.empty()) {
                    target.running.front()->TransferFinished();
                    target.running.erase(target.running.begin());
                }
                break;
            case fsa_receive_error: peer.RunPosted(); break;
            case fsa_req_send_file: Push(lanCacheView, download, message); break;
            case fsa_push_chunk: download.HandleChunk(message); break;
            case fsa_send_error: download.HandleError(message); break;
            default: break;
            }
            if (queue.ActiveCount() > CUploadQueue::kMaxActive) abort();
        }
        peer.RunPosted();
        queue.Halt();
        if (!keys.waiting.empty()) abort();
        download.Halt();
        lanCache.Halt();
        CheckPrivateFolder();
    }
    std::error_code error;
    std::filesystem::remove_all(Root() + "/cache", error);
    target.running.clear();
    peer.RunPosted();
    return 0;
}
