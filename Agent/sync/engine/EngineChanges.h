#pragma once
// How the engine holds the change processing's memories, which live in a library below it: the
// host they see of the engine (its loop, path cache and configuration), and the client that
// passes them the engine's start and stop in the engine's order of attachment. The client also
// announces what it passes (StandinAnnounce: "<name>.<notification>"), as the engine's other
// components do, so the order can be checked.
//
// Engine thread, like the engine's notifications.
#include <string>
#include <vector>

#include "Agent/sync/changes/ChangesHost.h"
#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/engine/standins/StandinClient.h"

namespace velko::sync {

class CUpdateEngine;

class CEngineChangesHost : public IChangesHost {
public:
    explicit CEngineChangesHost(CUpdateEngine* engine) : m_Engine(engine) {}

    CRunLoop Loop() override;
    CPathCache& Paths() override;
    std::vector<std::string> PushDelayExtensions() override;
    bool DeleteDeferralsDisabled() override;

private:
    CUpdateEngine* m_Engine;
};

// Passes the engine's start (and, when the memory keeps anything across runs, its stop) on to
// one memory.
template <class T>
class CChangesClient : public CUpdateEngineClient {
public:
    CChangesClient(const char* name, T& memory) : m_Name(name), m_Memory(memory) {}

    void OnNotifyEngineStarted() override {
        StandinAnnounce(std::string(m_Name) + ".OnNotifyEngineStarted");
        m_Memory.OnNotifyEngineStarted();
    }
    void OnNotifyEngineStopped() override {
        if constexpr (requires(T& memory) { memory.OnNotifyEngineStopped(); }) {
            StandinAnnounce(std::string(m_Name) + ".OnNotifyEngineStopped");
            m_Memory.OnNotifyEngineStopped();
        }
    }

private:
    const char* m_Name;
    T& m_Memory;
};

}  // namespace velko::sync
