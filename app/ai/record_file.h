// What the acquisition thread records beside the data: the header it writes
// (through datfile::Writer, one write per block) and the gap file.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

#include "dat_header.h"

namespace morvik {

constexpr uint32_t kRecordHeaderLength = datfile::kHeaderLength;
constexpr uint32_t kRecordMagic = datfile::kMagic;

// The header of a run's recording, from its settings at the start.
datfile::Header RecordHeader(uint32_t firstCh, uint32_t lastCh, uint32_t range, uint32_t rate);
// Its bytes: length, magic, first channel, last channel, range code,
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

}  // namespace morvik
