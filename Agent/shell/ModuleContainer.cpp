/*
 * Collects the modules that started, halts them in reverse and dumps them in order of addition.
 * Configuration and session must be set before the one-argument AddModule, which passes on
 * whatever the container holds then.
 */
#include "Agent/shell/ModuleContainer.h"

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"

namespace velko {

bool CModuleContainer::AddModule(CProtocolModule* module) {
    // Initialize runs before the other overload is entered, so an exception leaves m_Modules
    // untouched.
    return AddModule(module, module->Initialize(m_Configuration, m_Session));
}

bool CModuleContainer::AddModule(CProtocolModule* module, bool initialised) {
    if (initialised) {
        VLOG(3, "Add module: " << module->Name());
        m_Modules.push_back(module);
    }
    return initialised;
}

void CModuleContainer::Halt() {
    VLOG(4, "Halt modules");
    for (auto it = m_Modules.rbegin(); it != m_Modules.rend(); ++it) {
        VLOG(4, "Halt module: " << (*it)->Name());
        (*it)->Halt();
    }
    // Emptied so that a second Halt reaches no module again.
    m_Modules.clear();
}

void CModuleContainer::InternalDump(CInternalDump& dump) {
    for (CProtocolModule* module : m_Modules) {
        // "Low Disk Space" becomes "m_Low_Disk_Space".
        std::string name = "m_" + CInternalDump::NormalizeName(module->Name());
        dump.StartVariable(name.c_str());
        dump.IncreaseIndent();
        module->InternalDump(dump);
        dump.DecreaseIndent();
        dump.EndVariable(name.c_str());
    }
}

}  // namespace velko
