// The account's settings files as the settings object reads them at start and at every reload:
// the property lists (user_info, server_info, storage_info, share_info, filter_info,
// excluded_files, network_adapters, finger_prints, printer_info) and the service's XML texts
// kept beside them (backup exceptions, backup-delay rules, quota and folder status). Another
// program, or a damaged disk, may have written any of them.
//
// The input is records: a byte choosing the file (mod the table's size), two bytes of length
// (big-endian), the file's bytes; a file named twice is written with its last record. The files
// go into the settings folder of a private HOME inside TMPDIR, emptied before every input; then
// a settings object loads them all, reloads them with every hint, and answers every reader.
// Whatever the files hold: no crash, no undefined behaviour, and the numbers and names within
// what the object promises (chunk sizes in bytes or "none", an rcid that is one plain name, no
// more excluded files than the limit).
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/Logger.h"
#include "common/config/ConfigStore.h"
#include "common/config/Configuration.h"
#include "common/config/testing/ConfigTestSupport.h"
#include "common/os/Files.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/TempFolder.h"

using namespace velko;

namespace {

const char* const kFiles[] = {
    "user_info.plist",        "server_info.plist",     "storage_info.plist", "share_info.plist",
    "filter_info.plist",      "excluded_files.plist",  "network_adapters.plist", "finger_prints.plist",
    "printer_info.plist",     "storage_exceptions.xml", "doghouse_rules.xml", "storage_quota.xml",
    "storage_folders.xml",
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

class CNoEvents : public INotificationManager {
public:
    void AddClient(CNotificationClient*) override {}
    void RemoveClient(CNotificationClient*) override {}
    void NotifyAgentSettingsChanged(unsigned) override {}
    void NotifyAgentEvent(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
};

// The private HOME, made once; its settings folder is emptied before every input.
struct SHome {
    testing::CTempFolder folder;
    CNoEvents events;
    std::unique_ptr<testing_config::CPrivateSettingsHome> settings;
    std::string configFolder;

    SHome() {
        VELKO_FUZZ_CHECK(!folder.Path().empty());
        settings = std::make_unique<testing_config::CPrivateSettingsHome>(folder.Path(), &events);
        configFolder = folder.Path() + "/.config/com.brimo.zmr";
        VELKO_FUZZ_CHECK(CreateFolder(configFolder, true));
        VELKO_FUZZ_CHECK(GetConfigurationPath(nullptr) == configFolder);
    }
    void Empty() const { VELKO_FUZZ_CHECK(RecursiveDeleteDirectoryContent(configFolder) == 0); }
};

void CheckNumbers(const CConfiguration& c) {
    const auto numbers = c.Numbers();
    VELKO_FUZZ_CHECK(numbers->file_chunk_size >= -1);
    VELKO_FUZZ_CHECK(numbers->tcp_chunk_size >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static SHome home;
    home.Empty();

    std::string files[kFileCount];
    bool present[kFileCount] = {};
    size_t i = 0;
    while (i + 3 <= size) {
        const size_t which = data[i] % kFileCount;
        const size_t length = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
        files[which].assign(reinterpret_cast<const char*>(data + i + 3), length);
        present[which] = true;
        i += 3 + length;
    }
    for (size_t k = 0; k < kFileCount; ++k) {
        if (present[k]) VELKO_FUZZ_CHECK(testing::WriteFile(home.configFolder + "/" + kFiles[k], files[k]));
    }

    {
        CConfiguration c;
        c.LoadSettings(std::string());
        CheckNumbers(c);
        const std::string rcid = c.Copy(&CConfiguration::rcid);
        VELKO_FUZZ_CHECK(rcid.find('/') == std::string::npos && rcid != "." && rcid != "..");
        VELKO_FUZZ_CHECK(c.ExcludedFiles().size() <= CConfiguration::kMaxExcludedFiles);
        (void)c.ExcludedFileTypes();
        (void)c.ExcludedFolderPathsPatterns();
        (void)c.ExcludedFilePathsPatterns();
        (void)c.ReadDoghouseRules();
        (void)c.FixedExclusions();
        (void)c.ConnectionPorts();
        (void)c.SslSettings();
        std::vector<std::string> printers;
        c.AvailablePrinters(printers);
        (void)c.ExpandPercentParams("%os-user% %accountid% %account% %unknown%");
        (void)c.ExpandPath("~/Documents");
        (void)c.BuildWebApiUrl("command", {{"a", "b"}});
        (void)c.WorkPath("sub", "name");
        (void)c.GetShareInfoFilename();
        // Every reload path, as the bus's settings notices run them.
        c.ReloadSettings(0xFFFFu);
        CheckNumbers(c);
    }
    // The settings object sets the logger's level from the file: back to everything.
    if (CLogger::m_Instance) CLogger::m_Instance->SetTraceLevel(6);
    return 0;
}
