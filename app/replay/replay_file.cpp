#include "replay_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QtEndian>

namespace morvik {

CReplayFile::~CReplayFile() { Close(); }

bool CReplayFile::Open(const QString& path) {
    Close();
    if (path.isEmpty()) return false;
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        // Non-blocking so that a named pipe given as path cannot hang the
        // window; only plain files pass the check below.
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Only plain files are recordings; a directory, pipe or device is not.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    return true;
}

void CReplayFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

uint64_t CReplayFile::Length() const {
    if (m_fd < 0) return 0;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_size < 0) return 0;
    return uint64_t(st.st_size);
}

size_t CReplayFile::ReadAt(uint64_t offset, void* buffer, size_t size) {
    if (m_fd < 0 || buffer == nullptr || size == 0) return 0;
    if (offset > uint64_t(INT64_MAX) - size) return 0;
    ssize_t n;
    ++m_readCalls;
    do {
        n = ::pread(m_fd, buffer, size, off_t(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : size_t(n);
}

namespace {

// One pass over the scans, writing each channel's run: the buffer is read
// once, in order, rather than once per channel with a stride. The channel
// count is a constant inside, so the inner loop unrolls.
template <uint32_t C>
void DeinterleaveFixed(const uint32_t* src, uint32_t* dst, uint32_t scans) {
    uint32_t j = 0;
#if defined(__SSE2__)
    if constexpr (C % 4 == 0) {
        // Blocks of 4 scans x 4 channels turned around in registers: four
        // 16-byte loads, four 16-byte stores.
        for (; j + 4 <= scans; j += 4, src += 4 * C) {
            for (uint32_t g = 0; g < C; g += 4) {
                const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g));
                const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + C + g));
                const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * C + g));
                const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * C + g));
                const __m128i a = _mm_unpacklo_epi32(r0, r1);
                const __m128i b = _mm_unpacklo_epi32(r2, r3);
                const __m128i c = _mm_unpackhi_epi32(r0, r1);
                const __m128i d = _mm_unpackhi_epi32(r2, r3);
                uint32_t* out = dst + size_t(g) * kReplayWindow + j;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(a, b));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kReplayWindow), _mm_unpackhi_epi64(a, b));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * kReplayWindow),
                                 _mm_unpacklo_epi64(c, d));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * kReplayWindow),
                                 _mm_unpackhi_epi64(c, d));
            }
        }
    }
#endif
    // Four scans at a time, so each channel's run is written 16 bytes at once.
    for (; j + 4 <= scans; j += 4, src += 4 * C) {
        for (uint32_t i = 0; i < C; ++i) {
            uint32_t* d = dst + size_t(i) * kReplayWindow + j;
            d[0] = src[i];
            d[1] = src[C + i];
            d[2] = src[2 * C + i];
            d[3] = src[3 * C + i];
        }
    }
    for (; j < scans; ++j, src += C)
        for (uint32_t i = 0; i < C; ++i) dst[size_t(i) * kReplayWindow + j] = src[i];
}

template <uint32_t... C>
void DeinterleaveAny(const uint32_t* src, uint32_t* dst, uint32_t channels, uint32_t scans,
                     std::integer_sequence<uint32_t, C...>) {
    ((channels == C + 1 ? DeinterleaveFixed<C + 1>(src, dst, scans) : void()), ...);
}

void Deinterleave(const uint32_t* src, uint32_t* dst, uint32_t channels, uint32_t scans) {
    DeinterleaveAny(src, dst, channels, scans, std::make_integer_sequence<uint32_t, 16>());
}

}  // namespace

uint64_t CReplayWindowLoader::WindowOffset(uint32_t headerLength, uint32_t channelCount,
                                           uint32_t position) {
    return uint64_t(headerLength) + uint64_t(position) * uint64_t(channelCount) * 4u;
}

uint32_t CReplayWindowLoader::Load(CReplayFile& file, uint32_t headerLength, uint32_t channelCount,
                                   uint32_t position) {
    m_scans = 0;
    m_channelCount = channelCount;
    if (channelCount == 0 || channelCount > kReplayMaxChannels) return 0;
    const size_t wanted = size_t(channelCount) * kReplayWindow;
    if (m_codes.size() < wanted) m_codes.resize(wanted);
    const size_t bytes = file.ReadAt(WindowOffset(headerLength, channelCount, position), m_codes.data(),
                                     wanted * sizeof(uint32_t));
    m_scans = uint32_t(bytes / sizeof(uint32_t) / channelCount);
    if constexpr (Q_BYTE_ORDER != Q_LITTLE_ENDIAN) {
        for (size_t i = 0; i < size_t(m_scans) * channelCount; ++i)
            m_codes[i] = qFromLittleEndian(m_codes[i]);
    }
    if (m_byChannel.size() < wanted) m_byChannel.resize(wanted);
    Deinterleave(m_codes.data(), m_byChannel.data(), channelCount, m_scans);
    return m_scans;
}

const uint32_t* CReplayWindowLoader::ChannelCodes(uint32_t i) const {
    if (i >= m_channelCount || m_scans == 0) return nullptr;
    return m_byChannel.data() + size_t(i) * kReplayWindow;
}

void CReplayWindowLoader::GatherChannel(uint32_t i, uint32_t* out) const {
    const uint32_t* src = ChannelCodes(i);
    if (src == nullptr || out == nullptr) return;
    std::copy(src, src + m_scans, out);
}

ReplayOpenCheck CheckReplayPath(const QString& path) {
    CReplayFile file;
    if (!file.Open(path)) return ReplayOpenCheck::OpenFailed;
    unsigned char header[kReplayHeaderLength];
    const size_t n = file.ReadAt(0, header, sizeof header);
    file.Close();
    return IsReplayableHeader(header, n) ? ReplayOpenCheck::Ok : ReplayOpenCheck::NotReplayable;
}

}  // namespace morvik
