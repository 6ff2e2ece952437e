#pragma once
// Stand-ins of the change-processing memory the engine owns: the agent's own recent changes and
// the held-back deletes of vanished items.
#include <string>

#include "Agent/sync/engine/standins/RecordingClient.h"
#include "Agent/sync/store/SyncItem.h"
#include "common/data/InternalDump.h"

namespace velko::sync {

class CUpdatedItems : public CRecordingClient {
public:
    CUpdatedItems() : CRecordingClient("UpdatedItems", kEngineStarted | kEngineStopped) {}
    void InternalDump(CInternalDump& dump) const { dump.Dump("Items", 0); }
};

class CObsoleteItems : public CRecordingClient {
public:
    CObsoleteItems() : CRecordingClient("ObsoleteItems", kEngineStarted) {}
    // Clears the hold-back time.
    void OnNotifyEngineStarted() override {
        m_HoldBackUntil = 0;
        CRecordingClient::OnNotifyEngineStarted();
    }

    // An item in status AgentObsolete whose delete is held back; recorded as
    // "ObsoleteItems.Add(<item id>)".
    void Add(CSyncItem* item) { StandinRecord("ObsoleteItems.Add(" + std::to_string(item->id()) + ")"); }
    double m_HoldBackUntil = 0;
};

}  // namespace velko::sync

namespace velko::sync {

// What a LAN peer learns about a file's content.
struct SContentInfo {
    std::string m_Path;
    std::string m_Md5;
    long long m_Size = 0;
    long long m_Mtime = 0;
};

}  // namespace velko::sync
