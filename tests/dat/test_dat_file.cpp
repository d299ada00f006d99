// The shared recording writer and reader on real files: what a failed write
// leaves behind, what the reader refuses, and ranges of scans read back.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dat_reader.h"
#include "dat_writer.h"

namespace {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/dat_file_XXXXXX";
        m_path = ::mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

// A file-size limit for the scope of one test, as a full disk would stop a
// write: writes past it answer EFBIG (the signal is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit small = m_old;
        small.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldSignal);
    }
    bool set() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldSignal)(int) = nullptr;
    bool m_set = false;
};

uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

datfile::Header MakeHeader(uint32_t first, uint32_t last, uint32_t range = 1, uint32_t rate = 1000) {
    datfile::Header h;
    h.firstChannel = first;
    h.lastChannel = last;
    h.rangeCode = range;
    h.sampleRate = rate;
    return h;
}

// Scans whose codes carry scan and channel: scan j, channel i -> j * 16 + i.
std::vector<uint32_t> Counting(uint32_t channels, uint64_t fromScan, uint64_t scans) {
    std::vector<uint32_t> codes(size_t(scans) * channels);
    for (uint64_t j = 0; j < scans; ++j)
        for (uint32_t i = 0; i < channels; ++i)
            codes[size_t(j) * channels + i] = uint32_t((fromScan + j) * 16 + i);
    return codes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

std::string HeaderString(const datfile::Header& h) {
    const datfile::HeaderBytes b = datfile::EncodeHeader(h);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A write cut off part-way through a scan (as on a full disk) leaves the file
// at its last whole scan: a recording every reader opens, with nothing cut.
TEST(DatWriter, AFailedWriteLeavesWholeScans) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        uint32_t channels;
        uint64_t limit;  // bytes the file may grow to
    };
    // 3 channels: 12-byte scans. Limits inside a scan, on a scan's end, and
    // inside the header.
    for (const Case c : {Case{3, 24 + 12 * 250 + 7}, Case{3, 24 + 12 * 250}, Case{16, 24 + 64 * 10 + 63},
                         Case{1, 24 + 4 * 999 + 2}, Case{2, 10}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, limit " + std::to_string(c.limit));
        const std::string path = dir.File("full.dat");
        const std::vector<uint32_t> block = Counting(c.channels, 0, 1000);
        datfile::Writer w;
        {
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.set());
            ASSERT_TRUE(w.Create(path));
            if (c.limit < datfile::kHeaderLength) {
                EXPECT_FALSE(w.WriteHeader(MakeHeader(16 - c.channels, 15)));
                EXPECT_EQ(w.error(), EFBIG);
                EXPECT_EQ(SizeOf(path), 0u);  // a cut header is no recording at all
                continue;
            }
            ASSERT_TRUE(w.WriteHeader(MakeHeader(16 - c.channels, 15)));
            EXPECT_FALSE(w.AppendScans(block.data(), 1000));
            EXPECT_EQ(w.error(), EFBIG);
        }
        const uint64_t scanBytes = uint64_t(c.channels) * 4;
        const uint64_t whole = (c.limit - 24) / scanBytes;
        EXPECT_EQ(SizeOf(path), 24 + whole * scanBytes);
        EXPECT_EQ(w.scans(), whole);
        EXPECT_EQ(w.bytes(), SizeOf(path));
        // Appending goes on from the cut, without a hole.
        ASSERT_TRUE(w.AppendScans(block.data() + whole * c.channels, 1000 - whole));
        ASSERT_TRUE(w.Finish());
        datfile::Reader r;
        ASSERT_EQ(r.Open(path), datfile::OpenFault::None);
        EXPECT_EQ(r.scans(), 1000u);
        EXPECT_EQ(r.trailingBytes(), 0u);
        std::vector<uint32_t> back(block.size());
        ASSERT_EQ(r.ReadScans(0, back.data(), 1000), 1000u);
        EXPECT_EQ(back, block);
    }
}

// A recording written after other output on the same descriptor is cut back
// relative to where it starts, not to the start of the file.
TEST(DatWriter, ACutKeepsWhatCameBeforeTheRecording) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.File("out");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "before\n", 7), 7);
    const std::vector<uint32_t> block = Counting(2, 0, 100);
    {
        datfile::Writer w;
        w.Attach(fd);
        FileSizeLimit limit(7 + 24 + 8 * 40 + 5);
        ASSERT_TRUE(limit.set());
        ASSERT_TRUE(w.WriteHeader(MakeHeader(0, 1)));
        EXPECT_FALSE(w.AppendScans(block.data(), 100));
        EXPECT_TRUE(w.Finish());
    }
    EXPECT_EQ(SizeOf(path), 7u + 24 + 8 * 40);
    ::close(fd);  // Attach leaves the descriptor to its owner
}

TEST(DatWriter, DiskFullAtTheHeader) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    datfile::Writer w;
    ASSERT_TRUE(w.Create("/dev/full"));
    EXPECT_FALSE(w.WriteHeader(MakeHeader(0, 3)));
    EXPECT_EQ(w.error(), ENOSPC);
    EXPECT_FALSE(w.AppendScans(Counting(4, 0, 1).data(), 1));  // no header, no scans
    EXPECT_TRUE(w.Finish());                                   // a device needs no sync
}

TEST(DatReader, RefusesWhatIsNotARecording) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string good = HeaderString(MakeHeader(2, 5));
    datfile::Header badMagic = MakeHeader(0, 1);
    badMagic.magic ^= 1;
    datfile::Header badLength = MakeHeader(0, 1);
    badLength.headerLength = 28;
    struct Case {
        const char* name;
        std::string bytes;
        datfile::OpenFault fault;
    };
    const Case cases[] = {
        {"recording", good + std::string(16 * 3 + 5, '\1'), datfile::OpenFault::None},
        {"header only", good, datfile::OpenFault::None},
        {"short", good.substr(0, 23), datfile::OpenFault::Short},
        {"empty", "", datfile::OpenFault::Short},
        {"magic", HeaderString(badMagic), datfile::OpenFault::NotRecording},
        {"length", HeaderString(badLength), datfile::OpenFault::NotRecording},
        {"first above last", HeaderString(MakeHeader(4, 3)), datfile::OpenFault::Channels},
        {"channel 16", HeaderString(MakeHeader(0, 16)), datfile::OpenFault::Channels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("case.dat");
        WriteBytes(path, c.bytes);
        datfile::Reader r;
        EXPECT_EQ(r.Open(path), c.fault);
    }
    datfile::Reader r;
    EXPECT_EQ(r.Open(dir.File("missing.dat")), datfile::OpenFault::Open);
    EXPECT_EQ(r.error(), ENOENT);
    EXPECT_EQ(r.Open(dir.File("")), datfile::OpenFault::NotRegular);  // the directory
    EXPECT_EQ(r.Open(""), datfile::OpenFault::Open);
    // A FIFO is refused at once rather than waited on for a writer.
    const std::string fifo = dir.File("pipe.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(r.Open(fifo), datfile::OpenFault::NotRegular);
    EXPECT_FALSE(r.IsOpen());
}

TEST(DatReader, ReadsRangesOfWholeScans) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.File("run.dat");
    const std::vector<uint32_t> all = Counting(3, 0, 500);
    {
        datfile::Writer w;
        ASSERT_TRUE(w.Create(path));
        ASSERT_TRUE(w.WriteHeader(MakeHeader(13, 15, 2, 777)));
        for (uint64_t j = 0; j < 500; j += 100) ASSERT_TRUE(w.AppendScans(all.data() + j * 3, 100));
        ASSERT_TRUE(w.Finish());
    }
    // An interrupted write by someone else: 5 bytes of a scan.
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\1\2\3\4\5", 5), 5);
        ::close(fd);
    }
    datfile::Reader r;
    ASSERT_EQ(r.Open(path), datfile::OpenFault::None);
    EXPECT_EQ(r.header().firstChannel, 13u);
    EXPECT_EQ(r.header().rangeCode, 2u);
    EXPECT_EQ(r.header().sampleRate, 777u);
    EXPECT_EQ(r.fileSize(), 24u + 500 * 12 + 5);
    EXPECT_EQ(r.scans(), 500u);
    EXPECT_EQ(r.trailingBytes(), 5u);
    std::vector<uint32_t> got(900 * 3, 0xDEADBEEF);
    struct Range {
        uint64_t first, max, expect;
    };
    for (const Range x : {Range{0, 500, 500}, Range{123, 10, 10}, Range{450, 900, 50}, Range{499, 1, 1},
                          Range{500, 10, 0}, Range{uint64_t(1) << 62, 10, 0}}) {
        SCOPED_TRACE(std::to_string(x.first) + "+" + std::to_string(x.max));
        ASSERT_EQ(r.ReadScans(x.first, got.data(), x.max), x.expect);
        for (uint64_t j = 0; j < x.expect * 3; ++j) ASSERT_EQ(got[j], all[x.first * 3 + j]);
    }
}

TEST(DatReader, DeinterleavesEveryChannelCount) {
    for (uint32_t c = 1; c <= datfile::kMaxChannels; ++c) {
        for (uint32_t scans : {0u, 1u, 3u, 4u, 7u, 900u}) {
            SCOPED_TRACE(std::to_string(c) + " channels, " + std::to_string(scans) + " scans");
            const std::vector<uint32_t> src = Counting(c, 0, scans);
            const size_t stride = scans + 5;
            std::vector<uint32_t> dst(stride * c, 0xDEADBEEF);
            datfile::Deinterleave(src.data(), dst.data(), c, scans, stride);
            for (uint32_t i = 0; i < c; ++i) {
                for (uint32_t j = 0; j < scans; ++j) ASSERT_EQ(dst[i * stride + j], j * 16 + i);
                for (size_t j = scans; j < stride; ++j) ASSERT_EQ(dst[i * stride + j], 0xDEADBEEFu);
            }
        }
    }
}

}  // namespace
