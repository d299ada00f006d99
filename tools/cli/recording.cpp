#include "recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card.h"

namespace dq4410cli {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the file's codes are written as the host holds them");

std::string SystemReason(const std::string& path, int error) { return path + ": " + std::strerror(error); }

}  // namespace

DatWriter::DatWriter(const std::string& path, const DatHeader& header)
    : m_path(path), m_channels(header.channels()) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) throw LibraryError(DQ4410_ERR_FILE_CREATE, SystemReason(path, errno));
    const datfile::HeaderBytes h = datfile::EncodeHeader(header);
    const unsigned char* p = h.data();
    size_t left = h.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(m_fd);
            m_fd = -1;
            throw LibraryError(DQ4410_ERR_FILE_CREATE, SystemReason(path, error));
        }
        p += n;
        left -= size_t(n);
    }
}

DatWriter::~DatWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

void DatWriter::Fail(int error) {
    // Back to the last whole scan, so the file stays a valid recording.
    const off_t whole = off_t(kDatHeaderLength + m_scans * m_channels * 4);
    if (::ftruncate(m_fd, whole) != 0) {
        // Nothing better to do: the error below is what the user must see.
    }
    throw LibraryError(DQ4410_ERR_FILE_CREATE, SystemReason(m_path, error));
}

void DatWriter::Append(const uint32_t* codes, uint64_t scans) {
    const char* p = reinterpret_cast<const char*>(codes);
    size_t left = size_t(scans * m_channels * 4);
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail(n < 0 ? errno : ENOSPC);
        p += n;
        left -= size_t(n);
    }
    m_scans += scans;
}

void DatWriter::Close() {
    if (m_fd < 0) return;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) throw LibraryError(DQ4410_ERR_FILE_CREATE, SystemReason(m_path, errno));
}

DatReader::DatReader(const std::string& path) : m_path(path) {
    m_file = std::fopen(path.c_str(), "rbe");
    if (!m_file) throw LibraryError(DQ4410_ERR_FILE_OPEN, SystemReason(path, errno));
    struct stat st {};
    if (::fstat(::fileno(m_file), &st) != 0 || !S_ISREG(st.st_mode))
        throw LibraryError(DQ4410_ERR_FILE_OPEN, path + ": not a regular file");
    m_size = uint64_t(st.st_size);
    unsigned char h[kDatHeaderLength];
    if (std::fread(h, 1, sizeof h, m_file) != sizeof h)
        throw LibraryError(DQ4410_ERR_FILE_TYPE, path + ": shorter than a recording's header");
    m_header = datfile::DecodeHeader(h, sizeof h);
    switch (datfile::CheckHeader(m_header)) {
    case datfile::HeaderFault::NotRecording:
        throw LibraryError(DQ4410_ERR_FILE_TYPE, path + ": not a DQ4410 recording");
    case datfile::HeaderFault::Channels:
        throw LibraryError(DQ4410_ERR_FILE_TYPE, path + ": channels outside 0..15");
    case datfile::HeaderFault::None:
        break;
    }
    m_scans = (m_size - kDatHeaderLength) / (uint64_t(m_header.channels()) * 4);
}

DatReader::~DatReader() {
    if (m_file) std::fclose(m_file);
}

uint64_t DatReader::trailingBytes() const {
    return m_size - kDatHeaderLength - m_scans * m_header.channels() * 4;
}

void DatReader::Seek(uint64_t first) {
    m_next = first < m_scans ? first : m_scans;
    const uint64_t offset = kDatHeaderLength + m_next * m_header.channels() * 4;
    if (::fseeko(m_file, off_t(offset), SEEK_SET) != 0)
        throw LibraryError(DQ4410_ERR_FILE_OPEN, SystemReason(m_path, errno));
}

uint64_t DatReader::Read(uint32_t* codes, uint64_t maxScans) {
    const uint64_t want = std::min(maxScans, m_scans - m_next);
    if (want == 0) return 0;
    const size_t words = size_t(want * m_header.channels());
    if (std::fread(codes, 4, words, m_file) != words)
        throw LibraryError(DQ4410_ERR_FILE_OPEN, m_path + ": read failed");
    m_next += want;
    return want;
}

}  // namespace dq4410cli
