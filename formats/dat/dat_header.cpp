/*
 * Turns the six header words into their 24 bytes and back, judges decoded words, and works out
 * from a file's size how many scans it holds. Bytes are placed by shifts, so the layout does not
 * depend on the host's byte order. Decoding accepts whatever it is given, so CheckHeader has to
 * pass before the size functions are used: they divide by the channel count.
 */
#include "dat_header.h"

namespace datfile {

namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

HeaderBytes EncodeHeader(const Header& header) {
    HeaderBytes b{};
    PutLe32(&b[0], header.headerLength);
    PutLe32(&b[4], header.magic);
    PutLe32(&b[8], header.firstChannel);
    PutLe32(&b[12], header.lastChannel);
    PutLe32(&b[16], header.rangeCode);
    PutLe32(&b[20], header.sampleRate);
    return b;
}

Header DecodeHeader(const void* bytes, std::size_t size) {
    HeaderBytes raw{};
    if (bytes != nullptr) {
        const std::size_t n = size < raw.size() ? size : raw.size();
        for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<const std::uint8_t*>(bytes)[i];
    }
    Header h;
    h.headerLength = GetLe32(&raw[0]);
    h.magic = GetLe32(&raw[4]);
    h.firstChannel = GetLe32(&raw[8]);
    h.lastChannel = GetLe32(&raw[12]);
    h.rangeCode = GetLe32(&raw[16]);
    h.sampleRate = GetLe32(&raw[20]);
    return h;
}

HeaderFault CheckHeader(const Header& h) {
    if (h.headerLength != kHeaderLength || h.magic != kMagic) return HeaderFault::NotRecording;
    // With first <= last <= 15 the count last - first + 1 is at most 16.
    if (h.firstChannel > h.lastChannel || h.lastChannel > kMaxChannels - 1) return HeaderFault::Channels;
    return HeaderFault::None;
}

std::uint64_t ScansInFile(const Header& header, std::uint64_t fileSize) {
    if (fileSize <= kHeaderLength) return 0;
    // A sample takes 4 bytes. With channels 0 to 3 a scan is 16 bytes, so a 100-byte file holds
    // (100 - 24) / 16 = 4 scans, and TrailingBytes answers the 12 left over.
    return (fileSize - kHeaderLength) / (std::uint64_t{header.channels()} * 4);
}

std::uint64_t TrailingBytes(const Header& header, std::uint64_t fileSize) {
    if (fileSize <= kHeaderLength) return 0;
    return fileSize - kHeaderLength - ScansInFile(header, fileSize) * header.channels() * 4;
}

}  // namespace datfile
