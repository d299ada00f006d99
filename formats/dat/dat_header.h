// The 24-byte header of a recording (.dat): six 32-bit little-endian words
// (header length 24, magic 0xE0014410, first channel, last channel, range
// code, samples per second per channel), followed in the file by one 32-bit
// raw code per sample in scan order. The application writes and replays
// recordings and the command-line tool writes and reads them; both use this
// one encoder, decoder and check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/card_model.h"

namespace datfile {

inline constexpr std::uint32_t kHeaderLength = 24;
inline constexpr std::uint32_t kMagic = 0xE0014410u;
inline constexpr std::uint32_t kMaxChannels = dq4410::wire::kCard.aiChannels;  // channels 0..15

// The header words in file order.
struct Header {
    std::uint32_t headerLength = kHeaderLength;
    std::uint32_t magic = kMagic;
    std::uint32_t firstChannel = 0;
    std::uint32_t lastChannel = 0;
    std::uint32_t rangeCode = 0;
    std::uint32_t sampleRate = 0;

    // Channels per scan (last - first + 1); meaningful once CheckHeader passed.
    std::uint32_t channels() const { return lastChannel - firstChannel + 1; }
};

using HeaderBytes = std::array<std::uint8_t, kHeaderLength>;

HeaderBytes EncodeHeader(const Header& header);

// Decodes up to 24 bytes into the header words; bytes missing from a short
// read count as 0, so a short header fails CheckHeader.
Header DecodeHeader(const void* bytes, std::size_t size);

// What keeps a decoded header from being a recording.
enum class HeaderFault {
    None,
    NotRecording,  // header length or magic word differs
    Channels,      // first channel above last, or a channel above 15
};

// Checks the length and magic words first, then the channel numbers (unsigned).
HeaderFault CheckHeader(const Header& header);

// Whole scans in a file of `fileSize` bytes under a header that passed
// CheckHeader, and the bytes of an incomplete last scan. A size below the
// header's (a file the system gives no size for, as under /proc, or one cut
// while it was read) holds no scans.
std::uint64_t ScansInFile(const Header& header, std::uint64_t fileSize);
std::uint64_t TrailingBytes(const Header& header, std::uint64_t fileSize);

}  // namespace datfile
