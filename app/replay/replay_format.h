// The recording file as the replay window sees it: the header words, the
// acceptance rule for opening, and the texts derived from header and size.
// Everything here is pure, so it can be tested and fuzzed without windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include <QString>

#include "dat_header.h"

namespace morvik {

inline constexpr uint32_t kReplayHeaderLength = datfile::kHeaderLength;
inline constexpr uint32_t kReplayMagic = datfile::kMagic;
// Scans loaded and shown at a time.
inline constexpr uint32_t kReplayWindow = 900;
inline constexpr uint32_t kReplayMaxChannels = datfile::kMaxChannels;
// The trackbar position is a signed 32-bit value.
inline constexpr double kReplayMaxPoints = 2147483647.0;

// The six little-endian words at the start of a recording, in file order.
using ReplayHeader = datfile::Header;

// Decodes up to 24 bytes into the header words (missing bytes read as 0).
ReplayHeader DecodeReplayHeader(const void* bytes, size_t size);

// The open check: exactly 24 bytes were read and the words describe a
// recording this window can show.
bool IsReplayableHeader(const void* bytes, size_t size);

// Channels per scan (last - first + 1) of an accepted header.
uint32_t ReplayChannelCount(const ReplayHeader& header);

// "首通道:%d,末通道:%d,采样频率:%d" plus ",量程:<label>" when rangeLabel is
// not null.
QString FormatReplayInfoLine(const ReplayHeader& header, const QString& rangeLabel);

// File length with unit: "%.2f Gb" above 2^30, "%.2f Mb" above 2^20,
// "%.2f Kb" above 1024, else "%.0f b".
QString FormatReplayFileLength(uint64_t length);

// Points per channel before capping: ((length - 24) / 4) / channels, the
// last division in floating point. A file shorter than its header has none.
double ReplayPointsPerChannel(uint64_t length, uint32_t channelCount);

// "%.0f" of the points per channel.
QString FormatReplayPoints(double points);

// Highest trackbar position for a (capped) point count: the first scan of
// the last full window, or 0 when the file holds less than one window.
int ReplayTrackbarMaximum(double points);

// printf-style formatting with the C library's rounding, so texts match the
// original program digit for digit.
QString ReplayFormat(const char* format, double value);

}  // namespace morvik
