/*
 * Opens recordings by path and turns one window of interleaved scans into a separate run of codes
 * per channel. Load reads and rearranges; the channel accessors then serve that result until the
 * next Load overwrites it, so their pointers should not be kept across loads.
 */
#include "replay_file.h"

#include <algorithm>

#include <QFile>

namespace morvik {

bool CReplayFile::Open(const QString& path) {
    return !path.isEmpty() && OpenFile(QFile::encodeName(path).toStdString()) == datfile::OpenFault::None;
}

uint64_t CReplayWindowLoader::WindowOffset(uint32_t headerLength, uint32_t channelCount,
                                           uint32_t position) {
    // Widening comes before multiplying: position 300,000,000 with 16 channels lies 19,200,000,000
    // bytes past the header, beyond 32 bits.
    return uint64_t(headerLength) + uint64_t(position) * uint64_t(channelCount) * 4u;
}

uint32_t CReplayWindowLoader::Load(CReplayFile& file, uint32_t headerLength, uint32_t channelCount,
                                   uint32_t position) {
    // Cleared before the count is checked, so a refused load leaves ChannelCodes answering null
    // instead of older data.
    m_scans = 0;
    m_channelCount = channelCount;
    if (channelCount == 0 || channelCount > kReplayMaxChannels) return 0;
    const size_t wanted = size_t(channelCount) * kReplayWindow;
    if (m_codes.size() < wanted) m_codes.resize(wanted);
    const size_t bytes = file.ReadAt(WindowOffset(headerLength, channelCount, position), m_codes.data(),
                                     wanted * sizeof(uint32_t));
    // With 3 channels, 10,000 bytes are 2,500 codes, giving 833 scans and one code left over.
    m_scans = uint32_t(bytes / sizeof(uint32_t) / channelCount);
    if (m_byChannel.size() < wanted) m_byChannel.resize(wanted);
    // The stride stays kReplayWindow even after a short read, which is the spacing ChannelCodes
    // relies on.
    datfile::Deinterleave(m_codes.data(), m_byChannel.data(), channelCount, m_scans, kReplayWindow);
    return m_scans;
}

const uint32_t* CReplayWindowLoader::ChannelCodes(uint32_t i) const {
    if (i >= m_channelCount || m_scans == 0) return nullptr;
    return m_byChannel.data() + size_t(i) * kReplayWindow;
}

void CReplayWindowLoader::GatherChannel(uint32_t i, uint32_t* out) const {
    const uint32_t* src = ChannelCodes(i);
    if (src == nullptr || out == nullptr) return;
    // The caller's buffer needs room for Scans() codes.
    std::copy(src, src + m_scans, out);
}

ReplayOpenCheck CheckReplayPath(const QString& path) {
    if (path.isEmpty()) return ReplayOpenCheck::OpenFailed;
    datfile::Reader file;
    switch (file.Open(QFile::encodeName(path).toStdString())) {
    case datfile::OpenFault::None:
        return ReplayOpenCheck::Ok;
    case datfile::OpenFault::Open:
    case datfile::OpenFault::NotRegular:
        return ReplayOpenCheck::OpenFailed;
    case datfile::OpenFault::Short:
    case datfile::OpenFault::NotRecording:
    case datfile::OpenFault::Channels:
        break;
    }
    return ReplayOpenCheck::NotReplayable;
}

}  // namespace morvik
