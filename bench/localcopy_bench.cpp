// Two-way sync's local copy (a copy request: the content copied in 65,536-byte blocks with its
// MD5 computed on the way, checked against the expected one, written to a temporary file beside
// the destination and renamed into place) beside what a user would do for the same guarantee:
// `cp` to the destination, then `md5sum` of the copy. Same source file, on the same file system
// as both destinations, read once before so that every side reads it from the page cache; each
// side writes a new file and the dirty pages of the previous copy are written out (untimed)
// before each copy. The tools pay two process starts; the request runs on the calling thread
// (the engine's pool thread in the agent), without the engine's hand-over.
//
//     localcopy_bench [MiB (default 1024)] [rounds (default 3)]
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "Agent/store/CopyRequest.h"
#include "Agent/store/StoreEngine.h"
#include "bench/BenchSupport.h"
#include "common/os/Files.h"
#include "common/text/Encoding.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;

int main(int argc, char** argv) {
    const int mib = bench::ArgInt(argc, argv, 1, 1024, 1, 8192);
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 20);
    bench::PrintMachine();
    velko::testing::CTempFolder tmp;
    const std::string source = tmp.Path() + "/source.bin";
    std::string md5;
    {
        const std::string block = bench::MixedData(1 << 20);
        FILE* f = fopen(source.c_str(), "wb");
        if (!f) return 1;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        for (int i = 0; i < mib; ++i) {
            fwrite(block.data(), 1, block.size(), f);
            EVP_DigestUpdate(ctx, block.data(), block.size());
        }
        fclose(f);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, digest, &n);
        EVP_MD_CTX_free(ctx);
        md5 = CHexEncoding::Encode(digest, digest + n);
    }
    velko::testing::RunProgram({"cat", source}, "", "/dev/null");

    CStoreEngine engine;  // names the request's owner; never started
    const std::string ours = tmp.Path() + "/ours.bin", theirs = tmp.Path() + "/theirs.bin";
    bool ok = true;
    double oursTime = 1e30, theirsTime = 1e30;
    for (int r = 0; r < rounds; ++r) {
        unlink(ours.c_str());
        sync();
        oursTime = std::min(oursTime, bench::BestOf(1, &ok, [&] {
            SCopyRequest request;
            request.requestId = r + 1;
            request.filename = ours;
            request.source = source;
            request.destination = ours;
            request.md5 = md5;
            request.size = int64_t(mib) << 20;
            CSmartPtr<CCopyRequest*> copy(new CCopyRequest(&engine, request));
            return copy->ProcessFile() == 0;
        }));
        unlink(theirs.c_str());
        sync();
        std::string sum;
        theirsTime = std::min(theirsTime, bench::BestOf(1, &ok, [&] {
            return velko::testing::RunProgram({"cp", "--reflink=never", source, theirs}) == 0 &&
                   velko::testing::RunProgram({"md5sum", theirs}, "", tmp.Path() + "/sum.txt") == 0;
        }));
        sum = velko::testing::ReadFile(tmp.Path() + "/sum.txt");
        if (sum.compare(0, 32, md5) != 0) ok = false;
    }
    if (!ok || GetFileSize(ours) != GetFileSize(source) || GetFileSize(theirs) != GetFileSize(source)) {
        fprintf(stderr, "a copy failed\n");
        return 1;
    }
    printf("local copy with MD5 check of %d MiB, best of %d\n", mib, rounds);
    bench::Report("local copy + MD5", mib, "MB/s", oursTime, "cp; md5sum", theirsTime);
    return 0;
}
