/*
 * Builds one upload chunk as a finished wire frame in a reusable buffer. StartChunk reserves the
 * header space, the caller appends the chunk bytes behind it, a compress method may prepare a
 * second, compressed form, and Finish picks the form and writes the headers. WritePayloadPart then
 * copies the frame to the output. The order matters, since Finish relies on the reserved space and
 * on m_CompressedReady.
 */
#include "Agent/store/ChunkMessage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Agent/shell/transport/ContentProviders.h"
#include "Agent/shell/transport/MessageTypes.h"

namespace velko {

namespace {

// Big-endian whatever the host's byte order: 0x01020304 is stored as 01 02 03 04.
void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (24 - 8 * i));
}

void Put16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

}  // namespace

CBuffer* CChunkMessage::StartChunk() {
    m_Frame.Clear();
    m_Compressed.Clear();
    m_CompressedReady = false;
    m_StreamError = 0;
    return m_Frame.Allocate(kPrefixSize) ? &m_Frame : nullptr;
}

bool CChunkMessage::Compress() {
    const uint32_t n = DataSize();
    m_Compressed.Clear();
    uint8_t length[4];
    Put32(length, n);
    m_CompressedReady = m_Compressed.Put(length, sizeof length) && m_Compressed.Compress(DataBytes(), n, -1) &&
                        m_Compressed.Size() > sizeof length;
    // A failed attempt keeps at most the 4-byte length field, so no partial gzip stream stays
    // behind.
    if (!m_CompressedReady) m_Compressed.Truncate(std::min<uint32_t>(m_Compressed.Size(), sizeof length));
    return m_CompressedReady;
}

namespace {

// The compressed form (length field, gzip stream) when it takes at most half of n bytes; false,
// with at most the length field left in compressed, otherwise.
bool CompressWithinHalf(const uint8_t* data, uint32_t n, CBuffer& compressed) {
    compressed.Clear();
    uint8_t length[4];
    Put32(length, n);
    // At most half with the length field: the gzip form may take n / 2 - 4 bytes.
    if (n / 2 <= sizeof length || !compressed.Put(length, sizeof length)) return false;
    // For n = 1000 the gzip stream may take 500 - 4 = 496 bytes. Up to n = 9, n / 2 is at most 4
    // and the check above has already refused.
    const bool halves = compressed.CompressWithin(data, n, n / 2 - sizeof length, -1);
    if (!halves) compressed.Truncate(std::min<uint32_t>(compressed.Size(), sizeof length));
    return halves;
}

}  // namespace

std::shared_ptr<const CChunkTrial> CChunkTrial::Make(const uint8_t* data, uint32_t n) {
    auto trial = std::make_shared<CChunkTrial>();
    if (n == 0 || !trial->m_Plain.Put(data, n)) return nullptr;
    trial->m_Halves = CompressWithinHalf(trial->m_Plain.Data(), n, trial->m_Compressed);
    return trial;
}

std::shared_ptr<const CChunkTrial> CChunkTrial::Make(CContentProvider& content, uint32_t chunkSize) {
    auto trial = std::make_shared<CChunkTrial>();
    if (content.Write(trial->m_Plain, chunkSize) != 0 || trial->m_Plain.Size() == 0) return nullptr;
    trial->m_Halves = CompressWithinHalf(trial->m_Plain.Data(), trial->m_Plain.Size(), trial->m_Compressed);
    return trial;
}

bool CChunkMessage::CompressIfHalf() {
    m_CompressedReady = CompressWithinHalf(DataBytes(), DataSize(), m_Compressed);
    return m_CompressedReady;
}

bool CChunkMessage::CompressIfHalf(const CChunkTrial* trial) {
    const uint32_t n = DataSize();
    // The sizes are compared first, so memcmp never reads past the end of the bytes tried.
    if (!trial || trial->m_Plain.Size() != n || std::memcmp(trial->m_Plain.Data(), DataBytes(), n) != 0)
        return CompressIfHalf();
    m_Compressed.Clear();
    const bool copied = m_Compressed.Put(trial->m_Compressed.Data(), trial->m_Compressed.Size());
    m_CompressedReady = trial->m_Halves && copied;
    if (!m_CompressedReady) m_Compressed.Truncate(std::min<uint32_t>(m_Compressed.Size(), 4));
    return m_CompressedReady;
}

void CChunkMessage::Finish(uint32_t id, uint16_t priority, uint32_t fileId, uint32_t chunkId, bool compressed) {
    // Read before the truncation below, which cuts the frame to its prefix and would make this 0.
    const uint32_t plain = DataSize();
    compressed = compressed && m_CompressedReady;
    if (compressed) {
        m_Frame.Truncate(kPrefixSize);
        m_Frame.Put(m_Compressed.Data(), m_Compressed.Size());
    }
    m_Type = msgtype::cl_post_file_chunk;
    m_Id = id;
    m_Flags = uint16_t((priority & kMessagePriorityMask) | (compressed ? kMessageCompressed : 0));
    // Taken after the Put above, which may move the frame's storage. Bytes 0 to 13 hold the
    // message header and 14 to 25 the chunk header, whose last field is the uncompressed length
    // whichever form follows.
    uint8_t* at = const_cast<uint8_t*>(m_Frame.Data());
    at[0] = kMessageMagic[0];
    at[1] = kMessageMagic[1];
    Put32(at + 2, m_Frame.Size());
    Put16(at + 6, m_Flags);
    Put16(at + 8, m_Type);
    Put32(at + 10, m_Id);
    Put32(at + 14, fileId);
    Put32(at + 18, chunkId);
    Put32(at + 22, plain);
}

bool CChunkMessage::WritePayloadPart(CBuffer& output) {
    if (!output.Put(m_Frame.Data(), m_Frame.Size())) m_StreamError = ENOMEM;
    return false;
}

}  // namespace velko
