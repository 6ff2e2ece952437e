#pragma once
// A component attached to the sync engine. Components append themselves to the engine's client
// list in Initialize and hear the engine's notifications in attachment order, on the engine
// thread (OnNotifyEngineInited and OnNotifyEngineHalted on the thread that calls the facade's
// Initialize and Halt). The list does not change while the engine runs.
namespace velko::sync {

class CUpdateEngine;
class CSyncConfig;

class CUpdateEngineClient {
public:
    // Once only: records the engine and appends this component to its list.
    virtual void Initialize(CUpdateEngine* engine);
    // Forgets the engine; the component stays in the engine's list.
    virtual void Halt() { m_Engine = nullptr; }
    virtual void OnNotifyEngineInited() {}
    virtual void OnNotifyWorkerStarted() {}
    virtual void OnNotifyEngineStarted() {}
    virtual void OnNotifyEngineStopped() {}
    virtual void OnNotifyEngineRestart() {}
    virtual void OnNotifyWorkerStopped() {}
    virtual void OnNotifyEngineHalted() {}
    virtual void OnNotifyConnected(bool connected) { (void)connected; }
    virtual void OnNotifyConfig(CSyncConfig* oldConfig, CSyncConfig* newConfig) {
        (void)oldConfig;
        (void)newConfig;
    }

    CUpdateEngine* Engine() const { return m_Engine; }

protected:
    ~CUpdateEngineClient() = default;

    CUpdateEngine* m_Engine = nullptr;
};

}  // namespace velko::sync
