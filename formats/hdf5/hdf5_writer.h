// HDF5 through libhdf5: the raw 13-bit codes as one two-dimensional dataset
// "/codes" (scans × channels, unsigned 16-bit, chunked, shuffled and
// deflated, growing as scans come), with the volts' conversion as CF-style
// attributes (volts = codes × scale_factor + add_offset, units "V") and the
// recording's facts as further attributes; the scans lost in a run are the
// dataset "/gaps" (rows of scan, lost scans).
//
// Scans are written in whole chunks. Checkpoint() flushes the file after each
// chunk written since the last one, so a run cut off by a crash or a power
// cut leaves a file that opens with every chunk up to the last flush. When a
// write fails (a full disk), nothing more is written to the file, not even
// on closing: it stays as it was at the last flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace formats {

class Hdf5Writer : public SampleWriter {
public:
    // chunkScans 0: about 64 Ki samples a chunk.
    Hdf5Writer(RecordingInfo info, ToVolts toVolts, std::uint64_t chunkScans = 0);
    ~Hdf5Writer() override;

    bool Open(const std::string& path) override;
    bool Write(const std::uint32_t* codes, std::uint64_t scans) override;
    bool Checkpoint() override;
    bool Finish() override;

    std::uint64_t chunkScans() const { return m_chunkScans; }

private:
    bool WriteRows(const std::uint16_t* rows, std::uint64_t scans);
    bool Attributes();
    bool Flush();
    int Descriptor() const;
    void Seal();
    void CloseAll();

    std::string m_path;
    std::uint64_t m_chunkScans;
    std::int64_t m_file = -1;
    std::int64_t m_codes = -1;
    std::uint64_t m_written = 0;   // scans in the dataset
    std::uint64_t m_flushed = 0;   // scans in the dataset at the last flush
    std::uint64_t m_buffered = 0;  // scans waiting in m_chunk for a whole chunk
    std::vector<std::uint16_t> m_chunk;
    bool m_failed = false;
};

}  // namespace formats
