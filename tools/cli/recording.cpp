/*
 * Moves recordings between memory and disk as a header followed by raw 32-bit codes. The writer
 * sends bytes straight to a descriptor it does not close and counts a block of scans only once it
 * is fully out, so a failed write knows where to cut. The reader checks the header on
 * construction, takes the number of scans from the file size, and keeps its scan index in step
 * with the stream through Seek and Read.
 */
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

DatWriter::DatWriter(int fd, const std::string& name, const DatHeader& header)
    : m_name(name), m_fd(fd), m_channels(header.channels()) {
    const datfile::HeaderBytes h = datfile::EncodeHeader(header);
    Write(h.data(), h.size());
}

void DatWriter::Write(const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(m_fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is reported as a full disk, since retrying it could loop forever.
        if (n <= 0) Fail(n < 0 ? errno : ENOSPC);
        p += n;
        bytes -= size_t(n);
    }
}

// Never returns. Only finished Append calls count: after 10 scans of 2 channels the cut is at 24 +
// 10 * 2 * 4 = 104 bytes, and whole scans of the failing block go too.
void DatWriter::Fail(int error) {
    // Back to the last whole scan, so the file stays a valid recording (a
    // pipe or device cannot be cut back and needs not be).
    const off_t whole = off_t(kDatHeaderLength + m_scans * m_channels * 4);
    if (::ftruncate(m_fd, whole) != 0) {
        // Nothing better to do: the error below is what the user must see.
    }
    throw LibraryError(DQ4410_ERR_FILE_CREATE, SystemReason(m_name, error));
}

void DatWriter::Append(const uint32_t* codes, uint64_t scans) {
    Write(codes, size_t(scans * m_channels * 4));
    m_scans += scans;
}

DatReader::DatReader(const std::string& path) : m_path(path) {
    // Not blocking on open: a FIFO (or a device) given as a recording is
    // refused below instead of waiting for a writer that may never come.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw LibraryError(DQ4410_ERR_FILE_OPEN, SystemReason(path, errno));
    struct stat st {};
    // Checks the open descriptor, not the path, so the answer holds for the very file read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw LibraryError(DQ4410_ERR_FILE_OPEN, path + ": not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_file = ::fdopen(fd, "rb");
    if (!m_file) {
        const int error = errno;
        ::close(fd);
        throw LibraryError(DQ4410_ERR_FILE_OPEN, SystemReason(path, error));
    }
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
    // The size seen at opening bounds Seek and Read; scans appended later are not read.
    m_size = uint64_t(st.st_size);
    m_scans = datfile::ScansInFile(m_header, m_size);
}

DatReader::~DatReader() {
    if (m_file) std::fclose(m_file);
}

uint64_t DatReader::trailingBytes() const { return datfile::TrailingBytes(m_header, m_size); }

void DatReader::Seek(uint64_t first) {
    m_next = first < m_scans ? first : m_scans;
    // With 2 channels, scan 100 starts at 24 + 100 * 2 * 4 = 824.
    const uint64_t offset = kDatHeaderLength + m_next * m_header.channels() * 4;
    if (::fseeko(m_file, off_t(offset), SEEK_SET) != 0)
        throw LibraryError(DQ4410_ERR_FILE_OPEN, SystemReason(m_path, errno));
}

uint64_t DatReader::Read(uint32_t* codes, uint64_t maxScans) {
    // m_next never passes m_scans, so the subtraction cannot wrap. With 10 scans and m_next at 8,
    // asking for 4 gives 2, and the next call gives 0.
    const uint64_t want = std::min(maxScans, m_scans - m_next);
    if (want == 0) return 0;
    const size_t words = size_t(want * m_header.channels());
    if (std::fread(codes, 4, words, m_file) != words)
        throw LibraryError(DQ4410_ERR_FILE_OPEN, m_path + ": read failed");
    m_next += want;
    return want;
}

}  // namespace dq4410cli
