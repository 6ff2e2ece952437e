/*
 * Lets a test drive a transfer handler without a service or a network. The handler is given the
 * link and the peer by pointer; its reports land in the link's vectors and its messages in the
 * peer's sent, where chunks are also split into ids and data. Calls the handler posts wait for
 * RunPosted, so the test decides when a source's notification takes effect. The link's lock covers
 * its records, while the peer's covers only the posted calls.
 */
#pragma once
// Shared by the transfer handlers' tests: a service link that records what the handlers report
// and opens real streaming sources over local files (counting those it hands out), and a
// connection that records what is sent and keeps posted calls until the test runs them.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent/lan/Payloads.h"
#include "Agent/lan/transfer/UploadHandler.h"
#include "Agent/store/transfer/StreamingSource.h"

namespace velko::lan_test {

struct SItem {
    std::string list;
    int op = -1;
    std::string json;
};

class CRecordingLink : public fsa::CLanSyncAPI {
public:
    uint32_t SendFsaRequest(uint16_t, const std::string&, TResponseHandler) override { return 0; }
    void ResetFsaResponseHandler(uint32_t) override {}
    bool SendFsaMessage(uint16_t type, uint32_t id, const std::string& body) override {
        std::lock_guard lock(m_Mutex);
        notes.push_back({type, id, body});
        return true;
    }
    // Only secondPath is opened; firstPath and contentId are just kept in the recorded request. A
    // failed open records nothing and returns null, which CStreamingSourceHandlerClient takes as a
    // failed start.
    fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest& request) override {
        auto* source = new CTransferStreamingSource(request.dataAvailable);
        // Without a running download the finished file is read, with its check.
        int error = source->Initialize(request.secondPath, request.size, request.modificationTime);
        // Negative values mean that no range was asked for: a pending upload passes -1 for both
        // and skips SetRange. A refused range becomes an error code, so that it shares the
        // clean-up below.
        if (error == 0 && (request.chunkOffset >= 0 || request.range >= 0) &&
            !source->SetRange(request.chunkOffset, request.range))
            error = EINVAL;
        if (error != 0) {
            delete source;
            return nullptr;
        }
        source->SetLinked(linkNext);
        std::lock_guard lock(m_Mutex);
        requests.push_back(request);
        open.insert(source);
        return source;
    }
    void ReleaseStreamingSource(fsa::IStreamingSource* source) override {
        {
            // The block ends the lock before the delete, so the source's destructor does not run
            // under m_Mutex. A pointer that is not in open counts in unknownReleases as well as in
            // released.
            std::lock_guard lock(m_Mutex);
            if (!open.erase(source)) ++unknownReleases;
            ++released;
        }
        delete static_cast<CTransferStreamingSource*>(source);
    }
    void NotifyLanSyncListItemUpdate(const char* list, int op, const std::string& item) override {
        std::lock_guard lock(m_Mutex);
        items.push_back({list, op, item});
    }
    void NotifyFSAMessage(const std::string& text) override {
        std::lock_guard lock(m_Mutex);
        messages.push_back(text);
    }

    std::vector<SItem> Items() {
        std::lock_guard lock(m_Mutex);
        return items;
    }
    size_t Open() {
        std::lock_guard lock(m_Mutex);
        return open.size();
    }
    // The pointers come in address order, not in the order of opening, and are good only until the
    // handler releases the source.
    std::vector<CTransferStreamingSource*> Sources() {
        std::lock_guard lock(m_Mutex);
        std::vector<CTransferStreamingSource*> out;
        for (auto* s : open) out.push_back(static_cast<CTransferStreamingSource*>(s));
        return out;
    }

    struct SNote {
        uint16_t type;
        uint32_t id;
        std::string body;
    };
    bool linkNext = false;  // the next sources behave as if a download still wrote the file
    std::mutex m_Mutex;
    std::vector<SNote> notes;
    std::vector<fsa::StreamingRequest> requests;
    std::set<fsa::IStreamingSource*> open;
    std::vector<SItem> items;
    std::vector<std::string> messages;
    int released = 0;
    int unknownReleases = 0;
};

struct SSent {
    fsa::EMessageType type = fsa::fsa_undefined;
    std::string payload;
    // For chunks.
    uint32_t transferId = 0;
    uint32_t chunkId = 0;
    std::string data;
};

class CRecordingPeer : public fsa::IPeerConnection {
public:
    uint32_t Send(fsa::CMessage& message) override {
        // 0 means not sent, which is how CUploadHandler::SendRequest reads it. Clearing approved
        // lets a test take that path.
        if (!approved) return 0;
        SSent s;
        s.type = message.Type();
        // Copied out, because the upload handler fills the same buffer again for its next chunk.
        s.payload.assign(reinterpret_cast<const char*>(message.Payload().Data()), size_t(message.Payload().Size()));
        if (s.type == fsa::fsa_push_chunk) {
            const fsa::SPayload p = fsa::ReadPayload(message, fsa::ESide::kClient);
            s.transferId = p.transferId;
            s.chunkId = p.chunkId;
            s.data.assign(reinterpret_cast<const char*>(p.data), size_t(p.dataSize));
        }
        sent.push_back(std::move(s));
        return ++m_Counter;
    }
    int Descriptor() const override { return 17; }
    int64_t PeerId() const override { return 4242; }
    void Post(std::function<void()> task) override {
        std::lock_guard lock(m_Mutex);
        m_Posted.push_back(std::move(task));
    }
    // Runs what was posted so far; the count run.
    size_t RunPosted() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_Mutex);
            // Taken out under the lock but run without it: a task may post again, which would
            // deadlock otherwise. What it posts waits for the next call.
            tasks.swap(m_Posted);
        }
        for (auto& t : tasks) t();
        return tasks.size();
    }
    size_t Posted() {
        std::lock_guard lock(m_Mutex);
        return m_Posted.size();
    }
    std::vector<SSent> Of(fsa::EMessageType type) const {
        std::vector<SSent> out;
        for (const auto& s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }

    bool approved = true;
    // Written without a lock, so read it only while no handler is sending.
    std::vector<SSent> sent;

private:
    uint32_t m_Counter = 0;
    std::mutex m_Mutex;
    std::vector<std::function<void()>> m_Posted;
};

inline fsa::CMessage Message(fsa::EMessageType type, const std::string& payload) {
    fsa::CMessage m(type);
    m.SetPayload(payload);
    return m;
}

// The body of a chunk message: transfer and chunk id (big-endian), then the data.
inline std::string Chunk(uint32_t transferId, uint32_t chunkId, const std::string& data) {
    // For example, Chunk(2, 258, "b") gives 0 0 0 2, then 0 0 1 2, then b.
    std::string b;
    for (uint32_t v : {transferId, chunkId})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

}  // namespace velko::lan_test
