// MD5 of a file on disk through the agent's own reads, side by side with `md5sum FILE` on the same
// file, and `openssl dgst -md5 FILE`: the MD5 code we link (OpenSSL's) behind the tool's own reads.
//
//     md5_bench [size in MiB, default 256] [rounds, default 3]
//
// The file is written once and read once before timing, so every side reads it from the page
// cache. Our two paths:
//   - resume: CResumableMd5::Resume(file, size), which reads the file in 32 KiB blocks into the
//     digest (its checkpoint log written every 10 MiB); how the agent hashes the part of a file
//     that was already sent before a transfer goes on. Its pacing (a 10 ms pause per block
//     while the user is active) is off, as when the user is idle.
//   - upload: CFileContentProvider parts of 64 KiB (the output queue's chunk), each fed to
//     CResumableMd5::Update, as a file is hashed while it is sent.
// The tools pay their process start-up (a few milliseconds) in every round. The best round of
// each counts; MB are MiB.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Agent/shell/transport/ContentProviders.h"
#include "bench/BenchSupport.h"
#include "common/text/ResumableMd5.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using velko::testing::RunProgram;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

namespace {

bool Warm(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return true;
}

// The 32 hexadecimal digits a tool printed, wherever they stand on its line.
std::string DigestIn(const std::string& text) {
    for (size_t i = 0; i + 32 <= text.size(); ++i) {
        size_t n = 0;
        while (n < 32 && isxdigit(static_cast<unsigned char>(text[i + n]))) ++n;
        if (n == 32 && (i + 32 == text.size() || !isxdigit(static_cast<unsigned char>(text[i + 32])))) {
            return text.substr(i, 32);
        }
        i += n;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = size_t(bench::ArgInt(argc, argv, 1, 256, 1, 4096));
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 100);
    const uint64_t size = uint64_t(mib) << 20;

    CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string file = dir.File("data");
    if (!WriteFile(file, bench::MixedData(size_t(size), 31)) || !Warm(file)) {
        fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    bench::PrintMachine();
    printf("MD5 of a %zu MiB file in the page cache, best of %d rounds (MB = MiB)\n", mib, rounds);
    bool ok = true;

    CResumableMd5::SetUserIdleProbe([] { return true; });
    std::string resumeDigest;
    const double resume = BestOf(rounds, &ok, [&] {
        // A log left by the previous round would let Resume start from its last checkpoint.
        unlink(dir.File("data.md5log").c_str());
        CSmartPtr<CResumableMd5*> md5(new CResumableMd5(dir.File("data.md5log")));
        if (md5->Resume(file, int64_t(size)) != 0) return false;
        resumeDigest = md5->Final();
        return true;
    });

    std::string uploadDigest;
    const double upload = BestOf(rounds, &ok, [&] {
        CSmartPtr<CFileContentProvider*> provider(new CFileContentProvider);
        if (provider->Initialize(file, false) != 0) return false;
        unlink(dir.File("upload.md5log").c_str());
        CSmartPtr<CResumableMd5*> md5(new CResumableMd5(dir.File("upload.md5log")));
        CBuffer part;
        while (!provider->IsWritten()) {
            part.Clear();
            if (provider->Write(part, 65536) != 0) return false;
            md5->Update(part.Data(), part.Size());
        }
        uploadDigest = md5->Final();
        return true;
    });

    const std::string md5sumOut = dir.File("md5sum.out");
    const double md5sum = BestOf(rounds, &ok, [&] { return RunProgram({"md5sum", file}, "/dev/null", md5sumOut) == 0; });
    const std::string opensslOut = dir.File("openssl.out");
    const double openssl =
        BestOf(rounds, &ok, [&] { return RunProgram({"openssl", "dgst", "-md5", file}, "/dev/null", opensslOut) == 0; });

    const std::string expected = DigestIn(ReadFile(md5sumOut));
    if (expected.empty() || resumeDigest != expected || uploadDigest != expected ||
        DigestIn(ReadFile(opensslOut)) != expected) {
        fprintf(stderr, "digests differ: md5sum %s, resume %s, upload %s, openssl %s\n", expected.c_str(),
                resumeDigest.c_str(), uploadDigest.c_str(), DigestIn(ReadFile(opensslOut)).c_str());
        ok = false;
    }
    Report("md5 file (resume)", double(mib), "MB/s", resume, "md5sum FILE", md5sum);
    Report("md5 file (upload reads)", double(mib), "MB/s", upload, "md5sum FILE", md5sum);
    Report("md5 file (resume)", double(mib), "MB/s", resume, "openssl dgst -md5 FILE", openssl);
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
