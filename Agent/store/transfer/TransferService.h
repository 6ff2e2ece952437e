#pragma once
// The download service: how two-way sync, printing and the LAN peer transfer have files written
// by the transfer module, and the records they fill. The one provider is the transfer module,
// published as CAgentService<CTransferService>::s_Instance while it runs (null otherwise: do
// nothing then). Every operation may be called on any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/lan/interfaces/LanTransfer.h"
#include "Agent/store/entropy/EntropyCalculator.h"
#include "common/base/AgentService.h"

namespace velko {

struct CTransferRequest;

class CTransferService : public CAgentService<CTransferService> {
public:
    enum EResult {
        TRANSFER_OK = 0,
        TRANSFER_ABORTED = 1,
        TRANSFER_CANCELLED = 2,
        TRANSFER_FAILED = 3,
    };

    virtual bool InitTransfer(const CTransferRequest& request) = 0;
    virtual fsa::IFileTransferHandler* InitLanTransfer(int64_t unused, const CTransferRequest& request) = 0;
    virtual void RemoveLanTransfer(fsa::IFileTransferHandler* handler) = 0;
    virtual void AbortTransfer(uint32_t fileId, bool remove) = 0;
    virtual fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest& request) = 0;
    virtual void ReleaseStreamingSource(fsa::IStreamingSource* source) = 0;
    // The caller will not take the transfer of this file id whose chunks the service sends
    // anyway (two-way sync refused the download while it cannot work): what was held of them
    // goes, and the ones still to come are dropped without a line each. An InitTransfer of the
    // id takes its chunks again. A provider that holds no early chunks may ignore it.
    virtual void RefuseTransfer(uint32_t fileId) { (void)fileId; }

protected:
    ~CTransferService() = default;
};

// What a caller of the service fills; copied by the transfer.
struct CTransferRequest {
    using FinishedFunction = std::function<void(uint32_t fileId, CTransferService::EResult result, const std::string& error,
                                                const std::string& entropy)>;
    using ProgressFunction = std::function<void(uint32_t fileId, uint32_t bytes)>;

    uint32_t messageId = 0;  // 0: no replies (two-way sync and LAN downloads)
    std::string restoreId;
    uint32_t fileId = 0;
    int64_t fileSize = -1;  // -1: unknown
    // The most bytes the file may hold (the start offset's among them); -1: no bound. A larger
    // announced size is refused at once, and a chunk that would pass the bound ends the download
    // before it is written ("4:Err_OutOfDisk", the partial file removed).
    int64_t maxBytes = -1;
    uint64_t startOffset = 0;
    int64_t fileTime = 0;  // seconds since 1970; 0 leaves the times alone
    bool flag = false;
    std::string path;
    std::string metaInfo;  // decoded bytes
    std::string md5;       // hexadecimal, either case; empty: no check
    FinishedFunction finished;
    ProgressFunction progress;
    sync::CEntropyCalculatorInterface* entropyCalculator = nullptr;

    // Confinement of files the service names (set by the transfer module's own handlers): the
    // path must lie below this folder and is opened without following links below it.
    std::string confineRoot;
    // Whether the root itself may not be reached through a link either.
    bool confineNoLinks = false;
    // Renamed to on completion (same folder as path); empty: the path is the file.
    std::string finalPath;
    // Whether the partial file goes on every unsuccessful end (a temporary nobody resumes).
    bool removePartial = false;
    // When set, InitTransfer stores here whether a refusal was only for now: as many transfers
    // as the module runs at once were running. A caller whose requests carry no message id (the
    // module's error reply reaches nobody) answers the service itself, which then sends again.
    // Read only during the call.
    bool* refusedBusy = nullptr;
    // Whether the chunks the service sends may be written on the transfer module's writer thread
    // instead of the main loop, where they arrive: the finished function and the readers'
    // wake-ups then run there, so they must take any thread. Two-way sync sets it: its engine
    // places one file while the next is written.
    bool writeAside = false;
};

}  // namespace velko
