// The recording file of one replay window and the loading of one window of
// scans from it. Only the window shown is ever read, with a single
// positioned read, so recordings far larger than memory stay browsable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>

#include "replay_format.h"

namespace morvik {

// A binary file opened read-only. Reads are positioned (they never move a
// shared file offset), so one read is one system call.
class CReplayFile {
public:
    CReplayFile() = default;
    ~CReplayFile();
    CReplayFile(const CReplayFile&) = delete;
    CReplayFile& operator=(const CReplayFile&) = delete;

    bool Open(const QString& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Current size in bytes (0 when closed or unknown).
    uint64_t Length() const;
    // One positioned read of up to size bytes at offset; answers the bytes
    // read, 0 at the end of the file or on failure.
    size_t ReadAt(uint64_t offset, void* buffer, size_t size);
    // Read calls made since construction (each is one system call).
    uint64_t ReadCalls() const { return m_readCalls; }

private:
    int m_fd = -1;
    uint64_t m_readCalls = 0;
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
