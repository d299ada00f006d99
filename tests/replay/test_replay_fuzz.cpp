// Random, mutated and truncated files through the open checks and the
// window loader: nothing crashes, and whatever is loaded is exactly what the
// file holds at that place. The corpus is generated from a fixed seed, so a
// failure is reproducible; REPLAY_FUZZ_SEED and REPLAY_FUZZ_FILES widen it.
#include <cstdint>
#include <random>
#include <vector>

#include <QTemporaryDir>
#include <QtTest>

#include "replay_file.h"
#include "replay_format.h"
#include "replay_test_util.h"

using namespace morvik;

using namespace replaytest;

namespace {

// Builds a little-endian word from the highest byte down: 10 27 00 00 in hex gives 0x2710, or
// 10000. The cast to uint8_t keeps a byte of 0x80 or more from sign-extending into the upper bits.
// All four bytes must lie inside the array; corpus() asks only for words of scans whose count it
// has just checked.
uint32_t WordAt(const QByteArray& bytes, uint64_t offset) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | uint8_t(bytes[int(offset) + k]);
    return v;
}

// All randomness comes from the caller's generator, so an added, removed or reordered pick changes
// the later cases of the same seed as well.
QByteArray MakeCase(std::mt19937& rng, int kind) {
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    QByteArray bytes;
    switch (kind) {
    case 0: {  // noise of any length around the header size
        const uint32_t n = pick(0, 200);
        for (uint32_t k = 0; k < n; ++k) bytes.append(char(pick(0, 255)));
        break;
    }
    case 1: {  // a plausible recording, then some header bits flipped
        const uint32_t first = pick(0, 15), last = pick(first, 15);
        bytes = HeaderBytes(first, last, pick(0, 4), pick(0, 300000));
        const uint32_t codes = pick(0, 3000);
        // The number of codes is drawn without regard to the channel count, so the last scan is
        // often incomplete.
        for (uint32_t k = 0; k < codes; ++k) PutLe32(bytes, pick(0, 0xFFFFFFFFu));
        const uint32_t flips = pick(0, 3);
        for (uint32_t k = 0; k < flips; ++k) {
            // Bit 37, for instance, is bit 5 of byte 4. Two flips may hit the same bit and cancel
            // out.
            const uint32_t bit = pick(0, 24 * 8 - 1);
            bytes[int(bit / 8)] = char(uint8_t(bytes[int(bit / 8)]) ^ (1u << (bit % 8)));
        }
        break;
    }
    default: {  // a valid recording cut anywhere
        const uint32_t first = pick(0, 15), last = pick(first, 15);
        bytes = HeaderBytes(first, last, pick(0, 3), pick(1, 250000));
        const uint32_t scans = pick(0, 2500);
        // Channels stay below 16, so j * 16 + i differs for each scan and channel: scan 2, channel
        // 5 holds 37. A read that is off by a scan or a channel therefore shows up as a wrong
        // value.
        for (uint32_t j = 0; j < scans; ++j)
            for (uint32_t i = first; i <= last; ++i) PutLe32(bytes, j * 16 + i);
        bytes.truncate(int(pick(0, uint32_t(bytes.size()))));
        break;
    }
    }
    return bytes;
}

}  // namespace

class TestReplayFuzz : public QObject {
    Q_OBJECT
private slots:
    void corpus();
};

void TestReplayFuzz::corpus() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const uint32_t seed = qEnvironmentVariableIsSet("REPLAY_FUZZ_SEED")
                              ? uint32_t(qEnvironmentVariableIntValue("REPLAY_FUZZ_SEED"))
                              : 4410u;
    const int files = qEnvironmentVariableIsSet("REPLAY_FUZZ_FILES")
                          ? qEnvironmentVariableIntValue("REPLAY_FUZZ_FILES")
                          : 300;
    std::mt19937 rng(seed);
    int accepted = 0, loadedWindows = 0;
    std::vector<uint32_t> channel(kReplayWindow);
    for (int n = 0; n < files; ++n) {
        const QByteArray bytes = MakeCase(rng, n % 3);
        const QString path = dir.filePath(QStringLiteral("case%1.dat").arg(n));
        QVERIFY(WriteBytes(path, bytes));
        const QString where = QStringLiteral("seed %1 case %2").arg(seed).arg(n);

        // The size test comes first so that the header check is not handed fewer than 24 bytes.
        const bool expectOk = bytes.size() >= 24 && IsReplayableHeader(bytes.constData(), 24);
        const ReplayOpenCheck check = CheckReplayPath(path);
        QVERIFY2(check == (expectOk ? ReplayOpenCheck::Ok : ReplayOpenCheck::NotReplayable),
                 qPrintable(where));

        // The view trusts only what passed; the loader must still survive
        // any header it is given.
        const ReplayHeader h = DecodeReplayHeader(bytes.constData(), size_t(bytes.size()));
        // Unsigned arithmetic: first 5, last 4 gives 0, and first 6, last 4 wraps to 0xFFFFFFFF.
        // Both reach the loader, which has to return 0 for them.
        const uint32_t c = h.lastChannel - h.firstChannel + 1;
        CReplayFile file;
        QVERIFY(file.Open(path));
        const uint64_t length = file.Length();
        QCOMPARE(length, uint64_t(bytes.size()));
        const double points = ReplayPointsPerChannel(length, c);
        // Written this way round, the clamp also turns an infinite or NaN count into
        // kReplayMaxPoints before the conversion to int.
        const int top = ReplayTrackbarMaximum(points < kReplayMaxPoints ? points : kReplayMaxPoints);
        QVERIFY(top >= 0);
        QVERIFY(!FormatReplayFileLength(length).isEmpty());
        QVERIFY(!FormatReplayInfoLine(h, QString()).isEmpty());
        if (expectOk) ++accepted;

        CReplayWindowLoader loader;
        // The first scan, the last trackbar position, one past it, a random one and the two
        // integer extremes. The random draw shares the corpus generator, so changing this list
        // changes the files that follow.
        const uint32_t positions[] = {0u,
                                      uint32_t(top),
                                      uint32_t(top) + 1,
                                      std::uniform_int_distribution<uint32_t>(0, 4000)(rng),
                                      0x7FFFFFFFu,
                                      0xFFFFFFFFu};
        for (uint32_t p : positions) {
            const uint32_t s = loader.Load(file, h.headerLength, c, p);
            QVERIFY2(s <= kReplayWindow, qPrintable(where));
            if (c == 0 || c > kReplayMaxChannels) {
                QCOMPARE(s, 0u);
                continue;
            }
            const uint64_t offset = CReplayWindowLoader::WindowOffset(h.headerLength, c, p);
            // An offset past the end counts as nothing available; a plain unsigned subtraction
            // would wrap to a huge length.
            const uint64_t available = offset < length ? length - offset : 0;
            // Only whole scans count: 8004 bytes of two channels are 2001 words, hence 1000 scans
            // before the cap.
            QVERIFY2(uint64_t(s) == std::min<uint64_t>(available / 4 / c, kReplayWindow),
                     qPrintable(where));
            if (s == 0) continue;
            ++loadedWindows;
            for (uint32_t i = 0; i < c; ++i) {
                loader.GatherChannel(i, channel.data());
                // Every 97th scan is enough to catch a wrong stride, and the last one is compared
                // separately because the step rarely lands on it: with 900 scans it stops at 873.
                for (uint32_t j = 0; j < s; j += 97)
                    QCOMPARE(channel[j], WordAt(bytes, offset + (uint64_t(j) * c + i) * 4));
                QCOMPARE(channel[s - 1], WordAt(bytes, offset + (uint64_t(s - 1) * c + i) * 4));
            }
        }
    }
    // The corpus must exercise both sides of the check and real loads.
    QVERIFY(accepted > files / 10);
    // Counted per position, so one file can add up to six.
    QVERIFY(loadedWindows > files / 10);
}

QTEST_GUILESS_MAIN(TestReplayFuzz)
#include "test_replay_fuzz.moc"
