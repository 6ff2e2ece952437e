// Throughput of the message framing (CMessage::Write into a stream, CMessageReader::Read back out)
// over many messages of mixed sizes, plain and compressed, side by side with what the same payload
// bytes cost without framing: two memcpy passes and `cat` for the plain stream, `gzip -6` and
// `gzip -d` for the compressed one.
//
//     framing_bench [payload MiB, default 64] [rounds, default 3]
//
// Sizes follow a protocol session: mostly small requests and replies, some medium listings, a few
// large blocks. Every message is compressed on its own, as the sender does; gzip compresses the
// concatenated payloads as one stream, which is the most a user's tool could do with them. The
// best round of each counts; MB are MiB.
//
// Like for like in memory: the per-round line grows its stream buffer anew in every round, and so
// does its memcpy reference (both buffers allocated in the round, fresh pages); the one-connection
// line keeps its buffer and reader across rounds, and so does its reference (both buffers
// allocated and touched once, before the rounds). cat and gzip read the payloads from a file in
// the page cache (warm) and pay their process start-up in every round; ours runs in this process.
#include <cstring>

#include "Agent/shell/transport/Message.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

using namespace velko;
using velko::bench::BestOf;
using velko::bench::Report;
using CTempDir = velko::testing::CTempFolder;
using velko::testing::RunProgram;
using velko::testing::ReadFile;
using velko::testing::WriteFile;

namespace {

std::vector<size_t> MessageSizes(size_t total) {
    std::mt19937_64 rng(7);
    std::vector<size_t> sizes;
    size_t sum = 0;
    while (sum < total) {
        size_t pick = rng() % 100;
        size_t n;
        if (pick < 70) n = 16 + rng() % 497;               // requests, replies: 16..512 B
        else if (pick < 95) n = 1024 + rng() % (63 * 1024);  // listings, small files: 1..64 KiB
        else n = 256 * 1024 + rng() % (768 * 1024);          // file blocks: 256 KiB..1 MiB
        n = std::min(n, total - sum);
        sizes.push_back(n);
        sum += n;
    }
    return sizes;
}

// Once the stream holds this much, the reader takes what is there, as a connection would.
constexpr uint32_t kDrainAt = 256 * 1024;

struct SCounts {
    size_t messages = 0;
    size_t bytes = 0;
};

bool DrainInto(CMessageReader& reader, CBuffer& stream, SCounts& counts,
               std::vector<CSmartPtr<CMessage*>>* keep) {
    while (CSmartPtr<CMessage*> m = reader.Read(stream)) {
        ++counts.messages;
        counts.bytes += m->Payload().Size();
        if (keep) keep->push_back(m);
    }
    return reader.Error() == 0 && reader.BrokenMessages() == 0;
}

// Whether the messages read back carry the payload in order; names the first one that differs.
bool SameAsSent(const std::vector<CSmartPtr<CMessage*>>& back, const std::vector<size_t>& sizes,
                const std::string& data, const char* what) {
    size_t at = 0;
    for (size_t i = 0; i < back.size(); ++i) {
        if (back[i]->Payload().Size() != sizes[i] ||
            std::memcmp(back[i]->Payload().Data(), data.data() + at, sizes[i]) != 0) {
            fprintf(stderr, "%s round trip differs at message %zu\n", what, i);
            return false;
        }
        at += sizes[i];
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = size_t(bench::ArgInt(argc, argv, 1, 64, 1, 1024));
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 100);
    const size_t total = mib << 20;

    CTempDir dir;
    if (dir.Path().empty()) {
        fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string data = bench::MixedData(total);
    const std::vector<size_t> sizes = MessageSizes(total);
    const std::string plainFile = dir.File("payloads");
    const std::string gzFile = dir.File("payloads.gz");
    if (!WriteFile(plainFile, data)) {
        fprintf(stderr, "cannot write %s\n", plainFile.c_str());
        return 1;
    }
    bench::PrintMachine();
    printf("%zu messages, %zu MiB of payload, best of %d rounds (MB = MiB)\n", sizes.size(), mib, rounds);

    auto build = [&](uint16_t flags) {
        std::vector<CSmartPtr<CMessage*>> messages;
        size_t at = 0;
        uint32_t id = 1;
        for (size_t n : sizes) {
            CSmartPtr<CMessage*> m(new CMessage(uint16_t(20 + id % 40), id, flags));
            m->Payload().Put(data.data() + at, n);
            messages.push_back(m);
            at += n;
            ++id;
        }
        return messages;
    };
    bool ok = true;

    // ---- plain: framing write and read, interleaved as a connection would see them
    {
        std::vector<CSmartPtr<CMessage*>> messages = build(0);
        double ours = BestOf(rounds, &ok, [&] {
            CBuffer stream;
            CMessageReader reader;
            SCounts counts;
            for (const auto& m : messages) {
                if (!m->Write(stream)) return false;
                if (stream.Size() >= kDrainAt && !DrainInto(reader, stream, counts, nullptr)) return false;
            }
            if (!DrainInto(reader, stream, counts, nullptr)) return false;
            return counts.messages == sizes.size() && counts.bytes == total;
        });
        // The same over one long-lived connection: its stream buffer and its reader stay from
        // round to round, as they do for the life of a connection, instead of growing anew.
        CBuffer kept;
        CMessageReader keptReader;
        double oursKept = BestOf(rounds, &ok, [&] {
            SCounts counts;
            for (const auto& m : messages) {
                if (!m->Write(kept)) return false;
                if (kept.Size() >= kDrainAt && !DrainInto(keptReader, kept, counts, nullptr)) return false;
            }
            if (!DrainInto(keptReader, kept, counts, nullptr)) return false;
            return counts.messages == sizes.size() && counts.bytes == total;
        });
        // The same bytes copied into a stream block and out into a block per message, in the
        // same rhythm, with nothing else done: into buffers made for the round, or kept.
        std::vector<char> keptStream(kDrainAt + (1 << 20), 1), keptOut(1 << 20, 1);
        auto copy = [&](std::vector<char>& stream, std::vector<char>& out) {
            size_t at = 0, filled = 0, moved = 0;
            std::vector<size_t> pending;
            for (size_t n : sizes) {
                std::memcpy(stream.data() + filled, data.data() + at, n);
                filled += n;
                at += n;
                pending.push_back(n);
                if (filled >= kDrainAt) {
                    size_t from = 0;
                    for (size_t p : pending) {
                        std::memcpy(out.data(), stream.data() + from, p);
                        bench::Touch(out.data());
                        from += p;
                        moved += p;
                    }
                    pending.clear();
                    filled = 0;
                }
            }
            size_t from = 0;
            for (size_t p : pending) {
                std::memcpy(out.data(), stream.data() + from, p);
                bench::Touch(out.data());
                from += p;
                moved += p;
            }
            return moved == total;
        };
        double copies = BestOf(rounds, &ok, [&] {
            std::vector<char> stream(kDrainAt + (1 << 20));
            std::vector<char> out(1 << 20);
            return copy(stream, out);
        });
        double copiesKept = BestOf(rounds, &ok, [&] { return copy(keptStream, keptOut); });
        const std::string catOut = dir.File("cat.out");
        double cat = BestOf(rounds, &ok, [&] { return RunProgram({"cat", plainFile}, "/dev/null", catOut) == 0; });
        std::remove(catOut.c_str());
        Report("plain write+read", double(mib), "MB/s", ours, "memcpy, new buffers", copies);
        Report("plain write+read", double(mib), "MB/s", ours, "cat file > file", cat);
        Report("plain, one connection", double(mib), "MB/s", oursKept, "memcpy, kept buffers", copiesKept);

        // Correctness once, outside the timing: every payload comes back whole and in order.
        CBuffer stream;
        CMessageReader reader;
        SCounts counts;
        std::vector<CSmartPtr<CMessage*>> back;
        for (const auto& m : messages) m->Write(stream);
        DrainInto(reader, stream, counts, &back);
        ok = ok && SameAsSent(back, sizes, data, "plain");
    }

    // ---- compressed: each message on its own, write then read
    {
        std::vector<CSmartPtr<CMessage*>> messages = build(kMessageCompressed);
        CBuffer written;
        double oursWrite = BestOf(rounds, &ok, [&] {
            written.Clear();
            for (const auto& m : messages)
                if (!m->Write(written)) return false;
            return true;
        });
        // Each message is dropped once read, as a dispatcher hands it on and lets it go.
        double oursRead = BestOf(rounds, &ok, [&] {
            CBuffer stream;
            stream.Attach(written.Data(), written.Size());
            CMessageReader reader;
            SCounts counts;
            if (!DrainInto(reader, stream, counts, nullptr)) return false;
            return counts.messages == sizes.size() && counts.bytes == total;
        });
        std::vector<CSmartPtr<CMessage*>> back;
        {
            CBuffer stream;
            stream.Attach(written.Data(), written.Size());
            CMessageReader reader;
            SCounts counts;
            DrainInto(reader, stream, counts, &back);
        }
        double gzip = BestOf(rounds, &ok, [&] { return RunProgram({"gzip", "-6", "-c", plainFile}, "/dev/null", gzFile) == 0; });
        double gunzip = BestOf(rounds, &ok, [&] { return RunProgram({"gzip", "-d", "-c", gzFile}) == 0; });
        Report("compressed write", double(mib), "MB/s", oursWrite, "gzip -6", gzip);
        Report("compressed read", double(mib), "MB/s", oursRead, "gzip -d", gunzip);
        const size_t gzSize = ReadFile(gzFile).size();
        printf("%-26s ours %zu bytes (%.1f%%, headers included), gzip %zu bytes (%.1f%%)\n", "compressed size",
               size_t(written.Size()), 100.0 * written.Size() / double(total), gzSize, 100.0 * gzSize / double(total));
        ok = ok && SameAsSent(back, sizes, data, "compressed");
    }
    printf("ratio > 1: ours is faster\n");
    return ok ? 0 : 1;
}
