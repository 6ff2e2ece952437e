#pragma once
// The base of the engine components that are still stand-ins: each keeps its real name and
// attachment, and writes the notifications that its real counterpart reacts to into one
// process-wide journal ("<component>.<notification>"), so the engine's order of notification
// can be checked before the components exist. Each stand-in lives in a file of its own and is
// replaced by the real component file by file.
//
// The journal may be read and cleared from any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/sync/engine/UpdateEngineClient.h"

namespace velko::sync {

void StandinRecord(const std::string& entry);
std::vector<std::string> StandinJournal();
void ClearStandinJournal();

class CRecordingClient : public CUpdateEngineClient {
public:
    // Which notifications the real component reacts to (and the stand-in records).
    enum : uint32_t {
        kInitialize = 1u << 0,
        kHalt = 1u << 1,
        kWorkerStarted = 1u << 2,
        kEngineStarted = 1u << 3,
        kEngineStopped = 1u << 4,
        kEngineRestart = 1u << 5,
        kWorkerStopped = 1u << 6,
        kConnected = 1u << 7,
        kConfig = 1u << 8,
    };

    CRecordingClient(const char* name, uint32_t reacts) : m_Name(name), m_Reacts(reacts) {}
    const char* Name() const { return m_Name; }

    void Initialize(CUpdateEngine* engine) override {
        if (m_Engine) return;
        CUpdateEngineClient::Initialize(engine);
        Record(kInitialize, "Initialize");
    }
    void Halt() override {
        CUpdateEngineClient::Halt();
        Record(kHalt, "Halt");
    }
    void OnNotifyWorkerStarted() override { Record(kWorkerStarted, "OnNotifyWorkerStarted"); }
    void OnNotifyEngineStarted() override { Record(kEngineStarted, "OnNotifyEngineStarted"); }
    void OnNotifyEngineStopped() override { Record(kEngineStopped, "OnNotifyEngineStopped"); }
    void OnNotifyEngineRestart() override { Record(kEngineRestart, "OnNotifyEngineRestart"); }
    void OnNotifyWorkerStopped() override { Record(kWorkerStopped, "OnNotifyWorkerStopped"); }
    void OnNotifyConnected(bool connected) override {
        Record(kConnected, connected ? "OnNotifyConnected(1)" : "OnNotifyConnected(0)");
    }
    void OnNotifyConfig(CSyncConfig*, CSyncConfig*) override { Record(kConfig, "OnNotifyConfig"); }

protected:
    ~CRecordingClient() = default;
    void Record(uint32_t kind, const char* what) {
        if (m_Reacts & kind) Record(what);
    }
    void Record(const std::string& what) { StandinRecord(std::string(m_Name) + "." + what); }

private:
    const char* m_Name;
    uint32_t m_Reacts;
};

// A component that only records the engine (no notifications): the file content and file
// download managers.
class CEngineHolder {
public:
    explicit CEngineHolder(const char* name) : m_Name(name) {}
    void Initialize(CUpdateEngine* engine) {
        if (m_Engine) return;
        m_Engine = engine;
        StandinRecord(std::string(m_Name) + ".Initialize");
    }
    CUpdateEngine* Engine() const { return m_Engine; }

private:
    const char* m_Name;
    CUpdateEngine* m_Engine = nullptr;
};

}  // namespace velko::sync
