#include "Agent/store/signatures/Signatures.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "common/base/Logger.h"
#include "common/base/SwallowedException.h"
#include "common/os/FileSystem.h"

namespace velko::signatures {

namespace {

// Loads the document at path; null when it cannot be opened or is not a usable compound document.
struct SOpenDocument {
    std::unique_ptr<CFileReader> reader;
    std::unique_ptr<CDocFile> doc;
};

bool OpenDocument(const std::string& path, SOpenDocument& open) {
    IFile* file = CreateFileReader(path);
    if (!file) return false;
    open.reader = std::make_unique<CFileReader>(file);
    open.doc = std::make_unique<CDocFile>(*open.reader);
    return open.doc->Load();
}

}  // namespace

std::string SignatureText(const uint8_t* digest, size_t size) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(part, sizeof part, "%x", unsigned(digest[i]));
        text += part;
    }
    return text;
}

CSignatureHelper::CSignatureHelper() : m_Md5(EVP_MD_CTX_new()) {
    if (!m_Md5 || EVP_DigestInit_ex(m_Md5, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(m_Md5);
        throw std::runtime_error("MD5 unavailable");
    }
}

CSignatureHelper::~CSignatureHelper() { EVP_MD_CTX_free(m_Md5); }

void CSignatureHelper::AddToCalculation(const void* data, size_t size) {
    if (size) EVP_DigestUpdate(m_Md5, data, size);
}

void CSignatureHelper::AddToCalculation(CSectorReader& reader) {
    do {
        uint32_t count = 0;
        const uint8_t* data = reader.SectorData(count);
        if (count) AddToCalculation(data, count);
    } while (reader.LoadNextSector());
}

std::string CSignatureHelper::getDigest() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    bool ok = copy && EVP_MD_CTX_copy_ex(copy, m_Md5) == 1 && EVP_DigestFinal_ex(copy, digest, &size) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) throw std::runtime_error("MD5 failed");
    return SignatureText(digest, size);
}

// --- Excel ------------------------------------------------------------------------------------

bool CXlsFile::generateSignatureData(const std::string& path, tSignatureRecord& record) {
    SOpenDocument open;
    if (!OpenDocument(path, open)) return false;
    std::set<std::wstring> paths;
    if (!open.doc->ExportStreamList(paths)) return false;
    for (const std::wstring& stream : paths) {
        // Top-level property sets (summary information) change with every save.
        if (stream.size() >= 2 && stream[0] == L'&' && stream[1] == L'5') continue;
        if (stream == L"Workbook") {
            GenerateWorkbookSignature(*open.doc);
            continue;
        }
        CSectorReader reader(*open.doc);
        if (open.doc->OpenStream(stream, reader)) m_Helper.AddToCalculation(reader);
    }
    record.signature = m_Helper.getDigest();
    return true;
}

// Record bodies only; the record naming the user who last wrote the file (0x5C) is left out.
void CXlsFile::GenerateWorkbookSignature(CDocFile& doc) {
    CSectorReader reader(doc);
    if (!doc.OpenStream(L"Workbook", reader)) return;
    while (LoadRecord(reader)) {
        if (m_RecordType == 0x5C || m_Record.empty()) continue;
        m_Helper.AddToCalculation(m_Record.data(), m_Record.size());
    }
}

bool CXlsFile::LoadRecord(CSectorReader& reader) {
    if (reader.endOfStream()) return false;
    try {
        m_RecordType = reader.readUInt16();
        uint16_t length = reader.readUInt16();
        m_Record.resize(length);
        if (length) reader.readBytes(m_Record.data(), length);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// --- PowerPoint -------------------------------------------------------------------------------

bool CPptFile::generateSignatureData(const std::string& path, tSignatureRecord& record) {
    SOpenDocument open;
    if (!OpenDocument(path, open)) return false;
    std::set<std::wstring> paths;
    if (!open.doc->ExportStreamList(paths)) return false;
    for (const std::wstring& stream : paths) {
        // Who has the presentation open: rewritten on every save.
        if (stream == L"Current User") continue;
        CSectorReader reader(*open.doc);
        if (open.doc->OpenStream(stream, reader)) m_Helper.AddToCalculation(reader);
    }
    record.signature = m_Helper.getDigest();
    return true;
}

ISignatureGenerator* CFileSignature::CreateGeneratorForType(std::string type) {
    for (char& c : type) c = char(tolower(static_cast<unsigned char>(c)));
    if (type == "ppt") return new CPptFile;
    if (type == "xls") return new CXlsFile;
    return nullptr;
}

}  // namespace velko::signatures

namespace velko {

std::string CSignatureTask::ProcessFileType(const std::string& type, const std::string& path) {
    signatures::ISignatureGenerator::tSignatureRecord record;
    try {
        std::unique_ptr<signatures::ISignatureGenerator> generator(signatures::CFileSignature::CreateGeneratorForType(type));
        if (!generator) return std::string();
        generator->generateSignatureData(path, record);
    } catch (const std::exception& e) {
        VLOG(4, "Signature task exception [" << path << "]: " << e.what());
    } catch (...) {
        VLOG(4, "Signature task exception [" << path << "]: unknown: " << CaughtException());
    }
    return record.signature;
}

std::string CSignatureTask::Process(const std::string& typePath, const std::string& path) {
    std::string type = os::DetectFileType(typePath);
    if (type.empty()) return std::string();
    return ProcessFileType(type, path);
}

}  // namespace velko
