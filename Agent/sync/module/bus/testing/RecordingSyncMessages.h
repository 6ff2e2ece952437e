/*
 * Turns calls on the message engine and reply interfaces into text lines at the end of a journal
 * the caller owns, so a test can compare a whole exchange as strings. Each recorder keeps a
 * reference to the journal: hand the same one to both and their lines stand in the order the calls
 * were made. Ids and maps are made into text first, then Line joins them with the name.
 */
#pragma once
// Recorders for the service's sync messages (ServerMessages.h): every engine call and every
// answer as one line in a shared journal ("RequestDeleteFile(7,{path=a;})", "cl_error(7,TEXT)").
// One thread at a time (tests, fuzz target).
#include <string>
#include <vector>

#include "Agent/sync/module/bus/ServerMessages.h"
#include "Agent/sync/module/bus/testing/RecordingSyncBus.h"

namespace velko::sync::testing {

class CRecordingMessageEngine final : public ISyncMessageEngine {
public:
    explicit CRecordingMessageEngine(Journal& journal) : m_Journal(journal) {}

// #Name makes the journal's name the method's own, so the two cannot drift apart. A new engine
// request with an id and a map needs just one line in the list below.
#define VELKO_RECORD_PARAMS_CALL(Name) \
    void Name(uint32_t id, const StringMap& p) override { Add(#Name, {std::to_string(id), MapText(p)}); }
    VELKO_RECORD_PARAMS_CALL(RequestDownloadFile)
    VELKO_RECORD_PARAMS_CALL(RequestDeleteFile)
    VELKO_RECORD_PARAMS_CALL(RequestDeleteFolder)
    VELKO_RECORD_PARAMS_CALL(RequestCreateFolder)
    VELKO_RECORD_PARAMS_CALL(RequestRenameFile)
    VELKO_RECORD_PARAMS_CALL(RequestRenameFolder)
    VELKO_RECORD_PARAMS_CALL(RequestCreateProject)
    VELKO_RECORD_PARAMS_CALL(RequestDeleteProject)
    VELKO_RECORD_PARAMS_CALL(RequestInit)
    VELKO_RECORD_PARAMS_CALL(RequestUploadFile)
    VELKO_RECORD_PARAMS_CALL(RequestPartialInfo)
    VELKO_RECORD_PARAMS_CALL(NotifyNewProject)
    VELKO_RECORD_PARAMS_CALL(NotifyUpdates)
    VELKO_RECORD_PARAMS_CALL(NotifyUpdatesComplete)
    VELKO_RECORD_PARAMS_CALL(ProcessLockFile)
    VELKO_RECORD_PARAMS_CALL(ProcessUnlockFile)
    VELKO_RECORD_PARAMS_CALL(RequestInitDbStatus)
    VELKO_RECORD_PARAMS_CALL(NotifySingleUpdate)
    VELKO_RECORD_PARAMS_CALL(RequestUpdatePermissions)
    VELKO_RECORD_PARAMS_CALL(RequestConfiguration)
#undef VELKO_RECORD_PARAMS_CALL
    void RequestFileList(uint32_t id) override { Add("RequestFileList", {std::to_string(id)}); }
    void UpdateSyncLists(uint32_t id, const std::string& body) override {
        Add("UpdateSyncLists", {std::to_string(id), body});
    }
    void NotifySyncListsChanged() override { Add("NotifySyncListsChanged", {}); }

private:
    void Add(const std::string& name, std::initializer_list<std::string> args) { m_Journal.push_back(Line(name, args)); }
    // A reference, so the journal must outlive the recorder.
    Journal& m_Journal;
};

class CRecordingMessageReplies final : public ISyncMessageReplies {
public:
    explicit CRecordingMessageReplies(Journal& journal) : m_Journal(journal) {}
    void SendErrorReply(uint32_t id, const std::string& text) override {
        m_Journal.push_back(Line("cl_error", {std::to_string(id), text}));
    }
    void SendOk(uint32_t id) override { m_Journal.push_back(Line("cl_ok", {std::to_string(id)})); }
    // Without a LAN client nothing is journaled and the answer is false; with one, the line is
    // written and the answer is true.
    bool AbortLanTransfer(uint32_t id) override {
        if (!lanClient) return false;
        m_Journal.push_back(Line("AbortTransferByServerTransferId", {std::to_string(id)}));
        return true;
    }
    bool lanClient = false;  // whether a LAN client engine runs

private:
    Journal& m_Journal;
};

}  // namespace velko::sync::testing
