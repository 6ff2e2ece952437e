// The diagnostics module's two service messages: file requests and remote settings, with the
// names the service may ask for. Whatever the body, the module must not crash, a file name must
// never open anything but a regular file directly in the configuration folder or the log
// folder, and a remote setting must leave "user_info.plist" a readable dictionary.
//
// Byte 0: bit 0 picks the message (file request or remote setting), bit 1 sends the rest as the
// raw body instead of wrapping it as the request's one parameter (filename, or name and value
// split at the first NUL). Everything lives in a private folder under TMPDIR, removed at exit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Agent/modules/DiagnosticsModule.h"
#include "Agent/modules/SystemFiles.h"
#include "Agent/modules/testing/RecordingSession.h"
#include "common/config/ConfigStore.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") RemoveTree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

struct SRig {
    SRig() {
        const char* tmp = getenv("TMPDIR");
        root = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-diag-fuzz-XXXXXX";
        if (!mkdtemp(root.data())) abort();
        config = root + "/config";
        logs = root + "/state";
        mkdir(config.c_str(), 0700);
        mkdir(logs.c_str(), 0700);
        mkdir((config + "/sub").c_str(), 0700);
        WriteFile(root + "/outside", "outside");
        WriteFile(config + "/user_info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
        WriteFile(config + "/x", "x");
        WriteFile(config + "/sub/inner", "inner");
        WriteFile(logs + "/BrimoQuillfen.log", "log");
        symlink((root + "/outside").c_str(), (config + "/link").c_str());
        symlink((root + "/outside").c_str(), (logs + "/BrimoOrsetta.log").c_str());
        mkfifo((config + "/fifo").c_str(), 0600);
        SetNotificationManager(&manager);
        module.SetFolders(config, logs);
        module.Initialize(nullptr, &session);
        module.OnAuthenticated();
        atexit([] { Instance().Remove(); });
    }
    // Never destroyed: the exit handler that removes the folder runs after static destructors
    // would have run, so the rig must still be whole then.
    static SRig& Instance() {
        static SRig* rig = new SRig;
        return *rig;
    }
    void Remove() {
        module.Halt();
        SetNotificationManager(nullptr);
        RemoveTree(root);
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) abort();
        if (write(fd, text.data(), text.size()) != ssize_t(text.size())) abort();
        close(fd);
    }
    // A file the name check accepted must be a regular file directly in one of the two folders.
    void CheckConfined(const std::string& name) {
        SOpenedFile file = OpenSystemFile(config, logs, name);
        if (file.fd < 0) return;
        struct stat opened {}, listed {};
        VELKO_FUZZ_CHECK(fstat(file.fd, &opened) == 0 && S_ISREG(opened.st_mode));
        VELKO_FUZZ_CHECK(IsSingleFileName(name));
        const bool inConfig = lstat((config + "/" + name).c_str(), &listed) == 0 && listed.st_ino == opened.st_ino;
        const bool inLogs = lstat((logs + "/" + name).c_str(), &listed) == 0 && listed.st_ino == opened.st_ino;
        VELKO_FUZZ_CHECK(inConfig || inLogs);
        close(file.fd);
    }

    std::string root, config, logs;
    modules_test::CRecordingSession session;
    modules_test::CRecordingManager manager;
    CDiagnosticsModule module;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::LogEverything();
    SRig& rig = SRig::Instance();
    const bool settings = data[0] & 1, raw = data[0] & 2;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body = rest;
    if (!raw) {
        if (settings) {
            const size_t nul = rest.find('\0');
            const std::string name = rest.substr(0, nul);
            const std::string value = nul == std::string::npos ? "" : rest.substr(nul + 1);
            body = "<request><parameters><name>" + Escape(name) + "</name><value>" + Escape(value) +
                   "</value></parameters></request>";
        } else {
            body = "<request><parameters><filename>" + Escape(rest) + "</filename></parameters></request>";
            rig.CheckConfined(rest);
        }
    }
    rig.session.replies.clear();
    CMessage message(settings ? msgtype::srv_notify_configuration : msgtype::srv_request_systemfile, 5, 0, body);
    VELKO_FUZZ_CHECK(rig.session.Dispatcher().DispatchMessage(message));
    if (settings) {
        plist_t dict = LoadPropertiesFromFile(rig.config + "/user_info.plist");
        VELKO_FUZZ_CHECK(dict && plist_get_node_type(dict) == PLIST_DICT);
        plist_free(dict);
        // Successful settings are silent; failures are one reply.
        VELKO_FUZZ_CHECK(rig.session.replies.size() <= 1);
    }
    // Nothing outside the configuration folder is ever sent.
    for (const modules_test::SReply& reply : rig.session.replies) VELKO_FUZZ_CHECK(reply.body != "outside");
    return 0;
}
