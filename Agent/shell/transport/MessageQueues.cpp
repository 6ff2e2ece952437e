#include "Agent/shell/transport/MessageQueues.h"

#include <algorithm>
#include <cerrno>

#include "Agent/shell/transport/MessageTypes.h"
#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/contract/AgentEvents.h"

namespace velko {

// ---- COutputMessageQueue

bool COutputMessageQueue::Add(const CMessage& message) {
    if (!m_InProgress && m_Buffer.Size() < kDirectWriteLimit &&
        (m_Providers.empty() || m_Providers.begin()->first > message.Priority())) {
        return message.Write(m_Buffer);
    }
    List(CSmartPtr<CPayloadProvider*>(new CMessage(message)), message.Payload().Size() + kListedOverhead);
    return true;
}

bool COutputMessageQueue::Add(const CSmartPtr<CPayloadProvider*>& provider) {
    List(provider, kListedOverhead);
    return true;
}

void COutputMessageQueue::List(const CSmartPtr<CPayloadProvider*>& provider, size_t held) {
    // A multimap inserts at the end of the range of equal keys: after all of the same priority.
    m_Providers.emplace(provider->Priority(), SListed{provider, held});
    m_ListedBytes += held;
}

void COutputMessageQueue::Unlist(ProviderList::iterator it) {
    m_ListedBytes -= it->second.held;
    m_Providers.erase(it);
}

int COutputMessageQueue::WriteToBuffer(CBuffer& output, uint32_t wanted, CMutex* ownerLock) {
    if (m_StreamError) return m_StreamError;
    if (output.Size() >= wanted) return 0;
    const uint32_t missing = wanted - output.Size();
    if (m_Buffer.Size() < missing && !m_Providers.empty() && !m_Making) {
        if (!m_InProgress) {
            // Between messages a newly listed, more urgent provider takes over.
            if (m_Current == m_Providers.end() || m_Current->first > m_Providers.begin()->first) {
                m_Current = m_Providers.begin();
            }
        }
        CSmartPtr<CPayloadProvider*> provider = m_Current->second.provider;
        bool inProgress;
        if (ownerLock && ownerLock->HeldLevels() == 1) {
            // Messages added meanwhile are listed or, between two messages, framed into the byte
            // buffer: either way whole frames, before this part.
            const uint64_t generation = m_Generation;
            m_Making = true;
            ownerLock->Unlock();
            try {
                inProgress = provider->WritePayloadPart(m_Part);
            } catch (...) {
                LogCurrentException("Message queue: payload part dropped; passing on", 4);
                ownerLock->Lock();
                m_Making = false;
                m_Part.Clear();
                throw;
            }
            ownerLock->Lock();
            m_Making = false;
            if (generation != m_Generation) {
                m_Part.Clear();
                return m_StreamError;
            }
        } else {
            inProgress = provider->WritePayloadPart(m_Part);
        }
        m_InProgress = inProgress;
        if (int error = provider->StreamError()) {
            // The frame on the wire can never be completed; anything sent after it would be read
            // as part of it. Keep everything back and let the connection be closed.
            m_Part.Clear();
            m_StreamError = error;
            m_InProgress = false;
            Unlist(m_Current);
            m_Current = m_Providers.end();
            return error;
        }
        if (m_Buffer.Empty()) {
            m_Buffer.Swap(m_Part);
        } else if (!m_Buffer.Put(m_Part.Data(), m_Part.Size())) {
            // The part is gone and its frame can never be completed.
            m_Part.Clear();
            m_StreamError = ENOMEM;
            m_InProgress = false;
            Unlist(m_Current);
            m_Current = m_Providers.end();
            return m_StreamError;
        }
        m_Part.Clear();
        if (!m_InProgress) {
            const bool last = provider->IsLastChunk();
            auto done = m_Current++;
            if (last) Unlist(done);
        }
    }
    if (m_Buffer.Empty()) return 0;
    if (output.Empty()) {
        output.Swap(m_Buffer);
        m_Buffer.Clear();
    } else if (output.Put(m_Buffer.Data(), m_Buffer.Size())) {
        m_Buffer.Clear();
    }
    return 0;
}

void COutputMessageQueue::Clear() {
    ++m_Generation;
    m_Buffer.Clear();
    m_Providers.clear();
    m_ListedBytes = 0;
    m_Current = m_Providers.end();
    m_InProgress = false;
    m_StreamError = 0;
}

// ---- CInputMessageQueue

bool CInputMessageQueue::Read(CBuffer& input) {
    // The messages of one read are listed together, so a taker never sees an earlier one of them
    // without the more urgent ones behind it.
    m_Cut.clear();
    m_FramesLeft = false;
    uint64_t bytes;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        bytes = m_WaitingBytes;
    }
    for (;;) {
        if (bytes >= kInputPauseBytes) {
            m_FramesLeft = !input.Empty();
            break;
        }
        CSmartPtr<CMessage*> message = m_Reader.Read(input);
        if (!message) break;
        bytes += message->Payload().Size();
        if (message->Type() != msgtype::srv_post_file_chunk) {
            VLOG(4, "Received: [" << MessageTypeName(message->Type()) << "(0x" << std::hex << message->Type()
                                  << ") ID 0x" << message->Id() << std::dec << " priority " << message->Priority()
                                  << " payload length " << message->Payload().Size() << "]");
        }
        if (m_InboundLogging && m_Poster) {
            m_Poster->NotifyAgentEvent(contract::events::kStartLogging, "log", "IN: [" + message->TraceInfo() + "]");
        }
        m_Cut.push_back(std::move(message));
    }
    std::lock_guard<std::mutex> lock(m_ListLock);
    for (auto& message : m_Cut) {
        const int priority = message->Priority();
        m_WaitingBytes += message->Payload().Size();
        m_Messages.emplace(priority, std::move(message));
        ++m_WaitingCount;
        ++m_Listed;
    }
    m_Cut.clear();
    return !m_Messages.empty();
}

void CInputMessageQueue::Clear() {
    m_Reader.Reset();
    m_FramesLeft = false;
    // Freed outside the lock: a message's destructor may take locks of its own.
    std::multimap<int, CSmartPtr<CMessage*>> dropped;
    std::lock_guard<std::mutex> lock(m_ListLock);
    dropped.swap(m_Messages);
    m_WaitingCount = 0;
    m_WaitingBytes = 0;
    m_Paused = false;
}

CSmartPtr<CMessage*> CInputMessageQueue::TakeMessage(bool* resumeReading) {
    if (resumeReading) *resumeReading = false;
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (m_Messages.empty()) {
        if (m_Paused) {
            VLOG(4, "Reenable input message queue");
            m_Paused = false;
            if (resumeReading) *resumeReading = true;
        }
        return nullptr;
    }
    CSmartPtr<CMessage*> message = m_Messages.begin()->second;
    m_Messages.erase(m_Messages.begin());
    --m_WaitingCount;
    m_WaitingBytes -= std::min<uint64_t>(m_WaitingBytes, message->Payload().Size());
    return message;
}

bool CInputMessageQueue::MayRead() {
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (m_Paused) return false;
    if (m_WaitingCount >= kInputPauseThreshold || m_WaitingBytes >= kInputPauseBytes) {
        VLOG(4, "Input message queue is full");
        m_Paused = true;
        return false;
    }
    return true;
}

}  // namespace velko
