// Random, mutated and truncated files opened in real replay windows, browsed,
// switched between modes and painted, also while the file shrinks and grows
// under the open window: nothing crashes and the controls stay consistent.
// A fixed seed keeps the corpus reproducible (REPLAY_FUZZ_SEED changes it).
#include <cstdint>
#include <random>

#include <unistd.h>

#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include "display/digitdraw.h"
#include "display/drawwave.h"
#include "replay_test_util.h"
#include "replay_view_util.h"
#include "shell/dq4410_binding.h"

using namespace morvik;

using namespace replaytest;

namespace {

// Every value comes from the one generator the caller passes in, and the number of draws depends
// on the values drawn, so adding or removing a draw here changes all files after it for the same
// seed.
QByteArray MakeFile(std::mt19937& rng, int kind) {
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    QByteArray bytes;
    // Drawing last from first upward keeps the channel range non-empty: first 12 gives last 12 to
    // 15.
    const uint32_t first = pick(0, 15), last = pick(first, 15);
    switch (kind) {
    case 0: {  // noise
        const uint32_t n = pick(0, 120);
        for (uint32_t k = 0; k < n; ++k) bytes.append(char(pick(0, 255)));
        break;
    }
    case 1: {  // a header with bits flipped (range code and rate included)
        bytes = HeaderBytes(first, last, pick(0, 0xFFFFFFFFu), pick(0, 0xFFFFFFFFu));
        const uint32_t flips = pick(0, 2);
        for (uint32_t k = 0; k < flips; ++k) {
            // Bits 0 to 191 cover the 24 header bytes; bit 77 is bit 5 of byte 9. Two flips can
            // hit the same bit and cancel out.
            const uint32_t bit = pick(0, 191);
            bytes[int(bit / 8)] = char(uint8_t(bytes[int(bit / 8)]) ^ (1u << (bit % 8)));
        }
        // The count is not tied to the channel range, so the data may end inside a scan: 1002
        // codes on 5 channels are 200 scans and 2 codes.
        const uint32_t codes = pick(0, 6000);
        for (uint32_t k = 0; k < codes; ++k) PutLe32(bytes, pick(0, 0xFFFFFFFFu));
        break;
    }
    default: {  // a recording cut anywhere
        bytes = HeaderBytes(first, last, pick(0, 3), pick(0, 250000));
        const uint32_t scans = pick(0, 2000);
        for (uint32_t j = 0; j < scans; ++j)
            for (uint32_t i = first; i <= last; ++i) PutLe32(bytes, CounterCode(j, i));
        // The cut may fall inside the header or inside a 4-byte code; 0 leaves an empty file and
        // the full size leaves it whole.
        bytes.truncate(int(pick(0, uint32_t(bytes.size()))));
        break;
    }
    }
    return bytes;
}

// A failed QVERIFY or QCOMPARE returns from this function only, so corpus() carries on with its
// next step after the failure is recorded.
void CheckConsistent(const CAIReplayFormView* view) {
    for (const WaveChannel& ch : view->Wave()->Channels()) {
        QVERIFY(ch.samples.size() <= kReplayWindow);
        QCOMPARE(ch.points.size(), ch.samples.size());
    }
    for (const DigitChannel& ch : view->Digit()->Channels()) {
        QVERIFY(ch.samples.size() <= kReplayWindow && ch.codes.size() <= kReplayWindow);
        QVERIFY(ch.samples.empty() || ch.codes.empty());
    }
    // browse() draws a position from 0 to this maximum, a range that must not be negative.
    QVERIFY(view->Trackbar()->maximum() >= 0);
}

}  // namespace

class TestReplayWindowFuzz : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(morvik::LoadDQ4410Library(&error), qPrintable(error));
    }
    void corpus();
};

void TestReplayWindowFuzz::corpus() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ModalWatcher boxes;
    // A value that is not a number reads as 0 and so runs with seed 0.
    const uint32_t seed = qEnvironmentVariableIsSet("REPLAY_FUZZ_SEED")
                              ? uint32_t(qEnvironmentVariableIntValue("REPLAY_FUZZ_SEED"))
                              : 4410u;
    std::mt19937 rng(seed);
    int opened = 0;
    const int files = 45;
    for (int n = 0; n < files; ++n) {
        const QString path = dir.filePath(QStringLiteral("w%1.dat").arg(n));
        const QByteArray bytes = MakeFile(rng, n % 3);
        QVERIFY(WriteBytes(path, bytes));
        const QString where = QStringLiteral("seed %1 file %2").arg(seed).arg(n);
        ReplayWindow w = OpenReplay(path, QSize(500 + n * 7, 300 + n * 5));
        // The size test comes first so that 24 bytes exist to be judged. A flipped header that
        // still passes must open, and one that fails must be refused.
        const bool valid = bytes.size() >= 24 && IsReplayableHeader(bytes.constData(), 24);
        QVERIFY2(w.opened() == valid, qPrintable(where));
        if (!w.opened()) continue;
        ++opened;
        CAIReplayFormView* view = w.view;
        QSlider* bar = view->Trackbar();
        auto browse = [&] {
            // The four positions are worked out before the first setValue: a maximum of 101 gives
            // 0, 50, 101 and a random one. If the maximum drops meanwhile, the slider clamps the
            // rest.
            for (int p : {0, bar->maximum() / 2, bar->maximum(),
                          int(std::uniform_int_distribution<int>(0, bar->maximum())(rng))}) {
                bar->setValue(p);
                CheckConsistent(view);
            }
            // grab() renders the widget at once, so its painting runs without waiting for the
            // event loop.
            view->Wave()->grab();
            view->UpdateReadouts();
        };
        browse();
        view->OnCommand(CAIReplayFormView::ID_DIGIT_DISPLAY);
        view->OnCommand(CAIReplayFormView::ID_HEX_DISPLAY);
        browse();
        view->Digit()->grab();
        view->OnCommand(CAIReplayFormView::ID_VOLT_DISPLAY);
        browse();
        view->OnCommand(CAIReplayFormView::ID_AUTO_RANGE);
        view->OnCommand(CAIReplayFormView::ID_WAVE_DISPLAY);
        // The file shrinks under the open window, then grows again.
        const QByteArray native = QFile::encodeName(path);
        QCOMPARE(::truncate(native.constData(),
                            off_t(std::uniform_int_distribution<int>(0, int(bytes.size()))(rng))),
                 0);
        browse();
        // Growing fills with zeros and does not bring back what was cut: 1000 bytes cut to 300 and
        // grown to 5096 hold zeros from byte 300 on.
        QCOMPARE(::truncate(native.constData(), off_t(bytes.size()) + 4096), 0);
        browse();
        CheckConsistent(view);
        delete w.frame;
    }
    // Refused files skip all the browsing, so without this minimum (45 / 6 = 7) a corpus that
    // hardly opened anything would still pass.
    QVERIFY(opened >= files / 6);
}

QTEST_MAIN(TestReplayWindowFuzz)
#include "test_replay_window_fuzz.moc"
