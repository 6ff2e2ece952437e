#pragma once
// The agent's start order, stated in one table: each step is a module (or another part that
// starts in the same order, such as the session) with the steps before it that it needs or
// uses. StartAll starts the steps in table order, on the main loop:
//
// - A step whose start fails (Initialize returned false, or the start function returned an
//   error) is logged with its name and why, and is not kept (the container neither keeps nor
//   halts it).
// - A later step that needs it is not started, and says so.
// - A later step that only uses it starts without it, and says so. Its start function learns
//   from Started() which of them came up and hands null for the others, rather than a pointer
//   to a module whose Initialize failed; modules that find a service through its published slot
//   (CAgentService) find none and do without, as they do for any unpublished service.
//
// An exception from a start is logged with the step's name and passes to the caller (the agent
// then stops, as before). Started modules are kept by the container, which halts them in the
// reverse order.
#include <functional>
#include <string>
#include <vector>

#include "Agent/shell/ModuleContainer.h"
#include "common/base/Result.h"

namespace velko {

class CModuleStart {
public:
    enum class EOutcome {
        kPending,     // StartAll has not come to it
        kStarted,     // started with everything it needs and uses
        kWithout,     // started without one or more of the steps it uses
        kFailed,      // its own start failed
        kNotStarted,  // a step it needs did not start
    };

    struct SStep {
        std::string name;                   // the module's Name() for a module step
        CProtocolModule* module = nullptr;  // null: a step that is no module
        std::vector<std::string> needs;     // not started without every one of these
        std::vector<std::string> uses;      // started without those of these that did not start
        // How the step starts; empty: the module's Initialize with the container's configuration
        // and session (a step without a module and without a function does nothing).
        std::function<CResult<void>(const CModuleStart&)> start;
    };

    explicit CModuleStart(CModuleContainer& container) : m_Container(container) {}

    // Appends a step; its needs and uses must name steps added before it (a programming fault
    // otherwise: StartAll throws std::logic_error before starting anything).
    void Add(SStep step);
    // A module step that starts with its Initialize.
    void Add(CProtocolModule& module, std::vector<std::string> uses = {}, std::vector<std::string> needs = {});

    void StartAll();

    // Whether the named step started (with or without what it uses).
    bool Started(const std::string& name) const;
    EOutcome Outcome(const std::string& name) const;
    // Why the step failed or was not started; empty otherwise.
    std::string Reason(const std::string& name) const;

    // Test builds: the named step fails as if its Initialize had returned false, without running
    // it (so the module is left as it was made).
    void FailForTests(std::string name) { m_FailForTests = std::move(name); }

private:
    struct SState {
        SStep step;
        EOutcome outcome = EOutcome::kPending;
        std::string reason;
    };
    const SState* Find(const std::string& name) const;
    void CheckTable() const;
    CResult<void> RunStart(SState& state);

    CModuleContainer& m_Container;
    std::vector<SState> m_Steps;
    std::string m_FailForTests;
};

const char* OutcomeName(CModuleStart::EOutcome outcome);

}  // namespace velko
