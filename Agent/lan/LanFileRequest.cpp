/*
 * Carries one file request together with the sink that receives its bytes, and sees that the sink
 * is let go once. The constructor takes the sink over, both moves pass it on and leave null in the
 * source, and TakeSink gives it away. Destruction and move assignment go through AbortOwnedSink,
 * which does nothing for a record whose sink has been moved or taken. EnumString stands apart from
 * this and turns an error code into its name.
 */
#include "Agent/lan/LanFileRequest.h"

#include <utility>

#include "Agent/lan/Frame.h"

namespace velko::fsa {

SLanFileRequest::SLanFileRequest(std::string destinationPath_, uint32_t serverMessageId_, uint32_t serverTransferId_,
                                 std::string fileName_, int64_t size_, int64_t timestamp_, std::string md5_,
                                 std::string projectId_, std::string serverFileId_, int64_t fsaId_, std::string fileKey_,
                                 int64_t localTransferId_, bool callerFlag1_, bool callerFlag2_, int64_t chunkOffset_,
                                 int64_t range_, IFileTransferHandler* sink)
    : destinationPath(std::move(destinationPath_)),
      serverMessageId(serverMessageId_),
      serverTransferId(serverTransferId_),
      fileName(std::move(fileName_)),
      size(size_),
      timestamp(timestamp_),
      md5(std::move(md5_)),
      projectId(std::move(projectId_)),
      serverFileId(std::move(serverFileId_)),
      fsaId(fsaId_),
      fileKey(std::move(fileKey_)),
      localTransferId(localTransferId_),
      callerFlag1(callerFlag1_),
      callerFlag2(callerFlag2_),
      chunkOffset(chunkOffset_),
      range(range_),
      m_Sink(sink) {}

SLanFileRequest::SLanFileRequest(SLanFileRequest&& other) noexcept
    : destinationPath(std::move(other.destinationPath)),
      serverMessageId(other.serverMessageId),
      serverTransferId(other.serverTransferId),
      fileName(std::move(other.fileName)),
      size(other.size),
      timestamp(other.timestamp),
      md5(std::move(other.md5)),
      projectId(std::move(other.projectId)),
      serverFileId(std::move(other.serverFileId)),
      fsaId(other.fsaId),
      fileKey(std::move(other.fileKey)),
      localTransferId(other.localTransferId),
      callerFlag1(other.callerFlag1),
      callerFlag2(other.callerFlag2),
      chunkOffset(other.chunkOffset),
      range(other.range),
      m_Sink(std::exchange(other.m_Sink, nullptr)) {}

SLanFileRequest& SLanFileRequest::operator=(SLanFileRequest&& other) noexcept {
    // Without this test, assigning a record to itself would abort its own sink and leave it with
    // none.
    if (this != &other) {
        // The sink this record owned is let go the one way a dropped record lets go of it.
        AbortOwnedSink();
        destinationPath = std::move(other.destinationPath);
        serverMessageId = other.serverMessageId;
        serverTransferId = other.serverTransferId;
        fileName = std::move(other.fileName);
        size = other.size;
        timestamp = other.timestamp;
        md5 = std::move(other.md5);
        projectId = std::move(other.projectId);
        serverFileId = std::move(other.serverFileId);
        fsaId = other.fsaId;
        fileKey = std::move(other.fileKey);
        localTransferId = other.localTransferId;
        callerFlag1 = other.callerFlag1;
        callerFlag2 = other.callerFlag2;
        chunkOffset = other.chunkOffset;
        range = other.range;
        // The source must end up with null: its destructor still runs, and would otherwise abort
        // the sink that this record now owns.
        m_Sink = std::exchange(other.m_Sink, nullptr);
    }
    return *this;
}

SLanFileRequest::~SLanFileRequest() { AbortOwnedSink(); }

// Clears the member before calling out, so a second pass finds null and does not repeat the abort.
// It runs inside a destructor and a noexcept assignment, where an exception escaping from Abort
// would end the program.
void SLanFileRequest::AbortOwnedSink() {
    if (IFileTransferHandler* sink = std::exchange(m_Sink, nullptr)) sink->Abort(ERR_CONTENT_NEEDED);
}

IFileTransferHandler* SLanFileRequest::TakeSink() { return std::exchange(m_Sink, nullptr); }

const char* EnumString(ELanSyncError error) {
    // There is no default label, so a compiler that checks enum switches can report a new code
    // without a name. The results are string literals: they stay valid and must not be freed.
    switch (error) {
    case NO_LANSYNC_ERROR: return "NO_LANSYNC_ERROR";
    case LISTENER_ERROR: return "LISTENER_ERROR";
    }
    return "<UNKNOWN>";
}

}  // namespace velko::fsa
