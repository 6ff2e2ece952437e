/*
 * Turns messages into length-prefixed frames and back on top of a growable byte buffer. StreamOut
 * appends a header and payload to an output buffer, while Take copies one message from the front
 * of an input buffer and then trims it away, so a caller repeats Take until it returns something
 * other than kMessage. CMessageReader then steps through the payload of a taken message. Failures
 * come back as return values.
 */
#include "Agent/lan/Frame.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

namespace velko::fsa {

namespace {

// Each byte is widened before the shift, because a plain byte promotes to signed int, where 0x80
// << 24 does not fit.
uint32_t ReadBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t ReadBigEndian16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

void WriteBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

CharBuffer::~CharBuffer() { FreeOwned(); }

CharBuffer::CharBuffer(CharBuffer&& other) noexcept
    : m_Fixed(other.m_Fixed),
      m_Data(std::exchange(other.m_Data, nullptr)),
      m_Size(std::exchange(other.m_Size, 0)),
      m_Capacity(std::exchange(other.m_Capacity, 0)),
      m_GrowthStep(other.m_GrowthStep),
      m_External(std::exchange(other.m_External, false)) {}

CharBuffer& CharBuffer::operator=(CharBuffer&& other) noexcept {
    if (this != &other) {
        // The self-assignment check above matters here: without it the buffer would free the very
        // storage it is about to take over.
        FreeOwned();
        m_Fixed = other.m_Fixed;
        m_Data = std::exchange(other.m_Data, nullptr);
        m_Size = std::exchange(other.m_Size, 0);
        m_Capacity = std::exchange(other.m_Capacity, 0);
        m_GrowthStep = other.m_GrowthStep;
        m_External = std::exchange(other.m_External, false);
    }
    return *this;
}

// Size and capacity keep their old values, so a caller that goes on using the buffer must set
// whatever no longer holds.
void CharBuffer::FreeOwned() {
    if (!m_External) std::free(m_Data);
    m_Data = nullptr;
    m_External = false;
}

bool CharBuffer::AssureEnoughSpaceFor(uint64_t n) {
    // The subtraction relies on size never exceeding capacity, so a Commit must stay within the
    // space reserved before it.
    if (n <= m_Capacity - m_Size) return true;
    if (m_Fixed && m_Data) return false;
    const uint64_t step = n > m_GrowthStep ? n : m_GrowthStep;
    // Testing step first keeps kMaxCapacity - step from wrapping, even for an n near 2^64.
    if (step > kMaxCapacity || m_Capacity > kMaxCapacity - step) return false;
    const uint64_t capacity = m_Capacity + step;
    auto* storage = static_cast<uint8_t*>(std::malloc(capacity));
    if (!storage) return false;
    if (m_Size) std::memcpy(storage, m_Data, m_Size);
    // Freeing must follow the copy, since m_Data was its source; it also clears the external flag,
    // so the new storage is owned.
    FreeOwned();
    m_Data = storage;
    m_Capacity = capacity;
    return true;
}

uint8_t* CharBuffer::Reserve(uint64_t n) {
    if (!AssureEnoughSpaceFor(n)) return nullptr;
    return m_Data ? m_Data + m_Size : nullptr;
}

bool CharBuffer::Append(const void* bytes, uint64_t n) {
    // An empty append allocates nothing and never hands memcpy a null pointer. For other sizes,
    // bytes must not point into this buffer, as growth frees the old storage before the copy.
    if (n == 0) return true;
    if (!AssureEnoughSpaceFor(n)) return false;
    std::memcpy(m_Data + m_Size, bytes, n);
    m_Size += n;
    return true;
}

bool CharBuffer::Append(uint32_t value) {
    uint8_t bytes[4];
    WriteBigEndian32(bytes, value);
    return Append(bytes, sizeof bytes);
}

void CharBuffer::TrimLeft(uint64_t n) {
    if (n < m_Size) {
        // Source and target can overlap, hence memmove; capacity stays for reuse.
        std::memmove(m_Data, m_Data + n, m_Size - n);
        m_Size -= n;
    } else {
        m_Size = 0;
    }
}

void CharBuffer::SetExternalBuffer(void* storage, uint64_t capacity) {
    FreeOwned();
    m_Data = static_cast<uint8_t*>(storage);
    m_Size = 0;
    m_Capacity = storage ? (capacity > kMaxCapacity ? kMaxCapacity : capacity) : 0;
    m_External = true;
}

const char* EnumString(EMessageType type) {
    switch (type) {
    case fsa_undefined: return "fsa_undefined";
    case fsa_connection_approved: return "fsa_connection_approved";
    case fsa_ping: return "fsa_ping";
    case fsa_pong: return "fsa_pong";
    case fsa_req_receive_file: return "fsa_req_receive_file";
    case fsa_req_send_file: return "fsa_req_send_file";
    case fsa_start_send_file: return "fsa_start_send_file";
    case fsa_receive_error: return "fsa_receive_error";
    case fsa_send_error: return "fsa_send_error";
    case fsa_req_abort_receive: return "fsa_req_abort_receive";
    case fsa_push_chunk: return "fsa_push_chunk";
    case fsa_req_has_file_check: return "fsa_req_has_file_check";
    case fsa_response_file_check: return "fsa_response_file_check";
    // Breaks out to the shared fallback, as do values that match no case.
    case fsa_update_cache_filekey: break;
    }
    return "<UNKNOWN>";
}

std::ostream& operator<<(std::ostream& stream, EMessageType type) { return stream << EnumString(type); }

bool CMessage::SetPayload(std::string_view bytes) {
    m_Payload.Clear();
    return m_Payload.Append(bytes.data(), bytes.size());
}

std::string CMessage::GetPayloadString() const {
    if (!m_Payload.Size()) return {};
    return std::string(reinterpret_cast<const char*>(m_Payload.Data()), m_Payload.Size());
}

bool CMessage::StreamOut(CharBuffer& buffer) const {
    const uint64_t total = m_Payload.Size() + kFrameHeaderSize;
    // Room for the whole frame is assured at once, so neither Append below can fail halfway and
    // leave a header without its payload.
    if (total > kMaxFrameLength || !buffer.AssureEnoughSpaceFor(total)) return false;
    uint8_t header[kFrameHeaderSize];
    WriteBigEndian32(header, uint32_t(total));
    header[4] = 0;
    header[5] = 0;
    // Only the low 16 bits travel: fsa_undefined (-1) goes out as FF FF and Take reads it back as
    // 65535.
    header[6] = uint8_t(uint32_t(m_Type) >> 8);
    header[7] = uint8_t(uint32_t(m_Type));
    WriteBigEndian32(header + 8, m_Id);
    buffer.Append(header, sizeof header);
    buffer.Append(m_Payload.Data(), m_Payload.Size());
    return true;
}

EFrameStatus CMessage::Take(CharBuffer& buffer) {
    if (buffer.Size() < kFrameHeaderSize) return EFrameStatus::kIncomplete;
    const uint8_t* p = buffer.Data();
    const uint32_t total = ReadBigEndian32(p);
    // Checked before waiting for the rest, so a bad length is reported as soon as 12 bytes are
    // there. It also keeps total - kFrameHeaderSize from wrapping.
    if (total < kFrameHeaderSize || total > kMaxFrameLength) return EFrameStatus::kBroken;
    if (buffer.Size() < total) return EFrameStatus::kIncomplete;
    m_Type = EMessageType(ReadBigEndian16(p + 6));
    m_Id = ReadBigEndian32(p + 8);
    m_Payload.Clear();
    // At most kMaxFrameLength bytes: only a failed allocation can refuse them.
    if (!m_Payload.Append(p + kFrameHeaderSize, total - kFrameHeaderSize)) return EFrameStatus::kBroken;
    // Trimming comes last because p points into this buffer and the move overwrites those bytes.
    buffer.TrimLeft(total);
    return EFrameStatus::kMessage;
}

bool CMessageReader::Read(uint32_t& value) {
    const CharBuffer& payload = m_Message.Payload();
    // The position is compared first so the subtraction cannot wrap if the payload shrank after
    // earlier reads. A failed read leaves value and position unchanged.
    if (!payload.Data() || m_Position > payload.Size() || payload.Size() - m_Position < 4) return false;
    value = ReadBigEndian32(payload.Data() + m_Position);
    m_Position += 4;
    return true;
}

const uint8_t* CMessageReader::GetBuffer(uint64_t& length) const {
    const CharBuffer& payload = m_Message.Payload();
    if (!payload.Data() || m_Position > payload.Size()) {
        length = 0;
        return nullptr;
    }
    length = payload.Size() - m_Position;
    return payload.Data() + m_Position;
}

}  // namespace velko::fsa
