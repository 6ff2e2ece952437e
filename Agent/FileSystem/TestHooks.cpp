/*
 * Turns a plan text into steps and checks each pass of a named point against them. Configure
 * parses the whole text before it takes the lock, so a refused text leaves the installed steps and
 * counts alone. Reached tests g_Installed first, then counts the pass and gathers the matching
 * actions under the lock that Configure and Clear also take.
 */
#include "Agent/FileSystem/TestHooks.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "common/base/Logger.h"

namespace velko::test_hooks {

namespace {

struct SStep {
    std::string point;
    long pass = 0;  // 0: every pass
    bool kill = false;
};

struct SPlan {
    std::mutex lock;
    std::vector<SStep> steps;            // guarded by lock
    std::map<std::string, long> passes;  // guarded by lock
};

SPlan& Plan() {
    static SPlan* plan = new SPlan;  // points may still pass on other threads at exit
    return *plan;
}

std::atomic<bool> g_Installed{false};

// "a#2=act" splits into point "a", pass 2 and kill false. On false, step may be half filled, so
// the caller must drop it.
bool ParseStep(const std::string& text, SStep& step) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    std::string point = text.substr(0, equals);
    const std::string action = text.substr(equals + 1);
    if (action != "kill" && action != "act") return false;
    step.kill = action == "kill";
    if (const size_t hash = point.find('#'); hash != std::string::npos) {
        char* end = nullptr;
        const std::string count = point.substr(hash + 1);
        step.pass = strtol(count.c_str(), &end, 10);
        if (count.empty() || *end != '\0' || step.pass < 1) return false;
        point.resize(hash);
    }
    if (point.empty()) return false;
    step.point = point;
    return true;
}

}  // namespace

bool Configure(const std::string& plan) {
    std::vector<SStep> steps;
    size_t start = 0;
    // The <= gives an empty plan, or the empty text after a trailing comma, one more round, which
    // ParseStep refuses.
    while (start <= plan.size()) {
        size_t comma = plan.find(',', start);
        if (comma == std::string::npos) comma = plan.size();
        SStep step;
        if (!ParseStep(plan.substr(start, comma - start), step)) return false;
        steps.push_back(step);
        start = comma + 1;
    }
    SPlan& installed = Plan();
    std::lock_guard<std::mutex> guard(installed.lock);
    installed.steps = std::move(steps);
    installed.passes.clear();
    g_Installed.store(true, std::memory_order_release);
    return true;
}

void Clear() {
    SPlan& plan = Plan();
    std::lock_guard<std::mutex> guard(plan.lock);
    g_Installed.store(false, std::memory_order_release);
    plan.steps.clear();
    plan.passes.clear();
}

bool Reached(const char* point) {
    if (!g_Installed.load(std::memory_order_acquire)) return false;
    SPlan& plan = Plan();
    bool act = false;
    bool kill = false;
    long pass;
    {
        std::lock_guard<std::mutex> guard(plan.lock);
        pass = ++plan.passes[point];
        // No early exit: with "a=act,a#3=kill" the third pass matches both steps, and the kill is
        // carried out first.
        for (const SStep& step : plan.steps) {
            if (step.point != point || (step.pass != 0 && step.pass != pass)) continue;
            if (step.kill) kill = true;
            else act = true;
        }
    }
    if (kill) {
        VLOG(2, "Test hook: killed at " << point << " #" << pass);
        // SIGKILL cannot be caught, so no destructors or exit handlers run.
        raise(SIGKILL);
    }
    if (act) VLOG(2, "Test hook: " << point << " #" << pass);
    return act;
}

}  // namespace velko::test_hooks
