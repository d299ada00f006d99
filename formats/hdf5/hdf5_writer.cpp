#include "hdf5_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace formats {

namespace {

constexpr std::uint64_t kChunkSamples = 65536;
// Reserved at the file's end before each flush: far more than one flush adds.
constexpr off_t kFlushRoom = 64 << 10;

// libhdf5 prints its error stack by default; the writer says what failed
// itself. A file that could not close after a failed write stays open in
// libhdf5, whose clean-up at exit would then crash: it is left to the system.
void Quiet() {
    static const bool once = [] {
        H5dont_atexit();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)once;
}

bool StringAttr(hid_t on, const char* name, const std::string& value) {
    // Variable-length UTF-8: what h5py hands back as str, h5dump shows as text.
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attr = H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char* text = value.c_str();
    const bool ok = attr >= 0 && H5Awrite(attr, type, &text) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
    return ok;
}

template <typename T>
bool NumberAttr(hid_t on, const char* name, hid_t type, const T* values, hsize_t count, bool scalar) {
    const hid_t space = scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
    const hid_t attr = H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const bool ok = attr >= 0 && H5Awrite(attr, type, values) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    return ok;
}

bool DoubleAttr(hid_t on, const char* name, double v) {
    return NumberAttr(on, name, H5T_NATIVE_DOUBLE, &v, 1, true);
}
bool U64Attr(hid_t on, const char* name, std::uint64_t v) {
    return NumberAttr(on, name, H5T_NATIVE_UINT64, &v, 1, true);
}

}  // namespace

Hdf5Writer::Hdf5Writer(RecordingInfo info, ToVolts toVolts, std::uint64_t chunkScans)
    : SampleWriter(std::move(info), std::move(toVolts)) {
    const std::uint64_t n = std::max<std::size_t>(1, m_info.ChannelCount());
    m_chunkScans = chunkScans ? chunkScans : std::max<std::uint64_t>(1, kChunkSamples / n);
}

Hdf5Writer::~Hdf5Writer() { CloseAll(); }

void Hdf5Writer::CloseAll() {
    if (m_codes >= 0) H5Dclose(hid_t(m_codes));
    if (m_file >= 0) H5Fclose(hid_t(m_file));
    m_codes = m_file = -1;
}

bool Hdf5Writer::Attributes() {
    const RecordingInfo& i = m_info;
    const hid_t d = hid_t(m_codes);
    double scale = 0, offset = 0;
    const bool volts = RangeScale(i.rangeCode, &scale, &offset);
    std::vector<std::int32_t> channels(i.channels.begin(), i.channels.end());
    std::string names;
    for (unsigned ch : i.channels) names += (names.empty() ? "" : ",") + ChannelName(ch);
    bool ok = true;
    if (volts) {
        ok = ok && DoubleAttr(d, "scale_factor", scale) && DoubleAttr(d, "add_offset", offset) &&
             StringAttr(d, "units", "V");
    }
    ok = ok && StringAttr(d, "description",
                          "raw 13-bit codes, one row per scan, one column per channel; volts = codes * "
                          "scale_factor + add_offset");
    ok = ok && NumberAttr(d, "channels", H5T_NATIVE_INT32, channels.data(), channels.size(), false) &&
         StringAttr(d, "channel_names", names) && DoubleAttr(d, "sample_rate_hz", i.rate) &&
         U64Attr(d, "range_code", i.rangeCode) && StringAttr(d, "range", RangeLabel(i.rangeCode)) &&
         StringAttr(d, "start_time", i.start) && U64Attr(d, "first_scan", i.firstScan) &&
         StringAttr(d, "source", i.source);
    // The gaps: a small dataset of its own, written once.
    std::vector<std::uint64_t> gaps;
    for (const Gap& g : i.gaps) gaps.push_back(g.scan), gaps.push_back(g.lost);
    hsize_t dims[2] = {i.gaps.size(), 2};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t set = H5Dcreate2(hid_t(m_file), "gaps", H5T_STD_U64LE, space, H5P_DEFAULT, H5P_DEFAULT,
                                 H5P_DEFAULT);
    ok = ok && set >= 0 &&
         (gaps.empty() ||
          H5Dwrite(set, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, gaps.data()) >= 0);
    if (set >= 0) {
        ok = ok && StringAttr(set, "description",
                              "one row per gap: scan index, scans lost before it (0: not known)");
        H5Dclose(set);
    }
    H5Sclose(space);
    return ok && StringAttr(hid_t(m_file), "format", "dq4410 recording") &&
           U64Attr(hid_t(m_file), "format_version", 1);
}

bool Hdf5Writer::Open(const std::string& path) {
    Quiet();
    m_path = path;
    const std::size_t n = m_info.ChannelCount();
    if (n == 0) return Fail("no channels to write");
    m_file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (m_file < 0) return Fail(path + ": cannot create: " + std::strerror(errno ? errno : EIO));
    hsize_t dims[2] = {0, n}, max[2] = {H5S_UNLIMITED, n}, chunk[2] = {m_chunkScans, n};
    const hid_t space = H5Screate_simple(2, dims, max);
    const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(props, 2, chunk);
    H5Pset_shuffle(props);
    H5Pset_deflate(props, 1);
    // No chunk cache: each whole chunk goes to the file as it is written, so
    // a flush writes metadata only.
    const hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
    H5Pset_chunk_cache(access, 0, 0, 1.0);
    m_codes = H5Dcreate2(hid_t(m_file), "codes", H5T_STD_U16LE, space, H5P_DEFAULT, props, access);
    H5Pclose(access);
    H5Pclose(props);
    H5Sclose(space);
    if (m_codes < 0 || !Attributes()) return Fail(path + ": cannot write the dataset");
    m_chunk.resize(std::size_t(m_chunkScans) * n);
    if (H5Fflush(hid_t(m_file), H5F_SCOPE_LOCAL) < 0)
        return Fail(path + ": " + std::strerror(errno ? errno : EIO));
    return true;
}

bool Hdf5Writer::WriteRows(const std::uint16_t* rows, std::uint64_t scans) {
    const std::size_t n = m_info.ChannelCount();
    hsize_t extent[2] = {m_written + scans, n};
    if (H5Dset_extent(hid_t(m_codes), extent) < 0) return false;
    const hid_t fileSpace = H5Dget_space(hid_t(m_codes));
    hsize_t start[2] = {m_written, 0}, count[2] = {scans, n};
    H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr);
    const hid_t memSpace = H5Screate_simple(2, count, nullptr);
    const bool ok = H5Dwrite(hid_t(m_codes), H5T_NATIVE_UINT16, memSpace, fileSpace, H5P_DEFAULT, rows) >=
                    0;
    H5Sclose(memSpace);
    H5Sclose(fileSpace);
    if (ok) m_written += scans;
    return ok;
}

void Hdf5Writer::Seal() {
    // The file as of the last flush is whole; whatever libhdf5 would write
    // from here on (on closing) could leave it pointing past the end of a
    // full disk. Its descriptor is pointed at a scratch file in memory
    // instead: the rest of its writes succeed there (so it closes cleanly)
    // and the file on disk stays as it was.
    m_failed = true;
    const int fd = Descriptor();
    if (fd < 0) return;
    const int scratch = ::memfd_create("dq4410-h5-sealed", MFD_CLOEXEC);
    if (scratch >= 0) {
        ::dup2(scratch, fd);
        ::close(scratch);
    }
}

bool Hdf5Writer::Write(const std::uint32_t* codes, std::uint64_t scans) {
    if (m_codes < 0 || m_failed) return Fail("not open");
    const std::size_t n = m_info.ChannelCount();
    while (scans > 0) {
        const std::uint64_t take = std::min(scans, m_chunkScans - m_buffered);
        std::uint16_t* out = m_chunk.data() + m_buffered * n;
        const std::size_t count = std::size_t(take) * n;
        for (std::size_t k = 0; k < count; ++k) out[k] = std::uint16_t(codes[k] & 0x1FFF);
        m_buffered += take;
        m_scans += take;
        codes += count;
        scans -= take;
        if (m_buffered == m_chunkScans) {
            if (!WriteRows(m_chunk.data(), m_chunkScans)) {
                const int why = errno;
                Seal();
                return Fail(std::string("write failed: ") + std::strerror(why ? why : EIO));
            }
            m_buffered = 0;
        }
    }
    return true;
}

int Hdf5Writer::Descriptor() const {
    void* handle = nullptr;
    if (m_file < 0 || H5Fget_vfd_handle(hid_t(m_file), H5P_DEFAULT, &handle) < 0 || !handle) return -1;
    return *static_cast<int*>(handle);
}

bool Hdf5Writer::Flush() {
    // A flush rewrites the superblock and object headers in place and may
    // put new metadata at the end: with room for that reserved first, it
    // never stops half-way on a full disk. Without the room the file stays
    // as the last flush left it.
    const int fd = Descriptor();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return Fail(m_path + ": " + std::strerror(errno ? errno : EIO));
    const int reserved = ::posix_fallocate(fd, 0, st.st_size + kFlushRoom);
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
        Seal();
        return Fail(std::string("write failed: ") + std::strerror(reserved));
    }
    if (H5Fflush(hid_t(m_file), H5F_SCOPE_LOCAL) < 0) {
        const int why = errno;
        Seal();
        return Fail(std::string("write failed: ") + std::strerror(why ? why : EIO));
    }
    m_flushed = m_written;
    return true;
}

bool Hdf5Writer::Checkpoint() {
    if (m_codes < 0 || m_failed) return Fail("not open");
    if (m_written == m_flushed) return true;
    if (!Flush()) return false;
    // What the flush handed the system reaches the disk before the run goes on.
    ::fdatasync(Descriptor());
    return true;
}

bool Hdf5Writer::Finish() {
    if (m_codes < 0) return Fail("not open");
    bool ok = !m_failed;
    if (ok && m_buffered > 0) {
        ok = WriteRows(m_chunk.data(), m_buffered);
        if (!ok) {
            const int why = errno;
            Seal();
            Fail(std::string("write failed: ") + std::strerror(why ? why : EIO));
        }
        m_buffered = 0;
    }
    if (ok) ok = Flush();
    if (m_codes >= 0) H5Dclose(hid_t(m_codes));
    const bool closed = H5Fclose(hid_t(m_file)) >= 0;
    m_codes = m_file = -1;
    if (ok && !closed) ok = Fail(m_path + ": closing failed");
    return ok;
}

}  // namespace formats
