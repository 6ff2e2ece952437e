#pragma once
// The connection's two message queues. The output queue orders outgoing messages by priority,
// frames small urgent ones straight into its byte buffer, and feeds the connection from streamed
// messages one part at a time without ever interleaving two messages' bytes. The input queue cuts
// received bytes into messages and keeps them in priority order until the session takes them.
//
// Both live inside the connection manager and are used under its mutex, except for the input
// queue's list of cut messages: it has a lock of its own, so that the main loop taking messages
// never waits for the connection's thread to finish decrypting and cutting the next ones; and
// except for the making of a streamed message's next part, which may read a file: the output
// queue lets go of the owner's mutex meanwhile (see WriteToBuffer), so a slow disk never holds
// up the main loop's sends.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/shell/transport/Message.h"
#include "common/base/RefCounted.h"
#include "common/base/Thread.h"
#include "common/text/Buffer.h"

namespace velko {

// Where the input queue posts agent events for the user-facing programs (the notification
// manager implements it).
class IAgentEventPoster {
public:
    virtual void NotifyAgentEvent(const std::string& name, const std::string& key, const std::string& value) = 0;

protected:
    ~IAgentEventPoster() = default;
};

// A complete message is framed straight into the byte buffer only while fewer bytes than this
// are pending there.
inline constexpr uint32_t kDirectWriteLimit = 0x40000;
// The connection manager stops reading from the connection once this many messages wait.
inline constexpr uint32_t kInputPauseThreshold = 17;
// ... or once the waiting messages' payloads hold this many bytes: a few huge frames would
// otherwise all be read into memory before the main loop takes the first.
inline constexpr uint64_t kInputPauseBytes = 16u << 20;
// ... and while the output queue holds more than this many bytes (framed or listed), until it is
// back at the resume threshold. A peer that sends requests and never reads their answers would
// otherwise make the agent queue answers without end.
inline constexpr size_t kOutputPauseThreshold = 4u << 20;
inline constexpr size_t kOutputResumeThreshold = 1u << 20;

// Listed providers are kept by priority in a multimap: insertion is O(log n) and lands after
// every provider of the same priority (arrival order), however long the list grows.
class COutputMessageQueue : private CNoncopyable {
public:
    // What a listed entry is counted as besides its payload: the list node, the message object
    // and its block's allocator overhead, about what they take on glibc.
    static constexpr size_t kListedOverhead = 160;

    // Frames the message straight into the byte buffer when nothing is in progress, little is
    // pending and nothing more urgent is listed; otherwise lists a copy, so the caller's object
    // may go right after the call. Returns the result of the framing (true when listed).
    bool Add(const CMessage& message);
    // Lists the provider after everything of the same or a more urgent priority.
    bool Add(const CSmartPtr<CPayloadProvider*>& provider);

    // Tops the output up towards wanted bytes, producing at most one part of a listed message.
    // Returns 0, or the errno value with which a streamed message broke off inside its frame: the
    // stream cannot go on, the connection has to be closed, and until Clear nothing more is written.
    // ownerLock: the recursive mutex the queue is used under. When the calling thread holds it
    // exactly once, it is let go while the part is made (a file may be read for it) and taken
    // back; meanwhile messages may be added and the queue cleared (the part is then dropped), and
    // no other part is made. Held more often, the part is made under it.
    int WriteToBuffer(CBuffer& output, uint32_t wanted, CMutex* ownerLock = nullptr);
    void Clear();

    int StreamError() const { return m_StreamError; }
    // Bytes framed and waiting for WriteToBuffer.
    uint32_t PendingBytes() const { return m_Buffer.Size(); }
    size_t ListedCount() const { return m_Providers.size(); }
    // The memory the queue holds for its messages: the framed bytes, and for each listed entry
    // its in-memory payload (none for a streamed message, which reads its content part by
    // part) plus kListedOverhead.
    size_t QueuedBytes() const { return m_Buffer.Size() + m_ListedBytes; }
    bool InProgress() const { return m_InProgress; }
    bool IsEmpty() const { return m_Buffer.Empty() && m_Providers.empty(); }

private:
    struct SListed {
        CSmartPtr<CPayloadProvider*> provider;
        size_t held;  // counted in m_ListedBytes
    };
    // Keyed by priority.
    using ProviderList = std::multimap<int, SListed>;

    void List(const CSmartPtr<CPayloadProvider*>& provider, size_t held);
    void Unlist(ProviderList::iterator it);

    CBuffer m_Buffer;
    ProviderList m_Providers;
    ProviderList::iterator m_Current = m_Providers.end();
    size_t m_ListedBytes = 0;
    bool m_InProgress = false;
    int m_StreamError = 0;
    // A part being made without the owner's lock; only its maker touches m_Part meanwhile.
    bool m_Making = false;
    CBuffer m_Part;
    // Counts the Clears: a part made across one belongs to nothing.
    uint64_t m_Generation = 0;
};

// Read, Clear and the reader's state are used under the owner's lock; TakeMessage, MayRead and
// the counts may be called from any thread.
class CInputMessageQueue : private CNoncopyable {
public:
    // Cuts the complete frames out of the input into the list; true when the list is not empty.
    // Cutting stops once the waiting payloads reach kInputPauseBytes: a few KB of input may hold
    // many compressed frames that each inflate to the bound. Frames left in the input then wait
    // for the next Read (see FramesLeft). A stream fault stops the reader: see StreamError.
    bool Read(CBuffer& input);
    // Read stopped at the byte threshold with input left: the owner calls Read again, before
    // reading more from the connection, once MayRead allows it (under the owner's lock).
    bool FramesLeft() const { return m_FramesLeft; }
    // Drops the unfinished message, all listed messages, any stream fault and the pause.
    void Clear();
    // The stream ended: drops the unfinished message and any stream fault. The listed messages
    // came whole before the end and stay to be taken.
    void EndStream() {
        m_Reader.Reset();
        m_FramesLeft = false;
    }
    // Room inside a large message's own payload for the next bytes read (see
    // CMessageReader::PayloadRoom), so they need no copy; null when the read goes to input.
    void* PayloadRoom(CBuffer& input, uint32_t& size) { return m_Reader.PayloadRoom(input, size); }
    void CommitPayload(uint32_t n) { m_Reader.CommitPayload(n); }

    // The most urgent waiting message, or null. When the list is empty while reading is paused,
    // the pause ends and resumeReading (if given) is set: the caller reads again at once.
    CSmartPtr<CMessage*> TakeMessage(bool* resumeReading = nullptr);

    // Asked before every read from the connection: false while paused; pauses once
    // kInputPauseThreshold messages or kInputPauseBytes of payload wait. One read may still add
    // any number of small messages, and large ones up to one past the byte threshold.
    bool MayRead();
    bool IsPaused() const {
        std::lock_guard<std::mutex> lock(m_ListLock);
        return m_Paused;
    }

    uint32_t WaitingCount() const {
        std::lock_guard<std::mutex> lock(m_ListLock);
        return m_WaitingCount;
    }
    uint64_t WaitingBytes() const {
        std::lock_guard<std::mutex> lock(m_ListLock);
        return m_WaitingBytes;
    }
    // Messages listed since construction, taken or not (used with Read, under the owner's lock).
    uint64_t ListedCount() const { return m_Listed; }
    // 0, or the errno value of a fault that broke the received stream; the connection has to
    // be closed.
    int StreamError() const { return m_Reader.Error(); }
    const CMessageReader& Reader() const { return m_Reader; }

    // With inbound logging every received message is also posted as a "start_logging" event.
    void SetInboundLogging(bool enabled) { m_InboundLogging = enabled; }
    bool InboundLogging() const { return m_InboundLogging; }
    void SetAgentEventPoster(IAgentEventPoster* poster) { m_Poster = poster; }

private:
    CMessageReader m_Reader;
    // The messages of the read in progress, before they are listed.
    std::vector<CSmartPtr<CMessage*>> m_Cut;
    bool m_FramesLeft = false;
    uint64_t m_Listed = 0;
    // Guards the list, its count and the pause.
    mutable std::mutex m_ListLock;
    // Keyed by priority, arrival order within one (a read may add thousands of small messages).
    std::multimap<int, CSmartPtr<CMessage*>> m_Messages;
    uint32_t m_WaitingCount = 0;
    uint64_t m_WaitingBytes = 0;
    bool m_InboundLogging = false;
    bool m_Paused = false;
    IAgentEventPoster* m_Poster = nullptr;
};

}  // namespace velko
