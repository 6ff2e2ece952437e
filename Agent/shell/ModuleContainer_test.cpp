/*
 * Exercises the container with modules that write their calls to a shared journal, so the order
 * across several modules can be compared as one list. The tests cover which modules are kept, the
 * halt order, an exception during start and the layout of the dump.
 */
#include "Agent/shell/ModuleContainer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/Logger.h"
#include "common/data/InternalDump.h"

namespace velko {
namespace {

// A module that records its calls in a journal shared by the modules of a test.
class CRecordingModule : public CProtocolModule {
public:
    // usable is what Initialize returns, so false plays a module that refuses to start. The
    // journal is held by reference and must outlive the module.
    CRecordingModule(const std::string& name, std::vector<std::string>& journal, bool usable = true)
        : CProtocolModule(name), m_Journal(journal), m_Usable(usable) {}
    ~CRecordingModule() = default;

    bool Initialize(CConfiguration* configuration, ISession* session) override {
        // Written before the possible throw, so a failed start still shows in the journal.
        m_Journal.push_back(std::string("init ") + Name());
        m_Configuration = configuration;
        m_Session = session;
        if (m_Throw) throw std::runtime_error("cannot start");
        return m_Usable;
    }
    void Halt() override { m_Journal.push_back(std::string("halt ") + Name()); }
    // A fixed value, so the expected dump text can be spelled out.
    void InternalDump(CInternalDump& dump) override { dump.Dump("state", 42); }

    CConfiguration* m_Configuration = nullptr;
    ISession* m_Session = nullptr;
    bool m_Throw = false;

private:
    std::vector<std::string>& m_Journal;
    bool m_Usable;
};

// These addresses are only passed on and compared, never dereferenced. They are not null, which
// tells them apart from the container's defaults.
CConfiguration* FakeConfiguration() { return reinterpret_cast<CConfiguration*>(0x1000); }
ISession* FakeSession() { return reinterpret_cast<ISession*>(0x2000); }

TEST(ShellModuleContainer, KeepsOnlyUsableModulesAndHaltsThemInReverseOrder) {
    // The "Halt modules" line is logged at level 4, the highest level this test looks for.
    CMemoryLogger log(4);
    std::vector<std::string> journal;
    CRecordingModule a("A", journal), b("B", journal, false), c("C", journal), d("D", journal);
    CModuleContainer container;
    container.SetConfiguration(FakeConfiguration());
    container.SetSession(FakeSession());

    EXPECT_TRUE(container.AddModule(&a));
    EXPECT_FALSE(container.AddModule(&b));
    EXPECT_TRUE(container.AddModule(&c));
    // Initialised by the caller: the two-argument form only records the outcome.
    EXPECT_FALSE(container.AddModule(&d, false));
    ASSERT_EQ(container.Modules().size(), 2u);
    EXPECT_EQ(a.m_Configuration, FakeConfiguration());
    EXPECT_EQ(a.m_Session, FakeSession());

    container.Halt();
    // B was asked to start but refused, so it has an init and no halt. D is absent because the
    // two-argument form does not call Initialize.
    EXPECT_EQ(journal, (std::vector<std::string>{"init A", "init B", "init C", "halt C", "halt A"}));
    EXPECT_TRUE(container.Modules().empty());

    EXPECT_TRUE(log.Contains("Add module: A"));
    EXPECT_TRUE(log.Contains("Add module: C"));
    EXPECT_FALSE(log.Contains("Add module: B"));
    EXPECT_FALSE(log.Contains("Add module: D"));
    EXPECT_TRUE(log.Contains("Halt modules"));

    // Halted once: a second halt has nobody left to halt.
    journal.clear();
    container.Halt();
    EXPECT_TRUE(journal.empty());
}

TEST(ShellModuleContainer, AnExceptionFromInitializeReachesTheCallerAndTheModuleIsNotKept) {
    std::vector<std::string> journal;
    CRecordingModule a("A", journal);
    a.m_Throw = true;
    CModuleContainer container;
    EXPECT_THROW(container.AddModule(&a), std::runtime_error);
    // The exception leaves AddModule before the module is stored.
    EXPECT_TRUE(container.Modules().empty());
}

TEST(ShellModuleContainer, DumpsEachKeptModuleUnderItsNormalisedName) {
    std::vector<std::string> journal;
    CRecordingModule lowDisk("Low Disk Space", journal), store("Store Module", journal),
        rejected("Rejected", journal, false);
    CModuleContainer container;

    std::ostringstream empty;
    CInternalDump emptyDump(empty);
    container.InternalDump(emptyDump);
    // Without modules there is no output at all, not even an enclosing element.
    EXPECT_EQ(empty.str(), "");

    container.AddModule(&lowDisk);
    // Added between the two usable modules to show that a refused one leaves no trace in the dump.
    container.AddModule(&rejected);
    container.AddModule(&store);
    std::ostringstream out;
    CInternalDump dump(out);
    container.InternalDump(dump);
    // Spaces in the names become underscores, and one indent level is one space before the inner
    // element.
    EXPECT_EQ(out.str(),
              "<m_Low_Disk_Space>\n <state>42</state>\n</m_Low_Disk_Space>\n"
              "<m_Store_Module>\n <state>42</state>\n</m_Store_Module>\n");
}

}  // namespace
}  // namespace velko
