// The export writers behind the one interface: what each puts where, whole
// chunks, and failures reported rather than swallowed.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dat_sample_writer.h"
#include "dat_writer.h"
#include "dq4410.h"
#include "export_formats.h"
#include "hdf5_writer.h"
#include "sigrok_writer.h"
#include "table_writer.h"
#include "wav_writer.h"

namespace {

// Library status 0 becomes true and any other status false, so a writer learns of a range code the
// library refuses, such as 7 in a test below, as a failed conversion.
formats::ToVolts LibraryVolts() {
    return [](unsigned range, const std::uint32_t* codes, std::size_t n, double* volts) {
        unsigned converted = 0;
        return DQ4410_AI_ConvLsbToVolt(range, codes, unsigned(n), volts, unsigned(n), &converted) == 0;
    };
}

// Sets only the channels, range code and rate. Whatever else a test needs, such as gaps, notes or
// raw codes, it sets on the returned value before building the writer.
formats::RecordingInfo Info(std::vector<unsigned> channels, unsigned range = 1, double rate = 1000) {
    formats::RecordingInfo i;
    i.channels = std::move(channels);
    i.rangeCode = range;
    i.rate = rate;
    return i;
}

// scan s, column c: (s * 7 + c * 1000) % 8192.
std::vector<std::uint32_t> Codes(std::size_t scans, std::size_t n) {
    // Scans lie one after another with their columns side by side, so scan s starts at index s *
    // n. Tests that write in pieces must advance the pointer by scans times columns.
    std::vector<std::uint32_t> v(scans * n);
    for (std::size_t s = 0; s < scans; ++s)
        for (std::size_t c = 0; c < n; ++c) v[s * n + c] = std::uint32_t((s * 7 + c * 1000) % 8192);
    return v;
}

std::string Slurp(const std::string& path) {
    // Binary mode and stream-buffer iterators keep each byte, whitespace included. A file that
    // can't be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copy avoids an unaligned read. It takes the host's byte order, so the little-endian value
// comes out right on a little-endian machine; four bytes must remain from `at`.
std::uint32_t Le32(const std::string& s, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

class ExportWriters : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place. Each test thus gets a
        // folder of its own, and fixed names such as a.wav can't collide.
        char pattern[] = "/tmp/test_export_writers.XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    // Runs even after a failed ASSERT has left the test body early, so the folder goes either way.
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string m_dir;
};

TEST(ExportTable, NamesExtensionsAndAliases) {
    EXPECT_EQ(formats::FormatNames(), "csv, tsv, wav, sr, h5, dat");
    EXPECT_EQ(formats::FindFormat("HDF5")->format, formats::Format::Hdf5);
    EXPECT_EQ(formats::FindFormat("srzip")->format, formats::Format::Sigrok);
    EXPECT_EQ(formats::FindFormat("mp3"), nullptr);
    EXPECT_EQ(formats::FormatOfPath("/a/run.hdf5")->format, formats::Format::Hdf5);
    EXPECT_EQ(formats::FormatOfPath("/a.b/run"), nullptr);  // a dot in a folder is no extension
    EXPECT_EQ(formats::FormatOfPath("x.TSV")->format, formats::Format::Tsv);
    // Each format in the table must also be known to the factory; an entry added without a writer
    // fails here, with its name printed.
    for (const formats::FormatInfo& f : formats::Formats())
        EXPECT_NE(formats::MakeWriter(f.format, Info({0}), LibraryVolts()), nullptr) << f.name;
}

TEST_F(ExportWriters, TableHeadRowsAndChunks) {
    // Channels 3 then 1, deliberately out of order: the head and the columns must keep the order
    // given, not sort it.
    auto info = Info({3, 1}, 0, 250);
    info.firstScan = 10;
    // A gap is a scan and the number lost before it. A count of 0 gives the line without a number.
    info.gaps = {{5, 12}, {9, 0}};
    info.notes = {"trigger: ai3 rising"};
    info.timeFromScan = true;
    info.timeZeroScan = 12;
    formats::TableWriter w(info, LibraryVolts(), '\t');
    const std::vector<std::uint32_t> codes = Codes(5000, 2);  // more than one chunk of rows
    ASSERT_TRUE(w.Open(Path("t.tsv")));
    ASSERT_TRUE(w.Write(codes.data(), 5000));
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.scans(), 5000u);
    std::vector<std::string> lines;
    std::istringstream in(Slurp(Path("t.tsv")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const std::vector<std::string> head = {"# rate: 250 samples/s per channel",
                                           "# range: -5..+5 V (code 0)",
                                           "# channels: 3,1 (2)",
                                           "# first scan: 10",
                                           "# gap: 12 scans lost before scan 5",
                                           "# gap: samples lost before scan 9",
                                           "# values: volts; time: seconds from the trigger scan",
                                           "# trigger: ai3 rising",
                                           "time_s\tai3_V\tai1_V"};
    // An ASSERT, since the lines below index past the head and would run off a shorter vector.
    ASSERT_GE(lines.size(), head.size() + 5000);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(head.size())), head);
    // Scan 10 is (10 - 12) / 250 = -0.008 s. Its codes are 0 and 1000: 0 gives -5 V, and 1000 * 10
    // / 8191 - 5 gives -3.779148 V.
    EXPECT_EQ(lines[head.size()],
              "-0.008000\t-5.000000\t-3.779148");       // scan 10: 2 scans before the trigger's
    EXPECT_EQ(lines.back().substr(0, 9), "19.988000");  // scan 5009
}

TEST_F(ExportWriters, TableOfARangeWithoutVoltsFailsAndSaysWhy) {
    formats::TableWriter w(Info({0}, 7), LibraryVolts(), ',');
    // Opening succeeds even for this range; the failure appears only when the first codes are
    // converted.
    ASSERT_TRUE(w.Open(Path("x.csv")));
    const std::uint32_t code = 5;
    EXPECT_FALSE(w.Write(&code, 1));
    EXPECT_EQ(w.error(), "range code 7 has no volts");
    // With raw codes asked for, the same range must not matter, as no volts are needed.
    auto codesOnly = Info({0}, 7);
    codesOnly.codes = true;
    formats::TableWriter c(codesOnly, LibraryVolts(), ',');
    ASSERT_TRUE(c.Open(Path("c.csv")));
    EXPECT_TRUE(c.Write(&code, 1) && c.Finish());
}

TEST_F(ExportWriters, TableOutputThatFailsIsReported) {
    formats::TableWriter w(Info({0}), LibraryVolts(), ',');
    // Opening /dev/full succeeds, but writes to it fail with ENOSPC. Buffering can delay that
    // until a flush, so the test accepts the failure from any of the three calls.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    const std::vector<std::uint32_t> codes = Codes(20000, 1);
    const bool ok = w.Attach(full) && w.Write(codes.data(), 20000) && w.Finish();
    EXPECT_FALSE(ok);
    EXPECT_NE(w.error().find("No space left on device"), std::string::npos) << w.error();
    std::fclose(full);
}

TEST_F(ExportWriters, WavSizesInAFileAndUnknownDownAPipe) {
    const std::vector<std::uint32_t> codes = Codes(1001, 3);
    formats::WavWriter w(Info({0, 1, 2}, 2, 44100.4), LibraryVolts());
    ASSERT_TRUE(w.Open(Path("a.wav")));
    ASSERT_TRUE(w.Write(codes.data(), 600));
    ASSERT_TRUE(w.Checkpoint());  // a file read now says what it holds so far
    std::string mid = Slurp(Path("a.wav"));
    // The RIFF size counts what follows its own first 8 bytes, hence the file size less 8, already
    // true at the checkpoint.
    EXPECT_EQ(Le32(mid, 4), mid.size() - 8);
    ASSERT_TRUE(w.Write(codes.data() + 600 * 3, 401));
    ASSERT_TRUE(w.Finish());
    const std::string s = Slurp(Path("a.wav"));
    EXPECT_EQ(Le32(s, 4), s.size() - 8);
    EXPECT_EQ(Le32(s, 24), 44100u);  // whole hertz
    const std::size_t data = s.find("data");
    EXPECT_EQ(Le32(s, data + 4), 1001u * 3 * 4);
    // The count follows the chunk's 4-byte name and 4-byte size. It is per channel: 1001, not
    // 3003.
    EXPECT_EQ(Le32(s, s.find("fact") + 8), 1001u);
    EXPECT_NE(s.find("rate_hz=44100.400000"), std::string::npos);
    float last;
    std::memcpy(&last, s.data() + s.size() - 4, 4);
    // Scan 1000, column 2 has code 9000 % 8192 = 808, about -2.00678 V. Reading it from the file's
    // last four bytes also checks that nothing follows the samples.
    EXPECT_EQ(last, float(std::uint32_t((1000 * 7 + 2000) % 8192) * 5.0 / 8191.0 - 2.5));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* out = fdopen(fds[1], "w");
    formats::WavWriter p(Info({0}), LibraryVolts());
    ASSERT_TRUE(p.Attach(out) && p.Write(codes.data(), 10) && p.Finish());
    // The test still owns an attached stream. Closing it pushes buffered bytes into the pipe
    // before the read; ten samples are few enough to fit there without a reader running.
    std::fclose(out);
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    const std::string piped(buf, std::size_t(std::max<ssize_t>(n, 0)));
    // A pipe can't be rewound to fill in the sizes, so both keep the unknown-length value.
    EXPECT_EQ(Le32(piped, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(piped, piped.find("data") + 4), 0xFFFFFFFFu);
}

TEST_F(ExportWriters, SigrokMembersComeInChunksOfEveryChannel) {
    // Chunks of 10 scans, fed 7 and then 18, so the first chunk needs data from both writes. The
    // 25 scans end up as 10, 10 and 5.
    formats::SigrokWriter w(Info({4, 9}, 1, 15625), LibraryVolts(), 10);
    const std::vector<std::uint32_t> codes = Codes(25, 2);
    ASSERT_TRUE(w.Open(Path("s.sr")));
    ASSERT_TRUE(w.Write(codes.data(), 7) && w.Write(codes.data() + 14, 18));
    ASSERT_TRUE(w.Finish());
    unzFile z = unzOpen64(Path("s.sr").c_str());
    ASSERT_NE(z, nullptr);
    // Absent and unopenable members both return "missing", which lets the test check that no
    // fourth chunk exists.
    auto member = [&](const char* name) {
        std::string data;
        if (unzLocateFile(z, name, 1) != UNZ_OK || unzOpenCurrentFile(z) != UNZ_OK)
            return std::string("missing");
        char buf[4096];
        int n;
        while ((n = unzReadCurrentFile(z, buf, sizeof buf)) > 0) data.append(buf, std::size_t(n));
        unzCloseCurrentFile(z);
        return data;
    };
    EXPECT_EQ(member("version"), "2");
    const std::string meta = member("metadata");
    EXPECT_NE(meta.find("samplerate=15625 Hz\ntotal analog=2\nanalog1=ai4\nanalog2=ai9\n"),
              std::string::npos);
    EXPECT_EQ(member("analog-1-1-1").size(), 40u);
    EXPECT_EQ(member("analog-1-2-2").size(), 40u);
    const std::string tail = member("analog-1-2-3");
    ASSERT_EQ(tail.size(), 20u);
    float v;
    // Five floats make the tail's 20 bytes, and the fifth starts at byte 16. Its code is 168 +
    // 1000 = 1168, about -7.148 V.
    std::memcpy(&v, tail.data() + 16, 4);  // scan 24 of column 1
    EXPECT_EQ(v, float(double((24 * 7 + 1000) % 8192) * 20.0 / 8191.0 - 10.0));
    EXPECT_EQ(member("analog-1-1-4"), "missing");
    unzClose(z);
}

TEST_F(ExportWriters, Hdf5WholeChunksAndTheRemainder) {
    // Ten scans in chunks of 4 leave 2 over. The checkpoint falls while that remainder is pending,
    // and the dataset must still end at exactly 10 rows.
    formats::Hdf5Writer w(Info({0, 1, 2}, 3, 2000), LibraryVolts(), 4);
    EXPECT_EQ(w.chunkScans(), 4u);
    std::vector<std::uint32_t> codes = Codes(10, 3);
    // Bits 13 to 15 still fit in the 16-bit element, so narrowing alone would keep them; the
    // writer has to mask.
    codes[5] |= 0xE000;  // bits above the 13-bit code are not part of it
    ASSERT_TRUE(w.Open(Path("h.h5")));
    ASSERT_TRUE(w.Write(codes.data(), 10) && w.Checkpoint());
    ASSERT_TRUE(w.Finish());
    const hid_t f = H5Fopen(Path("h.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t d = H5Dopen2(f, "codes", H5P_DEFAULT);
    const hid_t space = H5Dget_space(d);
    hsize_t dims[2];
    H5Sget_simple_extent_dims(space, dims, nullptr);
    EXPECT_EQ(dims[0], 10u);
    EXPECT_EQ(dims[1], 3u);
    std::vector<std::uint16_t> got(30);
    H5Dread(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, got.data());
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(got[i], codes[i] & 0x1FFF) << i;
    double scale = 0;
    const hid_t a = H5Aopen(d, "scale_factor", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_DOUBLE, &scale);
    // This is 10 / 8191, the volts per code step, compared exactly as a double.
    EXPECT_EQ(scale, 0.0012208521548040532);
    // Ids are closed before the file, because by default HDF5 keeps a file open while objects in
    // it are.
    H5Aclose(a);
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(f);
}

TEST_F(ExportWriters, DatIsTheRecordingByteForByte) {
    const std::vector<std::uint32_t> codes = Codes(100, 4);
    formats::DatSampleWriter w(Info({6, 7, 8, 9}, 2, 500), LibraryVolts());
    ASSERT_TRUE(w.Open(Path("a.dat")) && w.Write(codes.data(), 100) && w.Finish());
    // The reference file is made directly with the recording writer from the same codes, so header
    // and samples are both compared.
    datfile::Writer d;
    datfile::Header h;
    h.firstChannel = 6, h.lastChannel = 9, h.rangeCode = 2, h.sampleRate = 500;
    ASSERT_TRUE(d.Create(Path("b.dat")) && d.WriteHeader(h) && d.AppendScans(codes.data(), 100) &&
                d.Finish());
    EXPECT_EQ(Slurp(Path("a.dat")), Slurp(Path("b.dat")));

    // Channels 6 and 8 leave out 7, which a header of first and last channel can't express. The
    // refusal comes at Open, before any scan is written.
    formats::DatSampleWriter list(Info({6, 8}), LibraryVolts());
    EXPECT_FALSE(list.Open(Path("c.dat")));
    EXPECT_EQ(list.error(), "a recording (.dat) holds consecutive channels only");
    formats::DatSampleWriter odd(Info({0}, 1, 1000.5), LibraryVolts());
    EXPECT_FALSE(odd.Open(Path("d.dat")));
}

TEST_F(ExportWriters, GapFileBesideARecording) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read. The result is sorted, the repeated 900 appears once, and the heading and the
    // unparsable line are skipped.
    std::ofstream(Path("r.dat.gaps.txt"))
        << "# scan\ttime\treason\n900\tt\tx\n12\tt\ty\n900\tt\tagain\nbogus\n";
    EXPECT_EQ(formats::ReadGapFile(Path("r.dat")), (std::vector<std::uint64_t>{12, 900}));
    EXPECT_TRUE(formats::ReadGapFile(Path("none.dat")).empty());
}

}  // namespace
