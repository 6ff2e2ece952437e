// The print and services modules' service messages: print requests (73) with their download's
// end, printer lists (107), storage-offer notices (124) and answers (126), image requests (11,
// 67). Whatever the body, no crash; a print request writes only a fresh file in the private print
// folder, which is gone once its download ended; a page is handed to the opener only when it is
// an https address without control characters or blanks, and no program is ever started here.
//
// Byte 0: bits 0-2 pick the message (73 whose download fails, 73 whose download ends with the
// result of bits 4-5, 107, 124, 126, 11, 67, 124),
// bit 3 sends the rest as the raw body instead of wrapping it as the request's parameters (the
// rest split at NULs into filename, copies, file-id / serviceName, msg, data), bits 4-5 the
// download's result. No printer is reached: CUPS_SERVER names a closed loopback port, and only
// content that is not a PDF is handed to the printer path. Everything lives in a private folder
// under TMPDIR, removed at exit.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Agent/modules/ImageModule.h"
#include "Agent/modules/PrintModule.h"
#include "Agent/modules/ServicesModule.h"
#include "Agent/modules/testing/RecordingSession.h"
#include "common/system/DesktopOpen.h"
#include "common/config/Configuration.h"
#include "fuzz/FuzzSupport.h"
#include "platform/runloop/EventLoop.h"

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

std::vector<std::string> Split(const std::string& text, size_t parts) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < parts) {
        const size_t nul = text.find('\0', at);
        if (nul == std::string::npos) break;
        out.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    out.push_back(at <= text.size() ? text.substr(at) : std::string());
    while (out.size() < parts) out.emplace_back();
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

size_t Entries(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Keeps each download request; the fuzz input decides how it ends.
class CRecordingTransfers : public CTransferService {
public:
    bool InitTransfer(const CTransferRequest& request) override {
        requests.push_back(request);
        return true;
    }
    fsa::IFileTransferHandler* InitLanTransfer(int64_t, const CTransferRequest&) override { return nullptr; }
    void RemoveLanTransfer(fsa::IFileTransferHandler*) override {}
    void AbortTransfer(uint32_t, bool) override {}
    fsa::IStreamingSource* InitStreamingSource(const fsa::StreamingRequest&) override { return nullptr; }
    void ReleaseStreamingSource(fsa::IStreamingSource*) override {}
    std::vector<CTransferRequest> requests;
};

struct SRig {
    SRig() {
        const char* tmp = getenv("TMPDIR");
        root = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-svc-fuzz-XXXXXX";
        if (!mkdtemp(root.data())) abort();
        mkdir((root + "/run").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        setenv("CUPS_SERVER", "127.0.0.1:9", 1);
        printFolder = root + "/run/com.brimo.zmr/print";
        SetNotificationManager(&manager);
        CAgentService<CTransferService>::s_Instance = &transfers;
        configuration.m_ShareStorage = nullptr;
        print.Initialize(&configuration, &session);
        services.Initialize(&configuration, &session);
        image.Initialize(&configuration, &session);
        services.SetUrlOpener([this](const std::string& url) {
            // What the desktop opener would start a program for.
            if (IsOpenableWebUrl(url)) opened.push_back(url);
            return true;
        });
        print.OnAuthenticated();
        services.OnAuthenticated();
        image.OnAuthenticated();
        services.OnPropertiesChanged({{"account.payment_enabled", "y"}});
        atexit([] { Instance().Remove(); });
    }
    static SRig& Instance() {
        static SRig* rig = new SRig;
        return *rig;
    }
    void Remove() {
        image.Halt();
        services.Halt();
        print.Halt();
        CAgentService<CTransferService>::s_Instance = nullptr;
        SetNotificationManager(nullptr);
        RemoveTree(root);
    }

    std::string root, printFolder;
    modules_test::CRecordingSession session;
    modules_test::CRecordingManager manager;
    CRecordingTransfers transfers;
    CConfiguration configuration;
    CPrintModule print;
    CServicesModule services;
    CImageModule image;
    std::vector<std::string> opened;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::LogEverything();
    SRig& rig = SRig::Instance();
    const unsigned pick = data[0] & 7;
    const bool raw = data[0] & 8;
    const unsigned result = (data[0] >> 4) & 3;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const unsigned short kTypes[] = {msgtype::srv_print_file,     msgtype::srv_print_file,
                                            msgtype::srv_req_printer_list, msgtype::srv_notify_service,
                                            msgtype::srv_resp_service,   msgtype::req_image,
                                            msgtype::srv_req_image2,     msgtype::srv_notify_service};
    const unsigned short type = kTypes[pick];
    std::string body = rest;
    if (!raw) {
        if (type == msgtype::srv_print_file) {
            std::vector<std::string> p = Split(rest, 3);
            body = "<request><parameters><job-id>j</job-id><filename>" + Escape(p[0]) + "</filename><copies>" +
                   Escape(p[1]) + "</copies><from_user>u</from_user><file-id>" + Escape(p[2]) +
                   "</file-id></parameters></request>";
        } else {
            std::vector<std::string> p = Split(rest, 3);
            body = "<request><parameters><serviceName>" + Escape(p[0]) + "</serviceName><msg>" + Escape(p[1]) +
                   "</msg><data>" + Escape(p[2]) + "</data></parameters></request>";
        }
    }
    rig.session.replies.clear();
    rig.transfers.requests.clear();
    rig.opened.clear();
    // Answers go to the latest buy-storage request: make it this message's id.
    const unsigned id = type == msgtype::srv_resp_service ? rig.session.lastMessageId + 1 : 5;
    if (type == msgtype::srv_resp_service) rig.services.OnAgentEvent("buy_storage", {});
    CMessage message(type, id, 0, body);
    VELKO_FUZZ_CHECK(rig.session.Dispatcher().DispatchMessage(message));

    const size_t repliesBefore = rig.session.replies.size();
    for (const CTransferRequest& request : rig.transfers.requests) {
        // The download goes to a fresh file of the private folder, reached without links.
        VELKO_FUZZ_CHECK(request.confineRoot == rig.printFolder && request.confineNoLinks);
        VELKO_FUZZ_CHECK(request.path.rfind(rig.printFolder + "/print", 0) == 0);
        struct stat st {};
        VELKO_FUZZ_CHECK(lstat(request.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0);
        if (pick == 1) {
            // The download ended: its content never reaches a printer here (not a PDF).
            std::ofstream(request.path, std::ios::binary) << "not a pdf " << rest;
            request.finished(request.fileId, CTransferService::EResult(result), "", "");
        } else {
            request.finished(request.fileId, CTransferService::TRANSFER_FAILED, "", "");
        }
    }
    // Every ended download is reported once; a whole one after the print thread's hand-over, whose
    // outcome comes back through this thread's loop.
    platform::CEventLoop& loop = *platform::CEventLoop::Current();
    for (int pass = 0; pass < 5000 && rig.session.replies.size() < repliesBefore + rig.transfers.requests.size(); ++pass)
        loop.RunInMode(0.002, false);
    VELKO_FUZZ_CHECK(rig.session.replies.size() == repliesBefore + rig.transfers.requests.size());
    // Every task ended with its download, and its file with it.
    VELKO_FUZZ_CHECK(rig.print.TaskCount() == 0 && Entries(rig.printFolder) == 0);
    for (const std::string& url : rig.opened) {
        VELKO_FUZZ_CHECK(strncasecmp(url.c_str(), "https://", 8) == 0);
        for (unsigned char c : url) VELKO_FUZZ_CHECK(c > 0x20 && c != 0x7f);
    }
    if (type == msgtype::req_image || type == msgtype::srv_req_image2) {
        VELKO_FUZZ_CHECK(rig.session.replies.size() == 1 && rig.session.replies[0].body == "DISABLED");
    }
    return 0;
}
