#pragma once
// Message framing of the service protocol. Every message is a 14-byte big-endian header
//
//     offset size field
//     0      2    magic   "KX"
//     2      4    length  whole frame: payload length + 14
//     6      2    flags   priority (bits 0-2), compressed (bit 3), other bits carried unchanged
//     8      2    type    message type (MessageTypes.h)
//     10     4    id      message id; a reply carries the id of the request it answers
//
// followed by the payload. A compressed payload is the u32 uncompressed length and one gzip
// stream (an empty payload is just the four zero bytes).
//
// CMessage holds its whole payload in memory; CMessageProvider streams its payload from content
// providers in parts of at most 64 KiB; CMessageReader cuts a received byte stream back into
// CMessage objects.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Agent/shell/transport/ContentProviders.h"
#include "common/base/RefCounted.h"
#include "common/text/Buffer.h"

namespace velko {

inline constexpr uint32_t kMessageHeaderSize = 14;
inline constexpr uint8_t kMessageMagic[2] = {'K', 'X'};

// Flag word bits.
inline constexpr uint16_t kMessagePriorityMask = 0x0007;  // 0 is sent and dispatched first
inline constexpr uint16_t kMessageCompressed = 0x0008;
inline constexpr uint16_t kMessageChunkedOpen = 0x0030;  // both bits open a chunked upload
inline constexpr uint16_t kMessageSizePrefixed = 0x0040;
inline constexpr uint16_t kMessageHeld = 0x0080;

// A streamed message is produced in parts of at most this many bytes, header included.
inline constexpr uint32_t kMessagePartSize = 65536;

// Bounds on what the peer may announce, checked as soon as the header (or a compressed payload's
// size) arrives, before the payload is gathered or inflated. A received message is held whole,
// and its handler usually copies it once more, so these bounds are what one hostile frame may
// cost: a frame, or a gzip stream of a few KB, at 256 MiB cost the agent hundreds of MB at once.
// What the service sends whole is a document (a request, a reply, a project's listing, a list);
// file content and the longer listings travel as chunks of at most 64 KiB. 16 MiB holds the
// listing of a project of some 80,000 items; the frame bound leaves room for the size prefix and
// deflate's overhead on content that does not compress (5 bytes per 16 KiB block).
inline constexpr uint32_t kMaxUncompressedLength = 16u * 1024 * 1024;
inline constexpr uint32_t kMaxFrameLength = kMaxUncompressedLength + kMessagePartSize;

// Anything the output queue can send.
class CPayloadProvider : public CReferenceCounted {
public:
    ~CPayloadProvider() override = default;
    // Logs the message as it is sent (level 4).
    virtual void Dump() const = 0;
    virtual std::string TraceInfo() const = 0;
    virtual int Priority() const = 0;
    // Appends the next part of the frame; true while more remains to be written.
    virtual bool WritePayloadPart(CBuffer& output) = 0;
    virtual bool IsLastChunk() const { return true; }
    // Non-zero (an errno value) once the provider had to stop inside a frame whose header and
    // first bytes are already in the stream. The frame can never be completed, so nothing may
    // follow it on this connection: the connection has to be closed.
    virtual int StreamError() const { return 0; }
};

class CMessageBase : public CPayloadProvider {
public:
    explicit CMessageBase(uint16_t type = 0, uint32_t id = 0, uint16_t flags = 0)
        : m_Type(type), m_Id(id), m_Flags(flags) {}

    uint16_t Type() const { return m_Type; }
    uint32_t Id() const { return m_Id; }
    uint16_t Flags() const { return m_Flags; }
    void SetType(uint16_t type) { m_Type = type; }
    void SetId(uint32_t id) { m_Id = id; }
    void SetFlags(uint16_t flags) { m_Flags = flags; }
    void SetPriority(int priority) {
        m_Flags = uint16_t((m_Flags & ~kMessagePriorityMask) | (priority & kMessagePriorityMask));
    }
    bool IsCompressed() const { return (m_Flags & kMessageCompressed) != 0; }

    // "Sending: [" TraceInfo "]" at level 4; never for type 60 (file chunks).
    void Dump() const override;
    // name "(" type ") ID " id " priority " priority " flags " flags; hexadecimal with "0x".
    std::string TraceInfo() const override;
    int Priority() const override { return m_Flags & kMessagePriorityMask; }

    // Appends the header of a frame with this payload length. False, with the output as before,
    // when it cannot grow or the length does not fit a frame.
    bool WriteHeader(uint32_t payloadLength, CBuffer& output) const;

protected:
    uint16_t m_Type;
    uint32_t m_Id;
    uint16_t m_Flags;
};

// Spare payload blocks of one reader, handed back by its messages when they go (on any thread).
// A large payload copied into a fresh block costs more than the copy itself: glibc serves such a
// block from new pages (an mmap, or a heap top that it trims again when the block is freed), so
// every page of every large message is faulted in and released again. A few blocks kept from
// the messages just dropped stay mapped and take the next large payloads.
class CPayloadBlockPool : public CReferenceCounted {
public:
    // Smaller blocks come cheaply from malloc's own free lists; larger ones are rare and would
    // hold too much memory while the connection idles.
    static constexpr uint32_t kMinimumBlock = 128 * 1024;
    static constexpr uint32_t kMaximumBlock = 4 * 1024 * 1024;
    static constexpr size_t kMaximumBlocks = 4;

    // Gives buffer, which must hold no block, the smallest spare block of at least n bytes (with
    // largest, the largest one). False, with the buffer as before, when none is that large.
    bool Take(CBuffer& buffer, uint32_t n, bool largest = false);
    // Keeps the buffer's block, emptied, when its size is worth keeping and a place is free or
    // held by a smaller block (which the buffer then gets instead). Attached blocks are never kept.
    void Give(CBuffer& buffer);
    size_t Count() const;
    uint64_t Bytes() const;

private:
    mutable std::mutex m_Mutex;
    CBuffer m_Blocks[kMaximumBlocks];
};

// A message with its whole payload in memory: every received message, and most sent ones.
class CMessage : public CMessageBase {
public:
    explicit CMessage(uint16_t type = 0, uint32_t id = 0, uint16_t flags = 0) : CMessageBase(type, id, flags) {}
    CMessage(uint16_t type, uint32_t id, uint16_t flags, const std::string& payload);
    // Type, id, flags and the unread payload.
    CMessage(const CMessage& other);
    CMessage& operator=(const CMessage&) = delete;
    // A received message hands its payload block back to its reader's pool.
    ~CMessage() override;

    // The payload is the bytes between the read position and the end.
    CBuffer& Payload() { return m_Payload; }
    const CBuffer& Payload() const { return m_Payload; }
    std::string PayloadString() const;

    // Appends the whole frame, compressing the payload when bit 3 is set. False, with the output
    // as before, when compression fails or the output cannot grow.
    bool Write(CBuffer& output) const;
    // Writes the whole frame; always false: nothing remains afterwards.
    bool WritePayloadPart(CBuffer& output) override;

private:
    friend class CMessageReader;

    CBuffer m_Payload;
    CSmartPtr<CPayloadBlockPool*> m_Pool;
};

// A message whose payload is the concatenation of content providers, sent in parts.
//
// The header announces the providers' total size before the first part goes out. When a provider
// fails in the first part, the message is replaced by an error message of the same type and id
// carrying the system's text for the error. When it fails later (a file changed in the middle of
// the upload), the frame can be neither completed nor replaced: the message then stops, reports
// StreamError, and the output queue refuses to write anything further, so the connection closes
// with a truncated last frame instead of sending bytes that would be read as a wrong payload or
// as the next frame.
class CMessageProvider : public CMessageBase {
public:
    using CMessageBase::CMessageBase;

    void AddProvider(const CSmartPtr<CContentProvider*>& provider) { m_Container->Add(provider); }
    CContentProviderContainer& Container() { return *m_Container; }

    // u32 uncompressed length, then content the caller already compressed; sets bit 3. False,
    // adding nothing, when the length does not fit 32 bits.
    bool SetCompressedPayload(const CSmartPtr<CContentProvider*>& provider, uint64_t uncompressedLength);
    // u32 size of the provider's content, then the content; sets bit 6. False, adding nothing,
    // when its size is unknown or does not fit 32 bits.
    bool SetVarSizedPayload(const CSmartPtr<CContentProvider*>& provider);

    bool WritePayloadPart(CBuffer& output) override;
    // Appends a complete frame of this type, id and priority whose payload is the text. Bits that
    // describe a payload form (compressed, size-prefixed) are cleared: the text is plain.
    bool WriteErrorMessage(CBuffer& output, const std::string& text) const;

    int StreamError() const override { return m_StreamError; }
    bool HeaderWritten() const { return m_HeaderWritten; }
    // True once the message was replaced by its error message or broke off. Both may be read
    // on any thread while the writing thread (the connection's) sets them.
    bool Failed() const { return m_Failed.load(std::memory_order_acquire); }
    bool Finished() const { return m_Finished.load(std::memory_order_acquire); }

private:
    bool Fail(CBuffer& output, uint32_t partStart, bool headerInThisPart, int error);

    CSmartPtr<CContentProviderContainer*> m_Container{new CContentProviderContainer};
    bool m_HeaderWritten = false;
    std::atomic<bool> m_Finished{false};
    std::atomic<bool> m_Failed{false};
    int m_StreamError = 0;
    uint64_t m_Announced = 0;
    uint64_t m_Sent = 0;
};

// Cuts a received byte stream into messages. Input stays in the caller's buffer until a whole
// header, and then a whole payload, is there; unless the caller asks for PayloadRoom, which
// gathers a plain payload in the message itself, so that the caller can read the rest of it
// from the connection straight into place.
//
// A stream fault (bad magic, a length below 14, a frame or an announced uncompressed size above
// the bounds, a compressed payload that inflates beyond the size it announced) cannot be skipped:
// no later frame can be found reliably, or the peer lies about sizes to make the agent inflate
// more than it agreed to. The reader then stops, consumes nothing more, and reports the fault
// through Error(); the connection has to be closed. A compressed payload that is damaged or
// inflates to fewer bytes than announced is a broken message: the frame is consumed and dropped,
// and the stream goes on.
class CMessageReader : private CNoncopyable {
public:
    explicit CMessageReader(uint32_t maxFrameLength = kMaxFrameLength,
                            uint32_t maxUncompressedLength = kMaxUncompressedLength)
        : m_MaxFrameLength(maxFrameLength), m_MaxUncompressedLength(maxUncompressedLength) {}

    // A message once a complete frame was consumed, else null.
    CSmartPtr<CMessage*> Read(CBuffer& input);

    // 0, or the errno value of the stream fault: EPROTO (bad magic, length below 14),
    // EMSGSIZE (a bound exceeded, or a payload inflating beyond its announced size), ENOMEM.
    int Error() const { return m_Error; }
    const std::string& ErrorText() const { return m_ErrorText; }
    // Frames dropped because their compressed payload was damaged.
    uint32_t BrokenMessages() const { return m_BrokenMessages; }
    // Payload bytes still expected for the frame whose header was consumed.
    uint32_t Expected() const;
    bool InFrame() const { return m_InFrame; }

    // While the payload of a plain (uncompressed) frame is awaited and input holds no more than
    // part of it: moves that part into the message and returns room there for up to `size` of
    // the bytes still missing (`size` is cut to the room). The caller writes into it and calls
    // CommitPayload with the number written before anything else touches the reader; the next
    // Read hands the message out once the rest is there. Null, changing nothing, otherwise (no
    // frame in progress, a compressed one, a stream fault, or no memory).
    void* PayloadRoom(CBuffer& input, uint32_t& size);
    void CommitPayload(uint32_t n);

    // Drops the unfinished message and any fault: ready for a new connection's stream. The spare
    // payload blocks go with the messages of the old stream.
    void Reset();
    // Where the messages of this stream leave their payload blocks for reuse.
    const CPayloadBlockPool& Spares() const { return *m_Spares; }

private:
    void Fail(int error, const std::string& text);
    CSmartPtr<CMessage*> ReadFrame(CBuffer& input, bool& dropped);
    // Gives a payload of n bytes a spare block when it is large enough to need one.
    void PreparePayload(CMessage& message, uint32_t n);

    const uint32_t m_MaxFrameLength;
    const uint32_t m_MaxUncompressedLength;
    CSmartPtr<CMessage*> m_Current;
    uint32_t m_Expected = 0;
    bool m_InFrame = false;
    // The current payload is gathered in the message (see PayloadRoom), not in the input.
    bool m_Gathering = false;
    int m_Error = 0;
    std::string m_ErrorText;
    uint32_t m_BrokenMessages = 0;
    CSmartPtr<CPayloadBlockPool*> m_Spares{new CPayloadBlockPool};
};

}  // namespace velko
