/*
 * Builds the header as one string with placeholder sizes, then appends the samples behind it as
 * 32-bit floats. Open or Attach comes first and runs Begin, which notes where the size fields lie;
 * Write then turns codes into volts in chunks and counts bytes and scans. Checkpoint and Finish
 * feed those counts to PatchSizes, which seeks back to fill in the fields and returns to the end.
 */
#include "wav_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>


namespace formats {

namespace {

// Write hands its float array to Put as raw bytes; only the header fields go through Le16 and
// Le32, which fix the byte order themselves.
static_assert(std::endian::native == std::endian::little,
              "WAV samples are written as the machine holds them");

// Bounds the scratch buffers whatever block the caller passes: with 2 channels, 16384 doubles and
// 16384 floats.
constexpr std::uint64_t kChunkScans = 8192;
// RIFF sizes are 32 bits: the data chunk may not pass this.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 4096;
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

void Le16(std::string& out, std::uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}
void Le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

WavWriter::WavWriter(RecordingInfo info, ToVolts toVolts)
    : SampleWriter(std::move(info), std::move(toVolts)) {}

WavWriter::~WavWriter() {
    // Reached with an open file only when Finish did not run; the sizes stay as the last
    // Checkpoint left them, or unknown.
    if (m_owned && m_out) std::fclose(m_out);
}

std::string WavWriter::Comment() const {
    const RecordingInfo& i = m_info;
    std::string c = "dq4410 recording; values=volts";
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.6f", i.rate);
    c += std::string("; rate_hz=") + rate;
    c += "; range=" + RangeLabel(i.rangeCode) + "; range_code=" + std::to_string(i.rangeCode);
    std::string names;
    for (unsigned ch : i.channels) names += (names.empty() ? "" : ",") + ChannelName(ch);
    c += "; channels=" + names;
    if (!i.start.empty()) c += "; start=" + i.start;
    if (!i.source.empty()) c += "; source=" + i.source;
    c += "; first_scan=" + std::to_string(i.firstScan);
    // The key repeats, one item per gap, so a parser must not expect unique keys.
    for (const Gap& g : i.gaps) c += "; gap=" + GapText(g);
    return c;
}

bool WavWriter::Open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Fail(path + ": " + std::strerror(errno));
    // Set before Begin, so that the destructor closes the file even if the header fails.
    m_owned = true;
    m_out = f;
    return Begin();
}

bool WavWriter::Attach(std::FILE* stream) {
    m_out = stream;
    return Begin();
}

bool WavWriter::Put(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, m_out) != size)
        return Fail(std::string("output: ") + std::strerror(errno));
    return true;
}

bool WavWriter::Begin() {
    const std::size_t n = m_info.ChannelCount();
    if (n == 0 || n > 0xFFFF) return Fail("no channels to write");
    // Written as a negation so that a NaN rate is refused too.
    if (!(m_info.rate >= 1)) return Fail("WAV needs a sample rate of at least 1 Hz");
    const std::uint32_t rate = std::uint32_t(std::llround(m_info.rate));
    const std::uint16_t blockAlign = std::uint16_t(4 * n);
    std::string h = "RIFF";
    const long at = std::ftell(m_out);  // -1 down a pipe: the sizes stay "unknown"
    // The size field follows the four letters "RIFF"; offsets count from where the stream stood,
    // not from zero.
    m_riffSizeAt = at >= 0 ? at + 4 : -1;
    Le32(h, kUnknownSize);
    h += "WAVE";
    // WAVE_FORMAT_IEEE_FLOAT with an empty extension, as sox writes float
    // samples for any number of channels.
    h += "fmt ";
    // Bytes in the fields below: 2+2+4+4+2+2+2.
    Le32(h, 18);
    Le16(h, 3);
    Le16(h, std::uint16_t(n));
    Le32(h, rate);
    Le32(h, rate * blockAlign);
    Le16(h, blockAlign);
    Le16(h, 32);
    Le16(h, 0);
    // fact: the frame count, required beside a non-PCM format.
    h += "fact";
    Le32(h, 4);
    // The string's length is the field's offset only before its placeholder is appended.
    m_factAt = at >= 0 ? at + long(h.size()) : -1;
    Le32(h, kUnknownSize);
    std::string comment = Comment();
    comment.push_back('\0');
    // RIFF chunks start at even offsets: 6 characters and the terminator make 7, padded to 8.
    if (comment.size() % 2) comment.push_back('\0');
    h += "LIST";
    // Counts "INFO" (4), the ICMT name and size (8) and the padded text.
    Le32(h, std::uint32_t(4 + 8 + comment.size()));
    h += "INFO";
    h += "ICMT";
    Le32(h, std::uint32_t(comment.size()));
    h += comment;
    h += "data";
    m_dataSizeAt = at >= 0 ? at + long(h.size()) : -1;
    Le32(h, kUnknownSize);
    return Put(h.data(), h.size());
}

bool WavWriter::Write(const std::uint32_t* codes, std::uint64_t scans) {
    if (!m_out) return Fail("not open");
    const std::size_t n = m_info.ChannelCount();
    // Checked for the whole block first, so a refused block writes nothing.
    if (m_dataBytes + scans * n * 4 > kMaxDataBytes)
        return Fail("WAV holds at most 4 GiB of samples; export a part with --from/--to");
    while (scans > 0) {
        const std::uint64_t chunk = std::min(scans, kChunkScans);
        const std::size_t count = std::size_t(chunk) * n;
        m_volts.resize(count);
        m_samples.resize(count);
        if (!Volts(codes, count, m_volts.data())) return false;
        for (std::size_t i = 0; i < count; ++i) m_samples[i] = float(m_volts[i]);
        if (!Put(m_samples.data(), count * sizeof(float))) return false;
        // Counted only after the chunk is written, so a failed conversion leaves the counts
        // matching the file.
        m_dataBytes += count * sizeof(float);
        m_scans += chunk;
        codes += count;
        scans -= chunk;
    }
    return true;
}

bool WavWriter::PatchSizes() {
    if (m_dataSizeAt < 0) return true;
    const long end = std::ftell(m_out);
    if (end < 0) return true;
    auto patch = [&](long at, std::uint32_t value) {
        std::string b;
        Le32(b, value);
        return std::fseek(m_out, at, SEEK_SET) == 0 && std::fwrite(b.data(), 1, 4, m_out) == 4;
    };
    // The RIFF size excludes its first 8 bytes: a 1000-byte file gets 992. Without the last seek,
    // the next Write would overwrite the first samples.
    const bool ok = patch(m_riffSizeAt, std::uint32_t(end - (m_riffSizeAt + 4))) &&
                    patch(m_factAt, std::uint32_t(m_scans)) &&
                    patch(m_dataSizeAt, std::uint32_t(m_dataBytes)) &&
                    std::fseek(m_out, end, SEEK_SET) == 0;
    return ok ? true : Fail(std::string("output: ") + std::strerror(errno));
}

// An attached stream is only flushed here; its sizes wait for Finish.
bool WavWriter::Checkpoint() {
    if (!m_out) return Fail("not open");
    // A file that stays readable however the run ends: its sizes say what is in it.
    if (m_owned && !PatchSizes()) return false;
    if (std::fflush(m_out) != 0) return Fail(std::string("output: ") + std::strerror(errno));
    return true;
}

bool WavWriter::Finish() {
    if (!m_out) return Fail("not open");
    // A failure here still lets the flush and close run; "ok &&" then keeps later errors from
    // being reported over the first.
    bool ok = PatchSizes();
    if (std::fflush(m_out) != 0 || std::ferror(m_out))
        ok = ok && Fail(std::string("output: ") + std::strerror(errno));
    if (m_owned) {
        if (std::fclose(m_out) != 0) ok = ok && Fail(std::string("output: ") + std::strerror(errno));
        m_owned = false;
    }
    m_out = nullptr;
    return ok;
}

}  // namespace formats
