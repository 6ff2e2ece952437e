#include "Agent/shell/transport/Message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"

namespace velko {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t GetU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t GetU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

std::string Hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The first block an inflating payload gets; it grows by doubling from there.
constexpr uint32_t kFirstInflateBlock = 64 * 1024;
// What a payload gathered in place reserves at first; it grows with what arrives from there.
constexpr uint32_t kGatherReserve = 1024 * 1024;

// Largest payload whose frame length still fits the 32-bit length field.
constexpr uint32_t kMaxPayloadLength = 0xFFFFFFFFu - kMessageHeaderSize;

// The payload behind a 32-bit big-endian length; false when the length does not fit.
bool AddLengthPrefixed(CContentProviderContainer& container, uint64_t length,
                       const CSmartPtr<CContentProvider*>& provider) {
    if (length > 0xFFFFFFFFu) return false;
    uint8_t prefix[4];
    PutU32(prefix, uint32_t(length));
    container.Add(new CBufferContentProvider(prefix, sizeof prefix));
    container.Add(provider);
    return true;
}

}  // namespace

// ---- CMessageBase

void CMessageBase::Dump() const {
    if (m_Type == msgtype::cl_post_file_chunk) return;
    VLOG(4, "Sending: [" << TraceInfo() << "]");
}

std::string CMessageBase::TraceInfo() const {
    std::ostringstream s;
    s << MessageTypeName(m_Type) << "(" << Hex(m_Type) << ") ID " << Hex(m_Id) << " priority " << Priority()
      << " flags " << Hex(m_Flags);
    return s.str();
}

bool CMessageBase::WriteHeader(uint32_t payloadLength, CBuffer& output) const {
    if (payloadLength > kMaxPayloadLength) return false;
    uint8_t header[kMessageHeaderSize];
    header[0] = kMessageMagic[0];
    header[1] = kMessageMagic[1];
    PutU32(header + 2, payloadLength + kMessageHeaderSize);
    PutU16(header + 6, m_Flags);
    PutU16(header + 8, m_Type);
    PutU32(header + 10, m_Id);
    // One append: it either happens whole or leaves the output untouched.
    return output.Put(header, sizeof header);
}

// ---- CPayloadBlockPool

bool CPayloadBlockPool::Take(CBuffer& buffer, uint32_t n, bool largest) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    CBuffer* best = nullptr;
    for (CBuffer& block : m_Blocks) {
        if (block.Capacity() == 0 || block.Capacity() < n) continue;
        if (!best || (largest ? block.Capacity() > best->Capacity() : block.Capacity() < best->Capacity()))
            best = &block;
    }
    if (!best || buffer.Capacity() != 0) return false;
    buffer.Swap(*best);
    return true;
}

void CPayloadBlockPool::Give(CBuffer& buffer) {
    const uint32_t capacity = buffer.Capacity();
    if (capacity < kMinimumBlock || capacity > kMaximumBlock) return;  // kNotOwned is above too
    std::lock_guard<std::mutex> lock(m_Mutex);
    CBuffer* place = nullptr;
    for (CBuffer& block : m_Blocks) {
        if (!place || block.Capacity() < place->Capacity()) place = &block;
    }
    if (place->Capacity() >= capacity) return;
    buffer.Clear();
    buffer.Swap(*place);
}

size_t CPayloadBlockPool::Count() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const CBuffer& block : m_Blocks) n += block.Capacity() != 0;
    return n;
}

uint64_t CPayloadBlockPool::Bytes() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    uint64_t n = 0;
    for (const CBuffer& block : m_Blocks) n += block.Capacity();
    return n;
}

// ---- CMessage

CMessage::~CMessage() {
    if (m_Pool) m_Pool->Give(m_Payload);
}

CMessage::CMessage(uint16_t type, uint32_t id, uint16_t flags, const std::string& payload)
    : CMessageBase(type, id, flags) {
    // Sized to the payload: messages wait in the output queue, thousands of them when the peer
    // does not read, and a small reply must not hold a whole growth block.
    if (!payload.empty() && m_Payload.Reserve(payload.size())) m_Payload.Put(payload.data(), payload.size());
}

CMessage::CMessage(const CMessage& other) : CMessageBase(other) {
    const uint32_t n = other.m_Payload.Size();
    if (n && m_Payload.Reserve(n)) m_Payload.Put(other.m_Payload.Data(), n);
}

std::string CMessage::PayloadString() const {
    return m_Payload.Empty() ? std::string() : std::string(reinterpret_cast<const char*>(m_Payload.Data()), m_Payload.Size());
}

bool CMessage::Write(CBuffer& output) const {
    const uint32_t start = output.Size();
    if (!IsCompressed()) {
        if (!WriteHeader(m_Payload.Size(), output)) return false;
        if (!output.Put(m_Payload.Data(), m_Payload.Size())) {
            output.Truncate(start);
            return false;
        }
        return true;
    }
    CBuffer compressed;
    if (!compressed.Compress(m_Payload.Data(), m_Payload.Size())) return false;
    if (compressed.Size() > kMaxPayloadLength - 4) return false;
    uint8_t length[4];
    PutU32(length, m_Payload.Size());
    if (!WriteHeader(compressed.Size() + 4, output) || !output.Put(length, sizeof length) ||
        !output.Put(compressed.Data(), compressed.Size())) {
        output.Truncate(start);
        return false;
    }
    return true;
}

bool CMessage::WritePayloadPart(CBuffer& output) {
    Write(output);
    return false;
}

// ---- CMessageProvider

bool CMessageProvider::SetCompressedPayload(const CSmartPtr<CContentProvider*>& provider, uint64_t uncompressedLength) {
    if (!AddLengthPrefixed(*m_Container, uncompressedLength, provider)) return false;
    m_Flags |= kMessageCompressed;
    return true;
}

bool CMessageProvider::SetVarSizedPayload(const CSmartPtr<CContentProvider*>& provider) {
    // The unknown size does not fit either.
    if (!AddLengthPrefixed(*m_Container, provider->Size(), provider)) return false;
    m_Flags |= kMessageSizePrefixed;
    return true;
}

bool CMessageProvider::WriteErrorMessage(CBuffer& output, const std::string& text) const {
    CMessage error(m_Type, m_Id, uint16_t(m_Flags & ~(kMessageCompressed | kMessageSizePrefixed)), text);
    return error.Write(output);
}

bool CMessageProvider::Fail(CBuffer& output, uint32_t partStart, bool headerInThisPart, int error) {
    output.Truncate(partStart);
    m_Finished = true;
    m_Failed = true;
    if (headerInThisPart) {
        // Nothing of the frame has left yet: the error message takes its place.
        VLOG(2, "Message " << TraceInfo() << " failed: " << std::strerror(error));
        if (!WriteErrorMessage(output, std::strerror(error))) {
            VLOG(1, "Cannot write error message for " << TraceInfo());
        }
        return false;
    }
    m_StreamError = error;
    VLOG(1, "Message " << TraceInfo() << " broke off after " << m_Sent << " of " << m_Announced
                       << " bytes: " << std::strerror(error) << "; the connection must be closed");
    return false;
}

bool CMessageProvider::WritePayloadPart(CBuffer& output) {
    if (m_Finished) return false;
    const uint32_t partStart = output.Size();
    uint32_t budget = kMessagePartSize;
    bool headerInThisPart = false;
    if (!m_HeaderWritten) {
        const uint64_t size = m_Container->Size();
        if (size > kMaxPayloadLength) {
            VLOG(1, "Payload of " << TraceInfo() << " does not fit a frame: " << size);
            return Fail(output, partStart, true, EMSGSIZE);
        }
        if (!WriteHeader(uint32_t(size), output)) {
            VLOG(2, "Cannot write message header; postponed." << " " << TraceInfo());
            return true;
        }
        m_HeaderWritten = true;
        m_Announced = size;
        budget -= kMessageHeaderSize;
        headerInThisPart = true;
    }
    const uint32_t bodyStart = output.Size();
    if (int rc = m_Container->Write(output, budget)) return Fail(output, partStart, headerInThisPart, rc);
    m_Sent += output.Size() - bodyStart;
    // The header's promise is checked here whatever the providers do: a frame that ends early or
    // runs long would make the peer read the rest of the stream at the wrong offsets.
    if (m_Sent > m_Announced || (m_Container->IsWritten() && m_Sent != m_Announced)) {
        VLOG(1, "Payload of " << TraceInfo() << " is " << m_Sent << " bytes, announced " << m_Announced);
        return Fail(output, partStart, headerInThisPart, EIO);
    }
    if (m_Container->IsWritten()) {
        m_Finished = true;
        return false;
    }
    return true;
}

// ---- CMessageReader

void CMessageReader::Reset() {
    m_Current.Reset();
    m_Spares = new CPayloadBlockPool;
    m_Expected = 0;
    m_InFrame = false;
    m_Gathering = false;
    m_Error = 0;
    m_ErrorText.clear();
}

void CMessageReader::Fail(int error, const std::string& text) {
    m_Error = error;
    m_ErrorText = text;
    m_Current.Reset();
    m_Gathering = false;
    VLOG(1, "Message stream broken: " << text);
}

CSmartPtr<CMessage*> CMessageReader::Read(CBuffer& input) {
    // A dropped broken frame must not hide the complete frames behind it.
    for (;;) {
        bool dropped = false;
        CSmartPtr<CMessage*> message = ReadFrame(input, dropped);
        if (!dropped) return message;
    }
}

CSmartPtr<CMessage*> CMessageReader::ReadFrame(CBuffer& input, bool& dropped) {
    if (m_Error) return nullptr;
    if (!m_InFrame) {
        uint8_t header[kMessageHeaderSize];
        if (!input.Peek(header, 2)) return nullptr;
        if (header[0] != kMessageMagic[0] || header[1] != kMessageMagic[1]) {
            Fail(EPROTO, "bad magic " + Hex(GetU16(header)));
            return nullptr;
        }
        if (!input.Peek(header, sizeof header)) return nullptr;
        const uint32_t length = GetU32(header + 2);
        if (length < kMessageHeaderSize) {
            Fail(EPROTO, "frame length " + std::to_string(length) + " below the header size");
            return nullptr;
        }
        if (length > m_MaxFrameLength) {
            Fail(EMSGSIZE, "frame length " + std::to_string(length) + " above the limit " + std::to_string(m_MaxFrameLength));
            return nullptr;
        }
        input.Skip(sizeof header);
        m_Current = new CMessage;
        m_Current->SetFlags(GetU16(header + 6));
        m_Current->SetType(GetU16(header + 8));
        m_Current->SetId(GetU32(header + 10));
        m_Expected = length - kMessageHeaderSize;
        m_InFrame = true;
    }
    const bool compressed = m_Current->IsCompressed();
    if (compressed && m_Expected >= 4 && input.Size() >= 4) {
        // Checked as soon as it arrives, before the rest of the payload is waited for.
        uint8_t length[4];
        input.Peek(length, 4);
        const uint32_t announced = GetU32(length);
        if (announced > m_MaxUncompressedLength) {
            Fail(EMSGSIZE, "announced uncompressed size " + std::to_string(announced) + " above the limit " +
                               std::to_string(m_MaxUncompressedLength));
            return nullptr;
        }
    }
    if (m_Gathering) {
        CBuffer& payload = m_Current->Payload();
        const uint32_t rest = m_Expected - payload.Size();
        if (input.Size() < rest) return nullptr;
        if (rest && !payload.Put(input.Data(), rest)) {
            Fail(ENOMEM, "no memory for a payload of " + std::to_string(m_Expected) + " bytes");
            return nullptr;
        }
        input.Skip(rest);
        CSmartPtr<CMessage*> message = m_Current;
        m_Current.Reset();
        m_Expected = 0;
        m_InFrame = false;
        m_Gathering = false;
        return message;
    }
    if (input.Size() < m_Expected) return nullptr;

    CSmartPtr<CMessage*> message = m_Current;
    const uint32_t payloadLength = m_Expected;
    m_Current.Reset();
    m_Expected = 0;
    m_InFrame = false;
    CBuffer& payload = message->Payload();
    if (!compressed) {
        if (payloadLength >= CPayloadBlockPool::kMinimumBlock && input.Size() == payloadLength &&
            input.Capacity() != CBuffer::kNotOwned) {
            // The payload is all that is left of the input: the message takes the input's block as
            // it is, and the input goes on in a spare block (or grows a new one as it needs).
            message->m_Pool = m_Spares;
            payload.Swap(input);
            m_Spares->Take(input, 0, true);
            return message;
        }
        PreparePayload(*message, payloadLength);
        if (payloadLength && payload.Capacity() == 0) payload.Reserve(payloadLength);
        if (!payload.Put(input.Data(), payloadLength)) {
            Fail(ENOMEM, "no memory for a payload of " + std::to_string(payloadLength) + " bytes");
            return nullptr;
        }
        input.Skip(payloadLength);
        return message;
    }
    const char* broken = nullptr;
    if (payloadLength < 4) {
        broken = "compressed payload without its size";
    } else {
        uint8_t length[4];
        input.Peek(length, 4);
        const uint32_t announced = GetU32(length);
        PreparePayload(*message, announced);
        // The announced size is only a claim: a few bytes can announce 256 MiB and inflate to
        // nothing, or to far more. The payload grows with what inflates and stops at the first
        // byte beyond the announced size.
        if (announced && payload.Capacity() == 0 && !payload.Reserve(std::min(announced, kFirstInflateBlock))) {
            input.Skip(payloadLength);
            Fail(ENOMEM, "no memory for an uncompressed payload of " + std::to_string(announced) + " bytes");
            return nullptr;
        }
        bool beyond = false;
        if (!payload.Uncompress(input.Data() + 4, payloadLength - 4, announced, &beyond)) {
            if (beyond) {
                // A bomb, or a peer whose sizes cannot be trusted: refused like a frame above
                // the bounds. The inflated part goes with the message.
                Fail(EMSGSIZE, "compressed payload of " + message->TraceInfo() + " inflates beyond its announced " +
                                   std::to_string(announced) + " bytes; refused");
                return nullptr;
            }
            broken = "payload does not inflate";
        } else if (payload.Size() != announced) {
            broken = "payload inflates to fewer bytes than announced";
        }
    }
    input.Skip(payloadLength);
    if (broken) {
        ++m_BrokenMessages;
        dropped = true;
        VLOG(1, "Dropped broken message " << message->TraceInfo() << ": " << broken);
        return nullptr;
    }
    return message;
}

uint32_t CMessageReader::Expected() const {
    return m_Gathering && m_Current ? m_Expected - m_Current->Payload().Size() : m_Expected;
}

void* CMessageReader::PayloadRoom(CBuffer& input, uint32_t& size) {
    if (m_Error || !m_InFrame || !m_Current || m_Current->IsCompressed() || size == 0) return nullptr;
    CBuffer& payload = m_Current->Payload();
    if (!m_Gathering) {
        if (input.Size() >= m_Expected) return nullptr;  // complete: Read hands it out
        PreparePayload(*m_Current, m_Expected);
        // Reserved up to a bound: a header alone must not make the reader hold its whole
        // announced length. Beyond it the payload grows with what arrives.
        if (payload.Capacity() == 0 && !payload.Reserve(std::min(m_Expected, kGatherReserve))) return nullptr;
        m_Gathering = true;
        if (!input.Empty()) {
            if (!payload.Put(input.Data(), input.Size())) {
                Fail(ENOMEM, "no memory for a payload of " + std::to_string(m_Expected) + " bytes");
                return nullptr;
            }
            input.Skip(input.Size());
        }
    } else if (!input.Empty()) {
        return nullptr;  // bytes wait in the input: Read joins them first
    }
    const uint32_t rest = m_Expected - payload.Size();
    if (rest == 0) return nullptr;
    uint32_t room = payload.Capacity() - payload.WritePosition();
    if (room == 0) {
        if (!payload.Allocate(std::min(rest, kGatherReserve), true)) return nullptr;
        room = payload.Capacity() - payload.WritePosition();
    }
    size = std::min({size, rest, room});
    return const_cast<uint8_t*>(payload.Data()) + payload.Size();
}

void CMessageReader::CommitPayload(uint32_t n) {
    if (m_Gathering && m_Current && n) m_Current->Payload().Commit(n);
}

void CMessageReader::PreparePayload(CMessage& message, uint32_t n) {
    if (n < CPayloadBlockPool::kMinimumBlock || n > CPayloadBlockPool::kMaximumBlock) return;
    // Even a message that finds no spare block now leaves its block for the next ones.
    message.m_Pool = m_Spares;
    m_Spares->Take(message.m_Payload, n);
}

}  // namespace velko
