#pragma once
// The service's sync messages: the 26 types the two-way sync module takes while sync runs and the
// session is logged in, each with how its body is read and the engine call it reaches. One table
// (ServerMessages.cpp) behind one function, over two narrow interfaces so that the table is
// tested and fuzzed over recorders:
//
//   ISyncMessageEngine   the engine facade calls the messages reach (CCoreSyncMessageEngine is
//                        the one over sync::CTwoWaySyncCore);
//   ISyncMessageReplies  the two answers the module itself gives the service, and the cancel of
//                        a LAN download (235), which only the LAN client engine takes.
//
// A body that is no request document is answered "INVALID_PARAMETER" and reaches nothing.
// Threads: the main loop (the session's dispatcher). RequestDownloadFile waits for the engine;
// every other engine call is posted.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/engine/TwoWaySyncCore.h"

namespace velko::sync {

class ISyncMessageEngine {
public:
    virtual ~ISyncMessageEngine() = default;
    virtual void RequestDownloadFile(uint32_t id, const StringMap& params) = 0;  // waits
    virtual void RequestDeleteFile(uint32_t id, const StringMap& params) = 0;
    virtual void RequestDeleteFolder(uint32_t id, const StringMap& params) = 0;
    virtual void RequestCreateFolder(uint32_t id, const StringMap& params) = 0;
    virtual void RequestRenameFile(uint32_t id, const StringMap& params) = 0;
    virtual void RequestRenameFolder(uint32_t id, const StringMap& params) = 0;
    virtual void RequestCreateProject(uint32_t id, const StringMap& params) = 0;
    virtual void RequestDeleteProject(uint32_t id, const StringMap& params) = 0;
    virtual void RequestInit(uint32_t id, const StringMap& params) = 0;
    virtual void RequestUploadFile(uint32_t id, const StringMap& params) = 0;
    virtual void RequestPartialInfo(uint32_t id, const StringMap& params) = 0;
    virtual void NotifyNewProject(uint32_t id, const StringMap& params) = 0;
    virtual void NotifyUpdates(uint32_t id, const StringMap& params) = 0;
    virtual void NotifyUpdatesComplete(uint32_t id, const StringMap& params) = 0;
    virtual void ProcessLockFile(uint32_t id, const StringMap& params) = 0;
    virtual void ProcessUnlockFile(uint32_t id, const StringMap& params) = 0;
    virtual void RequestInitDbStatus(uint32_t id, const StringMap& params) = 0;
    virtual void NotifySingleUpdate(uint32_t id, const StringMap& params) = 0;
    virtual void RequestUpdatePermissions(uint32_t id, const StringMap& params) = 0;
    virtual void RequestFileList(uint32_t id) = 0;
    virtual void RequestConfiguration(uint32_t id, const StringMap& params) = 0;
    virtual void UpdateSyncLists(uint32_t id, const std::string& body) = 0;
    virtual void NotifySyncListsChanged() = 0;
};

class ISyncMessageReplies {
public:
    virtual ~ISyncMessageReplies() = default;
    // "cl_error" with that text and the message's id.
    virtual void SendErrorReply(uint32_t id, const std::string& text) = 0;
    // "cl_ok" with the message's id and an empty body.
    virtual void SendOk(uint32_t id) = 0;
    // Hands the cancel of the LAN download the service knows by that transfer id to the LAN client
    // engine; false (nothing done) when no LAN client engine runs.
    virtual bool AbortLanTransfer(uint32_t /*serverTransferId*/) { return false; }
};

// The types, in the table's order.
const std::vector<uint16_t>& SyncMessageTypes();

// Hands one service message to the engine as its row says; false for a type not in the table
// (nothing done).
bool HandleSyncMessage(uint16_t type, uint32_t id, const std::string& body, ISyncMessageEngine& engine,
                       ISyncMessageReplies& replies);

class CCoreSyncMessageEngine final : public ISyncMessageEngine {
public:
    explicit CCoreSyncMessageEngine(CTwoWaySyncCore& core) : m_Core(core) {}
    void RequestDownloadFile(uint32_t id, const StringMap& p) override { m_Core.RequestDownloadFile(id, p); }
    void RequestDeleteFile(uint32_t id, const StringMap& p) override { m_Core.RequestDeleteFile(id, p); }
    void RequestDeleteFolder(uint32_t id, const StringMap& p) override { m_Core.RequestDeleteFolder(id, p); }
    void RequestCreateFolder(uint32_t id, const StringMap& p) override { m_Core.RequestCreateFolder(id, p); }
    void RequestRenameFile(uint32_t id, const StringMap& p) override { m_Core.RequestRenameFile(id, p); }
    void RequestRenameFolder(uint32_t id, const StringMap& p) override { m_Core.RequestRenameFolder(id, p); }
    void RequestCreateProject(uint32_t id, const StringMap& p) override { m_Core.RequestCreateProject(id, p); }
    void RequestDeleteProject(uint32_t id, const StringMap& p) override { m_Core.RequestDeleteProject(id, p); }
    void RequestInit(uint32_t id, const StringMap& p) override { m_Core.RequestInit(id, p); }
    void RequestUploadFile(uint32_t id, const StringMap& p) override { m_Core.RequestUploadFile(id, p); }
    void RequestPartialInfo(uint32_t id, const StringMap& p) override { m_Core.RequestPartialInfo(id, p); }
    void NotifyNewProject(uint32_t id, const StringMap& p) override { m_Core.NotifyNewProject(id, p); }
    void NotifyUpdates(uint32_t id, const StringMap& p) override { m_Core.NotifyUpdates(id, p); }
    void NotifyUpdatesComplete(uint32_t id, const StringMap& p) override { m_Core.NotifyUpdatesComplete(id, p); }
    void ProcessLockFile(uint32_t id, const StringMap& p) override { m_Core.ProcessLockFile(id, p); }
    void ProcessUnlockFile(uint32_t id, const StringMap& p) override { m_Core.ProcessUnlockFile(id, p); }
    void RequestInitDbStatus(uint32_t id, const StringMap& p) override { m_Core.RequestInitDbStatus(id, p); }
    void NotifySingleUpdate(uint32_t id, const StringMap& p) override { m_Core.NotifySingleUpdate(id, p); }
    void RequestUpdatePermissions(uint32_t id, const StringMap& p) override { m_Core.RequestUpdatePermissions(id, p); }
    void RequestFileList(uint32_t id) override { m_Core.RequestFileList(id); }
    void RequestConfiguration(uint32_t id, const StringMap& p) override { m_Core.RequestConfiguration(id, p); }
    void UpdateSyncLists(uint32_t id, const std::string& body) override { m_Core.UpdateSyncLists(id, body); }
    void NotifySyncListsChanged() override { m_Core.NotifySyncListsChanged(); }

private:
    CTwoWaySyncCore& m_Core;
};

}  // namespace velko::sync
