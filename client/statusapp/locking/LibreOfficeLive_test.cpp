// The LibreOffice backend and its bridge against a real LibreOffice (headless, a private profile
// made for the test), skipped where LibreOffice or its Python UNO module is missing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "client/statusapp/locking/LibreOfficeBackend.h"
#include "client/statusapp/locking/LibreOfficeProfile.h"
#include "platform/clock/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko::statusapp {
namespace {

constexpr char kOffice[] = "/usr/lib/libreoffice/program/soffice.bin";
constexpr char kPython[] = "/usr/bin/python3";

// The test's own UNO client: makes a document, types into an open one, reads its text, or ends
// LibreOffice. Paths are arguments.
constexpr char kClient[] = R"PY(
import sys, zipfile
op, pipe, path = sys.argv[1], sys.argv[2], sys.argv[3]
if op == "make":
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
        z.writestr("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?>'
            '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">'
            '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
            '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
            '</manifest:manifest>')
        z.writestr("content.xml", '<?xml version="1.0" encoding="UTF-8"?>'
            '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
            '<office:body><office:text><text:p>first line</text:p></office:text></office:body>'
            '</office:document-content>')
    sys.exit(0)
if op == "text":
    with zipfile.ZipFile(path) as z:
        sys.stdout.write(z.read("content.xml").decode())
    sys.exit(0)
import uno
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
context = resolver.resolve("uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext")
desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
if op == "terminate":
    try:
        desktop.terminate()
    except Exception:
        pass
    sys.exit(0)
components = desktop.getComponents().createEnumeration()
while components.hasMoreElements():
    component = components.nextElement()
    if component.getURL() and uno.fileUrlToSystemPath(component.getURL()) == path:
        component.getText().getEnd().setString(" typed by the test")
        sys.exit(0)
sys.exit(3)
)PY";

// Runs the client to its end; its standard output.
std::optional<std::string> RunClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kPython, "-I", "-c", kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    velko::testing::CChildProcess client;
    if (!client.Start(argv)) return std::nullopt;
    client.ReadUntil([](const std::string&) { return false; }, 120);  // to the pipe's end
    if (client.Wait() != 0) return std::nullopt;
    return client.Output();
}

// The local sockets a process listens on below /tmp (LibreOffice's pipes), from /proc.
std::set<std::string> OfficePipesOf(pid_t pid) {
    std::set<std::string> inodes, found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? size_t(n) : 0);
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (inodes.count(inode) && path.rfind("/tmp/OSL_PIPE_", 0) == 0) found.insert(path);
    }
    return found;
}

class LibreOfficeLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kOffice, X_OK) != 0 || !RunClient({"make", "-", m_Dir / "probe.odt"}) ||
            velko::testing::RunProgram({kPython, "-I", "-c", "import uno"}, "", "", "/dev/null") != 0)
            GTEST_SKIP() << "LibreOffice or its Python UNO module is not installed";
        const auto token = LoadOrMakeOfficeToken(m_Dir / "config");
        ASSERT_TRUE(token);
        m_Pipe = OfficePipeName(*token);
        // The profile item alone makes LibreOffice listen: no accept option on its command line.
        ASSERT_EQ(ApplyOfficeConnectionItem(m_Dir / "profile/user/registrymodifications.xcu",
                                            OfficeConnectionSetting(m_Pipe)),
                  EProfileEdit::Written);
        m_Dir.MakeFolder("project/team");
    }

    void TearDown() override {
        m_Backend.reset();
        if (m_Office) {
            // Ended the way a user ends it, so that it removes its pipes; else killed, and the pipes
            // it listened on removed (only its own: other LibreOffices may run beside the test).
            RunClient({"terminate", m_Pipe, "-"});
            if (m_Office->WaitExit(20) == -1) {
                const std::set<std::string> pipes = OfficePipesOf(m_Office->Pid());
                m_Office->Kill();
                for (const auto& path : pipes) unlink(path.c_str());
            }
        }
        if (!m_Pipe.empty()) unlink(("/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_" + m_Pipe).c_str());
    }

    // soffice.bin itself (not its launcher), so that it ends with the test even when the test dies.
    std::unique_ptr<velko::testing::CChildProcess> Spawn(const std::vector<std::string>& argv) {
        velko::testing::CChildProcess::SOptions options;
        options.out.path = options.err.path = "/dev/null";
        // LibreOffice leaves "lu*.tmp" folders in its temporary folder: one inside the test's.
        options.env = {"HOME=" + m_Dir.File("home"), "TMPDIR=" + m_Dir.MakeFolder("tmp")};
        auto office = std::make_unique<velko::testing::CChildProcess>();
        if (!office->Start(argv, options)) return nullptr;
        return office;
    }

    // A new profile makes LibreOffice's first start end with 81 ("start me again"), possibly after
    // it opened a document: the profile is made ready first by starts that end once initialised.
    void StartOffice(const std::string& document) {
        const std::string profile = "-env:UserInstallation=file://" + m_Dir.File("profile");
        int status = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto ready = Spawn({kOffice, profile, "--headless", "--norestore", "--nologo", "--terminate_after_init"});
            ASSERT_TRUE(ready);
            status = ready->WaitExit(120);
            ASSERT_NE(status, -1) << "LibreOffice did not get ready";
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 81) break;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "LibreOffice ended with " << status;
        m_Office = Spawn({kOffice, profile, "--headless", "--norestore", "--nologo", "--nodefault", document});
    }

    bool PumpUntil(const std::function<bool()>& done, double seconds = 60) {
        return velko::testing::Pump(
            m_Loop,
            [&] {
                m_Clock.Advance(0.05);
                return done();
            },
            seconds);
    }

    velko::testing::CTempFolder m_Dir;
    platform::CVirtualClock m_Clock{100.0};
    platform::CEventLoop m_Loop{&m_Clock};
    std::string m_Pipe;
    std::unique_ptr<velko::testing::CChildProcess> m_Office;
    std::unique_ptr<CLibreOfficeBackend> m_Backend;
};

TEST_F(LibreOfficeLive, FoundEditedClosedWithSaveAndOpenedAgainThroughTheBridge) {
    const std::string plain = m_Dir / "project/team/plan.odt";
    const std::string odd = m_Dir / "project/team/a\"b'c;$(x).odt";
    for (const auto& path : {plain, odd}) ASSERT_TRUE(RunClient({"make", "-", path}));

    std::vector<std::string> started;
    m_Backend = std::make_unique<CLibreOfficeBackend>(m_Loop, CurrentLockIdentity(), [&](const std::string& path) {
        started.push_back(path);
        return true;
    });
    m_Backend->SetProjectRoots({m_Dir / "project"});
    m_Backend->SetBridge(std::make_shared<CLibreOfficeBridge>(m_Pipe));
    StartOffice(plain);
    ASSERT_TRUE(m_Office);

    for (const auto& path : {plain, odd}) {
        SCOPED_TRACE(path);
        if (path == odd) {
            // Opened through the running LibreOffice, as a path argument of a UNO call.
            ASSERT_TRUE(m_Backend->OpenDocument(0, path));
        }
        auto isOpen = [&] {
            const auto open = m_Backend->OpenDocuments();
            return std::find(open.begin(), open.end(), path) != open.end();
        };
        ASSERT_TRUE(PumpUntil([&] { return isOpen() && m_Backend->IsDocumentSaved(0, path) == true; }))
            << "open: " << isOpen() << ", bridge up: " << m_Backend->BridgeUp();
        EXPECT_TRUE(started.empty());

        // Text typed by another UNO client makes it unsaved.
        ASSERT_TRUE(RunClient({"type", m_Pipe, path}));
        ASSERT_TRUE(PumpUntil([&] { return m_Backend->IsDocumentSaved(0, path) == false; }));
        auto question = m_Backend->SavedQuestion(path);
        ASSERT_TRUE(question);
        EXPECT_EQ(question(), false);

        // Closing with save stores and closes; the lock file goes with it.
        std::vector<int> results;
        m_Backend->CloseDocument(CLibreOfficeBackend::kLockFilesPid, path, collab::ESaving::Yes,
                                 [&](int result) { results.push_back(result); });
        ASSERT_TRUE(PumpUntil([&] { return !results.empty() && !isOpen(); }));
        EXPECT_EQ(results, std::vector<int>{collab::kClosed});
        const auto text = RunClient({"text", "-", path});
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("first line typed by the test"), std::string::npos) << *text;
    }
    EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace velko::statusapp
