#pragma once
// Shared by the fuzz targets: a logger that composes every line at the highest level and drops
// it (so the text each reader logs about bad input is built from that input too), a check that
// reports a broken promise as a crash libFuzzer keeps, and a private file for readers that only
// take a path.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/Logger.h"

namespace velko::fuzz {

// The parts of text between separators (an empty text gives one empty part).
inline std::vector<std::string> SplitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// A one-byte field picks an entry of the table, so short inputs reach the names a reader knows;
// anything longer is taken as it is.
inline std::string Pick(const std::string& text, const char* const* table, size_t count) {
    return text.size() == 1 ? table[static_cast<unsigned char>(text[0]) % count] : text;
}

class CDroppingLogger : public CLogger {
public:
    CDroppingLogger() {
        m_TraceLevel = 6;
        m_Instance = this;
    }
    ~CDroppingLogger() override {
        if (m_Instance == this) m_Instance = nullptr;
    }
    void WriteProlog(int level) override {
        m_Level = level;
        Reset();
    }
    void WriteEpilog() override {
        m_Characters += m_Stream.str().size();
        Reset();
    }
    void InitializeLogrotate(CRunLoop&, long long, double) override {}

private:
    size_t m_Characters = 0;
};

// Installed once for the whole run; the targets are single-threaded.
inline void LogEverything() {
    static CDroppingLogger logger;
}

#define VELKO_FUZZ_CHECK(condition)                                                        \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// A file of the run's own, in TMPDIR (scripts/fuzz.sh gives every run a folder it removes
// afterwards), rewritten with each input and removed when the target exits normally.
class CScratchFile {
public:
    explicit CScratchFile(const char* suffix) {
        const char* tmp = getenv("TMPDIR");
        m_Path = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-fuzz-XXXXXX" + suffix;
        int fd = mkstemps(m_Path.data(), int(std::string(suffix).size()));
        if (fd < 0) {
            perror("mkstemps");
            abort();
        }
        close(fd);
    }
    ~CScratchFile() { unlink(m_Path.c_str()); }

    const std::string& Write(const uint8_t* data, size_t size) {
        int fd = open(m_Path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        VELKO_FUZZ_CHECK(fd >= 0);
        while (size > 0) {
            ssize_t n = write(fd, data, size);
            VELKO_FUZZ_CHECK(n > 0);
            data += n;
            size -= size_t(n);
        }
        close(fd);
        return m_Path;
    }

private:
    std::string m_Path;
};

}  // namespace velko::fuzz
