// What a LAN peer sends to the serving side: the input is the received stream, cut into messages
// by the frame reader and routed as the server engine routes them (file requests to the
// connection's upload queue, has-file checks to their answer), with a recording sync module,
// cache and key check behind them. Other message types drive the queue's outside events: a key
// verdict, an upload ending, the posted steps running. Whatever comes, nothing crashes, no md5
// that is not 32 lower-case hex digits reaches the sync module or names a cache file (so no path
// leaves the cache folder), the active count never passes five, and Halt leaves no question open.
#include <cstdlib>
#include <string>
#include <vector>

#include "Agent/lan/Frame.h"
#include "Agent/lan/server/ServerServices.h"
#include "Agent/lan/server/UploadQueue.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    CContent content;
    CCache cache;
    CKeys keys;
    CPeer peer;
    CUploads target;
    {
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
            default: break;
            }
            if (queue.ActiveCount() > CUploadQueue::kMaxActive) abort();
        }
        peer.RunPosted();
        queue.Halt();
        if (!keys.waiting.empty()) abort();
    }
    target.running.clear();
    peer.RunPosted();
    return 0;
}
