#pragma once
// Keeps the modules that initialised successfully and halts them, the last added first, so a
// module is halted before the modules it was initialised after (and may still use them).
#include <vector>

#include "Agent/shell/services/ProtocolModule.h"

namespace velko {

class CModuleContainer {
public:
    void SetConfiguration(CConfiguration* configuration) { m_Configuration = configuration; }
    void SetSession(ISession* session) { m_Session = session; }
    CConfiguration* Configuration() const { return m_Configuration; }
    ISession* Session() const { return m_Session; }

    // Initializes the module with the container's configuration and session, then keeps it
    // when that succeeded. An exception from Initialize passes to the caller.
    bool AddModule(CProtocolModule* module);
    // For modules initialised by the caller: keeps the module when initialised is true.
    // Returns initialised.
    bool AddModule(CProtocolModule* module, bool initialised);
    // Halts every kept module, the last added first, and forgets them.
    void Halt();
    // One "m_<name>" variable per kept module, in order of addition.
    void InternalDump(CInternalDump& dump);

    const std::vector<CProtocolModule*>& Modules() const { return m_Modules; }

private:
    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    std::vector<CProtocolModule*> m_Modules;  // not owned
};

}  // namespace velko
