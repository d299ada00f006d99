// The recording checks, texts and the window loader of the replay window.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include "replay_file.h"
#include "replay_format.h"
#include "replay_test_util.h"

using namespace morvik;

using namespace replaytest;

// The header rows and checks come first, then the texts derived from the file length, then the
// window loader. Files are written into one shared temporary directory, and tests that reuse a
// name such as short.dat write it afresh, which truncates the old contents.
class TestReplayFormat : public QObject {
    Q_OBJECT

private slots:
    void headerCheck_data();
    void headerCheck();
    void everyMagicBitMatters();
    void sharedHeaderCodec();
    void checkPath();
    void fileLengthText_data();
    void fileLengthText();
    void pointsAndTrackbar_data();
    void pointsAndTrackbar();
    void infoLine();
    void loaderShowsScansFromPosition();
    void loaderEndOfFile();
    void loaderDropsPartialScan();
    void loaderSparseBeyond2G();

private:
    QTemporaryDir m_dir;
    QString Path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
};

// Each refused row breaks a single thing in an otherwise good header. Range code and sample rate
// are no ground for refusal: range 7 and rate 0 both pass.
void TestReplayFormat::headerCheck_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("channels 0..3") << HeaderBytes(0, 3, 1, 10000) << true;
    QTest::newRow("one channel 7") << HeaderBytes(7, 7, 1, 10000) << true;
    QTest::newRow("all 16") << HeaderBytes(0, 15, 0, 1) << true;
    QTest::newRow("last 15 alone") << HeaderBytes(15, 15, 3, 0) << true;
    QTest::newRow("unknown range still opens") << HeaderBytes(0, 0, 7, 0) << true;
    QTest::newRow("header length 25") << HeaderBytes(0, 3, 1, 10000, 25) << false;
    QTest::newRow("header length 0") << HeaderBytes(0, 3, 1, 10000, 0) << false;
    QTest::newRow("first 5 > last 4") << HeaderBytes(5, 4, 1, 10000) << false;
    QTest::newRow("last 16") << HeaderBytes(0, 16, 1, 10000) << false;
    // The difference is 15, which would count as 16 channels, so a check of the count alone would
    // let this through; the channel numbers themselves must be at most 15.
    QTest::newRow("first and last huge") << HeaderBytes(0xFFFFFFF0u, 0xFFFFFFFFu, 1, 1) << false;
    QTest::newRow("23 bytes") << HeaderBytes(0, 3, 1, 10000).left(23) << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The check wants exactly 24 bytes, so one too many is refused just like one too few. The file
    // itself may be longer, as odd.dat in checkPath() shows.
    QTest::newRow("25 bytes read") << HeaderBytes(0, 3, 1, 10000) + QByteArray(1, '\0') << false;
}

void TestReplayFormat::headerCheck() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QCOMPARE(IsReplayableHeader(bytes.constData(), size_t(bytes.size())), accepted);
}

void TestReplayFormat::everyMagicBitMatters() {
    for (int bit = 0; bit < 32; ++bit) {
        // All other fields are acceptable, so a refusal can only come from the one flipped bit.
        const QByteArray h = HeaderBytes(0, 3, 1, 10000, 24, 0xE0014410u ^ (1u << bit));
        QVERIFY2(!IsReplayableHeader(h.constData(), 24), qPrintable(QString::number(bit)));
    }
}

// The writers' encoder and the readers' decoder and check are one module:
// bytes written decode to the same words, and a fault is named by its kind
// (the command-line tool words its message after it).
void TestReplayFormat::sharedHeaderCodec() {
    // Neither the header length nor the magic is set here, yet both must appear in the encoded
    // bytes.
    datfile::Header h;
    h.firstChannel = 0;
    h.lastChannel = 3;
    h.rangeCode = 1;
    h.sampleRate = 10000;
    const datfile::HeaderBytes b = datfile::EncodeHeader(h);
    // Six little-endian words: 18000000 is 24, 104401e0 is 0xE0014410, then channels 0 and 3,
    // range code 1, and 10270000, which is 0x2710 or 10000.
    const QByteArray expected = QByteArray::fromHex("18000000104401e000000000030000000100000010270000");
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size())), expected);
    const datfile::Header back = datfile::DecodeHeader(b.data(), b.size());
    QCOMPARE(back.headerLength, 24u);
    QCOMPARE(back.magic, 0xE0014410u);
    QCOMPARE(back.lastChannel, 3u);
    QCOMPARE(back.rangeCode, 1u);
    QCOMPARE(back.sampleRate, 10000u);
    QCOMPARE(back.channels(), 4u);
    QVERIFY(datfile::CheckHeader(back) == datfile::HeaderFault::None);

    // Missing bytes of a short read count as 0.
    QCOMPARE(datfile::DecodeHeader(b.data(), 20).sampleRate, 0u);

    // Each fault starts again from the good header, so only the field changed last can be the
    // cause of the result.
    datfile::Header bad = back;
    bad.headerLength = 25;
    QVERIFY(datfile::CheckHeader(bad) == datfile::HeaderFault::NotRecording);
    bad = back;
    bad.magic ^= 1;
    QVERIFY(datfile::CheckHeader(bad) == datfile::HeaderFault::NotRecording);
    bad = back;
    bad.firstChannel = 5;
    bad.lastChannel = 4;
    QVERIFY(datfile::CheckHeader(bad) == datfile::HeaderFault::Channels);
    // `bad` still has a good length and magic here; channel 16 is one past the highest allowed
    // number, 15.
    bad.firstChannel = 0;
    bad.lastChannel = 16;
    QVERIFY(datfile::CheckHeader(bad) == datfile::HeaderFault::Channels);
}

// Tells apart the two refusals: OpenFailed when the path gives no readable regular file,
// NotReplayable when a file opens but its first 24 bytes are not an acceptable header.
void TestReplayFormat::checkPath() {
    QVERIFY(m_dir.isValid());
    QVERIFY(WriteBytes(Path("empty24.dat"), HeaderBytes(2, 5, 1, 1000)));
    QCOMPARE(CheckReplayPath(Path("empty24.dat")), ReplayOpenCheck::Ok);
    // Data after the header does not matter, nor does its length.
    QVERIFY(WriteBytes(Path("odd.dat"), HeaderBytes(2, 5, 1, 1000) + QByteArray(7, 'x')));
    QCOMPARE(CheckReplayPath(Path("odd.dat")), ReplayOpenCheck::Ok);
    QVERIFY(WriteBytes(Path("short.dat"), HeaderBytes(2, 5, 1, 1000).left(20)));
    QCOMPARE(CheckReplayPath(Path("short.dat")), ReplayOpenCheck::NotReplayable);
    QVERIFY(WriteBytes(Path("len25.dat"), HeaderBytes(2, 5, 1, 1000, 25)));
    QCOMPARE(CheckReplayPath(Path("len25.dat")), ReplayOpenCheck::NotReplayable);
    QCOMPARE(CheckReplayPath(Path("missing.dat")), ReplayOpenCheck::OpenFailed);
    QCOMPARE(CheckReplayPath(m_dir.path()), ReplayOpenCheck::OpenFailed);
    QCOMPARE(CheckReplayPath(QString()), ReplayOpenCheck::OpenFailed);
    // A named pipe must neither hang the check nor pass it.
    const QByteArray fifo = QFile::encodeName(Path("pipe.dat"));
    // The pipe has no writer, and a plain blocking open for reading would wait until one appears.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QCOMPARE(CheckReplayPath(Path("pipe.dat")), ReplayOpenCheck::OpenFailed);
}

// A unit is used only above its threshold, not at it, so each boundary comes as a pair: 1024 stays
// "1024 b" while 1025 becomes "1.00 Kb". Two decimals are kept, as in 56024 / 1024 = 54.711, shown
// as 54.71.
void TestReplayFormat::fileLengthText_data() {
    QTest::addColumn<quint64>("length");
    QTest::addColumn<QString>("text");
    QTest::newRow("2^30 is not above 2^30") << quint64(1073741824) << "1024.00 Mb";
    QTest::newRow("2^30 + 1") << quint64(1073741825) << "1.00 Gb";
    // The factor is widened to 64 bits before multiplying, since 4 × 1073741824 does not fit in
    // 32.
    QTest::newRow("4 GiB") << quint64(4) * 1073741824 << "4.00 Gb";
    QTest::newRow("1025") << quint64(1025) << "1.00 Kb";
    QTest::newRow("1024") << quint64(1024) << "1024 b";
    QTest::newRow("24") << quint64(24) << "24 b";
    QTest::newRow("2^20") << quint64(1048576) << "1024.00 Kb";
    QTest::newRow("2^20 + 1") << quint64(1048577) << "1.00 Mb";
    QTest::newRow("56024") << quint64(56024) << "54.71 Kb";
}

void TestReplayFormat::fileLengthText() {
    QFETCH(quint64, length);
    QFETCH(QString, text);
    QCOMPARE(FormatReplayFileLength(length), text);
}

void TestReplayFormat::pointsAndTrackbar_data() {
    QTest::addColumn<quint64>("length");
    QTest::addColumn<uint>("channels");
    QTest::addColumn<QString>("pointsText");
    QTest::addColumn<int>("trackbarMax");
    QTest::newRow("header only") << quint64(24) << 4u << "0" << 0;
    // Subtracting the 24 header bytes from 10 in unsigned arithmetic would wrap to a huge count;
    // the result must be 0.
    QTest::newRow("shorter than header") << quint64(10) << 1u << "0" << 0;
    // (56024 - 24) / 4 gives 14000 codes, or 7000 scans on two channels; the last full window of
    // 900 then starts at 6100.
    QTest::newRow("7 blocks of 1000 on 2") << quint64(56024) << 2u << "7000" << 6100;
    QTest::newRow("exactly one window") << quint64(24 + 900 * 4 * 3) << 3u << "900" << 0;
    QTest::newRow("899 scans") << quint64(24 + 899 * 4) << 1u << "899" << 0;
    // The first length with anywhere to scroll: 901 - 900 leaves one step, while 900 scans and
    // fewer leave none.
    QTest::newRow("901 scans") << quint64(24 + 901 * 4) << 1u << "901" << 1;
    // 5 codes on 2 channels: 2.5 scans, shown rounded the C way.
    QTest::newRow("partial scan") << quint64(24 + 5 * 4) << 2u << "2" << 0;
    QTest::newRow("trailing bytes") << quint64(24 + 7 * 4 + 3) << 7u << "1" << 0;
    // 2001 codes on two channels make 1000.5 scans. The text shows 1000, the tie going to the even
    // number, and the trackbar maximum drops the fraction of 100.5.
    QTest::newRow("1000.5 scans") << quint64(24 + 2001 * 4) << 2u << "1000" << 100;
}

void TestReplayFormat::pointsAndTrackbar() {
    QFETCH(quint64, length);
    QFETCH(uint, channels);
    QFETCH(QString, pointsText);
    QFETCH(int, trackbarMax);
    // The count stays a double and goes unrounded into both the text and the trackbar maximum, so
    // the rows with half scans test each one's own rounding.
    const double p = ReplayPointsPerChannel(length, channels);
    QCOMPARE(FormatReplayPoints(p), pointsText);
    QCOMPARE(ReplayTrackbarMaximum(p), trackbarMax);
}

void TestReplayFormat::infoLine() {
    ReplayHeader h = DecodeReplayHeader(HeaderBytes(0, 3, 1, 10000).constData(), 24);
    QCOMPARE(FormatReplayInfoLine(h, QStringLiteral("-10V ~ +10V")),
             QStringLiteral("首通道:0,末通道:3,采样频率:10000,量程:-10V ~ +10V"));
    h = DecodeReplayHeader(HeaderBytes(7, 7, 7, 250000).constData(), 24);
    // Without a range text the whole last part goes, its comma and label included.
    QCOMPARE(FormatReplayInfoLine(h, QString()), QStringLiteral("首通道:7,末通道:7,采样频率:250000"));
    QCOMPARE(ReplayChannelCount(h), 1u);
}

void TestReplayFormat::loaderShowsScansFromPosition() {
    // 1 to 16 channels (the counts divisible by 4 take the blocked path);
    // the code word carries scan and channel so any misplaced word is seen.
    for (uint32_t c : {1u, 3u, 4u, 7u, 8u, 12u, 16u}) {
        const QString path = Path("counter.dat");
        // Recording the last c channels, up to 15, keeps the header valid for each count and makes
        // first differ from 0 except for 16 channels. The codes are still numbered from 0, as the
        // loader counts recorded channels, not card channels.
        const uint32_t first = 16 - c;
        // With i below 16, j * 16 + i is different for each scan and channel.
        QVERIFY(WriteRecording(path, first, 15, 1, 1000, 5000,
                               [](uint32_t j, uint32_t i) { return j * 16 + i; }));
        CReplayFile file;
        QVERIFY(file.Open(path));
        QCOMPARE(file.Length(), quint64(24 + 5000 * c * 4));
        CReplayWindowLoader loader;
        std::vector<uint32_t> out(kReplayWindow);
        // 4100 is the last position with a full window, as 5000 - 900 = 4100; from 4103 only 897
        // scans are left. The loader is reused over all positions, so each load has to replace the
        // one before.
        for (uint32_t p : {0u, 1u, 899u, 2345u, 4100u, 4103u}) {
            const uint64_t before = file.ReadCalls();
            const uint32_t expect = std::min<uint32_t>(kReplayWindow, 5000 - p);
            QCOMPARE(loader.Load(file, 24, c, p), expect);
            QCOMPARE(file.ReadCalls() - before, quint64(1));  // one positioned read per window
            for (uint32_t i = 0; i < c; ++i) {
                // The file holds codes scan by scan; this collects those of one channel into
                // consecutive places, in scan order.
                loader.GatherChannel(i, out.data());
                for (uint32_t j = 0; j < expect; ++j) QCOMPARE(out[j], (p + j) * 16 + i);
            }
        }
    }
}

void TestReplayFormat::loaderEndOfFile() {
    const QString path = Path("short.dat");
    QVERIFY(WriteRecording(path, 0, 1, 1, 1000, 1000, [](uint32_t j, uint32_t i) { return j * 2 + i; }));
    CReplayFile file;
    QVERIFY(file.Open(path));
    CReplayWindowLoader loader;
    // 1000 scans less the 400 skipped leave 600, which is short of a full window.
    QCOMPARE(loader.Load(file, 24, 2, 400), 600u);
    // The filler is a value no code in this file has, so a write beyond the scans read would show.
    std::vector<uint32_t> out(kReplayWindow, 0xDEADBEEF);
    loader.GatherChannel(1, out.data());
    // Scan 400 on channel 1 holds 400 × 2 + 1 = 801, and the last scan, 999, holds 1999.
    QCOMPARE(out[0], 801u);
    QCOMPARE(out[599], 1999u);
    QCOMPARE(out[600], 0xDEADBEEFu);  // nothing written past the scans read
    // Starting at the end, or far past it, is no error: it just yields no scans.
    QCOMPARE(loader.Load(file, 24, 2, 1000), 0u);
    QCOMPARE(loader.Load(file, 24, 2, 0x7FFFFFFF), 0u);
    // The loader takes 1 to 16 channels; 0 and 17 lie just outside and must give nothing.
    QCOMPARE(loader.Load(file, 24, 0, 0), 0u);
    QCOMPARE(loader.Load(file, 24, 17, 0), 0u);
    // A file that was never opened also yields 0 scans.
    CReplayFile closed;
    QCOMPARE(loader.Load(closed, 24, 2, 0), 0u);
}

void TestReplayFormat::loaderDropsPartialScan() {
    const QString path = Path("partial.dat");
    QByteArray bytes = HeaderBytes(0, 2, 1, 1000);
    for (uint32_t k = 0; k < 3 * 5 + 2; ++k) PutLe32(bytes, k);  // 5 scans and 2 codes
    QVERIFY(WriteBytes(path, bytes));
    CReplayFile file;
    QVERIFY(file.Open(path));
    CReplayWindowLoader loader;
    QCOMPARE(loader.Load(file, 24, 3, 0), 5u);
    // Position 4 leaves one whole scan plus the two stray codes, so 1; position 5 leaves only the
    // stray codes, which do not make a scan of three.
    QCOMPARE(loader.Load(file, 24, 3, 4), 1u);
    QCOMPARE(loader.Load(file, 24, 3, 5), 0u);
}

void TestReplayFormat::loaderSparseBeyond2G() {
    // One channel with 2^31 + 100 points: a sparse file of about 8 GiB that
    // occupies a few blocks on disk.
    const QString path = Path("huge.dat");
    // 2147483748 points, more than a signed 32-bit number can hold, hence the 64-bit arithmetic
    // before the shift.
    const uint64_t points = (uint64_t(1) << 31) + 100;
    QByteArray head = HeaderBytes(3, 3, 1, 1000);
    QVERIFY(WriteBytes(path, head));
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        QVERIFY(fd >= 0);
        // ftruncate() extends the file without writing the data; the gap takes up almost no space
        // and reads as zeros.
        const bool sized = ::ftruncate(fd, off_t(24 + points * 4)) == 0;
        // Mark the last point that the capped range can still reach.
        const uint32_t mark = 0x1234;
        const off_t at = off_t(24 + uint64_t(2147483646) * 4);
        const bool marked = ::pwrite(fd, &mark, 4, at) == 4;
        ::close(fd);
        // QSKIP returns from the test, so the results are kept in flags and judged only after the
        // descriptor is closed.
        if (!sized) QSKIP("the temporary file system cannot hold a sparse 8 GiB file");
        QVERIFY(marked);
    }
    CReplayFile file;
    QVERIFY(file.Open(path));
    const double p = ReplayPointsPerChannel(file.Length(), 1);
    QVERIFY(p > kReplayMaxPoints);
    // The text shows the true count, while the trackbar below is given the capped one.
    QCOMPARE(FormatReplayPoints(p), QStringLiteral("2147483748"));
    const int top = ReplayTrackbarMaximum(kReplayMaxPoints);
    // Positions are ints, so the cap is 2147483647 points, and the last window starts 900 before
    // it.
    QCOMPARE(top, 2147483647 - 900);
    CReplayWindowLoader loader;
    // This window begins more than 8 GiB into the file, where a 32-bit byte offset would have
    // wrapped round.
    QCOMPARE(loader.Load(file, 24, 1, uint32_t(top)), kReplayWindow);
    std::vector<uint32_t> out(kReplayWindow);
    loader.GatherChannel(0, out.data());
    // The window starts at 2147482747, and 899 further on is 2147483646, where the mark was
    // written.
    QCOMPARE(out[899], 0x1234u);  // scan 2147483646, the last reachable one
    QCOMPARE(out[0], 0u);
}

QTEST_GUILESS_MAIN(TestReplayFormat)
#include "test_replay_format.moc"
