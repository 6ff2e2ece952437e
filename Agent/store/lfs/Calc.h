#pragma once
// The delta calculators. Each reads the new version once through CFileHash, looks its blocks up
// in the previous version's signature and writes the delta and the new signature:
//   CCalcFast     compares block-aligned positions only (in-place edits, appends);
//   CCalcPrecise  searches byte by byte (insertions and deletions shift nothing);
//   CCalcSbS      compares each previous block with the new file at the same offset.
// Internal to the engine (ClfsHash chooses one); one thread, one calculation per object.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Agent/store/lfs/DeltaFile.h"
#include "Agent/store/lfs/FileHash.h"
#include "Agent/store/lfs/HashStore.h"

namespace lfs::core {

enum ECalcState { kStateMatching = 1, kStateLiteral = 2, kStateWriting = 3, kStateDone = 4 };

// The previous signature's items by lookup key: for each key the run of tags (item index and
// key) sorted by index, found through a 65,536-entry table of first positions. A signature of
// few blocks is searched by halving instead: the same runs, without filling the table.
class CTargets {
public:
    struct STag {
        uint32_t index;
        uint16_t key;
    };
    void build(const CHashList& list);
    // Tags of key: [begin, end) into tags(); empty when the key has none.
    bool has(uint16_t key) const {
        if (!m_First.empty()) return m_First[key] >= 0;
        const size_t at = begin(key);
        return at < m_Tags.size() && m_Tags[at].key == key;
    }
    size_t begin(uint16_t key) const;
    size_t end(uint16_t key) const;
    const std::vector<STag>& tags() const { return m_Tags; }

private:
    std::vector<STag> m_Tags;
    std::vector<int32_t> m_First;
};

class CCalcBase {
public:
    CCalcBase(istream_type& in, ostream_type& newSignature, ostream_type& delta, const Cconfig& config, bool wantMd5);
    virtual ~CCalcBase() = default;

    static std::unique_ptr<CCalcBase> getNewCalcBase(istream_type& in, ostream_type& newSignature,
                                                     ostream_type& delta, const Cconfig& config, bool wantMd5);

    // Loads the previous signature from the stream's current position and calculates.
    bool Calculate(istream_type& prevSignature);
    bool Calculate(const CHashList& prev);

    const std::string& md5() const { return m_Md5; }
    int skipCount() const { return m_Skips; }
    CSDeltaFile& deltaFile() { return m_Delta; }

    // The signature of the whole input as getFileHash writes it; false when cancelled.
    static bool WriteSignature(CFileHash& file, ostream_type& out, const Cconfig& config, CSDeltaFile* literals);

protected:
    virtual bool _calculate() = 0;
    bool cancelled() { return m_Config.client->isCancelled(); }
    void reportProgress(int64_t position);
    double elapsed() const;
    // The stretch [from, to) cut by the block rule, each block to the new signature and as a
    // literal; false when cancelled.
    bool writeLiteralBlocks(int64_t from, int64_t to);
    // The item as a copy and into the new signature.
    void writeCopyItem(const CHashItem& item);
    void writeNewItem(const CHashItem& item) { CHashStore::writeItem(m_NewSig, item); }
    // Does prev's item i match the bytes at position (length fits, weak and strong equal)?
    bool matches(const CHashItem& item, int64_t position, uint32_t weak);

    const Cconfig& m_Config;
    CFileHash m_File;
    ostream_type& m_NewSig;
    CSDeltaFile m_Delta;
    const CHashList* m_Prev = nullptr;
    int64_t m_PrevSize = 0;
    CTargets m_Targets;
    int64_t m_Pos = 0;
    int64_t m_Size = 0;
    int m_State = kStateMatching;
    int m_LastProgress = -1;
    double m_LastSpeed = 0;
    std::chrono::steady_clock::time_point m_Start;
    int64_t m_Block = 0;
    std::string m_Md5;
    bool m_WantMd5;
    int m_Skips = 0;
    // The last strong sum computed, reused while position and length stay the same.
    int64_t m_StrongPos = -1;
    uint32_t m_StrongLen = 0;
    uint8_t m_Strong[16] = {};
};

class CCalcFast : public CCalcBase {
public:
    using CCalcBase::CCalcBase;

protected:
    bool _calculate() override;
};

class CCalcSbS : public CCalcBase {
public:
    using CCalcBase::CCalcBase;

protected:
    bool _calculate() override;
};

// The precise calculator's plan: pieces of the new file in order, each a copy of a previous item
// or a literal stretch, kept in chunks of 10,000.
class CFileHashDiffBlock {
public:
    struct SPiece {
        bool copy;
        int64_t start;    // literal: offset in the new file
        uint32_t index;   // copy: the previous item
        uint64_t length;
    };
    void addCopy(uint32_t index, uint32_t length) { push({true, 0, index, length}); }
    void addLiteral(int64_t start, uint64_t length) {
        if (length > 0) push({false, start, 0, length});
    }
    size_t count() const { return m_Count; }
    SPiece& operator[](size_t i) { return m_Chunks[i / kChunk][i % kChunk]; }
    // Literal pieces shorter than blockSize take over their neighbour (the following one, or the
    // preceding one for the last piece).
    void alignBlock(uint32_t blockSize);

private:
    static constexpr size_t kChunk = 10000;
    void push(const SPiece& piece);
    std::vector<std::vector<SPiece>> m_Chunks;
    size_t m_Count = 0;
};

class CCalcPrecise : public CCalcBase {
public:
    using CCalcBase::CCalcBase;

protected:
    bool _calculate() override;

private:
    bool findChunk(uint32_t weak, uint16_t key, bool* matched);
    bool checkNextChunkIdentical();
    bool storeHashList();
    void openLiteral();

    CFileHashDiffBlock m_Plan;
    bool m_InLiteral = false;
    int64_t m_LiteralStart = 0;
    std::chrono::steady_clock::time_point m_LiteralTime;
    int64_t m_LiteralCheckedAt = 0;
};

}  // namespace lfs::core
