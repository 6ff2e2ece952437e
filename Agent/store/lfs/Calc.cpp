/*
 * Compares a file with the block signature of its previous version and writes two streams in one
 * pass: a delta of copies and literals, and the signature of the new version. Calculate sends
 * everything as literals when the previous signature is empty and otherwise runs the strategy
 * picked by the configured mode. The strategies shown keep a position in the file, emit one
 * signature item per block and leave the tail they cannot match to a shared literal writer. The
 * delta ends with the file's checksum, and a cancelled run returns false with its output
 * incomplete.
 */
#include "Agent/store/lfs/Calc.h"

#include <algorithm>
#include <climits>

namespace lfs::core {

namespace {

// Below this many blocks (a file of 8 MiB) the run of a key is found by halving.
constexpr size_t kTableFrom = 4096;

}  // namespace

// Sorts the blocks by 16-bit key so that equal keys form one run. The stable sort keeps the blocks
// of a run in file order.
void CTargets::build(const CHashList& list) {
    // Tag positions are 32-bit: a signature of 2^31 blocks (a 48 GiB file of them) is refused.
    if (list.count() >= size_t(INT32_MAX)) throw CException("signature has too many blocks");
    m_Tags.clear();
    m_Tags.reserve(list.count());
    for (size_t i = 0; i < list.count(); ++i) m_Tags.push_back({uint32_t(i), WeakKey(list[i].weak)});
    std::stable_sort(m_Tags.begin(), m_Tags.end(), [](const STag& a, const STag& b) { return a.key < b.key; });
    m_First.clear();
    // An empty first-position table is the sign for begin to search by halving.
    if (m_Tags.size() < kTableFrom) return;
    m_First.assign(65536, -1);
    // Going backwards leaves the lowest position of each key: with keys 5, 7, 7, key 7 is set to 2
    // and then to 1.
    for (size_t i = m_Tags.size(); i-- > 0;) m_First[m_Tags[i].key] = int32_t(i);
}

// For an absent key the table's -1 becomes the largest size_t, so a loop bounded by the tag count
// ends at once; the binary search returns the insertion point instead. Either way begin equals
// end.
size_t CTargets::begin(uint16_t key) const {
    if (!m_First.empty()) return size_t(m_First[key]);
    return size_t(std::lower_bound(m_Tags.begin(), m_Tags.end(), key,
                                   [](const STag& tag, uint16_t k) { return tag.key < k; }) -
                  m_Tags.begin());
}

size_t CTargets::end(uint16_t key) const {
    size_t i = begin(key);
    while (i < m_Tags.size() && m_Tags[i].key == key) ++i;
    return i;
}

CCalcBase::CCalcBase(istream_type& in, ostream_type& newSignature, ostream_type& delta, const Cconfig& config,
                     bool wantMd5)
    : m_Config(config), m_File(in, config, wantMd5), m_NewSig(newSignature), m_Delta(delta), m_WantMd5(wantMd5) {}

std::unique_ptr<CCalcBase> CCalcBase::getNewCalcBase(istream_type& in, ostream_type& newSignature, ostream_type& delta,
                                                     const Cconfig& config, bool wantMd5) {
    // Any mode other than 1 and 3 gets the fast strategy.
    switch (config.mode) {
        case 3:
            return std::make_unique<CCalcSbS>(in, newSignature, delta, config, wantMd5);
        case 1:
            return std::make_unique<CCalcPrecise>(in, newSignature, delta, config, wantMd5);
        default:
            return std::make_unique<CCalcFast>(in, newSignature, delta, config, wantMd5);
    }
}

double CCalcBase::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
}

void CCalcBase::reportProgress(int64_t position) {
    // An empty file counts as complete, which avoids a division by zero.
    const int percent = m_Size > 0 ? int(position * 100 / m_Size) : 100;
    m_LastProgress = percent;
    m_Config.client->updateProgress(percent);
    const double seconds = elapsed();
    // Waits a second, as a speed over a tiny time span would be meaningless.
    if (seconds >= 1.0) {
        m_LastSpeed = double(position) / seconds;
        m_Config.client->updateSpeed(m_LastSpeed);
    }
}

// Without literals only the signature is written; with them the file's content goes into the delta
// in the same pass. An empty file gives just the header.
bool CCalcBase::WriteSignature(CFileHash& file, ostream_type& out, const Cconfig& config, CSDeltaFile* literals) {
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    const int64_t size = file.size();
    CHashStore::writeHeader(out);
    int64_t position = 0;
    for (int64_t block = 0; position < size; ++block) {
        if (block % 4500 == 0) {
            config.client->updateProgress(int(position * 100 / size));
            if (seconds() >= 1.0) config.client->updateSpeed(double(position) / seconds());
        }
        if (config.client->isCancelled()) return false;
        const uint32_t length = file.seekToNext(position);
        const CHashItem item = file.itemAt(position, length);
        CHashStore::writeItem(out, item);
        if (literals) literals->writeLiteral(file.data(position, length), length);
        position += length;
    }
    config.client->updateProgress(100);
    if (seconds() > 0) config.client->updateSpeed(double(size) / seconds());
    return true;
}

bool CCalcBase::Calculate(istream_type& prevSignature) {
    CHashList prev;
    prev.load(prevSignature);
    return Calculate(prev);
}

bool CCalcBase::Calculate(const CHashList& prev) {
    // Keeps a pointer, not a copy: the list must stay alive and unchanged until the calculation
    // returns.
    m_Prev = &prev;
    m_PrevSize = prev.totalLength();
    m_Size = m_File.size();
    m_Start = std::chrono::steady_clock::now();
    if (prev.empty()) {
        // The service holds an empty version: the new one goes as literals only.
        m_Delta.writeHeader(kDeltaInitial, uint8_t(m_Config.mode));
        if (!WriteSignature(m_File, m_NewSig, m_Config, &m_Delta)) return false;
        m_Delta.writeEnd(m_File.crc());
        m_State = kStateDone;
        if (m_WantMd5) m_Md5 = m_File.md5();
        return true;
    }
    if (!_calculate()) return false;
    m_Config.client->updateProgress(100);
    const double seconds = elapsed();
    if (seconds >= 1.0) m_Config.client->updateSpeed(double(m_Size) / seconds);
    // A strategy may already have set the digest, as the fast one does; then it is not fetched
    // again.
    if (m_WantMd5 && m_Md5.empty()) m_Md5 = m_File.md5();
    return true;
}

bool CCalcBase::writeLiteralBlocks(int64_t from, int64_t to) {
    const int64_t bs = m_Config.blockSize;
    for (int64_t position = from; position < to;) {
        if (cancelled()) return false;
        const int64_t left = to - position;
        // The last block absorbs a remainder shorter than a block: with a block size of 4, 11
        // bytes become 4 and 7.
        const uint32_t length = uint32_t(left < 2 * bs ? left : bs);
        writeNewItem(m_File.itemAt(position, length));
        m_Delta.writeLiteral(m_File.data(position, length), length);
        position += length;
    }
    return true;
}

void CCalcBase::writeCopyItem(const CHashItem& item) {
    m_Delta.writeCopy(uint64_t(item.offset), item.length);
    writeNewItem(item);
}

// Cheap checks come first, so the strong hash is computed only when weak value and length allow a
// match.
bool CCalcBase::matches(const CHashItem& item, int64_t position, uint32_t weak) {
    if (item.weak != weak || item.length == 0 || item.length > kWindowSize ||
        int64_t(item.length) > m_Size - position) {
        return false;
    }
    // The strong hash is remembered by position and length, so further candidates of that length
    // at the same place cost no new hashing.
    if (m_StrongPos != position || m_StrongLen != item.length) {
        m_File.strongAt(position, item.length, m_Strong);
        m_StrongPos = position;
        m_StrongLen = item.length;
    }
    return item.SameStrong(m_Strong);
}

// Moves in whole blocks only, never byte by byte: a block is found anywhere in the previous
// version, but only if it starts on a block boundary in the new file.
bool CCalcFast::_calculate() {
    const CHashList& prev = *m_Prev;
    const int64_t bs = m_Config.blockSize;
    m_Pos = 0;
    m_Block = 0;
    m_State = kStateMatching;
    m_Targets.build(prev);
    CHashStore::writeHeader(m_NewSig);
    m_Delta.writeHeader(kDeltaAgainstSignature, uint8_t(m_Config.mode));
    const auto& tags = m_Targets.tags();
    for (; m_Pos < m_Size; ++m_Block) {
        if (cancelled()) return false;
        if (m_Block % 256 == 0) reportProgress(m_Pos);
        const int64_t left = m_Size - m_Pos;
        CHashItem block;
        block.offset = m_Pos;
        block.length = uint32_t(bs);
        block.weak = m_File.weakAt(m_Pos);
        const uint16_t key = WeakKey(block.weak);
        // No previous block has this key, so the block is new without any search.
        if (!m_Targets.has(key)) {
            if (left < bs) break;
            m_File.strongAt(m_Pos, uint32_t(bs), block.strong);
            writeNewItem(block);
            m_Delta.writeLiteral(m_File.data(m_Pos, size_t(bs)), size_t(bs));
            m_Pos += bs;
            m_State = kStateLiteral;
            continue;
        }
        // A final block can be up to one byte short of two block sizes, so it is compared before
        // the rest is cut into regular blocks.
        if (left < 2 * bs) {
            // The previous version's last block, when the new file ends the same way.
            const CHashItem& last = prev[prev.count() - 1];
            if (matches(last, m_Pos, block.weak) && int64_t(last.length) == left) {
                writeCopyItem(last);
                m_Pos = m_Size;
                m_State = kStateMatching;
                break;
            }
        }
        if (left < bs) break;
        m_File.strongAt(m_Pos, uint32_t(bs), block.strong);
        auto fits = [&](const CHashItem& item) {
            return item.length == uint32_t(bs) && item.weak == block.weak && item.SameStrong(block.strong);
        };
        const CHashItem* found = nullptr;
        // Tries the block of the same number first, which finds unchanged stretches without
        // walking the run of equal keys.
        if (size_t(m_Block) < prev.count() && fits(prev[size_t(m_Block)])) found = &prev[size_t(m_Block)];
        for (size_t t = m_Targets.begin(key); !found && t < tags.size() && tags[t].key == key; ++t) {
            if (tags[t].index != uint64_t(m_Block) && fits(prev[tags[t].index])) found = &prev[tags[t].index];
        }
        if (found) {
            // The copy names the offset in the previous version, while the new signature keeps the
            // block's own position.
            m_Delta.writeCopy(uint64_t(found->offset), found->length);
            writeNewItem(block);
            m_State = kStateMatching;
        } else {
            writeNewItem(block);
            m_Delta.writeLiteral(m_File.data(m_Pos, size_t(bs)), size_t(bs));
            m_State = kStateLiteral;
        }
        m_Pos += bs;
    }
    if (!writeLiteralBlocks(m_Pos, m_Size)) return false;
    m_Delta.writeEnd(m_File.crc());
    if (cancelled()) return false;
    m_State = kStateDone;
    if (m_WantMd5) m_Md5 = m_File.md5();
    return true;
}

// Compares block by block at the same place, without an index; content that has moved is sent as
// literals.
bool CCalcSbS::_calculate() {
    const CHashList& prev = *m_Prev;
    m_Pos = 0;
    m_State = kStateMatching;
    CHashStore::writeHeader(m_NewSig);
    m_Delta.writeHeader(kDeltaAgainstSignature, uint8_t(m_Config.mode));
    for (size_t i = 0; m_Pos < m_Size; ++i) {
        if (cancelled()) return false;
        if (i % 256 == 0) reportProgress(m_Pos);
        if (i >= prev.count()) break;
        const CHashItem& item = prev[i];
        if (item.length == 0 || int64_t(item.length) > m_Size - m_Pos) break;
        // If the file has grown, the old last block may have an irregular length, so everything
        // from there on is cut anew and sent as literals.
        if (i + 1 == prev.count() && m_Size > m_Pos + int64_t(item.length)) break;
        // Longer than the read window: only a foreign signature has such blocks.
        if (item.length > kWindowSize) break;
        const uint32_t weak = m_File.weakAt(m_Pos);
        if (matches(item, m_Pos, weak)) {
            writeCopyItem(item);
            m_State = kStateMatching;
        } else {
            CHashItem changed;
            changed.offset = m_Pos;
            // Keeping the old length holds the following blocks in step with the previous
            // signature.
            changed.length = item.length;
            changed.weak = weak;
            m_File.strongAt(m_Pos, item.length, changed.strong);
            writeNewItem(changed);
            m_Delta.writeLiteral(m_File.data(m_Pos, item.length), item.length);
            m_State = kStateLiteral;
        }
        m_Pos += item.length;
    }
    if (!writeLiteralBlocks(m_Pos, m_Size)) return false;
    m_Delta.writeEnd(m_File.crc());
    if (cancelled()) return false;
    m_State = kStateDone;
    return true;
}

}  // namespace lfs::core
