#pragma once
// Content providers: the sources of a streamed message's payload. Each reports how many bytes it
// still has to deliver and writes them into a CBuffer a bounded amount at a time, so the output
// queue pulls a file's bytes only when the connection can take them.
//
// Every provider delivers exactly Size() bytes (as reported before its first Write) or ends with
// an error code: the frame header announces the sum of the sizes before the first byte goes out,
// so a provider that delivered fewer or more bytes would desynchronise the whole stream.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

#include "common/base/RefCounted.h"
#include "common/text/Buffer.h"

namespace velko {

class CContentProvider : public CReferenceCounted {
public:
    // Size() of a provider that cannot tell its size.
    static constexpr uint64_t kUnknownSize = ~uint64_t(0);
    // Write() maximum meaning "no limit".
    static constexpr uint32_t kNoLimit = ~uint32_t(0);

    ~CContentProvider() override = default;
    // Bytes still to be delivered, or kUnknownSize.
    virtual uint64_t Size() const = 0;
    // True when nothing remains.
    virtual bool IsWritten() const = 0;
    // Appends at most maximum bytes. Returns 0 or an errno value; on an error nothing of this
    // call stays in the output.
    virtual int Write(CBuffer& output, uint32_t maximum) = 0;
};

// The unread bytes of a buffer. Fill Buffer() before handing the provider to a message.
class CBufferContentProvider : public CContentProvider {
public:
    CBufferContentProvider() = default;
    CBufferContentProvider(const void* bytes, size_t n) { m_Buffer.Put(bytes, n); }

    CBuffer& Buffer() { return m_Buffer; }
    uint64_t Size() const override { return m_Buffer.Size(); }
    bool IsWritten() const override { return m_Buffer.Empty(); }
    int Write(CBuffer& output, uint32_t maximum) override;

private:
    CBuffer m_Buffer;
};

// An open file, from its start or from a start offset, checked for changes while it is sent.
class CFileContentProvider : public CContentProvider {
public:
    // Most bytes read from the file per read call: a message part (64 KiB) or an upload chunk
    // is one call; only a caller that asks for more without limit reads in several.
    static constexpr uint32_t kReadPiece = 1u << 20;
    // Returned by Write once the file changed after it was opened: the bytes already sent no
    // longer belong to one version of the file.
    static constexpr int kModifiedError = 9;  // EBADF

    CFileContentProvider() = default;
    ~CFileContentProvider() override;

    // Opens the file read-only; with exclusiveLock an exclusive advisory lock (flock) is taken
    // right after the open, waiting for it. Returns 0 or an errno value.
    int Initialize(const std::string& path, bool exclusiveLock);
    // Takes over a descriptor the caller already opened and checked (a file opened without
    // following links, or one already unlinked); its current offset is where reading starts.
    // Returns 0 or an errno value (the descriptor is closed then too).
    int Adopt(int fd);
    // Skips offset bytes from the start; an offset equal to the size leaves nothing to deliver.
    bool SetStartOffset(uint64_t offset);
    void SetCheckForModification(bool check) { m_CheckForModification = check; }

    uint64_t Size() const override { return uint64_t(m_Size); }
    bool IsWritten() const override { return m_Remaining == 0; }
    int Write(CBuffer& output, uint32_t maximum) override;

    int FileDescriptor() const { return m_Fd; }
    int64_t Remaining() const { return m_Remaining; }

private:
    // 0 when the file still is the one that was opened, else kModifiedError or a status error.
    int CheckUnchanged();

    int m_Fd = -1;
    int64_t m_Size = 0;
    int64_t m_Remaining = 0;
    // What identifies the opened version of the file: its modification time to the nanosecond
    // and its length. Whole seconds alone miss a change made within the second of the open.
    int64_t m_ModificationSeconds = 0;
    long m_ModificationNanoseconds = 0;
    off_t m_FileLength = 0;
    bool m_CheckForModification = true;
};

// The concatenation of providers; each leaves the list once it is fully written.
class CContentProviderContainer : public CContentProvider {
public:
    void Add(const CSmartPtr<CContentProvider*>& provider) { m_Providers.push_back(provider); }
    size_t Count() const { return m_Providers.size(); }

    // The sum of the providers' sizes in 64 bits; kUnknownSize when one of them cannot tell
    // or the sum does not fit.
    uint64_t Size() const override;
    bool IsWritten() const override { return m_Providers.empty(); }
    int Write(CBuffer& output, uint32_t maximum) override;

private:
    std::deque<CSmartPtr<CContentProvider*>> m_Providers;
};

}  // namespace velko
