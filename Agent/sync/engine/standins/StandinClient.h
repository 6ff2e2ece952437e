#pragma once
// The base of the engine components that are still stand-ins: each keeps its real name and
// attachment, and announces the notifications that its real counterpart reacts to
// ("<component>.<notification>"). Nothing in the agent listens and nothing is kept; a test
// installs a listener (engine/testing/StandinJournal.h, a journal of the announcements in
// order), so the engine's order of notification can be checked before the components exist.
// Each stand-in lives in a file of its own and is replaced by the real component file by file.
//
// Announcements may come from any thread; the listener is called on the announcing thread.
#include <cstdint>
#include <string>

#include "Agent/sync/engine/UpdateEngineClient.h"

namespace velko::sync {

using StandinListener = void (*)(const std::string& entry);
// Null (the agent's state) drops every announcement.
void SetStandinListener(StandinListener listener);
void StandinAnnounce(const std::string& entry);

class CStandinClient : public CUpdateEngineClient {
public:
    // Which notifications the real component reacts to (and the stand-in announces).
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

    CStandinClient(const char* name, uint32_t reacts) : m_Name(name), m_Reacts(reacts) {}
    const char* Name() const { return m_Name; }

    void Initialize(CUpdateEngine* engine) override {
        if (m_Engine) return;
        CUpdateEngineClient::Initialize(engine);
        Announce(kInitialize, "Initialize");
    }
    void Halt() override {
        CUpdateEngineClient::Halt();
        Announce(kHalt, "Halt");
    }
    void OnNotifyWorkerStarted() override { Announce(kWorkerStarted, "OnNotifyWorkerStarted"); }
    void OnNotifyEngineStarted() override { Announce(kEngineStarted, "OnNotifyEngineStarted"); }
    void OnNotifyEngineStopped() override { Announce(kEngineStopped, "OnNotifyEngineStopped"); }
    void OnNotifyEngineRestart() override { Announce(kEngineRestart, "OnNotifyEngineRestart"); }
    void OnNotifyWorkerStopped() override { Announce(kWorkerStopped, "OnNotifyWorkerStopped"); }
    void OnNotifyConnected(bool connected) override {
        Announce(kConnected, connected ? "OnNotifyConnected(1)" : "OnNotifyConnected(0)");
    }
    void OnNotifyConfig(CSyncConfig*, CSyncConfig*) override { Announce(kConfig, "OnNotifyConfig"); }

protected:
    ~CStandinClient() = default;
    void Announce(uint32_t kind, const char* what) {
        if (m_Reacts & kind) Announce(what);
    }
    void Announce(const std::string& what) { StandinAnnounce(std::string(m_Name) + "." + what); }

private:
    const char* m_Name;
    uint32_t m_Reacts;
};

// A component that only announces its attachment (no notifications): the file content and file
// download managers.
class CEngineHolder {
public:
    explicit CEngineHolder(const char* name) : m_Name(name) {}
    void Initialize(CUpdateEngine* engine) {
        if (m_Engine) return;
        m_Engine = engine;
        StandinAnnounce(std::string(m_Name) + ".Initialize");
    }
    CUpdateEngine* Engine() const { return m_Engine; }

private:
    const char* m_Name;
    CUpdateEngine* m_Engine = nullptr;
};

}  // namespace velko::sync
