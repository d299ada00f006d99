// The gap file a recording may have beside it ("run.dat.gaps.txt", written by
// the AI window when samples were lost and the run went on): one line per
// gap, the scan after which samples are missing first.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>

namespace morvik {

// The gaps of a recording in scan order (duplicates once); none when it has
// no gap file. Lines that do not start with a scan number are skipped.
std::vector<std::uint64_t> ReadRecordingGaps(const QString& recordingPath);

}  // namespace morvik
