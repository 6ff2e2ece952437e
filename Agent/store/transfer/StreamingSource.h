#pragma once
// A file read by a LAN peer while it may still be downloading. Linked into a running
// CFileTransfer's readers, a read at the end of the file says more is to come (EAGAIN); once
// unlinked (the download ended) the end is the end. Without a download the source checks that
// the local file still has the size and time the peer was promised.
//
// Threads: the LAN worker reads; the downloading thread links, unlinks and wakes it (under the
// transfer module's mutex). The linked flag is atomic; the data-available function is the LAN
// side's and must be safe to call from the downloading thread.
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

    // 0, or the errno of the failed open; size and time 0 turn the change check off.
    int Initialize(const std::string& path, int64_t expectedSize, int64_t modificationTime);
    void NotifyDataAvailable();
    void SetLinked(bool linked) { m_Linked.store(linked, std::memory_order_release); }
    bool IsLinked() const { return m_Linked.load(std::memory_order_acquire); }

    long Read(void* buffer, size_t length) override;
    void Close() override;
    void SetOffset(uint64_t offset) override;
    void SetBytesLeft(uint64_t bytes) override { m_BytesLeft = bytes; }

private:
    DataAvailable m_DataAvailable;
    std::atomic<int> m_File{-1};
    std::atomic<bool> m_Linked{false};
    int64_t m_ExpectedSize = 0, m_ModificationTime = 0;
    uint64_t m_BytesLeft = UINT64_MAX;
};

}  // namespace velko
