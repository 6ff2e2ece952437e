#pragma once
// Where a LAN transfer meets the transfer module: the sink that a LAN download writes into and
// the readable source a LAN upload sends from. Interfaces only, below both the transfer module
// (which implements them) and the LAN engines (which use them), so neither links the other.
// Every operation may be called on any thread; the implementations serialise themselves.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velko::fsa {

// Sink of one LAN download. DepositChunk: 0 accepted, 1 aborted or failed, 2 finished; after 1
// or 2, or after Abort, the handler is gone and must not be used again. A deposit of length 0
// ends the file. The LAN side lets go of a sink exactly once: by such a deposit, by Abort, or by
// handing it back with the transfer service's RemoveLanTransfer.
class IFileTransferHandler {
public:
    virtual ~IFileTransferHandler() = default;
    virtual int DepositChunk(const void* data, uint32_t length) = 0;
    virtual uint64_t BytesCopied() = 0;
    virtual void Abort(const std::string& error) = 0;
};

// Readable source of a LAN upload.
class IStreamingSource {
public:
    virtual ~IStreamingSource() = default;
    // Bytes read, 0 at the end, -1 on error (errno set); EAGAIN: more is to come.
    virtual long Read(void* buffer, size_t length) = 0;
    virtual void Close() = 0;
    virtual void SetOffset(uint64_t offset) = 0;
    virtual void SetBytesLeft(uint64_t bytes) = 0;
};

struct StreamingRequest {
    uint32_t transferFileId = 0;  // 0: none
    std::string downloadPath;     // the file a running download writes; may be empty
    std::string localPath;
    int64_t expectedSize = 0;
    int64_t modificationTime = 0;
    std::function<void(IStreamingSource*)> dataAvailable;
};

}  // namespace velko::fsa
