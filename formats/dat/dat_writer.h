// Writes a recording: the header once, then blocks of whole scans of 32-bit
// raw codes straight from the caller's buffer. A write that fails or stops
// short (a full disk, a file-size limit) cuts the file back to the last
// whole scan on disk, so what is left is always a valid recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dat_header.h"

namespace datfile {

class Writer {
public:
    Writer() = default;
    ~Writer();  // closes a file the writer created (without a sync)
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates the file, or truncates an existing one, for writing; the
    // writer owns it. False (and error()) when it cannot be created.
    bool Create(const std::string& path);
    // Writes to a descriptor the caller opened and closes itself (a
    // temporary file, a pipe, standard output).
    void Attach(int fd);

    // Writes the header in one piece; the channel count is taken from it.
    bool WriteHeader(const Header& header);
    // Appends `scans` scans of interleaved codes (header.channels() codes a
    // scan). On failure the file ends at the last whole scan written and
    // further appends go on from there.
    bool AppendScans(const std::uint32_t* codes, std::uint64_t scans);
    // Flushes the data to the disk; a pipe or device that cannot be synced
    // counts as synced.
    bool Sync();
    // Closes a file the writer created (a descriptor given to Attach is only
    // let go); false when the system reported a failure on closing.
    bool Close();
    // Sync, then Close. False when either failed.
    bool Finish();

    bool IsOpen() const { return m_fd >= 0; }
    // Whole scans written since the header.
    std::uint64_t scans() const { return m_scans; }
    // The recording's length: header and whole scans.
    std::uint64_t bytes() const;
    // errno of the last failure, 0 while nothing failed.
    int error() const { return m_error; }

private:
    bool WriteAll(const void* data, std::size_t size);
    void TrimToWholeScans();
    void Reset();

    int m_fd = -1;
    bool m_owned = false;
    bool m_headerWritten = false;
    std::uint32_t m_channels = 0;
    std::uint64_t m_scans = 0;
    std::uint64_t m_written = 0;  // bytes the system took, a cut scan included
    std::int64_t m_start = -1;    // the header's offset in the file; -1 where there is none
    int m_error = 0;
};

}  // namespace datfile
