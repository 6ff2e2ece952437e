/*
 * Checks the providers alone and then inside messages, whose frames are read back or compared byte
 * by byte. Files with reproducible content are opened, changed behind the provider's back and
 * streamed in parts of kMessagePartSize. The main distinction is when a failure shows: in the
 * first part the whole frame is replaced by a readable error message, while later the stream is
 * marked broken and the partial data is withheld. The last test streams a large file and compares
 * its digest with that of an external program.
 */
#include "Agent/shell/transport/ContentProviders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "Agent/shell/transport/Message.h"
#include "Agent/shell/transport/TransportTestSupport.h"
#include "common/text/Encoding.h"

namespace velko {
namespace {

using transport_testing::ToString;
using CTempDir = velko::testing::CTempFolder;

// A linear congruential generator in wrapping 32-bit arithmetic: the same seed gives the same
// bytes in every run. The output is taken from bit 16 upwards because the low bits of such a
// generator repeat after short periods.
std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// Sets access and modification time alike, with nanosecond precision. A failed ASSERT here returns
// from this helper only, not from the calling test.
void SetMtime(const std::string& path, const timespec& t) {
    timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec Mtime(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

CSmartPtr<CFileContentProvider*> OpenFile(const std::string& path) {
    CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(file->Initialize(path, false), 0);
    return file;
}

// The fields of the 14-byte frame header that the tests compare; its first two bytes are not kept.
struct SHeader {
    uint32_t length;
    uint16_t flags, type;
    uint32_t id;
};

// Reads big-endian fields: length at byte 2, flags at 6, type at 8 and id at 10. The length bytes
// 00 01 86 B2 give 100018. The frame must hold at least 14 bytes. Going through uint8_t stops a
// char such as 0xB2 from being sign-extended and spoiling the other bits.
SHeader ParseHeader(const std::string& frame) {
    auto u = [&](size_t i) { return uint32_t(uint8_t(frame[i])); };
    return {u(2) << 24 | u(3) << 16 | u(4) << 8 | u(5), uint16_t(u(6) << 8 | u(7)), uint16_t(u(8) << 8 | u(9)),
            u(10) << 24 | u(11) << 16 | u(12) << 8 | u(13)};
}

// ---- single providers

TEST(TransportProviders, BufferProviderHonoursTheMaximum) {
    CBufferContentProvider provider("0123456789", 10);
    CBuffer out;
    EXPECT_EQ(provider.Size(), 10u);
    // A maximum of 0 is a success that appends nothing; the next call still starts at "0".
    EXPECT_EQ(provider.Write(out, 0), 0);
    EXPECT_EQ(provider.Write(out, 4), 0);
    EXPECT_EQ(ToString(out), "0123");
    EXPECT_EQ(provider.Size(), 6u);
    EXPECT_FALSE(provider.IsWritten());
    EXPECT_EQ(provider.Write(out, CContentProvider::kNoLimit), 0);
    EXPECT_EQ(ToString(out), "0123456789");
    EXPECT_TRUE(provider.IsWritten());
}

TEST(TransportProviders, FileProviderOpenErrorsAndStartOffset) {
    CTempDir dir;
    CFileContentProvider missing;
    EXPECT_EQ(missing.Initialize(dir.File("missing"), false), ENOENT);

    const std::string content = Bytes(10000, 1);
    velko::testing::WriteFile(dir.File("f"), content);
    struct SOffset {
        uint64_t offset;
        bool accepted;
        std::string delivered;
    };
    // The boundary is the file length: 10000 is accepted and leaves nothing to deliver, 10001 is
    // refused.
    for (const SOffset& c : {SOffset{0, true, content}, SOffset{1234, true, content.substr(1234)},
                             SOffset{10000, true, ""}, SOffset{10001, false, ""}}) {
        // Reopened for every case, since SetStartOffset moves the descriptor and reduces the size.
        auto file = OpenFile(dir.File("f"));
        EXPECT_EQ(file->SetStartOffset(c.offset), c.accepted) << c.offset;
        if (!c.accepted) continue;
        EXPECT_EQ(file->Size(), c.delivered.size());
        EXPECT_EQ(file->IsWritten(), c.delivered.empty());
        // From offset 0 the loop takes four calls, 3000 three times and then 1000; from offset
        // 1234 the 8766 bytes come as 3000, 3000 and 2766.
        CBuffer out;
        while (!file->IsWritten()) ASSERT_EQ(file->Write(out, 3000), 0);
        EXPECT_TRUE(ToString(out) == c.delivered) << c.offset;
    }
}

TEST(TransportProviders, FileProviderReadsInBoundedPieces) {
    CTempDir dir;
    const std::string content = Bytes(20000, 2);
    velko::testing::WriteFile(dir.File("f"), content);
    auto file = OpenFile(dir.File("f"));
    CBuffer out;
    EXPECT_EQ(file->Write(out, 5000), 0);
    EXPECT_EQ(out.Size(), 5000u);
    EXPECT_EQ(file->Remaining(), 15000);
    // Appends to the same buffer, so the comparison below holds only if reading resumes exactly at
    // byte 5000.
    EXPECT_EQ(file->Write(out, CContentProvider::kNoLimit), 0);
    EXPECT_TRUE(ToString(out) == content);
    EXPECT_TRUE(file->IsWritten());
}

TEST(TransportProviders, ExclusiveLockIsHeldWhileOpen) {
    CTempDir dir;
    velko::testing::WriteFile(dir.File("f"), "locked");
    {
        CSmartPtr<CFileContentProvider*> file(new CFileContentProvider);
        ASSERT_EQ(file->Initialize(dir.File("f"), true), 0);
        // An flock lock belongs to the open file description, so a second open conflicts even
        // within one process. LOCK_NB makes the attempt fail at once instead of waiting forever
        // for the lock held by this same thread.
        int other = open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(other);
    }
    // The last reference closed the file and so released the lock.
    int other = open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

// A file that changes under its provider: a touch, or a change of length with the original
// modification time put back (as within the same second on a coarse clock).
struct SChange {
    const char* name;
    std::function<void(const std::string&)> apply;
    bool checked;  // modification check on
};

// The callers write files of 100000 and 150000 bytes, so 70000 is a shortening and 200000 a
// lengthening for both. Each change is applied to the path while a provider holds the file open.
std::vector<SChange> Changes() {
    // Wraps a change so that the old modification time is put back afterwards; the length is then
    // what gives the change away.
    auto keepTime = [](std::function<void(const std::string&)> change) {
        return [change](const std::string& path) {
            const timespec before = Mtime(path);
            change(path);
            SetMtime(path, before);
        };
    };
    // Still longer than one message part, so an unchecked provider can fill the first part and
    // meets the end of the file in the second.
    auto shrink = [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 70000), 0); };
    auto grow = [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 200000), 0); };
    return {
        {"touched", [](const std::string& path) { SetMtime(path, timespec{1000000000, 0}); }, true},
        {"touched within the second",
         [](const std::string& path) {
             timespec t = Mtime(path);
             // The modulo keeps the nanoseconds in their valid range: 999999999 becomes 0, which
             // still differs, while the seconds stay as they were.
             t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
             SetMtime(path, t);
         },
         true},
        {"shrunk, time kept", keepTime(shrink), true},
        {"grown, time kept", keepTime(grow), true},
        {"shrunk, not checked", shrink, false},
    };
}

TEST(TransportProviders, FileChangedBeforeTheFirstPartBecomesAnErrorMessage) {
    CTempDir dir;
    for (const auto& change : Changes()) {
        const std::string path = dir.File("f");
        velko::testing::WriteFile(path, Bytes(100000, 3));
        CSmartPtr<CMessageProvider*> message(new CMessageProvider(3, 0x42, 0x02 | kMessageCompressed));
        // Opened before the change is applied, so the provider has recorded the old time and
        // length.
        auto file = OpenFile(path);
        file->SetCheckForModification(change.checked);
        message->SetVarSizedPayload(file);
        if (!change.checked) {
            // Unchecked, the shortening shows only when the reads reach the end: in the second part.
            change.apply(path);
            // The header and the size prefix take 14 + 4 bytes, so the first part holds 65518 file
            // bytes. The second reads the remaining 4482 of the 70000, then meets the end with
            // 30000 still owed, and its bytes are taken back.
            CBuffer out;
            EXPECT_TRUE(message->WritePayloadPart(out));
            EXPECT_FALSE(message->WritePayloadPart(out));
            EXPECT_EQ(message->StreamError(), CFileContentProvider::kModifiedError) << change.name;
            EXPECT_EQ(out.Size(), kMessagePartSize) << change.name;
            continue;
        }
        change.apply(path);
        CBuffer out;
        EXPECT_FALSE(message->WritePayloadPart(out)) << change.name;
        EXPECT_TRUE(message->Failed());
        // No stream error: nothing of the frame had been sent, so a complete error frame could
        // take its place and the stream stays readable.
        EXPECT_EQ(message->StreamError(), 0);
        CMessageReader reader;
        auto error = reader.Read(out);
        ASSERT_TRUE(error) << change.name;
        EXPECT_TRUE(out.Empty());
        EXPECT_EQ(error->Type(), 3);
        EXPECT_EQ(error->Id(), 0x42u);
        // The text is plain: the payload-form bits are not claimed for it.
        EXPECT_EQ(error->Flags(), 0x02);
        // The error text is the system's message for kModifiedError, whose value is 9.
        EXPECT_EQ(error->PayloadString(), std::strerror(9));
        // The error frame ends the message; asking again must not add a second one.
        EXPECT_FALSE(message->WritePayloadPart(out));
        EXPECT_TRUE(out.Empty());
    }
}

TEST(TransportProviders, FileChangedAfterTheFirstPartBreaksTheStreamCleanly) {
    CTempDir dir;
    for (const auto& change : Changes()) {
        // Without the check these changes are not noticed at the start of a part, which is what
        // this test relies on.
        if (!change.checked) continue;
        const std::string path = dir.File("f");
        // With its header this makes 150014 bytes, or three parts, so the change falls in the
        // middle of the stream.
        velko::testing::WriteFile(path, Bytes(150000, 4));
        CSmartPtr<CMessageProvider*> message(new CMessageProvider(3, 9, 0));
        message->AddProvider(OpenFile(path));
        CBuffer out;
        // Once this part is out, its header has promised the full length, so no error frame can
        // replace the message any more.
        ASSERT_TRUE(message->WritePayloadPart(out));
        ASSERT_EQ(out.Size(), kMessagePartSize);
        change.apply(path);
        EXPECT_FALSE(message->WritePayloadPart(out)) << change.name;
        // Nothing of the broken part went out, and the frame is known to be unfinishable.
        EXPECT_EQ(out.Size(), kMessagePartSize) << change.name;
        EXPECT_EQ(message->StreamError(), CFileContentProvider::kModifiedError) << change.name;
        EXPECT_FALSE(message->WritePayloadPart(out));
        EXPECT_EQ(out.Size(), kMessagePartSize);
    }
}

TEST(TransportProviders, ContainerOfBufferAndFileInParts) {
    CTempDir dir;
    const std::string content = Bytes(100000, 5);
    velko::testing::WriteFile(dir.File("f"), content);
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(16, 5, 1));
    message->AddProvider(new CBufferContentProvider("abcd", 4));
    message->AddProvider(OpenFile(dir.File("f")));
    // Asked before the first part is written, because providers leave the container as they
    // finish.
    EXPECT_EQ(message->Container().Size(), 100004u);
    CBuffer first, second;
    EXPECT_TRUE(message->WritePayloadPart(first));
    // 14 header bytes, the 4 of "abcd" and 65518 of the file. The frame is 100018 bytes long, so
    // 34482 remain for the second part.
    EXPECT_EQ(first.Size(), 65536u);
    EXPECT_FALSE(message->WritePayloadPart(second));
    EXPECT_EQ(second.Size(), 34482u);
    const std::string frame = ToString(first) + ToString(second);
    const SHeader h = ParseHeader(frame);
    EXPECT_EQ(h.length, 100018u);
    EXPECT_EQ(h.type, 16);
    EXPECT_EQ(h.flags, 1);
    EXPECT_TRUE(frame.substr(14) == "abcd" + content);
    EXPECT_FALSE(message->Failed());
}

TEST(TransportProviders, CompressedAndSizePrefixedPayloadsReadBack) {
    const std::string content = Bytes(50000, 6);
    CSmartPtr<CBufferContentProvider*> gz(new CBufferContentProvider);
    ASSERT_TRUE(gz->Buffer().Compress(content.data(), content.size()));
    CSmartPtr<CMessageProvider*> compressed(new CMessageProvider(2, 1, 0));
    EXPECT_TRUE(compressed->SetCompressedPayload(gz, content.size()));
    // A size of 2^32 does not fit the four-byte size prefix. The refusal must leave the payload
    // set just before in place, as the read-back below confirms.
    EXPECT_FALSE(compressed->SetCompressedPayload(gz, uint64_t(1) << 32));
    CSmartPtr<CMessageProvider*> prefixed(new CMessageProvider(3, 2, 0));
    EXPECT_TRUE(prefixed->SetVarSizedPayload(new CBufferContentProvider("hello", 5)));
    CBuffer stream;
    // Both messages go into one buffer back to back, so the reader has to find the border between
    // them from the frame length.
    while (compressed->WritePayloadPart(stream)) {
    }
    while (prefixed->WritePayloadPart(stream)) {
    }
    CMessageReader reader;
    auto a = reader.Read(stream);
    auto b = reader.Read(stream);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Flags(), kMessageCompressed);
    EXPECT_TRUE(a->PayloadString() == content);
    EXPECT_EQ(b->Flags(), kMessageSizePrefixed);
    // The explicit length of 9, prefix 4 plus text 5, is needed because the literal starts with
    // NUL bytes. The escape \x05 ends before "h", which is not a hexadecimal digit.
    EXPECT_EQ(b->PayloadString(), std::string("\0\0\0\x05hello", 9));
}

// A provider that misreports what it delivers.
class CLyingProvider : public CContentProvider {
public:
    CLyingProvider(uint64_t claimed, uint32_t delivered) : m_Claimed(claimed), m_Left(delivered) {}
    uint64_t Size() const override { return m_Claimed; }
    bool IsWritten() const override { return m_Left == 0; }
    // Reports success whatever was claimed, so the mismatch can be noticed only by whoever
    // compares the bytes with the announced size.
    int Write(CBuffer& output, uint32_t maximum) override {
        const uint32_t n = std::min(m_Left, maximum);
        std::string bytes(n, 'L');
        output.Put(bytes.data(), n);
        m_Left -= n;
        return 0;
    }

private:
    uint64_t m_Claimed;
    uint32_t m_Left;
};

TEST(TransportProviders, TheAnnouncedLengthIsAlwaysKept) {
    struct SCase {
        const char* name;
        uint64_t claimed;
        uint32_t delivered;
        bool errorMessage;  // replaced whole (first part) rather than broken off
        int error;
    };
    // The header's length field has 32 bits, so an unknown size and 2^32 are refused with
    // EMSGSIZE. The other cases can be announced but deliver a different amount, which gives EIO.
    // In the last one 100000 bytes fill the first part and run out during the second.
    for (const SCase& c : {SCase{"unknown size", CContentProvider::kUnknownSize, 10, true, EMSGSIZE},
                           SCase{"too large for a frame", uint64_t(1) << 32, 10, true, EMSGSIZE},
                           SCase{"short in the first part", 100, 50, true, EIO},
                           SCase{"long in the first part", 100, 150, true, EIO},
                           SCase{"short in a later part", 200000, 100000, false, EIO}}) {
        CSmartPtr<CMessageProvider*> message(new CMessageProvider(7, 1, 0));
        message->AddProvider(new CLyingProvider(c.claimed, c.delivered));
        CBuffer out;
        bool more = message->WritePayloadPart(out);
        if (c.errorMessage) {
            EXPECT_FALSE(more) << c.name;
            CMessageReader reader;
            auto error = reader.Read(out);
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->PayloadString(), std::strerror(c.error)) << c.name;
            EXPECT_TRUE(out.Empty());
        } else {
            EXPECT_TRUE(more);
            EXPECT_FALSE(message->WritePayloadPart(out));
            EXPECT_EQ(message->StreamError(), c.error);
            // The bytes the provider did deliver for the second part are withheld, so the output
            // ends at the part border.
            EXPECT_EQ(out.Size(), kMessagePartSize);
        }
    }
}

// A 200 MB file goes out part by part without being held: each part is hashed and dropped.
TEST(TransportProviders, LargeFileStreamsInBoundedParts) {
    CTempDir dir;
    const std::string path = dir.File("large");
    const uint64_t size = 200ull * 1000 * 1000;
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the empty file with zeros, so 200 MB need not be written out.
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
        // Marks at part boundaries and in odd places, so a lost or repeated piece changes the MD5.
        for (uint64_t at : std::initializer_list<uint64_t>{0, 65521, 65522, 131057, 99999989, 150000000, size - 7}) {
            const std::string mark = "<" + std::to_string(at) + ">";
            // The last mark, "<199999993>", has 11 characters but starts 7 bytes before the end;
            // it is cut to 7 so that the file does not grow.
            ASSERT_EQ(pwrite(fd, mark.data(), std::min<uint64_t>(mark.size(), size - at), off_t(at)),
                      ssize_t(std::min<uint64_t>(mark.size(), size - at)));
        }
        close(fd);
    }
    CSmartPtr<CMessageProvider*> message(new CMessageProvider(3, 1, 0));
    message->AddProvider(OpenFile(path));
    // The deleter frees the context even when an ASSERT leaves the test early.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    CBuffer part;
    uint64_t total = 0, parts = 0;
    bool more = true;
    while (more) {
        more = message->WritePayloadPart(part);
        ASSERT_LE(part.Size(), kMessagePartSize);
        // The same buffer serves every part, so this bound shows that memory does not grow with
        // the file.
        ASSERT_LE(part.Capacity(), 4 * kMessagePartSize);
        const uint8_t* data = part.Data();
        uint32_t n = part.Size();
        if (parts == 0) {
            ASSERT_GE(n, 14u);
            // The announced length includes the header itself, hence the extra 14.
            EXPECT_EQ(ParseHeader(ToString(part).substr(0, 14)).length, size + 14);
            // Skips the header so that the digest covers the file's bytes alone.
            data += 14;
            n -= 14;
        }
        EVP_DigestUpdate(md5.get(), data, n);
        total += part.Size();
        ++parts;
        part.Clear();
    }
    EXPECT_EQ(total, size + 14);
    // Division rounded up: 200000014 bytes make 3051 full parts and one of 49678 bytes, 3052 in
    // all.
    EXPECT_EQ(parts, (size + 14 + kMessagePartSize - 1) / kMessagePartSize);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &len);
    std::string listing;
    ASSERT_EQ(velko::testing::RunProgram({"md5sum", path}, "", dir.File("md5")), 0);
    listing = velko::testing::ReadFile(dir.File("md5"));
    // md5sum prints the 32 hexadecimal digits before the file name, and the 16 digest bytes encode
    // to the same length.
    EXPECT_EQ(listing.substr(0, 32), CHexEncoding::Encode(digest, digest + len));
}

}  // namespace
}  // namespace velko
