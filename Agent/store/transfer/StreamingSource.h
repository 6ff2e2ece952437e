#pragma once
// A file read by a LAN peer while it may still be downloading. Linked into a running
// CFileTransfer's readers, a read at the end of the file says more is to come (kReadNoData);
// once unlinked (the download ended) the end is the end. Without a download the source checks,
// after each read, that the local file still has the size and time the peer was promised, and
// says kReadModified instead of letting changed content through.
//
// Only a regular file is opened, and never through a symbolic link at the last step: a synced
// file swapped for a link or a FIFO must neither send another file's content nor block the
// reader.
//
// Threads: the LAN task thread of the upload reads, positions and closes; the downloading thread
// links, unlinks and wakes it (under the transfer module's mutex). The descriptor and the linked
// flag are atomic; the data-available function is the LAN side's and only posts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/store/transfer/TransferService.h"

namespace velko {

class CTransferStreamingSource : public fsa::IStreamingSource {
public:
    using DataAvailable = std::function<void(fsa::IStreamingSource*)>;

    explicit CTransferStreamingSource(DataAvailable dataAvailable) : m_DataAvailable(std::move(dataAvailable)) {}
    ~CTransferStreamingSource() override;

    // 0, or the errno of the failed open (EINVAL: not a regular file, ELOOP: a symbolic link).
    // A modification time of 0 turns the change check off.
    int Initialize(const std::string& path, int64_t expectedSize, int64_t modificationTime);
    // Limits the source to `range` bytes (-1: to the end) from `start` on and positions it
    // there; later offsets count from `start`. False when it cannot be positioned.
    bool SetRange(int64_t start, int64_t range);
    void NotifyDataAvailable();
    void SetLinked(bool linked) { m_Linked.store(linked, std::memory_order_release); }
    bool IsLinked() const { return m_Linked.load(std::memory_order_acquire); }
    bool IsOpen() const { return m_File.load() >= 0; }
    int64_t BytesLeft() const { return m_BytesLeft; }

    SReadResult Read(void* buffer, size_t capacity) override;
    void Close() override;
    bool SetOffset(int64_t offset) override;
    void SetBytesLeft(int64_t count) override { m_BytesLeft = count; }

private:
    DataAvailable m_DataAvailable;
    std::atomic<int> m_File{-1};
    std::atomic<bool> m_Linked{false};
    int64_t m_ExpectedSize = 0, m_ModificationTime = 0;
    int64_t m_BytesLeft = -1;
    int64_t m_Start = 0;   // where offsets count from
    int64_t m_Range = -1;  // -1: no range
};

}  // namespace velko
