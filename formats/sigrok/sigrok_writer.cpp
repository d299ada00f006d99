/*
 * Turns interleaved raw codes into a zip archive of per-channel float members. Open() creates the
 * archive and adds the version and metadata members. Write() then converts codes to volts and
 * spreads them over one buffer per channel, and each time the buffers fill, FlushChunk() stores
 * them as one member per channel. Finish() stores the last, shorter chunk and closes the archive,
 * so it has to be called for the tail of the data to be kept.
 */
#include "sigrok_writer.h"

#include <minizip/zip.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace formats {

namespace {

// FlushChunk() hands the float buffers to the archive byte for byte, with no swapping.
static_assert(std::endian::native == std::endian::little,
              "sigrok's analog samples are little-endian floats");

// minizip takes at most this much in one write call.
constexpr std::size_t kMaxWrite = 1u << 30;

}  // namespace

SigrokWriter::SigrokWriter(RecordingInfo info, ToVolts toVolts, std::uint64_t chunkScans)
    : SampleWriter(std::move(info), std::move(toVolts)),
      m_chunkScans(std::max<std::uint64_t>(1, chunkScans)) {}

SigrokWriter::~SigrokWriter() {
    // Reached with an open archive only when Finish() was not called; scans still waiting in
    // m_channels are not written then.
    if (m_zip) zipClose(static_cast<zipFile>(m_zip), nullptr);
}

std::string SigrokWriter::Metadata() const {
    const RecordingInfo& i = m_info;
    std::string m;
    // Comments: sigrok keeps no key for these.
    m += "# dq4410 recording\n";
    m += "# range: " + RangeLabel(i.rangeCode) + " (code " + std::to_string(i.rangeCode) + ")\n";
    char rate[64];
    // Six decimals are kept here because the samplerate key below is rounded: 12500.5 appears in
    // full in this comment but as 12501 there.
    std::snprintf(rate, sizeof rate, "%.6f", i.rate);
    m += std::string("# rate: ") + rate + " samples/s per channel\n";
    std::string channels;
    for (unsigned ch : i.channels) channels += (channels.empty() ? "" : ",") + std::to_string(ch);
    m += "# card channels: " + channels + "\n";
    if (!i.start.empty()) m += "# start: " + i.start + "\n";
    if (!i.source.empty()) m += "# source: " + i.source + "\n";
    m += "# first scan: " + std::to_string(i.firstScan) + "\n";
    for (const Gap& g : i.gaps) m += "# gap: " + GapText(g) + "\n";
    m += "\n[global]\nsigrok version=0.5.2\n\n[device 1]\n";
    // sigrok keeps whole hertz.
    m += "samplerate=" + std::to_string(std::llround(i.rate)) + " Hz\n";
    m += "total analog=" + std::to_string(i.channels.size()) + "\n";
    // Channels are numbered by column, not by card channel: columns 4 and 6 become "analog1=ai4"
    // and "analog2=ai6". FlushChunk() uses the same numbers in its member names, so the two must
    // stay in step.
    for (std::size_t c = 0; c < i.channels.size(); ++c)
        m += "analog" + std::to_string(c + 1) + "=" + ChannelName(i.channels[c]) + "\n";
    return m;
}

// Adds one complete member: opens it, writes the data in pieces and closes it. The archive takes
// one member at a time, so each must be closed before the next is opened.
bool SigrokWriter::Member(const std::string& name, const void* data, std::size_t size) {
    zipFile zip = static_cast<zipFile>(m_zip);
    zip_fileinfo fi{};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    fi.tmz_date.tm_sec = uInt(t.tm_sec);
    fi.tmz_date.tm_min = uInt(t.tm_min);
    fi.tmz_date.tm_hour = uInt(t.tm_hour);
    fi.tmz_date.tm_mday = uInt(t.tm_mday);
    fi.tmz_date.tm_mon = uInt(t.tm_mon);
    fi.tmz_date.tm_year = uInt(t.tm_year + 1900);
    // The Unix permission bits sit in the upper half of the external attributes.
    fi.external_fa = 0644u << 16;
    // Method 0 stores the data uncompressed. The last argument asks for zip64 sizes, needed once a
    // member no longer fits the 32-bit size fields.
    if (zipOpenNewFileInZip64(zip, name.c_str(), &fi, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                              size >= 0xFFFFFFFFu) != ZIP_OK)
        return Fail(m_path + ": cannot add " + name + ": " + std::strerror(errno));
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const std::size_t n = std::min(size, kMaxWrite);
        if (zipWriteInFileInZip(zip, p, unsigned(n)) != ZIP_OK) {
            zipCloseFileInZip(zip);
            return Fail(std::string("write failed: ") + std::strerror(errno));
        }
        p += n;
        size -= n;
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) return Fail(std::string("write failed: ") + std::strerror(errno));
    return true;
}

bool SigrokWriter::Open(const std::string& path) {
    m_path = path;
    if (m_info.channels.empty()) return Fail("no channels to write");
    // Written as a negated comparison so that a NaN rate is refused too.
    if (!(m_info.rate >= 1)) return Fail("a sigrok session needs a sample rate of at least 1 Hz");
    m_zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!m_zip) return Fail(path + ": " + std::strerror(errno ? errno : EIO));
    // Each channel gets a full chunk of floats up front; 16 channels at the default 131072 scans
    // take 8 MiB.
    m_channels.assign(m_info.channels.size(), std::vector<float>(std::size_t(m_chunkScans)));
    const std::string meta = Metadata();
    return Member("version", "2", 1) && Member("metadata", meta.data(), meta.size());
}

bool SigrokWriter::Write(const std::uint32_t* codes, std::uint64_t scans) {
    if (!m_zip) return Fail("not open");
    const std::size_t n = m_info.ChannelCount();
    while (scans > 0) {
        // Takes no more than the room left in the chunk. With 131072 scans a chunk and 131000
        // held, a call with 200 scans takes 72, flushes, then takes the other 128.
        const std::uint64_t take = std::min(scans, m_chunkScans - m_buffered);
        const std::size_t count = std::size_t(take) * n;
        m_volts.resize(count);
        if (!Volts(codes, count, m_volts.data())) return false;
        for (std::size_t c = 0; c < n; ++c) {
            float* out = m_channels[c].data() + m_buffered;
            // Picks one channel out of the interleaved volts: with two channels, the second reads
            // elements 1, 3, 5 and so on.
            const double* in = m_volts.data() + c;
            for (std::uint64_t s = 0; s < take; ++s) out[s] = float(in[s * n]);
        }
        m_buffered += take;
        m_scans += take;
        codes += count;
        scans -= take;
        if (m_buffered == m_chunkScans && !FlushChunk()) return false;
    }
    return true;
}

bool SigrokWriter::FlushChunk() {
    if (m_buffered == 0) return true;
    // Counted up before use, so the first chunk is number 1.
    ++m_chunk;
    for (std::size_t c = 0; c < m_channels.size(); ++c)
        if (!Member("analog-1-" + std::to_string(c + 1) + "-" + std::to_string(m_chunk),
                    m_channels[c].data(), std::size_t(m_buffered) * sizeof(float)))
            return false;
    // The buffers count as empty only after every channel's member has been stored.
    m_buffered = 0;
    return true;
}

bool SigrokWriter::Finish() {
    if (!m_zip) return Fail("not open");
    bool ok = FlushChunk();
    // The archive is closed even when the last chunk failed, which releases it and writes the zip
    // directory. Fail() returns false and keeps the earliest message.
    if (zipClose(static_cast<zipFile>(m_zip), nullptr) != ZIP_OK)
        ok = ok && Fail(std::string("write failed: ") + std::strerror(errno ? errno : EIO));
    m_zip = nullptr;
    return ok;
}

}  // namespace formats
