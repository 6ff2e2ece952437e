/*
 * Pins the text format with literal strings, then plays the encoder and decoder against each other
 * on generated records. Small helpers pass one value through a string stream. The record operators
 * chain many kinds of value, so that a reader stopping one byte off spoils what follows. The
 * round-trip, cut and mutation tests all draw on the same record generator, seeded with constants
 * so that a failure repeats. A buffer without seeking drives the decoder down the path where it
 * cannot compare a length with the bytes left.
 */
#include "Agent/sync/encoding/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <streambuf>

namespace velko {
namespace {

// The fixed underlying type makes the decoder's cast defined even for a number that is no
// enumerator, which mutated records can produce. Being unscoped, this enumeration could also
// convert to int when written, but the enum template is the exact match and wins.
enum ETestPermissions : int32_t { kNoRight = 0, kUpdate = 1064 };
enum class EAction : int32_t { kRename = 4, kDelete = 5 };

template <class T>
std::string Encode(const T& value) {
    std::ostringstream out;
    CTextEncoder encoder(out);
    encoder << value;
    return out.str();
}

// Bytes left after the value are not reported, so a caller that cares about the end of the input
// has to keep its own stream, as the round-trip test does.
template <class T>
T Decode(const std::string& text) {
    std::istringstream in(text);
    CTextDecoder decoder(in);
    T value{};
    decoder >> value;
    return value;
}

// A record as the sync engine stores them: a mix of every kind of value.
struct SRecord {
    char kind = 'c';
    std::string name;
    long long size = 0;
    int count = 0;
    bool flag = false;
    ETestPermissions rights = kNoRight;
    std::vector<EAction> actions;
    std::vector<std::vector<std::string>> groups;
    std::map<std::string, std::string> params;
    unsigned long mask = 0;
    std::string tail;

    // Compares all members, so a new field that the generator fills but the two operators below
    // leave out makes the round trip fail.
    bool operator==(const SRecord&) const = default;
};

// The order here must match the reading operator exactly: the bytes carry no type marks, and a
// swapped pair would be read as the wrong values or throw.
CTextEncoder& operator<<(CTextEncoder& e, const SRecord& r) {
    return e << r.kind << r.name << r.size << r.count << r.flag << r.rights << r.actions << r.groups << r.params
             << r.mask << r.tail;
}
CTextDecoder& operator>>(CTextDecoder& d, SRecord& r) {
    return d >> r.kind >> r.name >> r.size >> r.count >> r.flag >> r.rights >> r.actions >> r.groups >> r.params >>
           r.mask >> r.tail;
}

std::string EncodeRecord(const SRecord& r) {
    std::ostringstream out;
    CTextEncoder encoder(out);
    encoder << r;
    return out.str();
}

// Strings that look like the format itself: colons, digits, NUL and high bytes.
std::string RandomText(std::mt19937_64& rng, size_t maximum) {
    // A brace list rather than a literal, so sizeof is exactly the 12 listed characters and the
    // NUL among them is a deliberate choice, not a terminator.
    static const char kAlphabet[] = {':', '0', '1', '9', '-', 'a', 'Z', '\0', '\n', '\xff', '/', ' '};
    // The length runs from 0 to maximum inclusive, so empty strings occur too.
    std::string text(rng() % (maximum + 1), ' ');
    for (char& c : text) c = kAlphabet[rng() % sizeof kAlphabet];
    return text;
}

SRecord RandomRecord(std::mt19937_64& rng) {
    SRecord r;
    r.kind = static_cast<char>(rng() % 256);
    r.name = RandomText(rng, 20);
    // The cast keeps all 64 bits, so negative sizes come up as well as positive ones.
    r.size = static_cast<long long>(rng());
    r.count = static_cast<int>(rng());
    r.flag = rng() % 2;
    r.rights = rng() % 2 ? kUpdate : kNoRight;
    for (size_t i = rng() % 4; i > 0; --i) r.actions.push_back(rng() % 2 ? EAction::kRename : EAction::kDelete);
    for (size_t i = rng() % 4; i > 0; --i) {
        std::vector<std::string> group;
        for (size_t j = rng() % 4; j > 0; --j) group.push_back(RandomText(rng, 8));
        r.groups.push_back(group);
    }
    // Draws up to 4 entries, but equal random keys overwrite each other, so the map may end up
    // smaller.
    for (size_t i = rng() % 5; i > 0; --i) r.params[RandomText(rng, 6)] = RandomText(rng, 12);
    r.mask = static_cast<unsigned long>(rng());
    r.tail = RandomText(rng, 10) + "x";  // never empty: a record cut anywhere must fail
    return r;
}

TEST(TextEncoding, WritesTheSharedBytes) {
    std::map<std::string, std::string> params{{"cached-path", "a/b:c"}};
    // One entry, then the key's length 11 and its bytes. The value's "5:" follows at once, because
    // a string body has no separator after it.
    EXPECT_EQ(Encode(params), "1:11:cached-path5:a/b:c");
    // Inserted as b, a but written as a, b: the map's own ordering makes the bytes independent of
    // insertion order.
    EXPECT_EQ(Encode(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "2:1:a1:11:b1:2");
    EXPECT_EQ(Encode(std::string()), "0:");
    EXPECT_EQ(Encode(std::string("12:34")), "5:12:34");
    EXPECT_EQ(Encode(-42L), "-42:");
    EXPECT_EQ(Encode(true) + Encode(false), "1:0:");
    EXPECT_EQ(Encode('Q'), "Q");
    EXPECT_EQ(Encode(kUpdate), "1064:");
    EXPECT_EQ(Encode(std::vector<EAction>{EAction::kRename, EAction::kDelete}), "2:4:5:");
    // Nested counts: 2 outer elements, then "1:" and "1:" for the count and value of the first,
    // and "0:" for the empty second.
    EXPECT_EQ(Encode(std::vector<std::vector<int>>{{1}, {}}), "2:1:1:0:");

    std::ostringstream out;
    // The largest unsigned value needs a 64-bit unsigned long.
    CTextEncoder(out) << 'V' << "a:b" << -5LL << 18446744073709551615UL << std::vector<std::string>{"", "x"};
    EXPECT_EQ(out.str(), "V3:a:b-5:18446744073709551615:2:0:1:x");
}

TEST(TextEncoding, ReadsTheEdgeCases) {
    EXPECT_EQ(Decode<std::string>("0:"), "");
    // The length 7 covers "12:34:5" whole, so colons inside the body are not taken for separators.
    EXPECT_EQ(Decode<std::string>("7:12:34:5"), "12:34:5");
    EXPECT_EQ(Decode<long>("12x"), 12);  // the separator is skipped unchecked
    EXPECT_EQ(Decode<long>("-7:"), -7);
    EXPECT_EQ(Decode<int>("2147483647:"), 2147483647);
    EXPECT_EQ(Decode<ETestPermissions>("1064:"), kUpdate);
    EXPECT_EQ((Decode<std::map<std::string, std::string>>("2:1:k1:a1:k1:b")),
              (std::map<std::string, std::string>{{"k", "b"}}));  // a repeated key keeps the last value

    // An empty string reads nothing further: the next value starts right after "0:".
    std::istringstream in("0:3:abc");
    CTextDecoder decoder(in);
    std::string a, b;
    decoder >> a >> b;
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "abc");

    // The map is emptied before it is filled.
    std::map<std::string, std::string> map{{"old", "1"}};
    std::istringstream in2("1:1:n1:v");
    CTextDecoder(in2) >> map;
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"n", "v"}}));
}

TEST(TextEncoding, RefusesWhatCannotBeRead) {
    struct SCase {
        const char* input;
        const char* type;
    };
    const SCase cases[] = {
        {"5:abc", "string"},                    // end inside the body
        {"", "string"},                         // no length
        {"x:", "string"},                       // not a number
        {"99999999999:", "string"},             // longer than the stream
        {"18446744073709551615:", "string"},    // the largest length
        {"-1:", "string"},                      // wraps to the largest length
        {"99999999999:", "vector"},             // more elements than bytes
        {"3:1:2:", "vector"},                   // 2 bytes per element: 3 need 6
        {"99999999999:", "map"},
        {"2:1:a1:b", "map"},                    // 4 bytes per entry: 2 need 8
        {"", "char"},
        {"", "long"},
        {"99999999999999999999:", "long"},      // overflow
        {"2:", "bool"},                         // neither 0 nor 1
        {"4:12", "resize"},
    };
    // Counts are mostly refused before any element is read. For "3:1:2:" 4 bytes remain after the
    // count, room for 4 / 2 = 2 elements, so 3 is too many; for "2:1:a1:b" 6 remain, and 6 / 4 = 1
    // entry is less than 2.
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " <" + c.input + ">");
        std::istringstream in(c.input);
        CTextDecoder decoder(in);
        const std::string type = c.type;
        // Only the decoding exception is caught, so an allocation or length error from the
        // standard library escapes and fails the test.
        try {
            if (type == "string") {
                std::string s;
                decoder >> s;
            } else if (type == "vector") {
                std::vector<int> v;
                decoder >> v;
            } else if (type == "map") {
                std::map<std::string, std::string> m;
                decoder >> m;
            } else if (type == "char") {
                char ch;
                decoder >> ch;
            } else if (type == "long") {
                long n;
                decoder >> n;
            } else if (type == "bool") {
                bool b;
                decoder >> b;
            } else {
                // Takes any type label not matched above, so a misspelt one in the table would
                // silently test this call instead.
                std::vector<char> buffer;
                decoder.resize_container(buffer);
            }
            ADD_FAILURE() << "no exception";
        } catch (const CTextDecodingException& e) {
            EXPECT_NE(std::string(e.what()).find("CTextDecoder::"), std::string::npos) << e.what();
        }
    }
}

TEST(TextEncoding, ExceptionNamesTheOperatorAndType) {
    try {
        Decode<long>("");
        FAIL();
    } catch (const CTextDecodingException& e) {
        EXPECT_STREQ(e.what(), "CTextDecoder::operator>>(long&)");
    }
}

// A stream that cannot seek, as a pipe: the decoder cannot see the end, so it must not reserve
// what a length announces before the bytes arrive.
class CPipeBuffer : public std::streambuf {
public:
    // The get area points into m_Data, which must therefore stay unchanged while the buffer is
    // read. Seeking is not overridden, and the base class answers it with -1, which is how the
    // decoder learns that the end is unknown.
    explicit CPipeBuffer(std::string data) : m_Data(std::move(data)) {
        setg(m_Data.data(), m_Data.data(), m_Data.data() + m_Data.size());
    }

private:
    std::string m_Data;
};

TEST(TextEncoding, UnseekableStreamsStillReadAndRefuseForgedLengths) {
    CPipeBuffer good("3:a:b2:1:7:");
    std::istream goodStream(&good);
    CTextDecoder decoder(goodStream);
    std::string s;
    std::vector<int> v;
    decoder >> s >> v;
    EXPECT_EQ(s, "a:b");
    EXPECT_EQ(v, (std::vector<int>{1, 7}));

    // The length passes the count check, but the string reader takes one 64 KiB slice at most
    // before the short read fails.
    for (const char* forged : {"99999999999:abc", "4000000000:"}) {
        CPipeBuffer bad(forged);
        std::istream badStream(&bad);
        CTextDecoder badDecoder(badStream);
        std::string text;
        EXPECT_THROW(badDecoder >> text, CTextDecodingException) << forged;
    }
    // The vector reserves no more than 4096 elements whatever the count says, reads the single 1
    // and fails on the second element.
    CPipeBuffer bad("4000000000:1:");
    std::istream badStream(&bad);
    std::vector<long> numbers;
    EXPECT_THROW(CTextDecoder(badStream) >> numbers, CTextDecodingException);
    // This call resizes in one step, so with no known end a count above 16 MiB is refused before
    // the resize.
    CPipeBuffer huge("99999999999:");
    std::istream hugeStream(&huge);
    std::vector<char> buffer;
    EXPECT_THROW(CTextDecoder(hugeStream).resize_container(buffer), CTextDecodingException);
}

TEST(TextEncoding, RandomRecordsRoundTrip) {
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < 2000; ++i) {
        const SRecord record = RandomRecord(rng);
        const std::string text = EncodeRecord(record);
        std::istringstream in(text);
        CTextDecoder decoder(in);
        SRecord back;
        decoder >> back;
        ASSERT_EQ(back, record) << "round " << i;
        // Equal values alone do not prove that the reader stopped where the writer did, as the
        // format has no terminator.
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "round " << i << ": bytes left over";
    }
}

TEST(TextEncoding, EveryCutRecordFails) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100; ++i) {
        const std::string text = EncodeRecord(RandomRecord(rng));
        // Stops one short of the full text, which would decode. A cut inside a number may still
        // yield a shorter number, such as 12 from "123:", but skipping the absent separator then
        // fails the stream, so the next read throws.
        for (size_t cut = 0; cut < text.size(); ++cut) {
            std::istringstream in(text.substr(0, cut));
            CTextDecoder decoder(in);
            SRecord back;
            EXPECT_THROW(decoder >> back, CTextDecodingException) << "cut at " << cut << " of " << text.size();
        }
    }
}

TEST(TextEncoding, MutatedInputsOnlyEverThrowTheDecodingException) {
    std::mt19937_64 rng(99);
    std::vector<std::string> seeds;
    for (int i = 0; i < 64; ++i) seeds.push_back(EncodeRecord(RandomRecord(rng)));
    static const char kBytes[] = {':', '0', '9', '-', '+', ' ', 'x', '\0'};
    int decoded = 0;
    for (int i = 0; i < 100000; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        // One to three edits; the emptiness check matters because erasing can use up the text, and
        // the modulo below would then divide by zero.
        for (int edits = 1 + rng() % 3; edits > 0 && !text.empty(); --edits) {
            const size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text[at] = kBytes[rng() % sizeof kBytes]; break;
                case 1: text.erase(at, 1 + rng() % 3); break;
                // Runs of nines landing in a count or length inflate it, as "5:" becoming "9995:",
                // or overflow the number.
                case 2: text.insert(at, std::string(1 + rng() % 12, '9')); break;
                default: text[at] = static_cast<char>(rng()); break;
            }
        }
        std::istringstream in(text);
        CTextDecoder decoder(in);
        SRecord back;
        try {
            decoder >> back;
            // A record that decodes is only counted, not compared, since an edit may have changed
            // its values.
            ++decoded;
        } catch (const CTextDecodingException&) {
        }
    }
    // Some mutations (inside string bodies) leave a readable record behind.
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace velko
