/*
 * Plans the whole delta first and writes it afterwards. _calculate walks m_Pos through the new
 * file and looks up the rolling weak checksum's key in m_Targets; findChunk and
 * checkNextChunkIdentical add copies to m_Plan, while openLiteral starts an unmatched stretch that
 * stays open until the next match or the end. alignBlock then merges short literals, and
 * storeHashList turns the plan into the signature and the delta. Neither output gets a byte during
 * the scan, and the pieces must stay in file order without gaps.
 */
#include "Agent/store/lfs/Calc.h"

namespace lfs::core {

void CFileHashDiffBlock::push(const SPiece& piece) {
    if (m_Count % kChunk == 0) {
        m_Chunks.emplace_back();
        m_Chunks.back().reserve(kChunk);
    }
    m_Chunks.back().push_back(piece);
    ++m_Count;
}

// An absorbed piece stays in the plan with length 0, so indexes hold and readers must skip it.
// With blocks of 2,048, a literal of 3 bytes before a copy of 2,048 becomes one literal of 2,051.
void CFileHashDiffBlock::alignBlock(uint32_t blockSize) {
    for (size_t i = 0; i < m_Count; ++i) {
        SPiece& piece = (*this)[i];
        if (piece.length == 0 || piece.copy || piece.length >= blockSize) continue;
        size_t next = i + 1;
        while (next < m_Count && (*this)[next].length == 0) ++next;
        if (next < m_Count) {
            piece.length += (*this)[next].length;
            (*this)[next].length = 0;
            continue;
        }
        size_t before = i;
        while (before > 0 && (*this)[before - 1].length == 0) --before;
        if (before == 0) continue;
        SPiece& previous = (*this)[before - 1];
        // A copy's start is 0, not its place in the new file, so the new start is found by
        // stepping back over its length: a literal at 2,048 after a 2,048-byte copy now starts at
        // 0.
        piece.start -= int64_t(previous.length);
        piece.length += previous.length;
        previous.length = 0;
    }
}

void CCalcPrecise::openLiteral() {
    m_InLiteral = true;
    m_LiteralStart = m_Pos;
    m_LiteralCheckedAt = m_Pos;
    m_State = kStateLiteral;
    if (m_Config.adaptiveSkip) m_LiteralTime = std::chrono::steady_clock::now();
}

bool CCalcPrecise::findChunk(uint32_t weak, uint16_t key, bool* matched) {
    const CHashList& prev = *m_Prev;
    int64_t found = -1;
    // The item at the same offset goes first. Among repeated blocks the lowest index would win
    // otherwise, and neighbouring copies would no longer continue each other's offsets and join
    // into one record.
    const int64_t here = prev.itemForStartPosition(m_Pos);
    if (here >= 0 && matches(prev[size_t(here)], m_Pos, weak)) found = here;
    const auto& tags = m_Targets.tags();
    for (size_t t = m_Targets.begin(key); found < 0 && t < tags.size() && tags[t].key == key; ++t) {
        if (matches(prev[tags[t].index], m_Pos, weak)) found = tags[t].index;
    }
    *matched = found >= 0;
    if (found < 0) return false;
    if (m_InLiteral) {
        m_Plan.addLiteral(m_LiteralStart, uint64_t(m_Pos - m_LiteralStart));
        m_InLiteral = false;
    }
    const CHashItem& item = prev[size_t(found)];
    m_Plan.addCopy(uint32_t(found), item.length);
    m_Pos += item.length;
    m_State = kStateMatching;
    return true;
}

// Tries to hop over an in-place edit. With blocks of 2,048 and a change in block 1, position 2,048
// gives the literal [2048, 4096) and a copy of item 2, without a byte search. Callers must have no
// literal open.
bool CCalcPrecise::checkNextChunkIdentical() {
    const CHashList& prev = *m_Prev;
    if (m_Pos >= m_PrevSize) return false;
    const size_t next = size_t(prev.itemForPosition(m_Pos)) + 1;
    if (next >= prev.count()) return false;
    const CHashItem& item = prev[next];
    if (item.offset < m_Pos || item.offset >= m_Size) return false;
    if (int64_t(m_Config.weakSpan) > m_Size - item.offset) return false;
    if (!matches(item, item.offset, m_File.weakAt(item.offset))) return false;
    m_Plan.addLiteral(m_Pos, uint64_t(item.offset - m_Pos));
    m_Plan.addCopy(uint32_t(next), item.length);
    m_Pos = item.offset + item.length;
    m_State = kStateMatching;
    return true;
}

bool CCalcPrecise::_calculate() {
    const CHashList& prev = *m_Prev;
    const int64_t bs = m_Config.blockSize;
    const int64_t span = m_Config.weakSpan;
    m_Config.client->updateSpeed(0);
    m_Pos = 0;
    m_InLiteral = false;
    m_Targets.build(prev);
    CRollingWeak rolling;
    int64_t rolledAt = -1;
    bool wasCancelled = false;
    while (m_Pos < m_Size) {
        if (cancelled()) {
            wasCancelled = true;
            break;
        }
        if (m_Pos % 65432 == 0) reportProgress(m_Pos);
        // The weak checksum over up to the weak span from the position, rolled on by one byte
        // where the position moved by one.
        const int64_t left = m_Size - m_Pos;
        if (rolledAt >= 0 && rolledAt + 1 == m_Pos) {
            // Starts at the old position because the byte leaving the window is needed too. With a
            // span of 64, moving from 0 to 1 takes out p[0] and brings in p[64]; near the end the
            // window only shrinks.
            const uint8_t* p = m_File.data(rolledAt, size_t(std::min<int64_t>(span + 1, m_Size - rolledAt)));
            if (rolledAt + span < m_Size) {
                rolling.Rotate(p[0], p[span]);
            } else {
                rolling.RollOut(p[0]);
            }
        } else {
            const size_t len = size_t(std::min<int64_t>(span, left));
            rolling.Init(m_File.data(m_Pos, len), len);
        }
        rolledAt = m_Pos;
        const uint32_t weak = rolling.Digest();
        const uint16_t key = WeakKey(weak);
        if (!m_Targets.has(key)) {
            if (m_InLiteral) {
                ++m_Pos;
            } else if (!checkNextChunkIdentical()) {
                openLiteral();
                ++m_Pos;
            }
            continue;
        }
        // A short tail is compared with the previous last item first. A key was found, so prev has
        // at least one item.
        if (!m_InLiteral && left < 2 * bs) {
            const CHashItem& last = prev[prev.count() - 1];
            if (int64_t(last.length) == left && matches(last, m_Pos, weak)) {
                m_Plan.addCopy(uint32_t(prev.count() - 1), last.length);
                m_Pos = m_Size;
                break;
            }
        }
        bool matched = false;
        if (findChunk(weak, key, &matched)) continue;
        if (!m_InLiteral) {
            if (!checkNextChunkIdentical()) {
                openLiteral();
                ++m_Pos;
            }
            continue;
        }
        ++m_Pos;
        // Skipped bytes stay in the open literal, so a skip can cost copies but not content. The
        // two-second minimum also keeps the divisor from being zero.
        if (m_Config.adaptiveSkip && (m_Pos - m_LiteralStart) % 50 == 0) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                                  m_LiteralTime).count();
            if (seconds >= 2 && (m_Pos - m_LiteralStart) / seconds < int64_t(m_Config.minScanSpeed)) {
                m_Pos += std::min<int64_t>(m_Config.skipLength, m_Size - m_Pos);
                ++m_Skips;
            }
        }
    }
    if (m_InLiteral) {
        m_Plan.addLiteral(m_LiteralStart, uint64_t(m_Size - m_LiteralStart));
        m_InLiteral = false;
    }
    if (wasCancelled) return false;
    m_Config.client->updateProgress(100);
    const double seconds = elapsed();
    if (seconds >= 1.0) m_Config.client->updateSpeed(double(m_Size) / seconds);
    m_State = kStateWriting;
    if (cancelled()) return false;
    m_Plan.alignBlock(m_Config.blockSize);
    if (cancelled()) return false;
    if (!storeHashList()) return false;
    m_State = kStateDone;
    if (m_WantMd5) m_Md5 = m_File.md5();
    return true;
}

bool CCalcPrecise::storeHashList() {
    const CHashList& prev = *m_Prev;
    CHashStore::writeHeader(m_NewSig);
    m_Delta.writeHeader(kDeltaAgainstSignature, uint8_t(m_Config.mode));
    for (size_t i = 0; i < m_Plan.count(); ++i) {
        const CFileHashDiffBlock::SPiece& piece = m_Plan[i];
        // Absorbed pieces are already part of a neighbouring literal; writing them again would
        // double their bytes.
        if (piece.length == 0) continue;
        if (cancelled()) return false;
        if (piece.copy) {
            writeCopyItem(prev[piece.index]);
        } else if (!writeLiteralBlocks(piece.start, piece.start + int64_t(piece.length))) {
            return false;
        }
    }
    m_Delta.writeEnd(m_File.crc());
    return !cancelled();
}

}  // namespace lfs::core
