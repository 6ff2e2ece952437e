#pragma once
// The frame of the agent-to-agent (LAN) protocol: a 12-byte big-endian header (total length,
// two reserved bytes, message type, message id) followed by the payload, and the byte buffer
// messages are built in and cut from. No state beyond the objects; a buffer or a message is used
// by one task context at a time (the connection handler's), so nothing here locks.
//
// Received frames are bounded before any memory is reserved: a total length below 12 cannot be
// framed and one above kMaxFrameLength is refused (the largest valid frame, a full chunk, is
// 262,164 bytes), so a peer can neither cut a payload with a negative length nor make the input
// buffer grow towards its 2 GiB limit. Take() reports such a header as broken and the connection
// is closed by its owner.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace velko::fsa {

// Largest total length a received frame may announce: far above any valid frame, far below what
// would let a peer grow our buffers without bound.
inline constexpr uint32_t kFrameHeaderSize = 12;
inline constexpr uint32_t kMaxFrameLength = 4 * 1024 * 1024;
// Most data bytes in one push chunk, and the chunk's own header (transfer id, chunk id).
inline constexpr uint32_t kMaxChunkData = 262144;
inline constexpr uint32_t kChunkHeaderSize = 8;

// A growable byte buffer. Capacity grows by at least the growth step; it never exceeds
// kMaxCapacity (a buffer's capacity is computed in 32 bits). Storage is owned unless it was
// handed in with SetExternalBuffer.
class CharBuffer {
public:
    static constexpr uint64_t kMaxCapacity = 2147483647u;

    explicit CharBuffer(uint64_t growthStep = 1024, bool fixed = false) : m_Fixed(fixed), m_GrowthStep(growthStep) {}
    ~CharBuffer();
    CharBuffer(const CharBuffer&) = delete;
    CharBuffer& operator=(const CharBuffer&) = delete;
    CharBuffer(CharBuffer&& other) noexcept;
    CharBuffer& operator=(CharBuffer&& other) noexcept;

    // True when capacity >= size + n, growing when allowed: a fixed buffer with storage never
    // grows; growth beyond kMaxCapacity or a failed allocation gives false and changes nothing.
    bool AssureEnoughSpaceFor(uint64_t n);
    // Appends n bytes; false (nothing written) when the space cannot be assured.
    bool Append(const void* bytes, uint64_t n);
    // Appends the value as 4 big-endian bytes.
    bool Append(uint32_t value);
    // Drops the first n bytes (all of them when n >= size).
    void TrimLeft(uint64_t n);
    // Frees owned storage and uses the caller's: size 0, the given capacity. The caller keeps it
    // alive while the buffer uses it; the buffer never frees it.
    void SetExternalBuffer(void* storage, uint64_t capacity);
    void Clear() { m_Size = 0; }

    const uint8_t* Data() const { return m_Data; }
    uint8_t* Data() { return m_Data; }
    uint64_t Size() const { return m_Size; }
    uint64_t Capacity() const { return m_Capacity; }
    uint64_t GrowthStep() const { return m_GrowthStep; }
    bool IsFixed() const { return m_Fixed; }
    bool IsExternal() const { return m_External; }
    // Makes room for n more bytes and returns where they go; the caller fills some and Commits.
    uint8_t* Reserve(uint64_t n);
    void Commit(uint64_t n) { m_Size += n; }

private:
    void FreeOwned();

    bool m_Fixed;
    uint8_t* m_Data = nullptr;
    uint64_t m_Size = 0;
    uint64_t m_Capacity = 0;
    uint64_t m_GrowthStep;
    bool m_External = false;
};

enum EMessageType : int32_t {
    fsa_undefined = -1,
    fsa_connection_approved = 3,
    fsa_ping = 4,
    fsa_pong = 5,
    fsa_req_receive_file = 6,
    fsa_req_send_file = 7,
    fsa_start_send_file = 8,
    fsa_receive_error = 9,
    fsa_send_error = 10,
    fsa_req_abort_receive = 11,
    fsa_push_chunk = 12,
    fsa_update_cache_filekey = 13,  // has no name in the log: EnumString gives "<UNKNOWN>"
    fsa_req_has_file_check = 14,
    fsa_response_file_check = 15,
};

// The type's name for log lines; "<UNKNOWN>" for 0, 1, 2, 13 and anything outside -1..15.
const char* EnumString(EMessageType type);
std::ostream& operator<<(std::ostream& stream, EMessageType type);

// Error codes of "fsa_receive_error" / "fsa_send_error" and of local completions.
inline constexpr const char* ERR_INVALID_REQUEST = "INVALID_REQUEST";
inline constexpr const char* ERR_TRANSFER_ABORTED = "TRANSFER_ABORTED";
inline constexpr const char* ERR_READ_FAILED = "READ_FAILED";
inline constexpr const char* ERR_WRITE_FAILED = "WRITE_FAILED";
inline constexpr const char* ERR_FILE_MODIFIED = "FILE_MODIFIED";
inline constexpr const char* ERR_FILE_NOT_FOUND = "FILE_NOT_FOUND";
inline constexpr const char* ERR_TOO_MANY_TRANSFERS = "TOO_MANY_TRANSFERS";
inline constexpr const char* ERR_NOT_NEEDED = "NOT_NEEDED";
inline constexpr const char* ERR_DISCONNECTED = "FSA_DISCONNECTED";
inline constexpr const char* ERR_TIMEOUT = "TIMEOUT";
inline constexpr const char* ERR_CONTENT_NEEDED = "CONTENT_NEEDED";
inline constexpr const char* ERR_TRY_LATER_SHORT = "TRY_LATER_SHORT";

// What Take found at the front of an input buffer.
enum class EFrameStatus {
    kMessage,     // one whole message was taken
    kIncomplete,  // wait for more bytes; nothing was taken
    kBroken,      // the header announces a length below 12 or above kMaxFrameLength: close
};

class CMessage {
public:
    CMessage() : CMessage(fsa_undefined) {}
    explicit CMessage(EMessageType type) : m_Type(type) {}
    CMessage(CMessage&&) = default;
    CMessage& operator=(CMessage&&) = default;

    EMessageType Type() const { return m_Type; }
    void SetType(EMessageType type) { m_Type = type; }
    uint32_t Id() const { return m_Id; }
    void SetId(uint32_t id) { m_Id = id; }

    // The payload becomes exactly these bytes (no terminating zero).
    bool SetPayload(std::string_view bytes);
    std::string GetPayloadString() const;
    const CharBuffer& Payload() const { return m_Payload; }
    CharBuffer& Payload() { return m_Payload; }

    // Appends the frame. False (nothing appended) when the frame would exceed kMaxFrameLength or
    // the buffer cannot take it.
    bool StreamOut(CharBuffer& buffer) const;
    // Takes one whole message from the front of the buffer; false when there is none (incomplete
    // or broken: Take tells which).
    bool StreamIn(CharBuffer& buffer) { return Take(buffer) == EFrameStatus::kMessage; }
    EFrameStatus Take(CharBuffer& buffer);

    static constexpr uint32_t kNewId = 0xFFFFFFFFu;

private:
    EMessageType m_Type;
    uint32_t m_Id = kNewId;
    CharBuffer m_Payload{1024, false};
};

// Reads big-endian numbers from a message's payload.
class CMessageReader {
public:
    explicit CMessageReader(const CMessage& message) : m_Message(message) {}
    // False when fewer than 4 bytes remain or the payload has no storage.
    bool Read(uint32_t& value);
    // The rest of the payload behind the read position; null when the position lies beyond it
    // or the payload has no storage.
    const uint8_t* GetBuffer(uint64_t& length) const;
    uint64_t Position() const { return m_Position; }

private:
    const CMessage& m_Message;
    uint64_t m_Position = 0;
};

}  // namespace velko::fsa
