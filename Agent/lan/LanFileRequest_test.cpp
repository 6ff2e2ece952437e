/*
 * Checks who aborts the sink, and how often, as a request record is dropped, moved, assigned over
 * or relieved of its sink, using a fake sink that logs each abort. Further tests cover the field
 * values, the whole-file check and the error names.
 */
#include "Agent/lan/LanFileRequest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::fsa {
namespace {

class CSink : public IFileTransferHandler {
public:
    int DepositChunk(const void*, uint32_t) override { return 0; }
    uint64_t BytesCopied() override { return 0; }
    void Abort(const std::string& error) override { aborts.push_back(error); }
    std::vector<std::string> aborts;
};

// The three ids differ (11, 22, 33), so a mix-up between them would show in a field check. The
// default offset and range of -1 describe a whole file.
SLanFileRequest Make(CSink* sink, int64_t chunkOffset = -1, int64_t range = -1) {
    return SLanFileRequest("/p/f.txt", 11, 22, "f.txt", 5, 1700000000, "md5", "proj", "srv", 7, "key", 33, false, false,
                           chunkOffset, range, sink);
}

TEST(LanFileRequestTest, TheSinkIsAbortedOnceByWhicheverRecordOwnsItLast) {
    struct SCase {
        const char* name;
        void (*play)(CSink&);
        std::vector<std::string> aborts;
    };
    // Each play converts to a plain function pointer, so its lambda cannot capture and gets the
    // sink as a parameter.
    const SCase cases[] = {
        {"dropped while owning", [](CSink& s) { SLanFileRequest r = Make(&s); }, {"CONTENT_NEEDED"}},
        {"moved into a bound call, the call dropped, then the caller's record",
         [](CSink& s) {
             SLanFileRequest caller = Make(&s);
             {
                 // The inner scope ends first, so the bound record aborts while the caller's
                 // emptied record is still alive; that one must add no second entry.
                 std::optional<SLanFileRequest> bound(std::move(caller));
                 EXPECT_EQ(caller.Sink(), nullptr);
             }
         },
         {"CONTENT_NEEDED"}},
        {"taken over by a download", [](CSink& s) {
             SLanFileRequest r = Make(&s);
             EXPECT_EQ(r.TakeSink(), &s);
         }, {}},
        {"assigned over: the old sink goes, the new one stays owned",
         [](CSink& s) {
             // Declared before the record, so it outlives it: a record that still owned this sink
             // would call it on destruction.
             CSink other;
             SLanFileRequest r = Make(&s);
             r = Make(&other);
             EXPECT_EQ(s.aborts.size(), 1u);
             EXPECT_EQ(r.TakeSink(), &other);
             EXPECT_TRUE(other.aborts.empty());
         },
         {"CONTENT_NEEDED"}},
        {"no sink", [](CSink&) { SLanFileRequest r = Make(nullptr); }, {}},
    };
    for (const SCase& c : cases) {
        CSink sink;
        c.play(sink);
        // Compared after play returns, when its records are gone, so aborts made by their
        // destructors count too.
        EXPECT_EQ(sink.aborts, c.aborts) << c.name;
    }
}

TEST(LanFileRequestTest, FieldsTravelWithTheRecord) {
    SLanFileRequest moved(Make(nullptr, 100, 50));
    EXPECT_EQ(moved.destinationPath, "/p/f.txt");
    EXPECT_EQ(moved.serverTransferId, 22u);
    EXPECT_EQ(moved.fileKey, "key");
    EXPECT_EQ(moved.localTransferId, 33);
    EXPECT_FALSE(moved.WholeFile());
    EXPECT_TRUE(Make(nullptr).WholeFile());
}

TEST(LanFileRequestTest, ErrorNames) {
    struct SCase {
        int value;
        const char* name;
    };
    // The enum has a fixed underlying type, so casting 2 or -1 to it is well defined.
    for (const SCase& c : {SCase{0, "NO_LANSYNC_ERROR"}, SCase{1, "LISTENER_ERROR"}, SCase{2, "<UNKNOWN>"}, SCase{-1, "<UNKNOWN>"}}) {
        EXPECT_STREQ(EnumString(ELanSyncError(c.value)), c.name);
    }
}

}  // namespace
}  // namespace velko::fsa
