// Reads a recording: opened only if it is a regular file (a FIFO or device
// named as a recording is refused at once, never waited on), its header
// checked, then any range of whole scans with one positioned read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dat_header.h"

namespace datfile {

// Why a file did not open as a recording.
enum class OpenFault {
    None,
    Open,          // the system refused it (error() says why)
    NotRegular,    // a directory, FIFO, device or socket
    Short,         // shorter than the header
    NotRecording,  // header length or magic word differs
    Channels,      // first channel above last, or a channel above 15
};

class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // OpenFile, then ReadHeader.
    OpenFault Open(const std::string& path);
    // The file only: opened read-only without blocking, refused unless it is
    // a regular file. Its size is taken now.
    OpenFault OpenFile(const std::string& path);
    // Reads the first 24 bytes and checks them (Short, NotRecording,
    // Channels); header() holds them from then on.
    OpenFault ReadHeader();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    const Header& header() const { return m_header; }
    // Size when opened, and whole scans and bytes after the last whole scan
    // (an interrupted write) in it.
    std::uint64_t fileSize() const { return m_size; }
    std::uint64_t scans() const { return ScansInFile(m_header, m_size); }
    std::uint64_t trailingBytes() const { return TrailingBytes(m_header, m_size); }
    // Size now (a recording may still grow); 0 when closed or unknown.
    std::uint64_t CurrentSize() const;

    // Up to maxScans whole scans from scan `first` on, interleaved as in the
    // file, with one positioned read; answers the scans read (a partial last
    // scan is dropped; 0 at the end or on failure). Reads what the file holds
    // now, not only what it held when opened.
    std::uint64_t ReadScans(std::uint64_t first, std::uint32_t* codes, std::uint64_t maxScans);
    // One positioned read of up to `size` bytes at `offset`: the bytes read,
    // 0 at the end of the file or on failure.
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size);
    // Read calls made since construction (each one system call).
    std::uint64_t ReadCalls() const { return m_readCalls; }
    // errno of the last failure, 0 while nothing failed.
    int error() const { return m_error; }

private:
    int m_fd = -1;
    Header m_header;
    std::uint64_t m_size = 0;
    std::uint64_t m_readCalls = 0;
    int m_error = 0;
};

// Takes `scans` interleaved scans of `channels` codes (1..16) apart: channel
// i's codes go to dst + i × stride, in scan order. Reads the source once,
// in order.
void Deinterleave(const std::uint32_t* src, std::uint32_t* dst, std::uint32_t channels, std::uint32_t scans,
                  std::size_t stride);

}  // namespace datfile
