#pragma once
// How the engine holds the change processing's memories, which live in a library below it: the
// host they see of the engine (its loop, path cache and configuration), and the client that
// passes them the engine's start and stop in the engine's order of attachment.
//
// Engine thread, like the engine's notifications.
#include <string>
#include <vector>

#include "Agent/sync/changes/ChangesHost.h"
#include "Agent/sync/engine/UpdateEngineClient.h"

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
    explicit CChangesClient(T& memory) : m_Memory(memory) {}

    void OnNotifyEngineStarted() override { m_Memory.OnNotifyEngineStarted(); }
    void OnNotifyEngineStopped() override {
        if constexpr (requires(T& memory) { memory.OnNotifyEngineStopped(); }) m_Memory.OnNotifyEngineStopped();
    }

private:
    T& m_Memory;
};

}  // namespace velko::sync
