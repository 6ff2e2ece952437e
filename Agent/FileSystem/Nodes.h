#pragma once
// The server mirror's rows as reference-counted records: a storage, a folder, a file, and the
// file-system serial number that recognises a moved node. Each has a one-line text form for log
// and error lines. Records are plain data: whoever holds the share database's mutex may change
// them; they are not locked themselves.
#include <cstdint>
#include <string>

#include "common/base/RefCounted.h"

namespace velko {

class CSerial {
public:
    CSerial() = default;
    explicit CSerial(uint64_t serial) : m_Serial(serial) {}
    uint64_t Value() const { return m_Serial; }
    bool IsNull() const { return m_Serial == 0; }
    bool operator==(const CSerial& other) const { return m_Serial == other.m_Serial; }
    // Decimal.
    std::string Str() const;

private:
    uint64_t m_Serial = 0;
};

// Storage status values.
enum : int32_t { kStorageOnline = 0, kStorageOffline = 1 };

class CNodeStorage : public CReferenceCounted {
public:
    std::string Str() const;

    int64_t id = 0;
    std::string root;  // column "path"
    std::string name;
    int32_t status = kStorageOnline;
    std::string uuid;  // serial text of the volume holding the root; empty when unknown
};

// Folder flags.
enum : int64_t { kFolderPackage = 1, kFolderAllUploaded = 2 };
// File flags.
enum : int64_t { kFileUploaded = 1 };

class CNodeFolder : public CReferenceCounted {
public:
    std::string Str() const;

    CSerial serial;
    std::string metaInfo;  // raw Finder information bytes
    int64_t flags = 0;
    int64_t id = 0;
    int64_t parentId = 0;  // 0 for a storage's root folder
    int64_t storageId = 0;
    int64_t doghouseId = -1;  // -1 not evaluated, 0 no rule, else the rule's id
    std::string name;
    std::string path;  // not stored: set by the reader
    int64_t mtime = 0;
    const void* nodeId = nullptr;
};

class CNodeFile : public CReferenceCounted {
public:
    std::string Str() const;
    // Spends one send of the doghouse allowance: a counter above 0 drops by one (logging when it
    // reaches 0) and true is returned; 0 or -1 stays and false is returned.
    bool DecrementAllowanceCounter();

    CSerial serial;
    std::string metaInfo;
    int64_t id = 0;
    int64_t parentId = 0;
    int64_t storageId = 0;
    int64_t mtime = 0;
    std::string name;
    std::string path;  // not stored: set by the reader
    int32_t thumbStatus = 0;  // 0 none, 1 generate attempt, 2 generated, 3 server error
    int64_t size = 0;
    const void* nodeId = nullptr;
    int64_t flags = 0;
    int64_t lastBackupTime = 0;
    int64_t allowanceCounter = -1;  // -1 not governed by a doghouse rule
};

using CNodeStoragePtr = CSmartPtr<CNodeStorage*>;
using CNodeFolderPtr = CSmartPtr<CNodeFolder*>;
using CNodeFilePtr = CSmartPtr<CNodeFile*>;

// Node ids travel through SQLite as 64-bit integers.
inline int64_t NodeIdToInt(const void* nodeId) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(nodeId)); }
inline const void* NodeIdFromInt(int64_t value) { return reinterpret_cast<const void*>(static_cast<intptr_t>(value)); }
// "0x" and lower-case hexadecimal, "0x0" for none (the C++ library would print a bare "0").
std::string NodeIdText(const void* nodeId);

}  // namespace velko
