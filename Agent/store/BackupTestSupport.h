#pragma once
// Fixtures of the backup tests: an engine over the fake session whose work area, selection and
// events are the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Agent/store/BackupRequest.h"
#include "Agent/store/StoreTestSupport.h"
#include "common/config/StorageConfiguration.h"
#include "common/os/Files.h"
#include "common/text/Encoding.h"
#include "tests/support/TempFolder.h"

namespace velko::backup_test {

inline std::string Md5Hex(const std::string& data) {
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    return CHexEncoding::Encode(md, md + 16);
}

inline std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = char(random());
    return out;
}

// Events of the requests, in order.
class CEventLog : public IChunkEventSink {
public:
    void Post(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
              const char*) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::string line = name;
        for (const auto& [k, v] : values) line += " " + k + "=" + v;
        m_Lines.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lines;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// The engine of StoreTestSupport with a work area, a selection (the "files" folder) and an
// event log of its own.
class BackupFixture : public store_test::EngineFixture {
protected:
    void SetUp() override {
        store_test::EngineFixture::SetUp();
        m_Files = m_Tmp.Path() + "/files";
        m_Work = m_Tmp.Path() + "/work";
        ASSERT_TRUE(CreateFolder(m_Files, true));
        ASSERT_TRUE(CreateFolder(m_Work, true));
        // Before the worker reads them (the next call posted to it orders the writes).
        m_Config->work_path = m_Work;
        m_Config->rcid = "R1";
        CFolderConfiguration::Ptr folders(new CFolderConfiguration());
        folders->SetPathStored(m_Files, true);
        CStorageConfiguration::Ptr storage(new CStorageConfiguration());
        storage->SetFolderConfiguration(folders);
        m_Config->m_StorageConfiguration = storage;
        m_Engine->SetEventSink(&m_Events);
    }

    std::string File(const std::string& name, const std::string& content) {
        std::string path = m_Files + "/" + name;
        EXPECT_TRUE(velko::testing::WriteFile(path, content));
        return path;
    }
    std::string Work(const std::string& path, const char* suffix) {
        return m_Engine->WorkFilePath("backup", path, suffix);
    }

    CEventLog m_Events;
    std::string m_Files, m_Work;
};

}  // namespace velko::backup_test
