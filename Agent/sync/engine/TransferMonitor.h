#pragma once
// The engine's fan-out of per-item transfer events: the upload command and the download request
// report here, and every registered observer (the progress side) hears each event in the order
// the observers registered. An observer registered twice hears each event twice; one unregister
// removes it entirely. Observers are not owned.
//
// Engine thread only; nothing is locked. An observer must not register or unregister from inside
// an event.
#include <cstdint>
#include <string>
#include <vector>

namespace velko::sync {

class CSyncItem;

class CTransferMonitorClient {
public:
    virtual void TransferItemCacheStarted(const std::string& path, CSyncItem* item, int64_t size) = 0;
    virtual void TransferItemSendStarted(const std::string& path, CSyncItem* item, int64_t size) = 0;
    // error: null on success.
    virtual void TransferItemSendFinished(const std::string& path, CSyncItem* item, int64_t size,
                                          const char* error) = 0;
    virtual void TransferItemReceiveStarted(const std::string& path, CSyncItem* item, int64_t size) = 0;
    virtual void TransferItemReceived(const std::string& path, CSyncItem* item, int64_t size) = 0;
    virtual void TransferItemReceiveDropped(const std::string& path, CSyncItem* item, int64_t size) = 0;

protected:
    ~CTransferMonitorClient() = default;
};

class CTransferMonitor {
public:
    CTransferMonitor() = default;
    ~CTransferMonitor() { m_Clients.clear(); }
    CTransferMonitor(const CTransferMonitor&) = delete;
    CTransferMonitor& operator=(const CTransferMonitor&) = delete;

    void RegisterClient(CTransferMonitorClient* client);
    // Removes every registration of the client; an unknown client changes nothing.
    void UnregisterClient(CTransferMonitorClient* client);
    size_t ClientCount() const { return m_Clients.size(); }

    // The upload's content is being copied into the cache.
    void NotifyItemCacheStarted(const std::string& path, CSyncItem* item, int64_t size);
    void NotifyItemSendStarted(const std::string& path, CSyncItem* item, int64_t size);
    void NotifyItemSendFinished(const std::string& path, CSyncItem* item, int64_t size, const char* error);
    void NotifyItemReceiveStarted(const std::string& path, CSyncItem* item, int64_t size);
    // A download finished, or was aborted after receiving.
    void NotifyItemReceived(const std::string& path, CSyncItem* item, int64_t size);
    // A download was refused or dropped.
    void NotifyItemReceiveDropped(const std::string& path, CSyncItem* item, int64_t size);

private:
    std::vector<CTransferMonitorClient*> m_Clients;
};

}  // namespace velko::sync
