#include "replay_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QtEndian>

CReplayFile::~CReplayFile() {
    Close();
}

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

uint64_t CReplayWindowLoader::WindowOffset(uint32_t headerLength, uint32_t channelCount,
                                           uint32_t position) {
    return uint64_t(headerLength) + uint64_t(position) * uint64_t(channelCount) * 4u;
}

uint32_t CReplayWindowLoader::Load(CReplayFile& file, uint32_t headerLength,
                                   uint32_t channelCount, uint32_t position) {
    m_scans = 0;
    m_channelCount = channelCount;
    if (channelCount == 0 || channelCount > kReplayMaxChannels) return 0;
    const size_t wanted = size_t(channelCount) * kReplayWindow;
    if (m_codes.size() < wanted) m_codes.resize(wanted);
    const size_t bytes = file.ReadAt(WindowOffset(headerLength, channelCount, position),
                                     m_codes.data(), wanted * sizeof(uint32_t));
    m_scans = uint32_t(bytes / sizeof(uint32_t) / channelCount);
    if constexpr (Q_BYTE_ORDER != Q_LITTLE_ENDIAN) {
        for (size_t i = 0; i < size_t(m_scans) * channelCount; ++i)
            m_codes[i] = qFromLittleEndian(m_codes[i]);
    }
    // One pass over the scans, writing each channel's run: the buffer read
    // once, in order, rather than once per channel with a stride.
    if (m_byChannel.size() < wanted) m_byChannel.resize(wanted);
    const uint32_t* src = m_codes.data();
    uint32_t* dst = m_byChannel.data();
    const uint32_t s = m_scans;
    for (uint32_t j = 0; j < s; ++j, src += channelCount)
        for (uint32_t i = 0; i < channelCount; ++i) dst[size_t(i) * kReplayWindow + j] = src[i];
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
