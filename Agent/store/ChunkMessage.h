#pragma once
// One chunk of a chunked upload as it goes on the wire: a complete type-60 frame (message
// header, the 12-byte chunk header, the chunk bytes, plain or compressed) built in buffers that
// the chunk module reuses once the connection has let go of the message.
//
// Threads: built by the chunk module under its lock; written into the output by the connection
// (WritePayloadPart) while the output queue holds it. The module touches it again only after
// the queue dropped its reference (RefCount() back at 1).
#include <cstdint>
#include <memory>

#include "Agent/shell/transport/Message.h"
#include "common/text/Buffer.h"

namespace velko {

class CContentProvider;

// A first chunk's compression trial made before its upload starts: the bytes tried and whether
// their compressed form (its length field included) takes at most half of them, with that form.
// Deflating an incompressible chunk until it cannot halve is most of what starting a small
// upload costs; made ahead on a file-processing thread, the thread that starts the upload only
// compares the chunk it reads with the bytes tried. Immutable once made: any thread may read it.
class CChunkTrial {
public:
    // Tries the chunk the content yields next (at most chunkSize bytes). Null when the content
    // cannot be read or has nothing to give: the trial is then made as the chunk goes out.
    static std::shared_ptr<const CChunkTrial> Make(CContentProvider& content, uint32_t chunkSize);
    static std::shared_ptr<const CChunkTrial> Make(const uint8_t* data, uint32_t n);

    bool Halves() const { return m_Halves; }
    uint32_t Size() const { return m_Plain.Size(); }

private:
    friend class CChunkMessage;
    CBuffer m_Plain;
    CBuffer m_Compressed;
    bool m_Halves = false;
};

class CChunkMessage : public CMessageBase {
public:
    static constexpr uint32_t kPrefixSize = kMessageHeaderSize + 12;

    CChunkMessage() = default;

    // Empties the frame and leaves room for both headers; the content appends the chunk bytes
    // to the buffer returned. Null when memory is exhausted.
    CBuffer* StartChunk();
    // The chunk bytes appended since StartChunk.
    uint32_t DataSize() const { return m_Frame.Size() - kPrefixSize; }
    const uint8_t* DataBytes() const { return m_Frame.Data() + kPrefixSize; }
    // Makes the compressed form (u32 length, then a gzip stream at the default level) beside
    // the plain one. False when compression failed: the chunk can only go plain.
    bool Compress();
    // Compress for a chunk that goes compressed only when that halves it: true when the
    // compressed form (its length field included) takes at most half the plain size. A chunk
    // that does not compress costs only part of a full deflate pass, and then goes plain.
    bool CompressIfHalf();
    // The same, answered by a trial made ahead when it was made on exactly these bytes (the
    // compressed form is then taken from it); otherwise as CompressIfHalf().
    bool CompressIfHalf(const CChunkTrial* trial);
    // The compressed form's size, its length field included.
    uint32_t CompressedSize() const { return m_Compressed.Size(); }
    // Fills in both headers, with the compressed form in place of the plain bytes when asked
    // (and Compress succeeded).
    void Finish(uint32_t id, uint16_t priority, uint32_t fileId, uint32_t chunkId, bool compressed);

    // The frame exactly as built (tests).
    const CBuffer& Frame() const { return m_Frame; }

    bool WritePayloadPart(CBuffer& output) override;
    // ENOMEM once the output could not take the frame: a chunk missing from the stream would
    // make every later chunk of its upload land at the wrong offset, so the connection closes.
    int StreamError() const override { return m_StreamError; }

private:
    int m_StreamError = 0;
    CBuffer m_Frame;
    CBuffer m_Compressed;
    bool m_CompressedReady = false;
};

}  // namespace velko
