#include "Agent/store/signatures/Signatures.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "Agent/store/signatures/CfbTestSupport.h"
#include "common/base/Logger.h"
#include "tests/support/TempFolder.h"

namespace velko::signatures {
namespace {

using testing::CCfbBuilder;
using velko::testing::CTempFolder;

std::string Md5Text(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    return SignatureText(digest, size);
}

std::string Record(uint16_t type, const std::string& body) {
    std::string r(4, '\0');
    r[0] = char(type & 0xFF);
    r[1] = char(type >> 8);
    r[2] = char(body.size() & 0xFF);
    r[3] = char(body.size() >> 8);
    return r + body;
}

// An xls-like document: the workbook, a top-level property set, and a storage holding a stream
// and a property set of its own.
struct SXls {
    std::string workbook = Record(0x809, std::string(16, 'b')) + Record(0x5C, "alice") + Record(0x42, "\xE4\x04") +
                           Record(0x0A, "");
    std::string summary = "summary of the first save";
    std::string inner = "inner stream";
    std::string innerSummary = "inner summary";
    bool withWorkbook = true;

    std::string Write(const CTempFolder& tmp, const std::string& name) const {
        CCfbBuilder b;
        std::vector<uint32_t> top;
        if (withWorkbook) top.push_back(b.Add(u"Workbook", 2, workbook));
        top.push_back(b.Add(u"\x05SummaryInformation", 2, summary));
        uint32_t storage = b.Add(u"Macros", 1);
        top.push_back(storage);
        b.Children(storage, {b.Add(u"Module", 2, inner), b.Add(u"\x05SummaryInformation", 2, innerSummary)});
        b.Children(0, top);
        b.Finish();
        return tmp.Write(name, b.Bytes());
    }
};

std::string Sign(const char* type, const std::string& path) { return CSignatureTask::ProcessFileType(type, path); }

TEST(Signatures, GeneratorsExistForXlsAndPptInAnyCaseOnly) {
    struct SCase {
        const char* type;
        const char* kind;  // "xls", "ppt" or "" for none
    };
    for (const SCase& c : std::vector<SCase>{{"xls", "xls"}, {"XLS", "xls"}, {"Xls", "xls"}, {"ppt", "ppt"},
                                             {"PPT", "ppt"}, {"Ppt", "ppt"}, {"xlsx", ""}, {"pptx", ""},
                                             {"doc", ""}, {"pps", ""}, {"", ""}, {".xls", ""}, {"xls ", ""},
                                             {"/home/u/book.xls", ""}}) {
        std::unique_ptr<ISignatureGenerator> g(CFileSignature::CreateGeneratorForType(c.type));
        std::string kind = dynamic_cast<CXlsFile*>(g.get()) ? "xls" : dynamic_cast<CPptFile*>(g.get()) ? "ppt" : "";
        EXPECT_EQ(kind, c.kind) << '"' << c.type << '"';
    }
}

TEST(Signatures, TextIsEachDigestByteInHexWithoutLeadingZeros) {
    EXPECT_EQ(Md5Text("abc"), "90150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Text("abc").size(), 31u);
    const uint8_t digest[16] = {0x00, 0x05, 0x10, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A};
    EXPECT_EQ(SignatureText(digest, 16), "0510ff" + std::string(11, '0') + "a");
    // The digest goes on after it was read.
    CSignatureHelper helper;
    helper.AddToCalculation("ab", 2);
    EXPECT_EQ(helper.getDigest(), Md5Text("ab"));
    helper.AddToCalculation("c", 1);
    EXPECT_EQ(helper.getDigest(), Md5Text("abc"));
    EXPECT_EQ(helper.getDigest(), Md5Text("abc"));
}

TEST(Signatures, WorkbookDigestsRecordBodiesWithoutTheUserRecordAndTopLevelPropertySets) {
    CTempFolder tmp;
    SXls base;
    // Paths in order: "&5SummaryInformation" (left out), "Macros/&5SummaryInformation",
    // "Macros/Module", "Workbook" (bodies of all but 0x5C, never the headers).
    const std::string expected =
        Md5Text(base.innerSummary + base.inner + std::string(16, 'b') + "\xE4\x04");
    EXPECT_EQ(Sign("xls", base.Write(tmp, "base.xls")), expected);

    struct SCase {
        const char* what;
        std::function<void(SXls&)> change;
        bool same;
    };
    const std::vector<SCase> cases = {
        {"another user in the 0x5C record",
         [](SXls& x) {
             x.workbook = Record(0x809, std::string(16, 'b')) + Record(0x5C, "bob, who saved it later") +
                          Record(0x42, "\xE4\x04") + Record(0x0A, "");
         },
         true},
        {"another top-level summary", [](SXls& x) { x.summary = "saved again, at another time"; }, true},
        {"another record body", [](SXls& x) { x.workbook[6] = 'c'; }, false},
        {"another record type, same bodies",
         [](SXls& x) { x.workbook = Record(0x808, std::string(16, 'b')) + Record(0x5C, "alice") +
                                    Record(0x42, "\xE4\x04") + Record(0x0A, ""); },
         true},
        {"a property set inside a storage", [](SXls& x) { x.innerSummary = "changed"; }, false},
        {"a last record cut short is not fed",
         [](SXls& x) { x.workbook += std::string("\x0B\x00\x10\x00short", 9); }, true},
    };
    for (const SCase& c : cases) {
        SXls changed;
        c.change(changed);
        std::string signature = Sign("xls", changed.Write(tmp, "changed.xls"));
        EXPECT_EQ(signature == expected, c.same) << c.what;
        EXPECT_FALSE(signature.empty()) << c.what;
    }
}

TEST(Signatures, WorkbookInRegularSectorsDigestsTheSameWay) {
    CTempFolder tmp;
    SXls x;
    std::string bodies;
    x.workbook.clear();
    for (int i = 0; i < 400; ++i) {
        std::string body(20, char('a' + i % 26));
        x.workbook += Record(uint16_t(0x200 + i), body) + Record(0x5C, "user");
        bodies += body;
    }
    ASSERT_GE(x.workbook.size(), 4096u);
    EXPECT_EQ(Sign("xls", x.Write(tmp, "big.xls")), Md5Text(x.innerSummary + x.inner + bodies));
}

TEST(Signatures, WithoutAWorkbookEveryStreamIsDigestedWhole) {
    CTempFolder tmp;
    SXls x;
    x.withWorkbook = false;
    EXPECT_EQ(Sign("xls", x.Write(tmp, "no-workbook.xls")), Md5Text(x.innerSummary + x.inner));
}

TEST(Signatures, PresentationsLeaveOutOnlyTheCurrentUser) {
    CTempFolder tmp;
    auto write = [&](const std::string& user, const std::string& summary) {
        CCfbBuilder b;
        b.Children(0, {b.Add(u"Current User", 2, user), b.Add(u"PowerPoint Document", 2, "slides"),
                       b.Add(u"\x05SummaryInformation", 2, summary)});
        b.Finish();
        return tmp.Write("p.ppt", b.Bytes());
    };
    const std::string expected = Md5Text("summary" + std::string("slides"));
    EXPECT_EQ(Sign("ppt", write("alice", "summary")), expected);
    EXPECT_EQ(Sign("PPT", write("bob, much later", "summary")), expected);
    EXPECT_NE(Sign("ppt", write("alice", "summary 2")), expected);
    // An xls generator on the same file leaves out the property set and keeps the user.
    EXPECT_EQ(Sign("xls", write("alice", "summary")), Md5Text("alice" + std::string("slides")));
}

TEST(Signatures, FilesWithoutASignature) {
    CTempFolder tmp;
    CCfbBuilder childless;
    childless.Finish();
    CCfbBuilder truncated;
    truncated.Children(0, {truncated.Add(u"Workbook", 2, Record(1, "x"))});
    truncated.Finish();
    struct SCase {
        const char* what;
        std::string path;
    };
    const std::vector<SCase> cases = {
        {"not a compound document", tmp.Write("text.xls", std::string(5000, 'x'))},
        {"an empty file", tmp.Write("empty.xls", "")},
        {"root without children", tmp.Write("childless.xls", childless.Bytes())},
        {"cut within its first 512 bytes", tmp.Write("cut.xls", truncated.Bytes().substr(0, 200))},
        {"missing", tmp / "missing.xls"},
    };
    CMemoryLogger log(4);
    for (const SCase& c : cases) EXPECT_EQ(Sign("xls", c.path), "") << c.what;
    EXPECT_TRUE(log.Contains("Signature task exception [" + tmp / "cut.xls" + "]: readByte failed"));
    EXPECT_TRUE(log.Contains("open file failed"));
}

TEST(Signatures, TaskTakesTheTypeFromTheFirstPath) {
    CTempFolder tmp;
    SXls x;
    const std::string path = x.Write(tmp, "content.bin");
    const std::string expected = Sign("xls", path);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(CSignatureTask::Process("/home/u/Book.XLS", path), expected);
    EXPECT_EQ(CSignatureTask::Process("/home/u/Book.ppt", path), Sign("ppt", path));
    EXPECT_EQ(CSignatureTask::Process("/home/u/Book.doc", path), "");
    EXPECT_EQ(CSignatureTask::Process("/home/u/Book.xlsx", path), "");
    // Digesting twice gives the same text.
    EXPECT_EQ(Sign("xls", path), expected);
}

// The fuzz target's corpus and every input that once broke the reader, read the way the target
// reads them: each must load or fail, and sign or not, without a fault.
TEST(Signatures, FuzzCorpusAndRegressionsReplay) {
    const char* root = getenv("VELKO_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    int files = 0;
    for (const char* folder : {"/fuzz/corpus/compound_document_fuzz", "/fuzz/regressions/compound_document_fuzz"}) {
        std::string dir = std::string(root) + folder;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string path = dir + "/" + e->d_name;
            ++files;
            try {
                CFileReader reader(CreateFileReader(path));
                CDocFile doc(reader);
                if (doc.Load()) {
                    std::set<std::wstring> paths;
                    doc.ExportStreamList(paths);
                    for (const auto& stream : paths) {
                        CSectorReader r(doc);
                        if (!doc.OpenStream(stream, r)) continue;
                        do {
                            uint32_t n = 0;
                            r.SectorData(n);
                            EXPECT_LE(n, doc.m_Header.m_SectorSize) << path;
                        } while (r.LoadNextSector());
                    }
                }
            } catch (const std::runtime_error&) {
            }
            for (const char* type : {"xls", "ppt"}) {
                std::string s = Sign(type, path);
                EXPECT_TRUE(s.empty() || (s.size() >= 16 && s.size() <= 32)) << path;
            }
        }
        closedir(d);
    }
    EXPECT_GE(files, 3);
}

}  // namespace
}  // namespace velko::signatures
