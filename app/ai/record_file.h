// The recording file written by the acquisition thread: a 24-byte header
// followed by the raw codes in scan order, one write per block.
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

#include "dat_header.h"

namespace morvik {

constexpr uint32_t kRecordHeaderLength = datfile::kHeaderLength;
constexpr uint32_t kRecordMagic = datfile::kMagic;

// Header bytes: length, magic, first channel, last channel, range code,
// per-channel rate; all 32-bit little-endian.
std::array<uint8_t, kRecordHeaderLength> BuildRecordHeader(uint32_t firstCh, uint32_t lastCh,
                                                           uint32_t range, uint32_t rate);

// The recording's gap file beside it ("run.dat" -> "run.dat.gaps.txt"): one
// text line per place where the library reported lost samples during the
// recording, "scan<TAB>time<TAB>reason": the samples lost lie between scan
// `scan` - 1 and scan `scan` of the recording (scans counted from 0).
QString RecordGapsPath(const QString& recordingPath);
// Appends one gap line (the file and its title line are made at the first);
// false when it cannot be written.
bool MarkRecordingGap(const QString& recordingPath, uint64_t scan, const QString& reason);

class CRecordFile {
public:
    CRecordFile() = default;
    ~CRecordFile();
    CRecordFile(const CRecordFile&) = delete;
    CRecordFile& operator=(const CRecordFile&) = delete;

    // Creates the file, or truncates an existing one, for binary writing.
    bool Create(const QString& path);
    bool WriteHeader(uint32_t firstCh, uint32_t lastCh, uint32_t range, uint32_t rate);
    // Appends `count` codes straight from the caller's block.
    bool AppendCodes(const uint32_t* codes, size_t count);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // errno of the last failed call, 0 when none failed.
    int LastError() const { return m_lastError; }

private:
    bool WriteAll(const void* data, size_t bytes);

    int m_fd = -1;
    int m_lastError = 0;
};

}  // namespace morvik
