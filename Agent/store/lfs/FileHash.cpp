/*
 * Serves byte ranges of a file from a sliding window and derives block lengths and checksums from
 * them. Requests go through data(), which refills the window when a range lies outside it, and
 * each refill also feeds the whole-file checksums with bytes not yet summed. Ranges may therefore
 * be asked for out of order, and crc() and md5() read what is still left. The entry points at the
 * end check the settings before they hand the streams to the calculators.
 */
#include "Agent/store/lfs/FileHash.h"

#include <algorithm>
#include <cstring>

#include "Agent/store/lfs/Calc.h"

namespace lfs {

namespace core {

void Cconfig::validate() const {
    // The block size limit also keeps the longest block inside the window: a last block has at
    // most 2 * 262144 - 1 = 524287 bytes, and the window holds up to 1048576.
    if (client == nullptr || blockSize == 0 || blockSize > (256u << 10) || weakSpan == 0 || weakSpan > (64u << 10) ||
        skipLength == 0) {
        throw ClfsConfigExceptionOutOfRange();
    }
}

// The initializers build on each other (size, then limit and capacity, then window), so the
// members must stay declared in that order. A capacity of at least 1 covers the empty file.
CFileHash::CFileHash(istream_type& in, const Cconfig& config, bool wantMd5)
    : m_In(in), m_Config(config), m_Size(std::max<int64_t>(in.size(), 0)), m_Limit(m_Size),
      m_Capacity(size_t(std::clamp<int64_t>(m_Size, 1, int64_t(kWindowSize)))), m_Window(new uint8_t[m_Capacity]),
      m_Crc(CRC32_InitChecksum()) {
    if (in.bad()) throw CException("file could not be opened");
    if (wantMd5) {
        m_Md5 = EVP_MD_CTX_new();
        if (m_Md5 == nullptr || EVP_DigestInit_ex(m_Md5, EVP_md5(), nullptr) != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here;
            // freeing null is allowed.
            EVP_MD_CTX_free(m_Md5);
            throw CException("MD5 is not available");
        }
    }
    // An empty file never reaches sum(), so its checksums are finished here.
    if (m_Size == 0) {
        m_Complete = true;
        m_Crc = CRC32_FinishChecksum(m_Crc);
        if (m_Md5) EVP_DigestFinal_ex(m_Md5, m_Md5Result, nullptr);
    }
}

CFileHash::~CFileHash() { EVP_MD_CTX_free(m_Md5); }

void CFileHash::load(int64_t offset, size_t length) {
    const size_t want = size_t(std::min<int64_t>(int64_t(m_Capacity), m_Size - offset));
    m_WindowStart = offset;
    m_WindowFill = 0;
    m_In.clear();
    m_In.seekg(offset);
    while (m_WindowFill < want) {
        const size_t piece = std::min(kReadPiece, want - m_WindowFill);
        m_In.read(m_Window.get() + m_WindowFill, piece);
        m_WindowFill += m_In.gcount();
        if (m_In.gcount() != piece) break;
    }
    // A short read matters only if it cuts into the requested bytes; missing read-ahead is
    // tolerated.
    if (m_WindowFill < length) throw CException("file ended before its size (changed while read?)");
    // Sums just the part of the window beyond m_Summed, so no byte counts twice. With m_Summed at
    // 1048576 and a full window loaded at 1000000, the first 48576 bytes are skipped. A window
    // starting after m_Summed adds nothing, and finishSums() reads the gap later.
    if (!m_Complete && offset <= m_Summed && m_Summed < offset + int64_t(m_WindowFill)) {
        const size_t from = size_t(m_Summed - offset);
        sum(m_Window.get() + from, m_Summed, m_WindowFill - from);
    }
}

void CFileHash::sum(const uint8_t* p, int64_t, size_t length) {
    m_Crc = CRC32_UpdateChecksum(m_Crc, p, length);
    if (m_Md5) EVP_DigestUpdate(m_Md5, p, length);
    m_Summed += int64_t(length);
    if (m_Summed >= m_Size) {
        m_Complete = true;
        m_Crc = CRC32_FinishChecksum(m_Crc);
        if (m_Md5) EVP_DigestFinal_ex(m_Md5, m_Md5Result, nullptr);
    }
}

// The pointer holds until a later call reloads the window. Comparing length with m_Size - offset
// avoids an overflowing sum, and also keeps length within m_Capacity when the file is smaller than
// the window.
const uint8_t* CFileHash::data(int64_t offset, size_t length) {
    if (offset < 0 || length > kWindowSize || offset > m_Size || int64_t(length) > m_Size - offset) return nullptr;
    if (offset < m_WindowStart || offset + int64_t(length) > m_WindowStart + int64_t(m_WindowFill)) {
        load(offset, length);
    }
    return m_Window.get() + (offset - m_WindowStart);
}

// With 2048-byte blocks and a limit of 6143, position 2048 has 4095 bytes left and takes them all,
// so no short block trails. At or past the limit the length is 0.
uint32_t CFileHash::seekToNext(int64_t position) const {
    const int64_t left = m_Limit - position;
    if (left <= 0) return 0;
    return left < 2 * int64_t(m_Config.blockSize) ? uint32_t(left) : m_Config.blockSize;
}

int64_t CFileHash::countAreaChunks(int64_t from, int64_t to) const {
    const int64_t left = to - from;
    if (left <= 0) return 0;
    const int64_t bs = m_Config.blockSize;
    // Must agree with seekToNext(): 6143 / 2048 gives 2, as the last block absorbs the remainder.
    // The separate case is needed below one block, where the division would give 0.
    return left < 2 * bs ? 1 : left / bs;
}

uint32_t CFileHash::weakAt(int64_t offset) {
    if (offset >= m_Size) return 0;
    const size_t len = size_t(std::min<int64_t>(m_Config.weakSpan, m_Size - offset));
    return WeakSum(data(offset, len), len);
}

void CFileHash::strongAt(int64_t offset, uint32_t length, uint8_t out[16]) {
    // A zero length gives sixteen zero bytes too, not the MD4 of an empty input.
    const uint8_t* p = length > 0 ? data(offset, length) : nullptr;
    if (p == nullptr) {
        memset(out, 0, 16);
        return;
    }
    StrongSum(p, length, out);
}

CHashItem CFileHash::itemAt(int64_t offset, uint32_t length) {
    CHashItem item;
    item.offset = offset;
    item.length = length;
    item.weak = weakAt(offset);
    strongAt(offset, length, item.strong);
    return item;
}

// Each pass sums at least one byte or throws, so the loop ends. It moves the window, which
// invalidates pointers from data().
void CFileHash::finishSums() {
    while (!m_Complete) {
        load(m_Summed, size_t(std::min<int64_t>(int64_t(m_Capacity), m_Size - m_Summed)));
    }
}

uint32_t CFileHash::crc() {
    finishSums();
    return m_Crc;
}

std::string CFileHash::md5() {
    if (m_Md5 == nullptr) return {};
    finishSums();
    return std::string(reinterpret_cast<const char*>(m_Md5Result), 16);
}

}  // namespace core

void ClfsConfig::setMode(int m) {
    if (m < 1 || m > 3) throw ClfsConfigExceptionOutOfRange();
    mode = int8_t(m);
}

void ClfsHash::getFileHash(istream_type& in, ostream_type& signature) {
    validate();
    core::CFileHash file(in, *this, false);
    core::CCalcBase::WriteSignature(file, signature, *this, nullptr);
}

void ClfsHash::getFileDiff(istream_type& in, istream_type& prevSignature, ostream_type& newSignature,
                           ostream_type& delta, std::string* md5) {
    validate();
    auto calc = core::CCalcBase::getNewCalcBase(in, newSignature, delta, *this, md5 != nullptr);
    // The copy limit has to be set before Calculate() runs, and the MD5 is fetched after it.
    calc->deltaFile().setMaxCopyLength(maxCopyLength);
    calc->Calculate(prevSignature);
    if (md5) *md5 = calc->md5();
}

}  // namespace lfs
