// The recording file of one replay window and the loading of one window of
// scans from it. Only the window shown is ever read, with a single
// positioned read, so recordings far larger than memory stay browsable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>

#include "dat_reader.h"
#include "replay_format.h"

namespace morvik {

// The recording of one replay window: the shared reader, opened by the
// window's path. Open checks only that it is a regular file (the header is
// checked by CheckReplayPath before a window opens, and read by the view).
class CReplayFile : public datfile::Reader {
public:
    bool Open(const QString& path);
    // Current size in bytes (0 when closed or unknown).
    uint64_t Length() const { return CurrentSize(); }
};

// Loads windows of kReplayWindow scans into a buffer it keeps, so that
// browsing allocates nothing after the first load.
class CReplayWindowLoader {
public:
    // Reads the scans from `position` on: one read of up to channelCount ×
    // kReplayWindow codes at headerLength + position × channelCount × 4.
    // Answers the whole scans read (a partial last scan is dropped); 0 when
    // nothing could be read or the channel count is not 1..16.
    uint32_t Load(CReplayFile& file, uint32_t headerLength, uint32_t channelCount, uint32_t position);

    uint32_t Scans() const { return m_scans; }
    uint32_t ChannelCount() const { return m_channelCount; }
    // Channel i's codes of the last load, in scan order (Scans() values);
    // i counts from the first recorded channel. Null for a channel not loaded.
    const uint32_t* ChannelCodes(uint32_t i) const;
    // The same codes copied into out.
    void GatherChannel(uint32_t i, uint32_t* out) const;

    // Offset of a window in the file (64-bit arithmetic throughout).
    static uint64_t WindowOffset(uint32_t headerLength, uint32_t channelCount, uint32_t position);

private:
    std::vector<uint32_t> m_codes;      // as read: interleaved by scan
    std::vector<uint32_t> m_byChannel;  // the same, channel after channel
    uint32_t m_scans = 0;
    uint32_t m_channelCount = 0;
};

// Outcome of the checks made before a replay window opens.
enum class ReplayOpenCheck {
    Ok,            // a recording this window can show
    OpenFailed,    // the path cannot be opened for reading
    NotReplayable  // wrong size, header length, magic or channel numbers
};

// Opens the path, reads its first 24 bytes, checks them and closes it again.
ReplayOpenCheck CheckReplayPath(const QString& path);

}  // namespace morvik
