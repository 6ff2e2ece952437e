// What a LAN peer sends into one connection's transfers: the input is the received stream, cut
// into messages by the frame reader and routed as the engines route them (chunks and send errors
// to the file inbox, starts, receive errors and aborts to the upload handler, an approval to the
// inbox's resume), with an output drain after every message. Before the stream the connection has
// three downloads, three files being served and two pushes waiting for the peer. Whatever comes,
// nothing crashes, no sink is told twice or used after it was told, every sink has been told once
// the connection is gone, and every source opened has been given back.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Agent/lan/Frame.h"
#include "Agent/lan/transfer/FileInbox.h"
#include "Agent/lan/transfer/UploadHandler.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::fsa;

namespace {

// Content of a fixed size, read from memory.
class CMemorySource : public IStreamingSource {
public:
    explicit CMemorySource(int64_t size) : m_Size(size) {}
    SReadResult Read(void*, size_t capacity) override {
        if (m_Closed) return {kReadFailed, 0};
        int64_t n = std::min<int64_t>(int64_t(capacity), m_Size - m_Position);
        if (m_Left >= 0) n = std::min(n, m_Left);
        if (n <= 0) return {kReadEnd, 0};
        m_Position += n;
        if (m_Left >= 0) m_Left -= n;
        return {kReadData, size_t(n)};
    }
    void Close() override { m_Closed = true; }
    bool SetOffset(int64_t offset) override {
        if (offset < 0) return false;
        m_Position = offset;
        return true;
    }
    void SetBytesLeft(int64_t count) override { m_Left = count; }

private:
    int64_t m_Size;
    int64_t m_Position = 0;
    int64_t m_Left = -1;
    bool m_Closed = false;
};

class CFuzzLink : public CLanSyncAPI {
public:
    bool SendFsaMessage(uint16_t, uint32_t, const std::string&) override { return false; }
    uint32_t SendFsaRequest(uint16_t, const std::string&, TResponseHandler) override { return 0; }
    void ResetFsaResponseHandler(uint32_t) override {}
    IStreamingSource* InitStreamingSource(const StreamingRequest& request) override {
        auto* source = new CMemorySource(request.size);
        open.insert(source);
        return source;
    }
    void ReleaseStreamingSource(IStreamingSource* source) override {
        VELKO_FUZZ_CHECK(open.erase(source) == 1);
        delete static_cast<CMemorySource*>(source);
    }
    std::set<IStreamingSource*> open;
};

class CPeer : public IPeerConnection {
public:
    uint32_t Send(CMessage& message) override {
        VELKO_FUZZ_CHECK(message.Payload().Size() + kFrameHeaderSize <= kMaxFrameLength);
        return ++m_Sent;
    }
    int Descriptor() const override { return 3; }
    int64_t PeerId() const override { return 9; }
    void Post(std::function<void()>) override {}

private:
    uint32_t m_Sent = 0;
};

class CSink : public IFileTransferHandler {
public:
    int DepositChunk(const void*, uint32_t length) override {
        VELKO_FUZZ_CHECK(told == 0);
        received += length;
        if (length == 0 || received >= 1000000) {
            ++told;
            return 2;
        }
        return 0;
    }
    uint64_t BytesCopied() override { return received; }
    void Abort(const std::string&) override {
        VELKO_FUZZ_CHECK(told == 0);
        ++told;
    }
    uint64_t received = 0;
    int told = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    CFuzzLink service;
    CPeer peer;
    std::vector<CSink> sinks(3);
    {
        CFileInbox inbox(&service);
        CUploadHandler upload(&service, &peer);
        inbox.Initialize(&peer, nullptr, nullptr);
        for (uint32_t i = 0; i < sinks.size(); ++i) {
            inbox.BeginFileTransfer(SLanFileRequest("/d", 1, 100 + i, "f", 1000000, 0, "m", "p", "s", 9, "k", 0, false,
                                                    false, -1, -1, &sinks[i]));
        }
        SContentInfo info;
        info.size = 700000;
        for (uint32_t id = 1; id <= 3; ++id) {
            upload.StartStreamingTransfer(std::make_unique<CStreamingSourceHandlerClient>(), id, "p", "s", info, 0, -1,
                                          -1, "m");
        }
        for (uint32_t id = 10; id <= 11; ++id) {
            CUploadHandler::Request request;
            request.transferId = id;
            request.projectId = request.parentId = request.projectPath = "p";
            request.md5 = "m";
            request.size = 700000;
            upload.RequestStreamingUpload(request, info);
        }
        CharBuffer input;
        input.Append(data, size);
        CMessage message;
        while (message.Take(input) == EFrameStatus::kMessage) {
            switch (message.Type()) {
            case fsa_connection_approved: inbox.NotifyFsaConnected(); break;
            case fsa_start_send_file: upload.HandleStartPendingTransfer(message); break;
            case fsa_receive_error: upload.HandleError(message); break;
            case fsa_req_abort_receive: upload.HandleAbort(message); break;
            case fsa_send_error: inbox.HandleError(message); break;
            case fsa_push_chunk: inbox.HandleChunk(message); break;
            case fsa_pong: inbox.AbortTransferByServerTransferId(uint32_t(message.Id() % 4 + 100)); break;
            case fsa_ping: inbox.NotifyServerDisconnected(); break;
            default: break;
            }
            upload.QueueChunks();
        }
        inbox.Halt();
        upload.Detach(ERR_CONTENT_NEEDED);
        VELKO_FUZZ_CHECK(upload.TransferCount() == 0);
        VELKO_FUZZ_CHECK(inbox.TransferCount() == 0);
    }
    for (const CSink& sink : sinks) VELKO_FUZZ_CHECK(sink.told == 1);
    VELKO_FUZZ_CHECK(service.open.empty());
    return 0;
}
