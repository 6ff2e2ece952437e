/*
 * Test support that checks uploads from the receiving side. The transport collects outgoing
 * messages and provider payloads as one byte string, which is cut into frames and then folded into
 * one record per file id, so a test can compare content, chunk order and closing XML with what it
 * handed in. Sink and finish recorder store callbacks for later lookup by name or file id.
 * Recorders and transport each guard their state with a mutex, so a test can read while other
 * threads send or report. The byte generators give repeatable input.
 */
#pragma once
// For the chunk module's tests: a session over a transport that keeps what was sent as wire
// frames, a reader of those frames back into uploads (an independent reading of the format),
// a recorder of events and completions, and content providers that fail on demand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Agent/shell/session/SessionTestSupport.h"
#include "Agent/store/ChunkModule.h"
#include "common/text/ResumableMd5.h"

namespace velko::chunk_test {

// A frame without its wire header; the payload is still compressed if the flags say so.
struct SFrame {
    unsigned type = 0, id = 0, flags = 0;
    std::string payload;
};

// Big-endian read. The cast to uint8_t comes before widening because a plain char of 0x80 or more
// may be negative and would fill the upper bits with ones. The caller must make sure that four
// bytes exist at `at`.
inline uint32_t Get32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint32_t(uint8_t(s[at + 3]));
}
inline uint64_t Get64(const std::string& s, size_t at) { return uint64_t(Get32(s, at)) << 32 | Get32(s, at + 4); }

// Cuts a byte stream into frames; false when it does not end on a frame boundary.
inline bool CutFrames(const std::string& wire, std::vector<SFrame>& out) {
    size_t at = 0;
    // The header takes 14 bytes: two marker bytes, length at 2, flags at 6, type at 8, id at 10.
    // The length counts the header too, so a frame of length 20 carries 6 payload bytes and the
    // next one starts 20 bytes on.
    while (at + 14 <= wire.size()) {
        if (wire[at] != 'K' || wire[at + 1] != 'X') return false;
        const uint32_t length = Get32(wire, at + 2);
        // A length below 14 would make `length - 14` wrap around, and a length of 0 would keep the
        // loop on the same spot. Frames cut before a failure stay in `out`.
        if (length < 14 || at + length > wire.size()) return false;
        SFrame f;
        f.flags = unsigned(uint8_t(wire[at + 6])) << 8 | uint8_t(wire[at + 7]);
        f.type = unsigned(uint8_t(wire[at + 8])) << 8 | uint8_t(wire[at + 9]);
        f.id = Get32(wire, at + 10);
        f.payload = wire.substr(at + 14, length - 14);
        out.push_back(std::move(f));
        at += length;
    }
    return at == wire.size();
}

inline std::string Md5Hex(const std::string& bytes) {
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
    md5->Update(bytes.data(), bytes.size());
    return md5->Final();
}

// One upload as read back from the frames.
struct SUpload {
    unsigned requestId = 0, requestType = 0, requestFlags = 0;
    uint64_t size = 0;
    uint32_t fileId = 0;
    std::string body;  // the caller's body after the prefix
    std::string content;
    size_t chunks = 0, compressedChunks = 0;
    std::vector<uint32_t> chunkLengths;
    // Also cleared by a length mismatch or a failed decompression, not just by a wrong chunk id;
    // once false it stays false for that record.
    bool chunkOrderOk = true;
    bool ended = false;
    std::string endXml, endMd5, endError;
};

// Takes the text of the first such element, with no entity decoding. In `<md5>ab</md5>` the tags
// are found at 0 and 7, so the result is 2 characters from position 5. A missing element and an
// empty one both give an empty string.
inline std::string XmlElement(const std::string& xml, const std::string& name) {
    const size_t b = xml.find("<" + name + ">");
    const size_t e = xml.find("</" + name + ">");
    if (b == std::string::npos || e == std::string::npos) return {};
    return xml.substr(b + name.size() + 2, e - b - name.size() - 2);
}

// Uploads by file id, in the order their requests appear; `order` lists the file id of every
// chunk in wire order.
inline std::map<uint32_t, SUpload> ReadUploads(const std::vector<SFrame>& frames, std::vector<uint32_t>* order = nullptr) {
    std::map<uint32_t, SUpload> uploads;
    for (const SFrame& f : frames) {
        // Every bit of the mask has to be set, so a frame with only some of them is not taken for
        // an upload request. The 12 bytes are the 64-bit size and the 32-bit file id.
        if ((f.flags & kMessageChunkedOpen) == kMessageChunkedOpen && f.payload.size() >= 12) {
            SUpload u;
            u.requestId = f.id;
            u.requestType = f.type;
            u.requestFlags = f.flags;
            u.size = Get64(f.payload, 0);
            u.fileId = Get32(f.payload, 8);
            u.body = f.payload.substr(12);
            // Replaces any record already held under this id, including chunks counted so far.
            uploads[u.fileId] = u;
        } else if (f.type == msgtype::cl_post_file_chunk && f.payload.size() >= 12) {
            const uint32_t fileId = Get32(f.payload, 0), chunkId = Get32(f.payload, 4), length = Get32(f.payload, 8);
            // A chunk whose id had no request still gets a record, recognisable by its zero
            // request fields.
            SUpload& u = uploads[fileId];
            // `chunks` doubles as the next expected id, counting from 0: ids 0, 1, 3 fail at the
            // third chunk, where 2 was expected.
            if (chunkId != u.chunks) u.chunkOrderOk = false;
            std::string data = f.payload.substr(12);
            if (f.flags & kMessageCompressed) {
                ++u.compressedChunks;
                CBuffer inflated;
                // Compressed data starts with its own 32-bit unpacked length, which must agree
                // with the one in the chunk header; the packed bytes follow it.
                if (data.size() < 4 || Get32(data, 0) != length || !inflated.Uncompress(data.data() + 4, data.size() - 4))
                    u.chunkOrderOk = false;
                data.assign(reinterpret_cast<const char*>(inflated.Data()), inflated.Size());
            }
            if (data.size() != length) u.chunkOrderOk = false;
            u.content += data;
            u.chunkLengths.push_back(length);
            ++u.chunks;
            if (order) order->push_back(fileId);
        } else if (f.type == msgtype::cl_post_file_chunk_end) {
            // The leading zero keeps stoul from throwing when the element is missing or empty:
            // that reads as id 0, while "7" becomes "07" and is still 7, as the base is decimal.
            const uint32_t fileId = uint32_t(std::stoul("0" + XmlElement(f.payload, "fileid")));
            SUpload& u = uploads[fileId];
            u.ended = true;
            u.endXml = f.payload;
            u.endMd5 = XmlElement(f.payload, "md5");
            u.endError = XmlElement(f.payload, "error");
        }
    }
    return uploads;
}

// Keeps every frame sent; payload providers are written out at once (a connection that never
// waits) unless `stall` keeps them queued, as a connection whose peer stopped reading.
class CWireTransport : public session_test::CFakeTransport {
public:
    bool Send(const CMessage& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!Accept(message.Type())) return false;
        CBuffer b;
        message.Write(b);
        wire.append(reinterpret_cast<const char*>(b.Data()), b.Size());
        return true;
    }
    bool Send(const CSmartPtr<CPayloadProvider*>& provider) override {
        std::lock_guard<std::mutex> lock(mutex);
        const CMessageBase* base = dynamic_cast<const CMessageBase*>(provider.Get());
        // A provider that is not a message is checked as type 0.
        if (!Accept(base ? base->Type() : 0)) return false;
        // Only providers are held back; plain messages still reach the wire during a stall and so
        // overtake queued ones.
        if (stall) queued.push_back(provider);
        else Write(provider);
        return true;
    }
    // Writes what a stalled connection kept.
    void Drain() {
        // Writes in queue order without asking Accept again, and leaves `stall` as it is.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& p : queued) Write(p);
        queued.clear();
    }
    std::vector<SFrame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SFrame> out;
        // A broken stream marks the test as failed but still returns the frames cut up to that
        // point.
        EXPECT_TRUE(CutFrames(wire, out));
        return out;
    }
    size_t CountOfType(unsigned type) {
        size_t n = 0;
        // Takes no lock itself, because Frames() does and std::mutex cannot be locked twice by one
        // thread.
        for (const auto& f : Frames()) n += f.type == type;
        return n;
    }

    std::mutex mutex;
    std::string wire;
    std::vector<CSmartPtr<CPayloadProvider*>> queued;
    bool stall = false;
    // Messages of these types are refused (the link is gone for them).
    std::vector<unsigned> refuseTypes;
    bool refuseAll = false;

private:
    // Reads the refusal settings, so both Send overloads call it with the mutex held.
    bool Accept(unsigned type) {
        if (refuseAll) return false;
        for (unsigned t : refuseTypes)
            if (t == type) return false;
        return true;
    }
    // Runs the provider to its end under the caller's lock, so a provider must not send through
    // this transport while producing its payload. The wire is extended once at the end, which
    // keeps the payload in one piece.
    void Write(const CSmartPtr<CPayloadProvider*>& provider) {
        CBuffer b;
        while (provider->WritePayloadPart(b)) {
        }
        wire.append(reinterpret_cast<const char*>(b.Data()), b.Size());
    }
};

struct SEvent {
    std::string name;
    std::map<std::string, std::string> values;
    bool coalesced = false;
};

class CRecordingSink : public IChunkEventSink {
public:
    void Post(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
              const char* coalesceKey) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the presence of a coalesce key is kept, not its text. If a name occurs twice in
        // `values`, the map keeps the first.
        SEvent e{name, {values.begin(), values.end()}, coalesceKey != nullptr};
        events.push_back(std::move(e));
    }
    std::vector<SEvent> Named(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SEvent> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::mutex mutex;
    std::vector<SEvent> events;
};

struct SFinished {
    unsigned fileId;
    CChunkService::EResult result;
    unsigned long long size, sent;
};

// Records the completions of the uploads it starts.
class CFinishRecorder {
public:
    TChunkFinishedFunction Function() {
        // Captures `this`, so the recorder has to outlive every upload that holds the function.
        return [this](unsigned id, CChunkService::EResult r, unsigned long long size, unsigned long long sent) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({id, r, size, sent});
        };
    }
    std::vector<SFinished> For(unsigned fileId) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SFinished> out;
        for (const auto& c : calls)
            if (c.fileId == fileId) out.push_back(c);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    std::mutex mutex;
    std::vector<SFinished> calls;
};

// Content that fails with `error` once `goodBytes` were delivered.
class CFailingContent : public CContentProvider {
public:
    CFailingContent(std::string bytes, size_t goodBytes, int error)
        : m_Bytes(std::move(bytes)), m_Good(goodBytes), m_Error(error) {}
    uint64_t Size() const override { return m_Bytes.size() - m_At; }
    bool IsWritten() const override { return m_At == m_Bytes.size(); }
    int Write(CBuffer& output, uint32_t maximum) override {
        // Jumping to the end makes IsWritten() true and Size() zero together with the error, so
        // the content counts as finished. With 10 bytes, 4 good and a maximum of 3, the calls
        // deliver 3, then 1, then the error. If `goodBytes` covers everything, the error comes
        // only on a call made after the last byte.
        if (m_At >= m_Good) {
            m_At = m_Bytes.size();
            return m_Error;
        }
        const size_t n = std::min<size_t>({maximum, m_Bytes.size() - m_At, m_Good - m_At});
        output.Put(m_Bytes.data() + m_At, n);
        m_At += n;
        return 0;
    }

private:
    std::string m_Bytes;
    size_t m_At = 0, m_Good;
    int m_Error;
};

inline CSmartPtr<CContentProvider*> MemoryContent(const std::string& bytes) {
    return CSmartPtr<CContentProvider*>(new CBufferContentProvider(bytes.data(), bytes.size()));
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The added 1 gives seed 0 a nonzero state; from zero, the shifts and xors below would yield
    // nothing but zeros. The same seed repeats the same bytes, and a shorter result is a prefix of
    // a longer one.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = char(x >> 24);
    }
    return s;
}

inline std::string TextBytes(size_t n) {
    std::string s;
    for (unsigned line = 0; s.size() < n; ++line)
        s += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    // The loop stops at or past `n`, so the cut gives the exact size and may end in the middle of
    // a line.
    s.resize(n);
    return s;
}

}  // namespace velko::chunk_test
