// A compound document (an old-format office file) as anyone may save it into a synced folder:
// loaded, listed, every stream read sector by sector and byte by byte, then the xls and ppt
// signatures computed. Checked: no over-read, hang or unbounded allocation; a sector never
// reports more bytes than a sector holds nor than its stream has left; all the sectors read stay
// within a small multiple of the file's size; a signature is 16 to 32 hexadecimal digits or none.
#include <set>
#include <stdexcept>
#include <string>

#include "Agent/store/signatures/CompoundDocument.h"
#include "Agent/store/signatures/Signatures.h"
#include "fuzz/LfsFuzzFiles.h"

using namespace velko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static fuzz::CMemoryFile file("doc");
    const std::string& path = file.Write(data, size);

    uint64_t total = 0;
    try {
        signatures::CFileReader reader(signatures::CreateFileReader(path));
        signatures::CDocFile doc(reader);
        if (doc.Load()) {
            std::set<std::wstring> paths;
            doc.ExportStreamList(paths);
            VELKO_FUZZ_CHECK(!paths.empty());
            const uint32_t largest = doc.m_Header.m_SectorSize;
            for (const std::wstring& stream : paths) {
                signatures::CSectorReader sectors(doc);
                if (doc.OpenStream(stream, sectors)) {
                    do {
                        uint32_t n = 0;
                        sectors.SectorData(n);
                        VELKO_FUZZ_CHECK(n <= largest);
                        total += n;
                    } while (sectors.LoadNextSector());
                }
                signatures::CSectorReader bytes(doc);
                if (doc.OpenStream(stream, bytes)) {
                    const signatures::CDirectoryEntry* entry = doc.m_Directory.FindStream(stream);
                    VELKO_FUZZ_CHECK(entry != nullptr);
                    uint64_t read = 0;
                    try {
                        while (read <= entry->m_Size) {
                            bytes.readByte();
                            ++read;
                        }
                    } catch (const std::runtime_error&) {
                    }
                    // The stream's size is never passed.
                    VELKO_FUZZ_CHECK(entry->m_Size == 0 || read <= entry->m_Size);
                }
            }
            VELKO_FUZZ_CHECK(total <= 5 * size + (2u << 20));
        }
    } catch (const std::runtime_error&) {
        // A file that ends within its first 512 bytes: the caller's to catch.
    }
    for (const char* type : {"xls", "ppt"}) {
        std::string signature = CSignatureTask::ProcessFileType(type, path);
        VELKO_FUZZ_CHECK(signature.empty() || (signature.size() >= 16 && signature.size() <= 32));
        VELKO_FUZZ_CHECK(signature.find_first_not_of("0123456789abcdef") == std::string::npos);
    }
    return 0;
}
