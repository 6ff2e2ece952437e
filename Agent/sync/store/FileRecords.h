#pragma once
// Two small records of the sync database: the entropy figures of a synced file's content
// (file_entropy, one row per item, removed with its item by a trigger), and the files held in the
// LAN transfer cache folder by content MD5 (fsa_cached_files).
//
// Engine thread only. Statement failures throw sqlite3x::database_error; an update that finds
// no row throws one whose text begins "update of non-existent ".
#include <string>

#include "Agent/sync/store/SqliteRecord.h"
#include "common/base/RefCounted.h"

namespace velko::sync {

class CFileEntropy : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_ITEM_ID, COL_LAST_UPDATE, COL_AVERAGE, COL_ENTROPY, COL_ENTROPY_LOW, COL_ENTROPY_AVG,
                   COL_HL_PROP, COL_PI_APROX, COL_TYPE, COL_ENCRYPTED };

    CFileEntropy() = default;
    // The item's row; without one a new record whose item_id 0 is marked set: the caller tells
    // Create from Update by it, and sets the item id before Create.
    CFileEntropy(sqlite3x::sqlite3_connection& connection, long long itemId);
    ~CFileEntropy() override = default;

    template <class V>
    void Visit(V& v) {
        v(*this, COL_ITEM_ID, "item_id", m_ItemId);
        v(*this, COL_LAST_UPDATE, "last_update", m_LastUpdate);
        v(*this, COL_AVERAGE, "average", m_Average);
        v(*this, COL_ENTROPY, "entropy", m_Entropy);
        v(*this, COL_ENTROPY_LOW, "entropyLow", m_EntropyLow);
        v(*this, COL_ENTROPY_AVG, "entropyAvg", m_EntropyAvg);
        v(*this, COL_HL_PROP, "HLProp", m_HLProp);
        v(*this, COL_PI_APROX, "piAprox", m_PiAprox);
        v(*this, COL_TYPE, "type", m_Type);
        v(*this, COL_ENCRYPTED, "encrypted", m_Encrypted);
    }

    bool TryLoad(sqlite3x::sqlite3_connection& connection, long long itemId);
    // Columns by position; a NULL column stays absent.
    void Load(const sqlite3x::sqlite3_reader& reader);
    // Absent columns are written as NULL.
    void Create(sqlite3x::sqlite3_connection& connection);
    void Update(sqlite3x::sqlite3_connection& connection);
    std::string Dump() const;

    long long item_id() const { return m_ItemId; }
    long last_update() const { return m_LastUpdate; }
    double average() const { return m_Average; }
    double entropy() const { return m_Entropy; }
    double entropyLow() const { return m_EntropyLow; }
    double entropyAvg() const { return m_EntropyAvg; }
    double HLProp() const { return m_HLProp; }
    double piAprox() const { return m_PiAprox; }
    const std::string& file_type() const { return m_Type; }
    bool encrypted() const { return m_Encrypted; }

    void set_item_id(long long v) { Set(COL_ITEM_ID, m_ItemId, v); }
    void set_last_update(long v) { Set(COL_LAST_UPDATE, m_LastUpdate, v); }
    void set_average(double v) { Set(COL_AVERAGE, m_Average, v); }
    void set_entropy(double v) { Set(COL_ENTROPY, m_Entropy, v); }
    void set_entropyLow(double v) { Set(COL_ENTROPY_LOW, m_EntropyLow, v); }
    void set_entropyAvg(double v) { Set(COL_ENTROPY_AVG, m_EntropyAvg, v); }
    void set_HLProp(double v) { Set(COL_HL_PROP, m_HLProp, v); }
    void set_piAprox(double v) { Set(COL_PI_APROX, m_PiAprox, v); }
    void set_file_type(const std::string& v) { Set(COL_TYPE, m_Type, v); }
    void set_encrypted(bool v) { Set(COL_ENCRYPTED, m_Encrypted, v); }

private:
    template <class T>
    void Set(int column, T& field, const T& value) {
        field = value;
        MarkAssigned(column);
    }

    long long m_ItemId = 0;
    long m_LastUpdate = 0;
    double m_Average = 0;
    double m_Entropy = 0;
    double m_EntropyLow = 0;
    double m_EntropyAvg = 0;
    double m_HLProp = 0;
    double m_PiAprox = 0;
    std::string m_Type;
    bool m_Encrypted = false;
};

using CFileEntropyPtr = CSmartPtr<CFileEntropy*>;

class CFSACachedFile : public CSqliteRecordBase, public CReferenceCounted {
public:
    enum EColumn { COL_MD5, COL_SERVER_ID, COL_MTIME, COL_SIZE, COL_FILEKEY };

    CFSACachedFile() = default;
    ~CFSACachedFile() override = default;

    template <class V>
    void Visit(V& v) {
        v(*this, COL_MD5, "md5", m_Md5);
        v(*this, COL_SERVER_ID, "server_id", m_ServerId);
        v(*this, COL_MTIME, "mtime", m_Mtime);
        v(*this, COL_SIZE, "size", m_Size);
        v(*this, COL_FILEKEY, "filekey", m_Filekey);
    }

    void Load(const sqlite3x::sqlite3_reader& reader);
    // Loads the row of the MD5 and stamps it as used now; false when there is none.
    bool TryLoadFromMd5(sqlite3x::sqlite3_connection& connection, const std::string& md5);
    void Update(sqlite3x::sqlite3_connection& connection);
    std::string Dump() const;

    // Drops the rows whose cached file is gone from folder. A row whose md5 is not 32 hexadecimal
    // digits names no file of the cache (and must not be made into a path): it is deleted as
    // invalid without looking at the disk.
    static void VerifyCachedFiles(sqlite3x::sqlite3_connection& connection, const std::string& folder);
    static bool IsValidMd5(const std::string& md5);

    const std::string& md5() const { return m_Md5; }
    bool has_server_id() const { return IsPresent(COL_SERVER_ID); }
    const std::string& server_id() const { return m_ServerId; }
    long mtime() const { return m_Mtime; }
    long long size() const { return m_Size; }
    bool has_filekey() const { return IsPresent(COL_FILEKEY); }
    const std::string& filekey() const { return m_Filekey; }

    void set_mtime(long v) {
        m_Mtime = v;
        MarkAssigned(COL_MTIME);
    }

private:
    std::string m_Md5;
    std::string m_ServerId;
    long m_Mtime = 0;
    long long m_Size = 0;
    std::string m_Filekey;
};

}  // namespace velko::sync
