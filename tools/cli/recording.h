// Recording files (.dat) as Morvik writes and replays them: a 24-byte header
// (length 24, magic 0xE0014410, first channel, last channel, range code,
// samples per second per channel; 32-bit little-endian) and then one 32-bit
// raw code per sample in scan order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "dat_header.h"

namespace dq4410cli {

inline constexpr uint32_t kDatHeaderLength = datfile::kHeaderLength;

using DatHeader = datfile::Header;

// Writes a recording to an open descriptor (see OutputFile): the header
// first, then whole scans. A failed write cuts the file back to its last
// whole scan, so what is on disk always opens in Morvik's replay window.
class DatWriter {
public:
    // Writes the header; throws LibraryError (file creation failed) with the
    // system's reason. `name` is what messages call the file.
    DatWriter(int fd, const std::string& name, const DatHeader& header);
    DatWriter(const DatWriter&) = delete;
    DatWriter& operator=(const DatWriter&) = delete;

    // Appends `scans` scans of interleaved codes; throws on failure.
    void Append(const uint32_t* codes, uint64_t scans);
    uint64_t scans() const { return m_scans; }

private:
    void Write(const void* data, size_t bytes);
    void Fail(int error);

    std::string m_name;
    int m_fd;
    uint32_t m_channels;
    uint64_t m_scans = 0;
};

// Reads a recording a chunk of scans at a time.
class DatReader {
public:
    // Opens and checks the header; throws LibraryError (file open failed /
    // not this file type).
    explicit DatReader(const std::string& path);
    ~DatReader();
    DatReader(const DatReader&) = delete;
    DatReader& operator=(const DatReader&) = delete;

    const DatHeader& header() const { return m_header; }
    uint64_t fileSize() const { return m_size; }
    uint64_t scans() const { return m_scans; }
    // Bytes after the last whole scan (an interrupted write).
    uint64_t trailingBytes() const;

    // Positions at scan `first` (clamped to the end).
    void Seek(uint64_t first);
    // Reads up to maxScans whole scans into codes; returns the scans read
    // (0 at the end).
    uint64_t Read(uint32_t* codes, uint64_t maxScans);

private:
    std::string m_path;
    std::FILE* m_file = nullptr;
    DatHeader m_header;
    uint64_t m_size = 0;
    uint64_t m_scans = 0;
    uint64_t m_next = 0;
};

}  // namespace dq4410cli
