/*
 * Checks the start order with small fake modules that write their name to a shared journal when
 * they are initialised. The table test runs one five-step graph with a different step failing each
 * time, and compares the outcomes, the modules kept by the container, the journal and the log. The
 * other tests cover a step with its own start function, an exception from a start, and a table
 * that is rejected before anything runs.
 */
#include "Agent/shell/ModuleStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/Logger.h"

namespace velko {
namespace {

// A module that can be told to fail or throw. The journal is held by reference and belongs to the
// test, so it must outlive the module.
class CStepModule final : public CProtocolModule {
public:
    CStepModule(const std::string& name, std::vector<std::string>& journal) : CProtocolModule(name), m_Journal(journal) {}
    bool Initialize(CConfiguration*, ISession*) override {
        // Written before the throw and the result, so the journal shows that a start was
        // attempted, not that it succeeded.
        m_Journal.push_back(Name());
        if (m_Throw) throw std::runtime_error("no database");
        return !m_Fail;
    }
    void Halt() override {}
    void InternalDump(CInternalDump&) override {}

    bool m_Fail = false;
    bool m_Throw = false;

private:
    std::vector<std::string>& m_Journal;
};

using EOutcome = CModuleStart::EOutcome;

// Five steps: B uses A, C needs A, D needs C and uses B, E uses D. One fails; the table says what
// became of each.
struct SCase {
    const char* failing;  // "" for none
    bool byTestSetting;   // made to fail by FailForTests rather than by its Initialize
    std::map<std::string, EOutcome> outcomes;
};

// GoogleTest finds this by argument type and uses it to print the parameter in failure messages.
void PrintTo(const SCase& c, std::ostream* os) {
    *os << (*c.failing ? c.failing : "none") << (c.byTestSetting ? " by the test setting" : "");
}

class ModuleStartTable : public ::testing::TestWithParam<SCase> {};

TEST_P(ModuleStartTable, AFailedStepLeavesWhatNeedsItUnstartedAndWhatUsesItStartedWithout) {
    const SCase& c = GetParam();
    CMemoryLogger log(4);
    std::vector<std::string> journal;
    std::map<std::string, std::unique_ptr<CStepModule>> modules;
    // The map owns the modules, while the steps and the container work with plain pointers; it is
    // declared before both and so outlives them.
    for (const char* name : {"A", "B", "C", "D", "E"}) modules[name] = std::make_unique<CStepModule>(name, journal);
    // The test setting must not touch m_Fail, or the case could not show that FailForTests alone
    // makes the step fail.
    if (*c.failing && !c.byTestSetting) modules[c.failing]->m_Fail = true;

    CModuleContainer container;
    CModuleStart start(container);
    start.Add(*modules["A"]);
    start.Add(*modules["B"], {"A"});
    start.Add(*modules["C"], {}, {"A"});
    start.Add(*modules["D"], {"B"}, {"C"});
    start.Add(*modules["E"], {"D"});
    if (c.byTestSetting) start.FailForTests(c.failing);
    start.StartAll();

    std::vector<std::string> kept, initialised;
    for (CProtocolModule* module : container.Modules()) kept.push_back(module->Name());
    for (const auto& [name, outcome] : c.outcomes) {
        SCOPED_TRACE(name);
        // Compared as text, so a mismatch prints words such as "failed"; the std::string also
        // makes it a comparison of contents rather than of pointers.
        EXPECT_EQ(OutcomeName(start.Outcome(name)), std::string(OutcomeName(outcome)));
        const bool started = outcome == EOutcome::kStarted || outcome == EOutcome::kWithout;
        EXPECT_EQ(start.Started(name), started);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), name), started ? 1 : 0);
        // A step that is not started is never asked to start; the test setting asks none.
        const bool asked = outcome != EOutcome::kNotStarted && !(c.byTestSetting && name == c.failing);
        // Tells the two ways of failing apart: with C failing by itself its name is in the journal
        // once, with the test setting not at all.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), name), asked ? 1 : 0);
        if (outcome == EOutcome::kNotStarted) {
            EXPECT_TRUE(log.Contains("Module " + name + " not started: it needs ")) << name;
        }
    }
    if (*c.failing) {
        const std::string why = c.byTestSetting ? "made to fail by ZMR_TEST_FAIL_MODULE" : "Initialize: reported failure";
        EXPECT_TRUE(log.Contains("Module " + std::string(c.failing) + " did not start: ")) << c.failing;
        EXPECT_TRUE(log.Contains(why));
        EXPECT_FALSE(start.Reason(c.failing).empty());
    }
    for (const auto& [name, outcome] : c.outcomes) {
        if (outcome == EOutcome::kWithout) {
            EXPECT_TRUE(log.Contains("Module " + name + " starts without ")) << name;
        }
    }
    // Kept in the table's order, so the container halts them in the reverse.
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

// Started, started without, failed and not started, shortened so that each case fits on one line.
const EOutcome kS = EOutcome::kStarted, kW = EOutcome::kWithout, kF = EOutcome::kFailed, kN = EOutcome::kNotStarted;

// Each row follows from the graph. With A failing, B uses A and starts without it, C needs A and
// is not started, D needs C and is not started either, and E uses D and so starts without it. The
// last row repeats the C case through the test setting, with the same outcomes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleStartTable,
    ::testing::Values(SCase{"", false, {{"A", kS}, {"B", kS}, {"C", kS}, {"D", kS}, {"E", kS}}},
                      SCase{"A", false, {{"A", kF}, {"B", kW}, {"C", kN}, {"D", kN}, {"E", kW}}},
                      SCase{"B", false, {{"A", kS}, {"B", kF}, {"C", kS}, {"D", kW}, {"E", kS}}},
                      SCase{"C", false, {{"A", kS}, {"B", kS}, {"C", kF}, {"D", kN}, {"E", kW}}},
                      SCase{"D", false, {{"A", kS}, {"B", kS}, {"C", kS}, {"D", kF}, {"E", kW}}},
                      SCase{"E", false, {{"A", kS}, {"B", kS}, {"C", kS}, {"D", kS}, {"E", kF}}},
                      SCase{"C", true, {{"A", kS}, {"B", kS}, {"C", kF}, {"D", kN}, {"E", kW}}}),
    [](const ::testing::TestParamInfo<SCase>& info) {
        // The names have to be unique within the suite: C occurs twice, giving "CFails" and
        // "CFailsByTheTestSetting". An empty name becomes "None".
        return std::string(*info.param.failing ? info.param.failing : "None") + "Fails" +
               (info.param.byTestSetting ? "ByTheTestSetting" : "");
    });

TEST(ModuleStart, AStartFunctionIsToldWhichOfWhatItUsesStartedAndCanFailWithAReason) {
    CMemoryLogger log(4);
    std::vector<std::string> journal;
    CStepModule a("A", journal), b("B", journal), c("C", journal);
    b.m_Fail = true;
    CModuleContainer container;
    CModuleStart start(container);
    start.Add(a);
    start.Add(b);
    std::map<std::string, bool> seen;
    // The braces follow SStep's field order: name, module, no needs, uses A and B, start function.
    // As B is used and not needed, the function still runs after B's failure, and it runs in place
    // of c's Initialize.
    start.Add({"C", &c, {}, {"A", "B"}, [&](const CModuleStart& started) -> CResult<void> {
                   seen["A"] = started.Started("A");
                   seen["B"] = started.Started("B");
                   return SError{"open /x/sync.db", "disk I/O error", 10};
               }});
    start.StartAll();
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"A", true}, {"B", false}}));
    EXPECT_EQ(start.Outcome("C"), EOutcome::kFailed);
    EXPECT_TRUE(log.Contains("Module C did not start: open /x/sync.db: disk I/O error (code 10)"));
    // A alone is kept: B failed in Initialize and C in its start function.
    EXPECT_EQ(container.Modules().size(), 1u);
}

TEST(ModuleStart, AnExceptionFromAStartIsLoggedWithTheModuleAndPassesOn) {
    CMemoryLogger log(4);
    std::vector<std::string> journal;
    CStepModule a("A", journal), b("B", journal), c("C", journal);
    b.m_Throw = true;
    CModuleContainer container;
    CModuleStart start(container);
    start.Add(a);
    start.Add(b);
    start.Add(c);
    EXPECT_THROW(start.StartAll(), std::runtime_error);
    EXPECT_TRUE(log.Contains("Module B did not start: exception: no database"));
    // B is listed because it writes its name before throwing; C is missing because the exception
    // ended the walk.
    EXPECT_EQ(journal, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(container.Modules().size(), 1u);
}

TEST(ModuleStart, ATableWhoseStepDependsOnALaterOrUnknownStepStartsNothing) {
    std::vector<std::string> journal;
    CStepModule a("A", journal), b("B", journal);
    // B exists but is added after A, and X is not in the table; both must be refused in the same
    // way.
    for (const char* dependency : {"B", "X"}) {
        CModuleContainer container;
        CModuleStart start(container);
        start.Add(a, {dependency});
        start.Add(b);
        EXPECT_THROW(start.StartAll(), std::logic_error) << dependency;
    }
    // Shows that the check comes before the first start, since neither module was initialised in
    // either round.
    EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace velko
