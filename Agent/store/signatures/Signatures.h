#pragma once
// Content signatures of the older office documents: an MD5 over the streams that carry a
// document's content, leaving out what every save rewrites (who saved it, when). Two files with
// equal signatures hold the same content. Supported: Excel workbooks ("xls") and PowerPoint
// presentations ("ppt"); every other type has none (the empty text).
//
// The text is each digest byte as "%x" (lower case, no leading zero), so 16 to 32 characters:
// other agents store and compare signatures in that form.
//
// Threads: a generator is made for one file, used by one thread and deleted after it.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Agent/store/signatures/CompoundDocument.h"

namespace velko::signatures {

class ISignatureGenerator {
public:
    struct tSignatureRecord {
        std::string signature;  // empty until a generator succeeded
    };
    virtual ~ISignatureGenerator() = default;
    // True when the document loaded; the record then holds the signature. May throw.
    virtual bool generateSignatureData(const std::string& path, tSignatureRecord& record) = 0;
};

// The running MD5 of one document.
class CSignatureHelper {
public:
    CSignatureHelper();
    ~CSignatureHelper();
    CSignatureHelper(const CSignatureHelper&) = delete;
    CSignatureHelper& operator=(const CSignatureHelper&) = delete;

    void AddToCalculation(const void* data, size_t size);
    // Every remaining sector of the stream the reader stands on.
    void AddToCalculation(CSectorReader& reader);
    // The text of what was fed so far; the digest goes on.
    std::string getDigest() const;

private:
    EVP_MD_CTX* m_Md5;
};

// The "%x" text of a digest.
std::string SignatureText(const uint8_t* digest, size_t size);

class CXlsFile : public ISignatureGenerator {
public:
    bool generateSignatureData(const std::string& path, tSignatureRecord& record) override;

private:
    void GenerateWorkbookSignature(CDocFile& doc);
    bool LoadRecord(CSectorReader& reader);

    CSignatureHelper m_Helper;
    uint16_t m_RecordType = 0;
    std::vector<uint8_t> m_Record;
};

class CPptFile : public ISignatureGenerator {
public:
    bool generateSignatureData(const std::string& path, tSignatureRecord& record) override;

private:
    CSignatureHelper m_Helper;
};

class CFileSignature {
public:
    // A generator for "ppt" or "xls" (any case), owned by the caller; null for anything else.
    static ISignatureGenerator* CreateGeneratorForType(std::string type);
};

}  // namespace velko::signatures

namespace velko {

// Computes a file's signature on the caller's thread; never throws.
class CSignatureTask {
public:
    // The type comes from typePath (its extension, or the content of a file without one).
    static std::string Process(const std::string& typePath, const std::string& path);
    static std::string ProcessFileType(const std::string& type, const std::string& path);
};

}  // namespace velko
