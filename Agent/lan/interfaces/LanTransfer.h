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

// Readable source of a LAN upload. Read, Close, SetOffset and SetBytesLeft run on the task
// thread of the upload's connection, one at a time.
class IStreamingSource {
public:
    enum EReadStatus : int {
        kReadData = 0,      // bytes were read
        kReadNoData = 1,    // nothing yet; a running download is still writing the file
        kReadFailed = 2,    // the read failed or the source is not open
        kReadModified = 3,  // the file changed since it was promised: the bytes must not be used
        kReadEnd = 4,       // end of the content
    };
    struct SReadResult {
        EReadStatus status = kReadFailed;
        size_t bytes = 0;
    };

    virtual ~IStreamingSource() = default;
    virtual SReadResult Read(void* buffer, size_t capacity) = 0;
    virtual void Close() = 0;
    // Positions the next read; false when that is impossible.
    virtual bool SetOffset(int64_t offset) = 0;
    // -1: no limit.
    virtual void SetBytesLeft(int64_t count) = 0;
};

// Where a file's content can be read: a running download's target (first path, with the
// download's id) or the finished file (second path) with its size and time.
struct SContentInfo {
    uint32_t contentId = 0;
    std::string firstPath;
    std::string secondPath;
    int64_t size = 0;
    int64_t modificationTime = 0;
};

// What a source is opened from. A partial request (chunk offset >= 0) serves `range` bytes from
// `chunkOffset` on (-1: to the end), and the source's offsets then count from the chunk offset.
struct StreamingRequest {
    uint32_t contentId = 0;   // a running download that may be writing the content; 0: none
    std::string firstPath;    // the file that may still be being written; may be empty
    std::string secondPath;   // the finished content
    int64_t size = 0;         // expected size of the finished content
    int64_t modificationTime = 0;  // expected time, seconds; 0 turns the change check off
    int64_t range = -1;
    int64_t chunkOffset = -1;
    std::string md5;
    // Called on the downloading thread when a linked source has more data; it must only post.
    std::function<void(IStreamingSource*)> dataAvailable;
};

// A peer's push of content into the LAN cache, as the server engine read it. The cache manager
// sets the cache flag and the file the content is written to.
struct DownloadRequest {
    uint32_t transferId = 0;
    std::string md5;
    std::string fileKey;
    std::string projectId;
    std::string parentId;
    std::string serverId;
    int64_t size = 0;
    int64_t timestamp = 0;
    std::string projectPath;
    std::string changedBy;
    int64_t changedById = 0;
    bool cache = false;
    std::string cacheFilePath;
};

}  // namespace velko::fsa
