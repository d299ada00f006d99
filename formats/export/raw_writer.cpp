/*
 * Streams samples without any header, either as 32-bit codes or, when m_info.codes is false, as
 * 32-bit float volts. Open creates a file that this object owns and Attach borrows a stream;
 * Write, Checkpoint and Finish fail until one of them has set m_out. Finish lets the stream go.
 */
#include "raw_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace formats {

namespace {

static_assert(std::endian::native == std::endian::little,
              "raw samples are written as the machine holds them");

// Bounds the volt and float scratch buffers however many scans one Write brings.
constexpr std::uint64_t kChunkScans = 8192;

}  // namespace

RawWriter::RawWriter(RecordingInfo info, ToVolts toVolts)
    : SampleWriter(std::move(info), std::move(toVolts)) {}

RawWriter::~RawWriter() {
    if (m_owned && m_out) std::fclose(m_out);
}

bool RawWriter::Open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Fail(path + ": " + std::strerror(errno));
    m_owned = true;
    return Attach(f);
}

bool RawWriter::Attach(std::FILE* stream) {
    m_out = stream;
    return true;
}

bool RawWriter::Put(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, m_out) != size)
        return Fail(std::string("output: ") + std::strerror(errno));
    return true;
}

bool RawWriter::Write(const std::uint32_t* codes, std::uint64_t scans) {
    if (!m_out) return Fail("not open");
    const std::size_t n = m_info.ChannelCount();
    while (scans > 0) {
        // For example, 20000 scans go out as 8192, 8192 and 3616. After a failure, chunks already
        // put out stay counted in m_scans.
        const std::uint64_t chunk = std::min(scans, kChunkScans);
        const std::size_t count = std::size_t(chunk) * n;
        if (m_info.codes) {
            if (!Put(codes, count * sizeof(std::uint32_t))) return false;
        } else {
            m_volts.resize(count);
            m_floats.resize(count);
            if (!Volts(codes, count, m_volts.data())) return false;
            for (std::size_t i = 0; i < count; ++i) m_floats[i] = float(m_volts[i]);
            if (!Put(m_floats.data(), count * sizeof(float))) return false;
        }
        m_scans += chunk;
        codes += count;
        scans -= chunk;
    }
    return true;
}

bool RawWriter::Checkpoint() {
    if (!m_out) return Fail("not open");
    if (std::fflush(m_out) != 0) return Fail(std::string("output: ") + std::strerror(errno));
    return true;
}

bool RawWriter::Finish() {
    if (!m_out) return Fail("not open");
    bool ok = Checkpoint();
    if (m_owned) {
        // When the flush already failed, ok is false and Fail is skipped, so the first error text
        // stays.
        if (std::fclose(m_out) != 0) ok = ok && Fail(std::string("output: ") + std::strerror(errno));
        // Cleared so that the destructor does not close the file again.
        m_owned = false;
    }
    m_out = nullptr;
    return ok;
}

}  // namespace formats
