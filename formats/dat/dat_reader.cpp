/*
 * Opens a recording, reads scans from it by position, and sorts interleaved scans into one run per
 * channel. OpenFile provides the descriptor and the size, ReadHeader the header words, and
 * ReadScans derives its byte offsets from the channel count in those words, so the header has to
 * be read before any scan. A refused header leaves the file open until Close, the next OpenFile or
 * destruction.
 */
#include "dat_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace datfile {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the codes are read as the host holds them; the file is little-endian");

Reader::~Reader() { Close(); }

OpenFault Reader::Open(const std::string& path) {
    const OpenFault fault = OpenFile(path);
    return fault != OpenFault::None ? fault : ReadHeader();
}

OpenFault Reader::OpenFile(const std::string& path) {
    // A Reader can be used for one file after another: the previous descriptor, header, size and
    // error are dropped here, while the count of read calls runs on.
    Close();
    m_error = 0;
    m_header = Header{};
    m_size = 0;
    if (path.empty()) {
        m_error = ENOENT;
        return OpenFault::Open;
    }
    int fd;
    do {
        // Not blocking: a FIFO given as a recording is refused below instead
        // of waiting for a writer that may never come.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_error = errno;
        return OpenFault::Open;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenFault::NotRegular;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    return OpenFault::None;
}

OpenFault Reader::ReadHeader() {
    if (m_fd < 0) {
        m_error = EBADF;
        return OpenFault::Open;
    }
    // Read in order from the start rather than positioned: files the system
    // makes up as they are read (under /proc) give no size and may not seek.
    HeaderBytes raw{};
    std::size_t got = 0;
    ::lseek(m_fd, 0, SEEK_SET);
    // One read may deliver less than was asked for, so reading goes on until 24 bytes are in or no
    // more come.
    while (got < raw.size()) {
        const ssize_t n = ::read(m_fd, raw.data() + got, raw.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    // Decoded before the length is judged, so header() shows what was found even when the file is
    // refused.
    m_header = DecodeHeader(raw.data(), got);
    if (got < raw.size()) return OpenFault::Short;
    switch (CheckHeader(m_header)) {
    case HeaderFault::NotRecording:
        return OpenFault::NotRecording;
    case HeaderFault::Channels:
        return OpenFault::Channels;
    case HeaderFault::None:
        break;
    }
    return OpenFault::None;
}

void Reader::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::uint64_t Reader::CurrentSize() const {
    if (m_fd < 0) return 0;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_size < 0) return 0;
    return std::uint64_t(st.st_size);
}

std::size_t Reader::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
    if (m_fd < 0 || buffer == nullptr || size == 0) return 0;
    // Compared by subtraction because offset + size could wrap; the offset handed to pread is a
    // signed 64-bit value.
    if (offset > std::uint64_t(INT64_MAX) - size) return 0;
    ssize_t n;
    ++m_readCalls;
    do {
        n = ::pread(m_fd, buffer, size, off_t(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        m_error = errno;
        return 0;
    }
    return std::size_t(n);
}

std::uint64_t Reader::ReadScans(std::uint64_t first, std::uint32_t* codes, std::uint64_t maxScans) {
    const std::uint32_t c = m_header.channels();
    // Guards against header words that never passed the check: first 4 with last 3 gives 0
    // channels, and first 5 with last 3 wraps to 0xFFFFFFFF. It also keeps the divisions below
    // from dividing by zero.
    if (c == 0 || c > kMaxChannels || maxScans == 0) return 0;
    const std::uint64_t scanBytes = std::uint64_t(c) * 4;
    if (first > (std::uint64_t(INT64_MAX) - kHeaderLength) / scanBytes) return 0;
    // The byte count must fit size_t, so an oversized request is shortened instead of wrapping.
    // The buffer needs room for maxScans times the channel count in codes.
    if (maxScans > SIZE_MAX / scanBytes) maxScans = SIZE_MAX / scanBytes;
    const std::size_t got = ReadAt(kHeaderLength + first * scanBytes, codes,
                                   std::size_t(maxScans * scanBytes));
    // The division drops a partial scan: with 3 channels a scan is 12 bytes, so 40 bytes read
    // count as 3 scans. The 4 bytes beyond them are in the buffer but not reported.
    return got / scanBytes;
}

namespace {

// One pass over the scans, writing each channel's run. The channel count
// is a constant inside, so the inner loop unrolls.
template <std::uint32_t C>
void DeinterleaveFixed(const std::uint32_t* src, std::uint32_t* dst, std::uint32_t scans,
                       std::size_t stride) {
    std::uint32_t j = 0;
#if defined(__SSE2__)
    // Registers hold four codes, so this path needs a channel count divisible by 4; other counts
    // go straight to the plain loops below.
    if constexpr (C % 4 == 0) {
        // Blocks of 4 scans x 4 channels turned around in registers: four
        // 16-byte loads, four 16-byte stores.
        for (; j + 4 <= scans; j += 4, src += 4 * C) {
            for (std::uint32_t g = 0; g < C; g += 4) {
                const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g));
                const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + C + g));
                const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * C + g));
                const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * C + g));
                // Each r holds four neighbouring channels of one scan. Interleaving r0 with r1 and
                // r2 with r3 pairs up the scans: a and b hold the first two channels, c and d the
                // last two. Joining the low halves of a and b then gives the first channel's codes
                // for all four scans in order.
                const __m128i a = _mm_unpacklo_epi32(r0, r1);
                const __m128i b = _mm_unpacklo_epi32(r2, r3);
                const __m128i c = _mm_unpackhi_epi32(r0, r1);
                const __m128i d = _mm_unpackhi_epi32(r2, r3);
                // With stride 1000, g = 4 and j = 8 this is dst + 4008, and the next channel's
                // codes go to dst + 5008.
                std::uint32_t* out = dst + std::size_t(g) * stride + j;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(a, b));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride), _mm_unpackhi_epi64(a, b));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * stride), _mm_unpacklo_epi64(c, d));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * stride), _mm_unpackhi_epi64(c, d));
            }
        }
    }
#endif
    // Four scans at a time, so each channel's run is written 16 bytes at once.
    for (; j + 4 <= scans; j += 4, src += 4 * C) {
        for (std::uint32_t i = 0; i < C; ++i) {
            std::uint32_t* d = dst + std::size_t(i) * stride + j;
            d[0] = src[i];
            d[1] = src[C + i];
            d[2] = src[2 * C + i];
            d[3] = src[3 * C + i];
        }
    }
    // Takes the last one to three scans; j and src carry on from where the block loops stopped.
    for (; j < scans; ++j, src += C)
        for (std::uint32_t i = 0; i < C; ++i) dst[std::size_t(i) * stride + j] = src[i];
}

// Picks the fixed-width version that matches the runtime count. C runs from 0 to 15, so 6 channels
// match at C = 5 and call DeinterleaveFixed<6>. A count outside 1..16 matches nothing and leaves
// dst untouched.
template <std::uint32_t... C>
void DeinterleaveAny(const std::uint32_t* src, std::uint32_t* dst, std::uint32_t channels,
                     std::uint32_t scans, std::size_t stride, std::integer_sequence<std::uint32_t, C...>) {
    ((channels == C + 1 ? DeinterleaveFixed<C + 1>(src, dst, scans, stride) : void()), ...);
}

}  // namespace

// The stride must be at least the number of scans, or the runs overwrite each other. A larger one
// leaves gaps, so long runs can be filled in pieces by advancing dst. Source and destination must
// not overlap, since output is written while later input is still unread.
void Deinterleave(const std::uint32_t* src, std::uint32_t* dst, std::uint32_t channels, std::uint32_t scans,
                  std::size_t stride) {
    DeinterleaveAny(src, dst, channels, scans, stride,
                    std::make_integer_sequence<std::uint32_t, kMaxChannels>());
}

}  // namespace datfile
