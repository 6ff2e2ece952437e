/*
 * Runs CFileTransfer against real files in a temporary folder, with no network: a test fills in a
 * request, calls Initialize, passes chunks numbered from 0 to Store and ends with an empty chunk
 * or an abort. The callbacks of the fixture's request write to m_Outcome, so a test can compare
 * three things: the text a call returned, what the finished function was told, and what is left on
 * disk. Tests that loop over cases clear m_Outcome between them where they count calls or add up
 * progress. The first and last tests, and parts of the leftovers test, check the errno texts, path
 * rules and temporary names directly.
 */
#include "Agent/store/transfer/FileTransfer.h"
#include "Agent/store/transfer/PartialFiles.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Agent/store/transfer/ConfinedPaths.h"
#include "common/text/ResumableMd5.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Waits.h"

namespace velko {
namespace {

using velko::testing::CTempFolder;
using velko::testing::ReadFile;
using velko::testing::ThreadsNamed;
using velko::testing::WriteFile;

// The result starts as TRANSFER_OK, so on its own it cannot tell a reported success from no report
// at all; the call count does that, and also shows a second report.
struct SOutcome {
    int calls = 0;
    CTransferService::EResult result = CTransferService::TRANSFER_OK;
    std::string error;
    uint64_t progress = 0;
};

// Hashes the whole content in one Update, as the reference for a digest that a transfer builds up
// chunk by chunk.
std::string Md5Of(const std::string& bytes) {
    CSmartPtr<CResumableMd5*> md5(new CResumableMd5);
    md5->Update(bytes.data(), bytes.size());
    return md5->Final();
}

// The cast matters: toupper is undefined for a negative value other than EOF, which a plain char
// can hold.
std::string Upper(std::string s) {
    for (char& c : s) c = char(toupper((unsigned char)c));
    return s;
}


using velko::testing::Exists;

// The request's callbacks capture this, so a transfer must not outlive the fixture. The tests keep
// transfers as locals, which are destroyed before m_Outcome.
class FileTransferTest : public ::testing::Test {
protected:
    // Gives an unconfined request without digest, final path or file time; a test sets those it
    // needs. A size of -1 means the length is not known beforehand, and the offset is where in the
    // file writing starts.
    CTransferRequest Request(const std::string& path, int64_t size = -1, uint64_t offset = 0) {
        CTransferRequest r;
        r.fileId = 7;
        r.path = path;
        r.fileSize = size;
        r.startOffset = offset;
        r.finished = [this](uint32_t, CTransferService::EResult result, const std::string& error, const std::string&) {
            ++m_Outcome.calls;
            m_Outcome.result = result;
            m_Outcome.error = error;
        };
        // The callback receives the bytes since the previous report, not a running total, hence
        // the addition.
        r.progress = [this](uint32_t, uint32_t bytes) { m_Outcome.progress += bytes; };
        return r;
    }
    CTempFolder m_Tmp;
    SOutcome m_Outcome;
};

TEST(TransferErrors, ErrnoTextsBySymbol) {
    // Symbols are used because some errno numbers differ between architectures. The last row holds
    // values without a text of their own, 0 among them, which fall to the general I/O error.
    const std::pair<int, const char*> table[] = {
        {EPERM, "5:Err_ReadOnly"},     {EACCES, "5:Err_ReadOnly"},     {EROFS, "5:Err_ReadOnly"},
        {EINTR, "10:Err_FileBusy"},    {EIO, "10:Err_FileBusy"},       {EBUSY, "10:Err_FileBusy"},
        {ENFILE, "10:Err_FileBusy"},   {EMFILE, "10:Err_FileBusy"},    {EEXIST, "1:Err_FileExists"},
        {ENOTDIR, "3:Err_InvalidPath"}, {EISDIR, "3:Err_InvalidPath"}, {EMLINK, "3:Err_InvalidPath"},
        {EFBIG, "4:Err_OutOfDisk"},    {ENOSPC, "4:Err_OutOfDisk"},    {EDQUOT, "4:Err_OutOfDisk"},
        {0, "6:Err_IOError"},          {ENOENT, "6:Err_IOError"},      {ELOOP, "6:Err_IOError"},
    };
    for (const auto& [error, text] : table) EXPECT_STREQ(TransferErrorForErrno(error), text) << error;
}

// What each sequence of chunks leaves: the result, the error text and the file.
TEST_F(FileTransferTest, ChunkSequences) {
    // The content is compared just for cases that keep the file; the others leave it empty here.
    struct SCase {
        const char* name;
        int64_t size;
        std::vector<std::pair<uint32_t, std::string>> chunks;
        const char* lastError;  // null: every Store succeeded
        CTransferService::EResult result;
        bool fileKept;
        std::string content;
    };
    // An empty chunk is the end mark and takes the next number like any other, so an empty file is
    // the single chunk {0, ""}. With size 5, "abc" and "def" make 6 bytes, and the second Store is
    // refused before any end mark. Broken sequences remove the file, while an end mark after 3 of
    // 6 bytes counts as a cancellation and leaves those 3 bytes in place.
    const SCase cases[] = {
        {"two chunks and the end", 6, {{0, "abc"}, {1, "def"}, {2, ""}}, nullptr, CTransferService::TRANSFER_OK, true, "abcdef"},
        {"empty file", 0, {{0, ""}}, nullptr, CTransferService::TRANSFER_OK, true, ""},
        {"unknown size takes anything", -1, {{0, "abcdefgh"}, {1, ""}}, nullptr, CTransferService::TRANSFER_OK, true, "abcdefgh"},
        {"chunk 0 twice", 6, {{0, "abc"}, {0, "abc"}}, "8:Err_InvalidRequest", CTransferService::TRANSFER_FAILED, false, ""},
        {"a chunk skipped", 6, {{0, "abc"}, {2, "def"}}, "8:Err_InvalidRequest", CTransferService::TRANSFER_FAILED, false, ""},
        {"beyond the size, even as the last", 5, {{0, "abc"}, {1, "def"}}, "8:Err_InvalidRequest", CTransferService::TRANSFER_FAILED, false, ""},
        {"ended early", 6, {{0, "abc"}, {1, ""}}, "9:Err_CancelledByUser", CTransferService::TRANSFER_CANCELLED, true, "abc"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Outcome = {};
        // The case's index makes the file name, so no case meets a file left by an earlier one.
        // The loop must go by reference for this subtraction to work.
        const std::string path = m_Tmp.File(std::string("f-") + std::to_string(&c - cases));
        CFileTransfer t;
        ASSERT_EQ(t.Initialize(Request(path, c.size)), nullptr);
        const char* error = nullptr;
        for (const auto& [id, data] : c.chunks) {
            error = t.Store(id, data.data(), uint32_t(data.size()));
            // Stops at the first refusal, so the error compared below is that of the chunk that
            // ended the transfer.
            if (error) break;
        }
        if (c.lastError) EXPECT_STREQ(error, c.lastError);
        else EXPECT_EQ(error, nullptr);
        // Holds for success and failure alike: either way the descriptor is closed by the time
        // Store returns.
        EXPECT_TRUE(t.IsFinished());
        EXPECT_EQ(m_Outcome.calls, 1);
        EXPECT_EQ(m_Outcome.result, c.result);
        EXPECT_EQ(Exists(path), c.fileKept);
        if (c.fileKept) {
            EXPECT_EQ(ReadFile(path), c.content);
        }
        t.Abort("", true);  // finished already: nothing more happens
        EXPECT_EQ(m_Outcome.calls, 1);
    }
}

// The 3000 bytes stay far below kDigestWorkerFrom, so this covers hashing on the storing thread.
// The ".md5" file beside the download exists while the transfer runs and must be gone after the
// end, whether the digest matched or not.
TEST_F(FileTransferTest, Md5IsCaseBlindKeepsACheckpointWhileRunningAndFailsAWrongDigest) {
    const std::string content(3000, 'x');
    for (bool good : {true, false}) {
        SCOPED_TRACE(good);
        m_Outcome = {};
        const std::string path = m_Tmp.File(good ? "good" : "bad");
        CTransferRequest r = Request(path, int64_t(content.size()));
        // The wrong digest is a well-formed one of other content, so the failure comes from the
        // comparison and not from the format. The right one is upper-cased to show that case is
        // ignored.
        r.md5 = good ? Upper(Md5Of(content)) : Md5Of("other");
        r.fileTime = 1600000000;
        CFileTransfer t;
        ASSERT_EQ(t.Initialize(r), nullptr);
        ASSERT_EQ(t.Store(0, content.data(), uint32_t(content.size())), nullptr);
        EXPECT_TRUE(Exists(path + ".md5"));
        const char* error = t.Store(1, "", 0);
        EXPECT_FALSE(Exists(path + ".md5"));
        if (good) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_OK);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // A write moves the modification time, so this holds only if the requested time is set
            // after the last byte is written.
            EXPECT_EQ(st.st_mtime, 1600000000);
            EXPECT_EQ(m_Outcome.progress, content.size());  // the last bytes are reported at the end
        } else {
            EXPECT_STREQ(error, "MD5_FAILED");
            EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_FAILED);
            EXPECT_FALSE(Exists(path));  // times were set before the check, the file goes anyway
        }
    }
}

// Downloads on either side of the size from which the digest is worked out beside the writes:
// the result, the file and the side log are those of hashing inline, whatever the chunk sizes,
// for a right and a wrong digest, an abort that keeps the file and its resumption.
TEST_F(FileTransferTest, LargeDownloadsHashedBesideTheWritesEndAsInline) {
    const uint64_t from = CFileTransfer::kDigestWorkerFrom;
    // kRight and kWrong send the whole content and differ in the digest requested. kAbortAndResume
    // stops short, keeps the file and finishes it with a second transfer.
    enum EEnd { kRight, kWrong, kAbortAndResume };
    // The worker starts with the first chunk that begins at or past the bound. A size of exactly
    // 4194304 is 64 chunks of 65536, the last beginning at 4128768, so no thread appears; one byte
    // more adds a chunk beginning at 4194304, and the thread must exist. The record in the abort
    // case is the one at 10485760 bytes (kLogMarkStep): that transfer stops at 10747902, past it.
    struct SCase {
        const char* name;
        uint64_t size;
        uint32_t chunk;
        EEnd end;
    } const cases[] = {
        {"below the worker", from - 1, 65536, kRight},
        {"exactly at it", from, 65536, kRight},
        {"one chunk past it", from + 1, 65536, kRight},
        {"odd chunks", from + 3 * 65536 + 11, 99991, kRight},
        {"chunks larger than the worker's queue", 2 * (from + CDigestWorker::kMaxQueued) + 3, uint32_t(from + CDigestWorker::kMaxQueued), kRight},
        {"a last chunk the worker is still hashing", 3 * 6291456, 6291456, kRight},
        {"wrong digest below", from - 1, 65536, kWrong},
        {"wrong digest past", 3 * from + 7, 65536, kWrong},
        {"aborted past a record, resumed", 10485760 + 5 * 65536 + 1, 65536, kAbortAndResume},
        {"aborted at the bound, resumed", from + 2 * 65536, 65536, kAbortAndResume},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.size, '\0');
        uint32_t x = uint32_t(&c - cases) + 1;
        // A fixed generator seeded by the case's index, so a failure repeats exactly. The unsigned
        // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
        // generator repeat after a short period. Varied bytes make a lost or swapped chunk change
        // the digest.
        for (char& ch : content) ch = char((x = x * 1103515245u + 12345u) >> 24);
        const std::string path = m_Tmp.File(std::string("large-") + std::to_string(&c - cases));
        const std::string md5 = c.end == kWrong ? Md5Of("other") : Md5Of(content);
        m_Outcome = {};
        uint64_t at = 0;
        uint32_t id = 0;
        {
            // This transfer lives in its own scope so that it is destroyed before the second one
            // opens the same file.
            CFileTransfer t;
            CTransferRequest r = Request(path, int64_t(c.size));
            r.md5 = md5;
            ASSERT_EQ(t.Initialize(r), nullptr);
            // Stopping 65539 bytes early leaves more than one chunk for the resumption and puts
            // the break off a chunk boundary. For the case at the bound, 4325376 - 65539 =
            // 4259837: 64 full chunks and one of 65533 bytes, which is the one the worker gets.
            const uint64_t stop = c.end == kAbortAndResume ? c.size - 65536 - 3 : c.size;
            uint64_t lastStart = 0;
            while (at < stop) {
                const uint32_t n = uint32_t(std::min<uint64_t>(c.chunk, stop - at));
                ASSERT_EQ(t.Store(id++, content.data() + at, n), nullptr);
                lastStart = at;
                at += n;
            }
            // The chunk that passed the bound was still hashed inline; any later one went
            // to the worker.
            EXPECT_EQ(ThreadsNamed("zmr-digest"), lastStart >= from ? 1 : 0);
            if (c.end == kAbortAndResume) {
                t.Abort("", false);
                EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_ABORTED);
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary
                // content on a mismatch.
                EXPECT_TRUE(ReadFile(path) == content.substr(0, at));
                // The side log stays with the kept file, as the resumption may need it; a finished
                // transfer removes it, as checked below.
                EXPECT_TRUE(Exists(path + ".md5"));
                EXPECT_EQ(ThreadsNamed("zmr-digest"), 0);  // ends with its transfer
            } else {
                const char* error = t.Store(id, "", 0);
                if (c.end == kRight) {
                    EXPECT_EQ(error, nullptr);
                    EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_OK);
                    EXPECT_TRUE(ReadFile(path) == content);
                } else {
                    EXPECT_STREQ(error, "MD5_FAILED");
                    EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_FAILED);
                    EXPECT_FALSE(Exists(path));
                }
                EXPECT_FALSE(Exists(path + ".md5"));
                EXPECT_EQ(m_Outcome.calls, 1);
                EXPECT_EQ(ThreadsNamed("zmr-digest"), 0);
                // Completed cases have nothing to resume.
                continue;
            }
        }
        // The side log the worker left (or the file itself) brings the resumed digest right.
        m_Outcome = {};
        CFileTransfer u;
        // The size is that of the whole file, not of what is still to come; the offset says how
        // much is already there.
        CTransferRequest r = Request(path, int64_t(c.size), at);
        r.md5 = Upper(md5);
        ASSERT_EQ(u.Initialize(r), nullptr);
        // Chunk numbers belong to the transfer, not to the position in the file, so a resumed one
        // counts from 0 again.
        id = 0;
        while (at < c.size) {
            const uint32_t n = uint32_t(std::min<uint64_t>(c.chunk, c.size - at));
            ASSERT_EQ(u.Store(id++, content.data() + at, n), nullptr);
            at += n;
        }
        // The requested digest covers the whole file, so success here proves that the bytes before
        // the offset went into it as well.
        EXPECT_EQ(u.Store(id, "", 0), nullptr);
        EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_OK);
        EXPECT_TRUE(ReadFile(path) == content);
        EXPECT_FALSE(Exists(path + ".md5"));
    }
    EXPECT_EQ(ThreadsNamed("zmr-digest"), 0);
}

TEST_F(FileTransferTest, ResumesOnlyWithinTheFileOnDisk) {
    const std::string path = m_Tmp.File("r");
    ASSERT_TRUE(WriteFile(path, "0123456789"));
    {
        CFileTransfer t;
        // An offset of 11 in a file of 10 bytes would leave a hole. It must be refused before
        // anything is truncated, which the next line checks.
        EXPECT_STREQ(t.Initialize(Request(path, 20, 11)), "8:Err_InvalidRequest");
        EXPECT_EQ(ReadFile(path), "0123456789");
        // The same object can be initialised again because a failed attempt leaves it closed. A
        // resume must not create the missing file either.
        EXPECT_STREQ(t.Initialize(Request(m_Tmp.File("missing"), 20, 1)), "8:Err_InvalidRequest");
        EXPECT_FALSE(Exists(m_Tmp.File("missing")));
    }
    CFileTransfer t;
    CTransferRequest r = Request(path, 14, 10);
    r.md5 = Md5Of("0123456789abcd");
    ASSERT_EQ(t.Initialize(r), nullptr);
    ASSERT_EQ(t.Store(0, "abcd", 4), nullptr);
    ASSERT_EQ(t.Store(1, "", 0), nullptr);
    EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_OK);
    EXPECT_EQ(ReadFile(path), "0123456789abcd");
    // The expected bytes are those still to arrive: 14 - 10 = 4.
    EXPECT_EQ(t.ExpectedBytes(), 4);
}

// The remove flag decides both the file's fate and the result: false keeps the file and reports
// TRANSFER_ABORTED, true deletes it and reports TRANSFER_CANCELLED.
TEST_F(FileTransferTest, AFreshUnconfinedDownloadTruncatesAndAbortKeepsOrRemoves) {
    const std::string path = m_Tmp.File("fresh");
    ASSERT_TRUE(WriteFile(path, "a much longer old content"));
    CFileTransfer t;
    ASSERT_EQ(t.Initialize(Request(path, 10)), nullptr);
    // With offset 0 the old content goes at Initialize, before the first chunk.
    EXPECT_EQ(ReadFile(path), "");
    ASSERT_EQ(t.Store(0, "abc", 3), nullptr);
    t.Abort("", false);
    EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_ABORTED);
    EXPECT_EQ(ReadFile(path), "abc");
    CFileTransfer u;
    // Offset 3 is valid because the first transfer left exactly "abc".
    ASSERT_EQ(u.Initialize(Request(path, 10, 3)), nullptr);
    u.Abort("", true);
    EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_CANCELLED);
    EXPECT_FALSE(Exists(path));
}

// Whatever the file held, writing starts at the offset and the file ends with the download:
// one that already ends at the offset is written on without being truncated.
TEST_F(FileTransferTest, WritingStartsAtTheOffsetWhateverTheFileHeld) {
    // The text expected afterwards also supplies the request's size and digest.
    struct SCase {
        const char* name;
        const char* before;  // nullptr: no file
        uint64_t offset;
        const char* chunk;
        const char* after;
    };
    // In the last case the bytes past the offset have to be cut: "abc" written at 4 without
    // truncation would leave "0123abc789", and the size of 7 and the digest would not match the
    // file.
    const SCase cases[] = {
        {"no file", nullptr, 0, "abc", "abc"},
        {"empty file", "", 0, "abc", "abc"},
        {"longer file from the start", "0123456789", 0, "abc", "abc"},
        {"file ending at the offset", "0123", 4, "abc", "0123abc"},
        {"longer file resumed", "0123456789", 4, "abc", "0123abc"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_Tmp.File(std::string("w-") + std::to_string(&c - cases));
        // A null pointer means no file at all, which is a different case from an empty one.
        if (c.before) {
            ASSERT_TRUE(WriteFile(path, c.before));
        }
        CFileTransfer t;
        CTransferRequest r = Request(path, int64_t(std::strlen(c.after)), c.offset);
        r.md5 = Md5Of(c.after);
        ASSERT_EQ(t.Initialize(r), nullptr);
        ASSERT_EQ(t.Store(0, c.chunk, uint32_t(std::strlen(c.chunk))), nullptr);
        ASSERT_EQ(t.Store(1, "", 0), nullptr);
        EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_OK);
        EXPECT_EQ(ReadFile(path), c.after);
    }
}

// A confined download with a final path writes a temporary beside it: whatever happens before
// the end leaves the existing file byte for byte as it was.
TEST_F(FileTransferTest, ConfinedTemporaryReplacesTheTargetOnlyWhenComplete) {
    const std::string root = m_Tmp.Path();
    // A folder of its own keeps the count of entries at the end down to what the transfer left
    // there.
    ASSERT_EQ(mkdir(m_Tmp.File("d").c_str(), 0700), 0);
    const std::string target = m_Tmp.File("d/doc.txt");
    const std::string old = "old content that must survive";
    // kDestroyed makes no further call: the object goes out of scope half way, and the destructor
    // has to clean up.
    enum EEnd { kComplete, kAbort, kBadChunk, kEarlyEnd, kDestroyed };
    for (EEnd end : {kAbort, kBadChunk, kEarlyEnd, kDestroyed, kComplete}) {
        SCOPED_TRACE(int(end));
        ASSERT_TRUE(WriteFile(target, old));
        m_Outcome = {};
        {
            CTransferRequest r = Request(target, 6);
            r.confineRoot = root;
            // Path and final path are the same here, so the transfer has to pick a temporary name
            // itself; Filename() then returns that name and not the target.
            r.finalPath = target;
            // With this set the temporary goes even on Abort with remove false and on an early
            // end, both of which keep the file of an unconfined request.
            r.removePartial = true;
            CFileTransfer t;
            ASSERT_EQ(t.Initialize(r), nullptr);
            EXPECT_NE(t.Filename(), target);
            EXPECT_EQ(ReadFile(target), old);
            ASSERT_EQ(t.Store(0, "new", 3), nullptr);
            if (end == kAbort) t.Abort("", false);
            if (end == kBadChunk) {
                EXPECT_NE(t.Store(5, "xyz", 3), nullptr);
            }
            if (end == kEarlyEnd) {
                EXPECT_NE(t.Store(1, "", 0), nullptr);
            }
            if (end == kComplete) {
                ASSERT_EQ(t.Store(1, "!!!", 3), nullptr);
                ASSERT_EQ(t.Store(2, "", 0), nullptr);
            }
        }
        // Checked after the scope has closed, so the destructor's work is included.
        EXPECT_EQ(ReadFile(target), end == kComplete ? "new!!!" : old);
        // Nothing else is left in the folder: no temporary on any path.
        int entries = 0;
        // The loop skips "." and ".." (a leading dot and at most two characters) but counts other
        // hidden names, since the temporary itself starts with a dot.
        if (DIR* d = opendir(m_Tmp.File("d").c_str())) {
            while (dirent* e = readdir(d)) entries += e->d_name[0] != '.' || strlen(e->d_name) > 2;
            closedir(d);
        }
        EXPECT_EQ(entries, 1);
    }
}

// A download killed before its temporary became the file leaves ".<name>.part-<hex>" beside it;
// the next start removes exactly the listed temporaries, nothing else in the folder.
TEST_F(FileTransferTest, TemporariesOfKilledDownloadsAreRemovedAtTheNextStart) {
    const std::string root = m_Tmp.Path();
    ASSERT_EQ(mkdir(m_Tmp.File("d").c_str(), 0700), 0);
    // The list sits outside the download folder. Its path is not part of the fixture, so it is
    // reset before the test ends and its folder disappears.
    partial_files::SetListPath(m_Tmp.File("partial_downloads"));
    const std::string target = m_Tmp.File("d/doc.txt");
    std::string temporary;
    {
        CTransferRequest r = Request(target, 6);
        r.confineRoot = root;
        r.finalPath = target;
        r.removePartial = false;
        // What a kill leaves: the temporary half written and listed (an object that keeps its
        // partial file ends the same way).
        CFileTransfer t;
        ASSERT_EQ(t.Initialize(r), nullptr);
        ASSERT_EQ(t.Store(0, "new", 3), nullptr);
        // Copied while the transfer is alive: the name was chosen by it, and Filename() returns a
        // reference to its member.
        temporary = t.Filename();
    }
    EXPECT_TRUE(Exists(temporary));
    // Files of the same look that the list does not name stay: they are not ours.
    const std::string foreign = m_Tmp.File("d/.notes.txt.part-0123456789abcdef");
    ASSERT_TRUE(WriteFile(foreign, "theirs"));
    // The check takes a bare name, hence the cut after the last slash.
    EXPECT_TRUE(partial_files::IsTemporaryName(temporary.substr(temporary.rfind('/') + 1)));
    // The count is of temporaries removed. The list file goes too once nothing is left in it.
    EXPECT_EQ(partial_files::RemoveLeftovers(), 1);
    EXPECT_FALSE(Exists(temporary));
    EXPECT_TRUE(Exists(foreign));
    EXPECT_FALSE(Exists(m_Tmp.File("partial_downloads")));

    // A download that ends (renamed or removed) leaves nothing listed.
    {
        CTransferRequest r = Request(target, 3);
        r.confineRoot = root;
        r.finalPath = target;
        CFileTransfer t;
        ASSERT_EQ(t.Initialize(r), nullptr);
        // The entry is already there before the first chunk arrives, so a kill early in the
        // download leaves nothing unlisted.
        EXPECT_TRUE(Exists(m_Tmp.File("partial_downloads")));
        ASSERT_EQ(t.Store(0, "abc", 3), nullptr);
        ASSERT_EQ(t.Store(1, "", 0), nullptr);
    }
    EXPECT_EQ(ReadFile(target), "abc");
    EXPECT_FALSE(Exists(m_Tmp.File("partial_downloads")));
    partial_files::SetListPath("");
    // Three near misses: upper-case hex, no leading dot, and 15 digits instead of 16. Loosening
    // one of these rules would widen what counts as a temporary.
    EXPECT_FALSE(partial_files::IsTemporaryName(".x.part-0123456789ABCDEF"));
    EXPECT_FALSE(partial_files::IsTemporaryName("x.part-0123456789abcdef"));
    EXPECT_FALSE(partial_files::IsTemporaryName(".x.part-0123456789abcde"));
}

TEST_F(FileTransferTest, ConfinedPathsRefuseLinksAndEscapes) {
    const std::string root = m_Tmp.File("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m_Tmp.File("outside").c_str(), 0700), 0);
    ASSERT_EQ(symlink(m_Tmp.File("outside").c_str(), (root + "/link").c_str()), 0);
    // The link's target does not exist: an open that followed the link and created the file would
    // make "outside/f", which is checked for at the end.
    ASSERT_EQ(symlink(m_Tmp.File("outside/f").c_str(), (root + "/f.restore").c_str()), 0);
    // The four ways out: a linked folder in the middle, a "..", a path that is not below the root,
    // and a link as the last part.
    for (const std::string& path : {root + "/link/f", root + "/../outside/f", m_Tmp.File("outside/f"), root + "/f.restore"}) {
        SCOPED_TRACE(path);
        CTransferRequest r = Request(path, 3);
        r.confineRoot = root;
        CFileTransfer t;
        EXPECT_STREQ(t.Initialize(r), "8:Err_InvalidRequest");
    }
    EXPECT_FALSE(Exists(m_Tmp.File("outside/f")));
    // A refused Initialize is told through its return value alone; the finished function is not
    // called.
    EXPECT_EQ(m_Outcome.calls, 0);
}

// A rename that fails is an error, not a success: the ".restore" stays for another attempt.
TEST_F(FileTransferTest, AFailedFinalRenameFailsTheTransfer) {
    const std::string root = m_Tmp.Path();
    const std::string target = m_Tmp.File("dir-in-the-way");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(target + "/keep", "x"));  // a folder that is not empty cannot be replaced
    // Here the written name differs from the final path, so the transfer uses the ".restore" name
    // as given.
    CTransferRequest r = Request(target + ".restore", 2);
    r.confineRoot = root;
    r.finalPath = target;
    CFileTransfer t;
    ASSERT_EQ(t.Initialize(r), nullptr);
    ASSERT_EQ(t.Store(0, "ab", 2), nullptr);
    const char* error = t.Store(1, "", 0);
    // Has to stop the test on null, because the comparison with a std::string below would
    // otherwise read through a null pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(m_Outcome.result, CTransferService::TRANSFER_FAILED);
    // The caller of Store and the finished function get the same text.
    EXPECT_EQ(m_Outcome.error, error);
    EXPECT_EQ(ReadFile(target + ".restore"), "ab");
}

// The offset is the length on disk if that can be a beginning of the file: 3 of 6 bytes resume at
// 3, while 8 bytes exceed the size of 6 and start over at 0.
TEST_F(FileTransferTest, LanSyncResumesFromTheFileOnDisk) {
    struct SCase {
        std::string onDisk;
        int64_t size;
        uint64_t offset;
    } cases[] = {{"abc", 6, 3}, {"abcdefgh", 6, 0}, {"", 6, 0}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.onDisk);
        const std::string path = m_Tmp.File("lan");
        ASSERT_TRUE(WriteFile(path, c.onDisk));
        CFileTransfer t;
        // A value none of the cases expects, so an offset that was not written shows up.
        uint64_t offset = 99;
        ASSERT_EQ(t.InitializeLanSync(Request(path, c.size), offset), nullptr);
        EXPECT_EQ(offset, c.offset);
        // Unlike Initialize, which sets size minus offset, this way in leaves the count at 0 even
        // with 3 bytes to come.
        EXPECT_EQ(t.ExpectedBytes(), 0);
    }
}

TEST(ConfinedPaths, PlainAbsolutePathsAndRelativeParts) {
    for (const char* good : {"/a", "/a/b c/ü.txt"}) EXPECT_TRUE(IsPlainAbsolutePath(good)) << good;
    // The last entry gives its length because a std::string built from the literal alone would
    // stop at the zero byte and become "/a", which is a valid path.
    for (const std::string& bad : std::vector<std::string>{"", "/", "a/b", "/a/../b", "/a/./b", "/a//b", "/a/", std::string("/a\0b", 4)})
        EXPECT_FALSE(IsPlainAbsolutePath(bad)) << bad;
    EXPECT_EQ(RelativeBelow("/r/a/b", "/r"), "a/b");
    // A root may be written with or without its closing slash, and "/" itself works as a root.
    EXPECT_EQ(RelativeBelow("/r/a", "/r/"), "a");
    EXPECT_EQ(RelativeBelow("/a", "/"), "a");
    // The root is not below itself, so there is no relative part to return.
    EXPECT_FALSE(RelativeBelow("/r", "/r"));
    // Matching goes by whole path parts: "/rx/a" begins with the characters "/r" but lies in
    // another folder.
    EXPECT_FALSE(RelativeBelow("/rx/a", "/r"));
}

}  // namespace
}  // namespace velko
