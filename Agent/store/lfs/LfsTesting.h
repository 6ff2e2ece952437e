#pragma once
// Helpers of the delta engine's tests: a client that counts and can cancel, and one-call
// signature, delta and rebuild over files in a temporary folder.
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Agent/store/lfs/DeltaFile.h"
#include "Agent/store/lfs/FileHash.h"
#include "tests/support/TempFolder.h"

namespace lfs::testing {

class CCountingClient : public ClfsClient {
public:
    void updateProgress(int percent) override { progress.push_back(percent); }
    void updateSpeed(double) override { ++speeds; }
    // Cancelled from the cancelAfter-th question on (never when negative).
    bool isCancelled() override { return cancelAfter >= 0 && ++questions > cancelAfter; }

    std::vector<int> progress;
    int speeds = 0;
    int questions = 0;
    int cancelAfter = -1;
};

// Writes a file afresh. Rewriting an existing file in place would make ext4 write the old
// blocks out on close (its guard against truncate-and-rewrite), which costs milliseconds a file.
inline std::string Put(velko::testing::CTempFolder& dir, const std::string& name, const std::string& data) {
    unlink(dir.File(name).c_str());
    return dir.Write(name, data);
}
inline std::string Fresh(velko::testing::CTempFolder& dir, const std::string& name) {
    unlink(dir.File(name).c_str());
    return dir.File(name);
}

struct SDeltaRun {
    std::string delta;         // the delta file's bytes
    std::string newSignature;  // the new signature's bytes
    std::string md5;           // raw 16 bytes
};

inline std::string Signature(velko::testing::CTempFolder& dir, const std::string& data, ClfsClient* client = nullptr) {
    CCountingClient fallback;
    ClfsHash hash(client ? client : &fallback);
    const std::string in = Put(dir, "sig-in", data);
    {
        istream_type input(in);
        ostream_type out(Fresh(dir, "sig-out"));
        hash.getFileHash(input, out);
        out.close();
    }
    return velko::testing::ReadFile(dir.File("sig-out"));
}

// mode: 0 fast (default), 1 precise, 3 side-by-side.
inline SDeltaRun Delta(velko::testing::CTempFolder& dir, const std::string& prevSignature, const std::string& data,
                       int mode = 0, ClfsClient* client = nullptr, uint32_t maxCopy = 0xFFFFFFFFu) {
    CCountingClient fallback;
    ClfsHash hash(client ? client : &fallback);
    hash.mode = int8_t(mode);
    hash.maxCopyLength = maxCopy;
    const std::string in = Put(dir, "new", data);
    const std::string sig = Put(dir, "prev.sig", prevSignature);
    SDeltaRun run;
    {
        istream_type input(in), prev(sig);
        ostream_type newSig(Fresh(dir, "new.sig")), delta(Fresh(dir, "delta"));
        hash.getFileDiff(input, prev, newSig, delta, &run.md5);
        newSig.close();
        delta.close();
    }
    run.delta = velko::testing::ReadFile(dir.File("delta"));
    run.newSignature = velko::testing::ReadFile(dir.File("new.sig"));
    return run;
}

// The new version rebuilt from base and delta by the engine's own reader (throws CException).
inline std::string Rebuild(velko::testing::CTempFolder& dir, const std::string& base, const std::string& delta) {
    const std::string b = Put(dir, "rebuild-base", base);
    const std::string d = Put(dir, "rebuild-delta", delta);
    {
        istream_type baseIn(b), deltaIn(d);
        ostream_type out(Fresh(dir, "rebuilt"));
        core::ApplyDelta(baseIn, deltaIn, out);
        out.close();
    }
    return velko::testing::ReadFile(dir.File("rebuilt"));
}

// Records of a delta as (type, length or offset) pairs, for structure checks.
struct SRecord {
    int type;
    uint64_t offset;
    uint64_t length;
};
inline bool operator==(const SRecord& a, const SRecord& b) {
    return a.type == b.type && a.offset == b.offset && a.length == b.length;
}
inline std::ostream& operator<<(std::ostream& os, const SRecord& r) {
    return os << "{" << r.type << "," << r.offset << "," << r.length << "}";
}
inline std::vector<SRecord> Records(velko::testing::CTempFolder& dir, const std::string& delta) {
    const std::string d = Put(dir, "records-delta", delta);
    istream_type in(d);
    core::CSDeltaReader reader(in);
    core::SDeltaRecord r;
    std::vector<SRecord> out;
    while (reader.next(r)) {
        switch (r.type) {
            case core::kRecordHeader:
                out.push_back({r.type, 0, r.kind});
                break;
            case core::kRecordCopy:
                out.push_back({r.type, r.offset, r.length});
                break;
            case core::kRecordLiteral:
                out.push_back({r.type, 0, r.length});
                break;
            default:
                out.push_back({r.type, 0, 0});
        }
    }
    return out;
}

// Deterministic bytes (a linear congruential generator) that do not repeat within a file.
inline std::string Noise(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = char(x >> 56);
    }
    return out;
}

// Pairs of versions covering the kinds of edit a file sees, and sizes around block boundaries.
struct SEdit {
    std::string name;
    std::string base;
    std::string changed;
};
inline std::vector<SEdit> EditTable() {
    const std::string base = Noise(50000, 11);
    auto edit = [&](const char* name, std::string changed) { return SEdit{name, base, std::move(changed)}; };
    std::vector<SEdit> table = {
        edit("none", base),
        edit("in-place change", base.substr(0, 5000) + Noise(10, 12) + base.substr(5010)),
        edit("insert", base.substr(0, 3000) + Noise(100, 13) + base.substr(3000)),
        edit("delete", base.substr(0, 7000) + base.substr(7500)),
        edit("append", base + Noise(3000, 14)),
        edit("truncate", base.substr(0, 20000)),
        edit("all different", Noise(50000, 15)),
        edit("empty new file", ""),
        edit("moved block", base.substr(2048, 2048) + base.substr(0, 2048) + base.substr(4096)),
        {"empty base", "", base},
        {"both empty", "", ""},
    };
    for (size_t size : {1u, 2047u, 2048u, 2049u, 4095u, 4096u, 4097u, 6143u, 6144u, 8191u}) {
        const std::string b = Noise(size, uint32_t(size));
        std::string lastChanged = b;
        lastChanged.back() = char(~lastChanged.back());
        table.push_back({"size " + std::to_string(size) + " unchanged", b, b});
        table.push_back({"size " + std::to_string(size) + " last byte changed", b, lastChanged});
        table.push_back({"size " + std::to_string(size) + " one byte appended", b, b + "z"});
        table.push_back({"size " + std::to_string(size) + " one byte cut", b, b.substr(0, size - 1)});
    }
    return table;
}

// Lower-case hex of the bytes.
inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace lfs::testing
