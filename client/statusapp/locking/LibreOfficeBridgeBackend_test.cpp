/*
 * Drives CLibreOfficeBackend with a fake bridge and checks what it makes of the answers: saved
 * state, closing, opening and late replies; the last test checks PreferFrameWindows by itself. The
 * tests set the pace: the backend's jobs pile up in SBridgeRunner until RunAll, and virtual time
 * moves by Advance. A change in the fake therefore reaches the backend only after a poll has been
 * queued, run on a worker thread and its answer taken by the loop; Answer does the last two steps.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/statusapp/locking/LibreOfficeBackend.h"
#include "platform/clock/Clock.h"
#include "tests/support/TempFolder.h"

namespace velko::statusapp {
namespace {

// A LibreOffice that answers what the test sets; it records what it was asked and from where.
class CFakeBridge : public ILibreOfficeBridge {
public:
    std::optional<std::vector<SBridgeDocument>> Documents() override {
        std::lock_guard<std::mutex> lock(mutex);
        offLoopThread &= std::this_thread::get_id() != loopThread;
        return running ? std::optional(documents) : std::nullopt;
    }
    std::optional<bool> IsModified(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& d : documents)
            if (running && d.path == path) return d.modified;
        return std::nullopt;
    }
    int Close(const std::string& path, collab::ESaving saving) override {
        std::lock_guard<std::mutex> lock(mutex);
        offLoopThread &= std::this_thread::get_id() != loopThread;
        asked.push_back("close " + path + " " + collab::SavingText(saving));
        return closeResult;
    }
    bool Open(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex);
        offLoopThread &= std::this_thread::get_id() != loopThread;
        asked.push_back("open " + path);
        return opens;
    }

    std::mutex mutex;
    std::thread::id loopThread = std::this_thread::get_id();
    // Cleared by a single call of Documents, Close or Open on the loop's thread and never set
    // again, so one check at the end of a test covers the calls before it.
    bool offLoopThread = true;
    bool running = true;
    bool opens = true;
    int closeResult = collab::kClosed;
    std::vector<SBridgeDocument> documents;
    std::vector<std::string> asked;
};

// Jobs wait until the test runs them, each on a thread of its own.
struct SBridgeRunner {
    std::vector<std::function<void()>> jobs;
    // The runner keeps a pointer to this object, which must therefore stay alive and in place
    // while the backend can still queue jobs.
    CLibreOfficeBackend::TRunner Runner() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void RunAll() {
        // Jobs queued while these run land in the emptied list and wait for the next RunAll;
        // adding to the list being walked could break the walk. Joining each thread before the
        // next starts keeps the jobs in order and finished on return.
        auto taken = std::move(jobs);
        jobs.clear();
        for (auto& job : taken) std::thread(job).join();
    }
};

const SLockIdentity kBridgeUser{"jane", "desk7"};

class LibreOfficeBridgeBackend : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root.Write("p/.~lock.plan.odt#", "Jane,jane,desk7,date,url;");
        m_Backend = std::make_unique<CLibreOfficeBackend>(m_Loop, kBridgeUser, [this](const std::string& path) {
            m_Started.push_back(path);
            return true;
        });
        m_Backend->SetProjectRoots({m_Root.Path()});
        m_Path = m_Root.File("p/plan.odt");
        m_Bridge->documents = {{m_Path, false, 0, "plan.odt - LibreOffice Writer"}};
    }
    // Runs the workers' jobs and lets the loop take their answers.
    void Answer() {
        m_Runner.RunAll();
        for (int i = 0; i < 3; ++i) m_Loop.RunInMode(0, false);
    }
    void Connect() {
        // SetBridge itself leads to the first question for the list, so one Answer is enough for
        // the bridge to be up.
        m_Backend->SetBridge(m_Bridge, m_Runner.Runner());
        Answer();
        ASSERT_TRUE(m_Backend->BridgeUp());
    }

    velko::testing::CTempFolder m_Root;
    platform::CVirtualClock m_Clock{10.0};
    platform::CEventLoop m_Loop{&m_Clock};
    SBridgeRunner m_Runner;
    std::shared_ptr<CFakeBridge> m_Bridge = std::make_shared<CFakeBridge>();
    std::vector<std::string> m_Started;
    // Declared after the loop, the runner and the list it works with, so it is destroyed before
    // them.
    std::unique_ptr<CLibreOfficeBackend> m_Backend;
    std::string m_Path;
};

TEST_F(LibreOfficeBridgeBackend, UnsavedStateComesFromTheBridgeAskedOffTheLoopThread) {
    EXPECT_EQ(m_Backend->IsDocumentSaved(CLibreOfficeBackend::kLockFilesPid, m_Path), std::nullopt);
    Connect();
    EXPECT_EQ(m_Backend->IsDocumentSaved(CLibreOfficeBackend::kLockFilesPid, m_Path), true);

    // An edit shows at the next poll.
    m_Bridge->documents[0].modified = true;
    m_Clock.Advance(CLibreOfficeBackend::kBridgePollSeconds);
    m_Loop.RunInMode(0, false);
    Answer();
    EXPECT_EQ(m_Backend->IsDocumentSaved(CLibreOfficeBackend::kLockFilesPid, m_Path), false);
    EXPECT_EQ(m_Backend->IsDocumentSaved(CLibreOfficeBackend::kLockFilesPid, m_Root.File("p/other.odt")), std::nullopt);

    // The badge's own question runs where it is called (its worker) and asks the bridge directly.
    auto question = m_Backend->SavedQuestion(m_Path);
    ASSERT_TRUE(question);
    std::optional<bool> saved;
    std::thread([&] { saved = question(); }).join();
    EXPECT_EQ(saved, false);
    EXPECT_TRUE(m_Bridge->offLoopThread);

    // LibreOffice gone: unknown again, as with lock files alone.
    m_Bridge->running = false;
    m_Backend->PollBridge();
    Answer();
    EXPECT_FALSE(m_Backend->BridgeUp());
    EXPECT_EQ(m_Backend->IsDocumentSaved(CLibreOfficeBackend::kLockFilesPid, m_Path), std::nullopt);
}

TEST_F(LibreOfficeBridgeBackend, CloseAndOpenGoThroughTheBridgeWhileItAnswers) {
    // bridgeResult is what the fake returns, expected what the caller must get; the two agree
    // while the bridge is up. In the last row the fake would say kClosed, but its list is nullopt,
    // so the caller gets kCloseFailed and Close is not called.
    const struct {
        const char* label;
        bool up;
        collab::ESaving saving;
        int bridgeResult;
        int expected;
        const char* asked;  // null: the bridge is not asked
    } cases[] = {
        {"save", true, collab::ESaving::Yes, collab::kClosed, collab::kClosed, "yes"},
        {"discard", true, collab::ESaving::No, collab::kClosed, collab::kClosed, "no"},
        {"ask, cancelled", true, collab::ESaving::Ask, collab::kCloseFailed, collab::kCloseFailed, "ask"},
        {"already closed", true, collab::ESaving::Yes, collab::kNoSuchDocument, collab::kNoSuchDocument, "yes"},
        {"no bridge answer", false, collab::ESaving::Yes, collab::kClosed, collab::kCloseFailed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_Bridge->running = c.up;
        m_Bridge->closeResult = c.bridgeResult;
        m_Bridge->asked.clear();
        // Taking the bridge away first makes each row start from a new connection rather than from
        // the state of the row before.
        m_Backend->SetBridge(nullptr);
        m_Backend->SetBridge(m_Bridge, m_Runner.Runner());
        Answer();
        std::vector<int> results;
        m_Backend->CloseDocument(CLibreOfficeBackend::kLockFilesPid, m_Path, c.saving,
                                 [&](int result) { results.push_back(result); });
        EXPECT_TRUE(results.empty());  // never inside the call
        Answer();
        // Virtual time stands still by itself, so a result due a moment later needs this small
        // step.
        m_Clock.Advance(0.01);
        m_Loop.RunInMode(0, false);
        EXPECT_EQ(results, std::vector<int>{c.expected});
        const std::vector<std::string> asked =
            c.asked ? std::vector<std::string>{"close " + m_Path + " " + c.asked} : std::vector<std::string>{};
        EXPECT_EQ(m_Bridge->asked, asked);
    }
    EXPECT_TRUE(m_Bridge->offLoopThread);

    // Opening: the running LibreOffice first; a new one when it refuses or does not answer.
    const std::string odd = m_Root.File("p/a\"b'c;$(x).odt");
    for (const bool up : {true, false}) {
        for (const bool opens : {true, false}) {
            SCOPED_TRACE(std::string(up ? "up" : "down") + (opens ? ", opens" : ", refuses"));
            m_Bridge->running = up;
            m_Bridge->opens = opens;
            m_Bridge->asked.clear();
            m_Started.clear();
            m_Backend->PollBridge();
            Answer();
            // True in each of the four rounds, even for a refusal, which is known only once the
            // queued job has run. Up and refusing gives an open request and then a new start; down
            // gives just the start.
            EXPECT_TRUE(m_Backend->OpenDocument(0, odd));
            Answer();
            EXPECT_EQ(m_Bridge->asked, up ? std::vector<std::string>{"open " + odd} : std::vector<std::string>{});
            EXPECT_EQ(m_Started, up && opens ? std::vector<std::string>{} : std::vector<std::string>{odd});
        }
    }
}

TEST_F(LibreOfficeBridgeBackend, LateAnswersAreDropped) {
    Connect();
    // An answer on its way when the bridge is replaced does not count for the new one.
    m_Bridge->documents[0].modified = true;
    m_Backend->PollBridge();  // asking already? then the timer's tick
    m_Clock.Advance(CLibreOfficeBackend::kBridgePollSeconds);
    m_Loop.RunInMode(0, false);
    // PollBridge and the tick together leave exactly one job, so a question still waiting is not
    // asked twice.
    ASSERT_EQ(m_Runner.jobs.size(), 1u);
    std::vector<int> results;
    // Still unanswered when the bridge changes. The old fake would report kClosed, so a late
    // result would show up in results beside or instead of kCloseFailed.
    m_Backend->CloseDocument(CLibreOfficeBackend::kLockFilesPid, m_Path, collab::ESaving::Yes,
                             [&](int result) { results.push_back(result); });
    auto replacement = std::make_shared<CFakeBridge>();
    replacement->running = false;
    m_Backend->SetBridge(replacement, m_Runner.Runner());
    Answer();
    EXPECT_FALSE(m_Backend->BridgeUp());
    EXPECT_EQ(m_Backend->IsDocumentSaved(CLibreOfficeBackend::kLockFilesPid, m_Path), std::nullopt);
    m_Clock.Advance(0.01);
    m_Loop.RunInMode(0, false);
    EXPECT_EQ(results, std::vector<int>{collab::kCloseFailed});  // once, from the replacement's start

    // An answer arriving after the backend has gone touches nothing.
    m_Backend->SetBridge(m_Bridge, m_Runner.Runner());
    m_Backend->CloseDocument(CLibreOfficeBackend::kLockFilesPid, m_Path, collab::ESaving::No,
                             [&](int result) { results.push_back(result); });
    ASSERT_FALSE(m_Runner.jobs.empty());
    // The queued jobs outlive the backend in m_Runner; running them must add nothing to results,
    // which keeps its one entry from above.
    m_Backend.reset();
    Answer();
    EXPECT_EQ(results, std::vector<int>{collab::kCloseFailed});
}

TEST(LibreOfficeFrameWindows, TheFrameWindowWinsOverTheTitle) {
    const SX11Window a{11, 5, "a.odt - LibreOffice Writer", {0, 0, 10, 10}, false};
    const SX11Window b{12, 5, "b.odt - LibreOffice Writer", {0, 0, 10, 10}, false};
    const SX11Window untitled{13, 5, "LibreOffice", {0, 0, 10, 10}, false};
    const std::vector<SX11Window> windows{a, b, untitled};
    // Two open documents are named a.odt, so the title of window 11 cannot say which of them it
    // shows, and window 13 names no document. Only a frame's window id settles these.
    const std::vector<std::string> open{"/p/a.odt", "/p/b.odt", "/q/a.odt"};
    using TMatches = std::map<std::string, SX11Window>;
    // In the fourth row the title rule gave window 12 to /p/b.odt but the frame gives it to
    // /q/a.odt: a window goes to one document, so /p/b.odt loses its entry. Ids 99 and 0 match no
    // window in the list and leave the title rule's result as it was.
    const struct {
        const char* label;
        TMatches byTitle;
        std::map<std::string, uint32_t> frames;
        TMatches expected;
    } cases[] = {
        {"no frames: the title rule stands", {{"/p/b.odt", b}}, {}, {{"/p/b.odt", b}}},
        {"a frame finds a window no title names", {}, {{"/p/a.odt", 13}}, {{"/p/a.odt", untitled}}},
        {"same-named documents told apart", {}, {{"/p/a.odt", 11}}, {{"/p/a.odt", a}}},
        {"a frame takes a window from the title rule", {{"/p/b.odt", b}}, {{"/q/a.odt", 12}}, {{"/q/a.odt", b}}},
        {"an unknown frame window changes nothing", {{"/p/b.odt", b}}, {{"/p/b.odt", 99}}, {{"/p/b.odt", b}}},
        {"a document not open here is ignored", {{"/p/b.odt", b}}, {{"/x/c.odt", 11}}, {{"/p/b.odt", b}}},
        {"window id 0 is no window", {{"/p/b.odt", b}}, {{"/p/a.odt", 0}}, {{"/p/b.odt", b}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PreferFrameWindows(c.byTitle, open, c.frames, windows), c.expected);
    }
}

}  // namespace
}  // namespace velko::statusapp
