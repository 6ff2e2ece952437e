/*
 * Passes each transfer event straight to the registered observers, in a plain loop over m_Clients
 * on the reporting thread. A Notify call returns only after the last observer has returned, so a
 * slow observer holds up the transfer that reports. With no observer registered the loops do
 * nothing.
 */
#include "Agent/sync/engine/TransferMonitor.h"

#include <algorithm>

namespace velko::sync {

void CTransferMonitor::RegisterClient(CTransferMonitorClient* client) { m_Clients.push_back(client); }

void CTransferMonitor::UnregisterClient(CTransferMonitorClient* client) {
    // std::remove shifts the other pointers forward in their old order and erase cuts off the
    // tail, so [A, B, A] without A becomes [B].
    m_Clients.erase(std::remove(m_Clients.begin(), m_Clients.end(), client), m_Clients.end());
}

void CTransferMonitor::NotifyItemCacheStarted(const std::string& path, CSyncItem* item, int64_t size) {
    // The loop holds iterators into m_Clients, which a push_back or erase made by an observer
    // could invalidate; the other Notify methods depend on the same rule.
    for (CTransferMonitorClient* client : m_Clients) client->TransferItemCacheStarted(path, item, size);
}

void CTransferMonitor::NotifyItemSendStarted(const std::string& path, CSyncItem* item, int64_t size) {
    for (CTransferMonitorClient* client : m_Clients) client->TransferItemSendStarted(path, item, size);
}

void CTransferMonitor::NotifyItemSendFinished(const std::string& path, CSyncItem* item, int64_t size,
                                              const char* error) {
    for (CTransferMonitorClient* client : m_Clients) client->TransferItemSendFinished(path, item, size, error);
}

void CTransferMonitor::NotifyItemReceiveStarted(const std::string& path, CSyncItem* item, int64_t size) {
    for (CTransferMonitorClient* client : m_Clients) client->TransferItemReceiveStarted(path, item, size);
}

void CTransferMonitor::NotifyItemReceived(const std::string& path, CSyncItem* item, int64_t size) {
    for (CTransferMonitorClient* client : m_Clients) client->TransferItemReceived(path, item, size);
}

void CTransferMonitor::NotifyItemReceiveDropped(const std::string& path, CSyncItem* item, int64_t size) {
    for (CTransferMonitorClient* client : m_Clients) client->TransferItemReceiveDropped(path, item, size);
}

}  // namespace velko::sync
