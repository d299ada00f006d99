/*
 * Writes a recording to a file it creates or to a descriptor it is handed. WriteHeader comes
 * first, then AppendScans in scan order, then Finish or Close. Both go through WriteAll, which
 * counts the bytes that got out and, when a write fails, has the output cut back to whole scans
 * where it can be.
 */
#include "dat_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace datfile {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the codes are written as the host holds them; the file is little-endian");

Writer::~Writer() { Close(); }

bool Writer::Create(const std::string& path) {
    Reset();
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_error = errno;
        return false;
    }
    m_fd = fd;
    m_owned = true;
    return true;
}

// The descriptor stays the caller's: m_owned is false after Reset, so Close forgets it without
// closing it.
void Writer::Attach(int fd) {
    Reset();
    m_fd = fd;
}

// Also clears an error from closing the previous file, so a caller who needs that result calls
// Close or Finish first.
void Writer::Reset() {
    Close();
    m_headerWritten = false;
    m_channels = 0;
    m_scans = 0;
    m_written = 0;
    m_start = -1;
    m_error = 0;
}

std::uint64_t Writer::bytes() const {
    return m_headerWritten ? kHeaderLength + m_scans * m_channels * 4 : 0;
}

bool Writer::WriteHeader(const Header& header) {
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    // Where the recording starts on this descriptor (not at 0 when it
    // follows other output on a redirected standard output; -1 on a pipe).
    m_start = ::lseek(m_fd, 0, SEEK_CUR);
    m_channels = header.channels();
    const HeaderBytes b = EncodeHeader(header);
    if (!WriteAll(b.data(), b.size())) return false;
    // Set only once all 24 bytes are out; until then a failed write trims back to nothing.
    m_headerWritten = true;
    return true;
}

bool Writer::AppendScans(const std::uint32_t* codes, std::uint64_t scans) {
    if (m_fd < 0 || !m_headerWritten) {
        m_error = EBADF;
        return false;
    }
    if (scans == 0) return true;
    if (!WriteAll(codes, std::size_t(scans * m_channels * 4))) return false;
    m_scans += scans;
    return true;
}

bool Writer::WriteAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full device.
            m_error = n < 0 ? errno : ENOSPC;
            TrimToWholeScans();
            return false;
        }
        m_written += std::uint64_t(n);
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

void Writer::TrimToWholeScans() {
    // Keep every whole scan that reached the file; a cut header leaves an
    // empty file, which no reader mistakes for a recording.
    std::uint64_t keep = 0;
    if (m_headerWritten) {
        const std::uint64_t scanBytes = std::uint64_t(m_channels) * 4;
        // Counted from the bytes, because a failed append may still have written some whole scans.
        // With 2 channels and 69 bytes out, (69 - 24) / 8 = 5 scans, and 64 bytes are kept.
        m_scans = (m_written - kHeaderLength) / scanBytes;
        keep = kHeaderLength + m_scans * scanBytes;
    }
    m_written = keep;
    // A pipe or device cannot be cut back, and needs not be.
    if (m_start < 0) return;
    const off_t end = off_t(m_start + std::int64_t(keep));
    // The position moves back as well, or a later write would leave a gap of zeros after the cut.
    if (::ftruncate(m_fd, end) == 0) ::lseek(m_fd, end, SEEK_SET);
}

bool Writer::Sync() {
    if (m_fd < 0) {
        m_error = EBADF;
        return false;
    }
    // These errors mean that the descriptor does not support syncing, as with a pipe, and do not
    // count as failures.
    if (::fsync(m_fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP) return true;
    m_error = errno;
    return false;
}

bool Writer::Close() {
    if (m_fd < 0) return true;
    bool ok = true;
    if (m_owned && ::close(m_fd) != 0) {
        m_error = errno;
        ok = false;
    }
    m_fd = -1;
    m_owned = false;
    return ok;
}

bool Writer::Finish() {
    if (m_fd < 0) return true;
    const bool synced = Sync();
    // Close stands first so that it runs even when the sync failed.
    return Close() && synced;
}

}  // namespace datfile
