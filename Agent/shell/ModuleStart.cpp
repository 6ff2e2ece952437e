/*
 * Runs a table of start steps in order and records how each one went and why. Add fills the table;
 * StartAll checks it as a whole and then walks it, and the outcomes written on the way decide,
 * through Started, whether later steps may run. RunStart picks how a single step starts, and the
 * step's module is then handed to the container with a flag telling whether it came up.
 */
#include "Agent/shell/ModuleStart.h"

#include <exception>
#include <stdexcept>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"

namespace velko {

const char* OutcomeName(CModuleStart::EOutcome outcome) {
    switch (outcome) {
        case CModuleStart::EOutcome::kPending: return "pending";
        case CModuleStart::EOutcome::kStarted: return "started";
        case CModuleStart::EOutcome::kWithout: return "started without";
        case CModuleStart::EOutcome::kFailed: return "failed";
        case CModuleStart::EOutcome::kNotStarted: return "not started";
    }
    // Reached for a value outside the enum. The switch has no default, so a compiler that warns
    // about unhandled enumerators can point here when one is added.
    return "?";
}

void CModuleStart::Add(SStep step) { m_Steps.push_back(SState{std::move(step), EOutcome::kPending, {}}); }

void CModuleStart::Add(CProtocolModule& module, std::vector<std::string> uses, std::vector<std::string> needs) {
    // SStep holds needs before uses, the reverse of this function's parameters, so the two lists
    // cross over here.
    Add(SStep{module.Name(), &module, std::move(needs), std::move(uses), {}});
}

const CModuleStart::SState* CModuleStart::Find(const std::string& name) const {
    for (const SState& state : m_Steps)
        if (state.step.name == name) return &state;
    return nullptr;
}

bool CModuleStart::Started(const std::string& name) const {
    const SState* state = Find(name);
    // kWithout counts as started, so a missing optional step does not spread: if A fails and B
    // merely uses A, a step that needs B still starts. An unknown name counts as not started.
    return state && (state->outcome == EOutcome::kStarted || state->outcome == EOutcome::kWithout);
}

CModuleStart::EOutcome CModuleStart::Outcome(const std::string& name) const {
    const SState* state = Find(name);
    // An unknown name reads as pending, the same as a step the walk has not reached.
    return state ? state->outcome : EOutcome::kPending;
}

std::string CModuleStart::Reason(const std::string& name) const {
    const SState* state = Find(name);
    return state ? state->reason : std::string();
}

// A step may only depend on steps before it: that is what makes the table the start order.
void CModuleStart::CheckTable() const {
    for (size_t i = 0; i < m_Steps.size(); ++i) {
        const SStep& step = m_Steps[i].step;
        for (size_t j = 0; j < i; ++j)
            if (m_Steps[j].step.name == step.name) throw std::logic_error("start order: step \"" + step.name + "\" twice");
        for (const auto* list : {&step.needs, &step.uses}) {
            for (const std::string& other : *list) {
                bool before = false;
                // Looking only at indices below i rejects a later step, an unknown name and a step
                // that names itself alike.
                for (size_t j = 0; j < i && !before; ++j) before = m_Steps[j].step.name == other;
                if (!before)
                    throw std::logic_error("start order: \"" + step.name + "\" depends on \"" + other +
                                           "\", which is not an earlier step");
            }
        }
    }
}

CResult<void> CModuleStart::RunStart(SState& state) {
    const SStep& step = state.step;
    // The empty check keeps an unset test name from matching a step whose own name is empty.
    if (!m_FailForTests.empty() && m_FailForTests == step.name)
        return SError{"Initialize", "made to fail by ZMR_TEST_FAIL_MODULE (test setting)"};
    if (step.start) return step.start(*this);
    if (!step.module) return Success();
    if (!step.module->Initialize(m_Container.Configuration(), m_Container.Session()))
        return SError{"Initialize", "reported failure"};
    return Success();
}

void CModuleStart::StartAll() {
    CheckTable();
    for (SState& state : m_Steps) {
        // A repeated StartAll leaves steps with an outcome alone; after an exception it would go
        // on with the steps behind the one that threw.
        if (state.outcome != EOutcome::kPending) continue;
        const SStep& step = state.step;
        std::string missingNeed;
        // Keeps the first missing need in list order, so the reason names one step even if several
        // are missing.
        for (const std::string& need : step.needs)
            if (!Started(need) && missingNeed.empty()) missingNeed = need;
        if (!missingNeed.empty()) {
            state.outcome = EOutcome::kNotStarted;
            state.reason = "it needs " + missingNeed + ", which did not start";
            VLOG(1, "Module " << step.name << " not started: " << state.reason);
            continue;
        }
        std::vector<std::string> without;
        for (const std::string& use : step.uses)
            if (!Started(use)) without.push_back(use);
        for (const std::string& use : without)
            VLOG(1, "Module " << step.name << " starts without " << use << ", which did not start");

        CResult<void> started = Success();
        try {
            started = RunStart(state);
        } catch (...) {
            // Stored before the rethrow, so Outcome and Reason still answer once the exception has
            // left StartAll.
            state.outcome = EOutcome::kFailed;
            const std::string text = CurrentExceptionText();
            state.reason = "exception: " + (text.empty() ? std::string("not a std::exception") : text);
            VLOG(1, "Module " << step.name << " did not start: " << state.reason);
            throw;
        }
        if (!started) {
            state.outcome = EOutcome::kFailed;
            state.reason = started.Error().Text();
            VLOG(1, "Module " << step.name << " did not start: " << state.reason);
            if (step.module) (void)m_Container.AddModule(step.module, false);
            continue;
        }
        state.outcome = without.empty() ? EOutcome::kStarted : EOutcome::kWithout;
        if (step.module) (void)m_Container.AddModule(step.module, true);
    }
}

}  // namespace velko
