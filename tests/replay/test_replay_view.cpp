// The replay window driven offscreen on recordings the test writes.
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>

#include "display/dlg_modify_draw_len.h"
#include "display/measure_text.h"
#include "display/scope_ids.h"
#include "display/scope_panel.h"
#include "display/digitdraw.h"
#include "display/drawwave.h"
#include "dlg_ai_replay_sel_line.h"
#include "res/resource.h"
#include "replay_test_util.h"
#include "replay_view_util.h"
#include "shell/dq4410_binding.h"

using namespace morvik;

using namespace replaytest;
using View = CAIReplayFormView;

namespace {

// Expected voltages come from the card library's own conversion rather than a formula here, so
// tests can compare doubles for exact equality. The result is cut to the n values the library
// reports, so a short conversion shows up as a size mismatch. The library has to be loaded first,
// which initTestCase sees to.
std::vector<double> Volts(uint32_t range, const std::vector<uint32_t>& codes) {
    std::vector<double> v(codes.size());
    unsigned n = 0;
    morvik::Lib().AI_ConvLsbToVolt(range, codes.data(), unsigned(codes.size()), v.data(),
                                   unsigned(v.size()), &n);
    v.resize(n);
    return v;
}

}  // namespace

// Each test writes its recordings into m_dir, opens a window on them, drives it through commands,
// widgets and events, and deletes the frame at the end. The tests share only the folder and the
// loaded library. A file name may recur (len.dat does), so a test has to write its file before
// opening it.
class TestReplayView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void headerOnlyFileShowsNoPoints();
    void singleChannelSeven();
    void refusedFiles_data();
    void refusedFiles();
    void unknownRangeCode();
    void lengthTextsInTheWindow_data();
    void lengthTextsInTheWindow();
    void trackbarMovesTheWindow();
    void zoomPanJumpAndFitAll();
    void numericModes();
    void readouts();
    void zeroRateReadsErr();
    void contextMenusAndChecks();
    void channelSelectionDialog();
    void displayPointsDialog();
    void sparseFileBeyond2G();
    void fileGoneBeforeTheWindow();
    void layoutFollowsSize();
    void closeButtonAndSeveralWindows();

private:
    // Only builds the name; the file exists once a test has written it.
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    // Lives as long as the test object and removes the folder with all recordings when destroyed.
    QTemporaryDir m_dir;
};

// Qt Test runs this before the other slots and runs none of them if it fails, so no test meets an
// unloaded library or a missing folder.
void TestReplayView::initTestCase() {
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(morvik::LoadDQ4410Library(&error), qPrintable(error));
}

void TestReplayView::headerOnlyFileShowsNoPoints() {
    // Set up before the window opens, so that messages raised during opening are collected in
    // texts as well.
    ModalWatcher boxes;
    QVERIFY(WriteBytes(Path("h24.dat"), HeaderBytes(0, 3, 1, 10000)));
    ReplayWindow w = OpenReplay(Path("h24.dat"));
    QVERIFY(w.opened());
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(w.Text(View::IDC_POINTS), QStringLiteral("0"));
    QCOMPARE(w.Text(View::IDC_LENGTH), QStringLiteral("24 b"));
    QCOMPARE(w.Text(View::IDC_POSITION), QStringLiteral("0"));
    QCOMPARE(w.view->Trackbar()->maximum(), 0);
    // With no scan to show, the view has to skip loading altogether instead of asking for an empty
    // window.
    QCOMPARE(w.view->LoadsDone(), 0u);
    // Nothing was loaded: every channel keeps its single zero sample.
    for (const WaveChannel& ch : w.view->Wave()->Channels()) {
        QCOMPARE(ch.samples.size(), size_t(1));
        QCOMPARE(ch.samples[0], 0.0);
        QCOMPARE(ch.points.size(), size_t(1));
    }
    QCOMPARE(w.Text(View::IDC_INFO), QStringLiteral("首通道:0,末通道:3,采样频率:10000,量程:-10V ~ +10V"));
    delete w.frame;
}

// Channels are indexed by their number on the card, not by their place in the file: a recording of
// channel 7 alone fills slot 7 and leaves the other fifteen hidden.
void TestReplayView::singleChannelSeven() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("ch7.dat"), 7, 7, 0, 1000, 2000, CounterCode));
    ReplayWindow w = OpenReplay(Path("ch7.dat"));
    QVERIFY(w.opened());
    CDrawWave* wave = w.view->Wave();
    for (int c = 0; c < 16; ++c) {
        QCOMPARE(wave->Channels()[size_t(c)].visible, c == 7);
        QCOMPARE(w.view->Digit()->Channels()[size_t(c)].visible, c == 7);
    }
    QCOMPARE(wave->Channels()[7].name, QStringLiteral("CH7"));
    QCOMPARE(wave->Channels()[7].samples.size(), size_t(900));
    // Range code 0 sets the fixed scale to -5 V .. +5 V; automatic scaling starts switched off.
    QCOMPARE(wave->FixedMax(), 5.0);
    QCOMPARE(wave->FixedMin(), -5.0);
    QCOMPARE(wave->AutoRange(), false);
    QCOMPARE(wave->Caption(), QStringLiteral(" "));
    QCOMPARE(wave->CaptionColour(), COLORREF(0x1000FF));
    QCOMPARE(wave->Channels()[7].colour, kChannelColours[7]);
    QCOMPARE(w.Text(View::IDC_POINTS), QStringLiteral("2000"));
    // The last window start is the scan count less the window width: 2000 - 900 = 1100.
    QCOMPARE(w.view->Trackbar()->maximum(), 1100);

    // The channel dialog lists the one recorded channel.
    int items = -1;
    QString itemText;
    // Runs while the dialog is open inside OnCommand, so the locals captured by reference are
    // still alive. Returning false tells the watcher that this widget is not the dialog sought.
    boxes.onDialog = [&](QWidget* d) {
        auto* dlg = qobject_cast<CDlgAIReplaySelLine*>(d);
        if (dlg == nullptr) return false;
        items = dlg->List()->count();
        if (items > 0) itemText = dlg->List()->item(0)->text();
        // The dialog has to be ended here, since OnCommand does not return while it is open.
        dlg->reject();
        return true;
    };
    QVERIFY(w.view->OnCommand(View::ID_SELECT_LINES));
    // items would still be -1 if the dialog had never appeared, so this also proves that the
    // command opened it.
    QCOMPARE(items, 1);
    QCOMPARE(itemText, QStringLiteral("CH7"));
    QCOMPARE(boxes.texts, QStringList());
    delete w.frame;
}

// Each row spoils one thing in an otherwise good header, so a row that opens points at the one
// check that let it through.
void TestReplayView::refusedFiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QString bad = QStringLiteral("不是可以回放的文件");
    QTest::newRow("header length 25") << HeaderBytes(0, 3, 1, 1000, 25) << bad;
    // Flipping bit 0 here, or bit 31 in the next row, gives the same accepted value 0xE0014410.
    // Testing both ends shows that the whole 32-bit word is compared.
    QTest::newRow("magic bit 0") << HeaderBytes(0, 3, 1, 1000, 24, 0xE0014411u) << bad;
    QTest::newRow("magic bit 31") << HeaderBytes(0, 3, 1, 1000, 24, 0x60014410u) << bad;
    // The channel range may not run backwards.
    QTest::newRow("first 5 last 4") << HeaderBytes(5, 4, 1, 1000) << bad;
    // Channel numbers end at 15, so 16 is the first one refused.
    QTest::newRow("last 16") << HeaderBytes(0, 16, 1, 1000) << bad;
    // Four bytes short of the 24-byte header, with nothing wrong in the part that is there.
    QTest::newRow("20 bytes") << HeaderBytes(0, 3, 1, 1000).left(20) << bad;
}

void TestReplayView::refusedFiles() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    ModalWatcher boxes;
    // Samples after a bad header change nothing.
    const QByteArray samples(bytes.size() >= 24 ? 4000 : 0, '\x01');
    // The 20-byte row gets no samples: appended bytes would fill the header up to 24 bytes, and
    // the test would no longer show a file that ends inside it.
    QVERIFY(WriteBytes(Path("refused.dat"), bytes + samples));
    ReplayWindow w = OpenReplay(Path("refused.dat"));
    QVERIFY(!w.opened());
    QCOMPARE(boxes.texts, QStringList{message});
}

// A range code the program does not know is no reason to refuse the file. The window warns once,
// leaves the range out of the info line and goes on as if the code were 1.
void TestReplayView::unknownRangeCode() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("range7.dat"), 0, 1, 7, 5000, 1000, CounterCode));
    ReplayWindow w = OpenReplay(Path("range7.dat"));
    QVERIFY(w.opened());
    QCOMPARE(boxes.texts,
             QStringList{QStringLiteral("本程序可能不支持此文件回放，回放中可能出现量程转换错误")});
    QCOMPARE(w.Text(View::IDC_INFO), QStringLiteral("首通道:0,末通道:1,采样频率:5000"));
    // The header held by the view is itself changed from 7 to 1, so whatever reads the range from
    // it later agrees with the scale and the conversion.
    QCOMPARE(w.view->Header().rangeCode, 1u);
    QCOMPARE(w.view->Wave()->FixedMax(), 10.0);
    QCOMPARE(w.view->Wave()->FixedMin(), -10.0);
    // Converted as range code 1.
    std::vector<uint32_t> codes(900);
    for (uint32_t j = 0; j < 900; ++j) codes[j] = CounterCode(j, 1);
    // Slot 1 is compared because its codes differ from channel 0's, which would reveal samples
    // split up in the wrong channel order.
    QCOMPARE(w.view->Wave()->Channels()[1].samples, Volts(1, codes));
    delete w.frame;
}

void TestReplayView::lengthTextsInTheWindow_data() {
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("points");
    // Exactly 1 GiB still reads in Mb: 1073741824 / 1048576 = 1024.00. The points are (1073741824
    // - 24) / 4 = 268435450 for one channel of 4-byte codes.
    QTest::newRow("1073741824") << qint64(1073741824) << "1024.00 Mb"
                                << "268435450";
    // One byte past 1024 changes the unit, and 1025 / 1024 rounds to 1.00. The 1001 bytes after
    // the header make 250.25 points, shown as 250.
    QTest::newRow("1025") << qint64(1025) << "1.00 Kb"
                          << "250";
    // Exactly 1024 bytes still reads in bytes; its 1000 sample bytes are 250 points.
    QTest::newRow("1024") << qint64(1024) << "1024 b"
                          << "250";
}

void TestReplayView::lengthTextsInTheWindow() {
    QFETCH(qint64, length);
    QFETCH(QString, text);
    QFETCH(QString, points);
    ModalWatcher boxes;
    const QString path = Path("len.dat");
    QVERIFY(WriteBytes(path, HeaderBytes(2, 2, 1, 1000)));
    // Extends the 24-byte file to the wanted length without writing samples, so even the 1 GiB row
    // is quick and takes little disk space. The added part reads as zeros.
    QVERIFY(::truncate(QFile::encodeName(path).constData(), off_t(length)) == 0);
    ReplayWindow w = OpenReplay(path);
    QVERIFY(w.opened());
    QCOMPARE(w.Text(View::IDC_LENGTH), text);
    QCOMPARE(w.Text(View::IDC_POINTS), points);
    delete w.frame;
}

// Checks the loaded samples against the known signal at the first, second, a middle and the last
// position. At 4100 the window ends exactly on scan 4999, the last one.
void TestReplayView::trackbarMovesTheWindow() {
    ModalWatcher boxes;
    // Four channels of the card's counter signal, 5000 scans.
    QVERIFY(WriteRecording(Path("counter.dat"), 4, 7, 2, 10000, 5000, CounterCode));
    ReplayWindow w = OpenReplay(Path("counter.dat"));
    QVERIFY(w.opened());
    QCOMPARE(w.view->Trackbar()->maximum(), 4100);
    for (int p : {0, 1, 1234, 4100}) {
        w.view->Trackbar()->setValue(p);
        QCOMPARE(w.Text(View::IDC_POSITION), QString::number(p));
        for (uint32_t i = 0; i < 4; ++i) {
            std::vector<uint32_t> codes(900);
            for (uint32_t j = 0; j < 900; ++j) codes[j] = CounterCode(uint32_t(p) + j, i);
            // The recording starts at channel 4, so its i-th channel belongs in slot 4 + i, while
            // CounterCode takes the position i within the recording.
            const WaveChannel& ch = w.view->Wave()->Channels()[4 + i];
            QCOMPARE(ch.samples, Volts(2, codes));
            QCOMPARE(ch.points.size(), size_t(900));
            // After a load the channel's statistics count as out of date, so figures from the
            // previous window are not taken for this one's.
            QVERIFY(!ch.statsValid);
        }
    }
    // Keyboard steps move by one scan and reload.
    w.view->Trackbar()->setValue(10);
    w.view->Trackbar()->setFocus();
    // Sent to the trackbar like a real key press, so the step goes through the slider's own key
    // handling: 10 becomes 11.
    QTest::keyClick(w.view->Trackbar(), Qt::Key_Right);
    QCOMPARE(w.Text(View::IDC_POSITION), QStringLiteral("11"));
    std::vector<uint32_t> codes(900);
    for (uint32_t j = 0; j < 900; ++j) codes[j] = CounterCode(11 + j, 0);
    QCOMPARE(w.view->Wave()->Channels()[4].samples, Volts(2, codes));
    delete w.frame;
}

void TestReplayView::zoomPanJumpAndFitAll() {
    ModalWatcher boxes;
    // Two channels of the counter, 60 000 scans at 10 kHz (6 s).
    QVERIFY(WriteRecording(Path("zoom.dat"), 0, 1, 1, 10000, 60000, CounterCode));
    ReplayWindow w = OpenReplay(Path("zoom.dat"), QSize(1100, 700));
    QVERIFY(w.opened());
    // True when channel 1 holds exactly count scans beginning at first. Vectors of different
    // length are unequal, so this checks the zoom width along with the position.
    auto shownFrom = [&](uint32_t first, uint32_t count) {
        std::vector<uint32_t> codes(count);
        for (uint32_t j = 0; j < count; ++j) codes[j] = CounterCode(first + j, 1);
        return w.view->Wave()->Channels()[1].samples == Volts(1, codes);
    };
    // A typed jump ("跳转到时间…") to 2.5 s: the trackbar and the position follow.
    boxes.onDialog = [](QWidget* dlg) {
        // Dialog controls carry their resource number as object name, which is how the tests find
        // them. A dialog without this field is not the jump dialog.
        auto* time = dlg->findChild<QLineEdit*>(QString::number(IDC_JUMP_TIME));
        if (time == nullptr) return false;
        time->setText(QStringLiteral("2.5"));
        static_cast<QDialog*>(dlg)->accept();
        return true;
    };
    QVERIFY(w.view->OnCommand(ID_SCOPE_JUMP));
    // 2.5 s at 10000 scans per second is scan 25000.
    QCOMPARE(w.view->Trackbar()->value(), 25000);
    QCOMPARE(w.Text(View::IDC_POSITION), QStringLiteral("25000"));
    QVERIFY(shownFrom(25000, 900));

    // The wheel over the waveform: 900 -> 720 scans around the middle; the
    // trackbar's range follows the narrower window.
    CDrawWave* wave = w.view->Wave();
    // The plot rectangle is worked out during painting, so a paint has to come before any mouse
    // position is derived from it.
    wave->grab();
    const DisplayRect& plot = wave->Readouts().plotRect;
    const QPointF mid(plot.left + plot.width() / 2.0, plot.top + plot.height() / 2 + 9);
    // An angle delta of 120 is one notch of an ordinary mouse wheel; positive means turned away
    // from the user, which zooms in here.
    QWheelEvent notch(mid, wave->mapToGlobal(mid), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(wave, &notch);
    QCOMPARE(w.view->Panel()->ViewSpan(), uint64_t(720));
    QCOMPARE(w.view->Trackbar()->maximum(), 60000 - 720);
    // The middle scan stays in place: narrowing 900 to 720 drops 180 scans, 90 on each side, so
    // the start moves from 25000 to 25090.
    QCOMPARE(w.view->Trackbar()->value(), 25090);
    QVERIFY(shownFrom(25090, 720));
    // Moving the trackbar keeps the zoom.
    w.view->Trackbar()->setValue(100);
    QVERIFY(shownFrom(100, 720));
    // A drag to the left shows later scans.
    const QPoint a(plot.left + plot.width() * 3 / 4, int(mid.y()));
    // From three quarters to one quarter of the plot is half its width, about 360 of the 720 scans
    // shown.
    const QPoint b(plot.left + plot.width() / 4, int(mid.y()));
    QTest::mousePress(wave, Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(wave, b);
    QTest::mouseRelease(wave, Qt::LeftButton, Qt::NoModifier, b);
    // The start should come out near 100 + 360 = 460. The bound of 400 leaves room for rounding to
    // whole pixels, and the next check uses the position actually reached.
    QVERIFY(w.view->Trackbar()->value() > 100 + 300);
    QVERIFY(shownFrom(uint32_t(w.view->Trackbar()->value()), 720));
    // "全部显示": all 60 000 scans at once, the trackbar has nowhere to go.
    QVERIFY(w.view->OnCommand(ID_SCOPE_FIT_ALL));
    QCOMPARE(w.view->Trackbar()->maximum(), 0);
    // Every scan has to be present as a sample of its own: at 60 000 scans the full view still
    // holds the plain data, not a min/max reduction.
    QVERIFY(shownFrom(0, 60000));
    // Seconds on the axis: 0 .. 6 s.
    QVERIFY(w.view->OnCommand(ID_SCOPE_AXIS_SECONDS));
    // Painted again after the change of unit, so that the ticks read below are those of the
    // seconds axis.
    wave->grab();
    QVERIFY(!wave->AxisTicks().empty());
    QVERIFY(wave->AxisTicks().back() <= 6.0 && wave->AxisTicks().back() >= 5.0);
    QCOMPARE(boxes.texts, QStringList());
    delete w.frame;
}

void TestReplayView::numericModes() {
    ModalWatcher boxes;
    // A file whose last window is short: 1000.5 scans of 2 channels.
    QByteArray bytes = HeaderBytes(0, 1, 1, 1000);
    // Codes alternate between the two channels: channel 0 holds the scan number and channel 1 the
    // scan number plus 100. The 2001st code belongs to channel 0 and begins a scan that never gets
    // its second half.
    for (uint32_t k = 0; k < 2001; ++k) PutLe32(bytes, (k / 2) % 8192 + (k % 2) * 100);
    QVERIFY(WriteBytes(Path("num.dat"), bytes));
    ReplayWindow w = OpenReplay(Path("num.dat"));
    QVERIFY(w.opened());
    // The half scan is not counted, so the last window starts at 1000 - 900 = 100 and never reads
    // the missing code.
    QCOMPARE(w.Text(View::IDC_POINTS), QStringLiteral("1000"));
    QCOMPARE(w.view->Trackbar()->maximum(), 100);
    CDigitDraw* digit = w.view->Digit();

    // Waveform and numbers take turns: showing one control hides the other, and the control shown
    // is filled for the current position.
    QVERIFY(w.view->OnCommand(View::ID_DIGIT_DISPLAY));
    QVERIFY(digit->isVisible());
    QVERIFY(!w.view->Wave()->isVisible());
    QCOMPARE(digit->Channels()[1].samples.size(), size_t(900));
    // The numeric control holds either volts in samples or raw values in codes, and the other list
    // is emptied. That is how these checks tell the two modes apart.
    QVERIFY(digit->Channels()[1].codes.empty());
    QCOMPARE(digit->Channels()[1].samples[0], Volts(1, {100})[0]);

    QVERIFY(w.view->OnCommand(View::ID_HEX_DISPLAY));
    QVERIFY(digit->Channels()[1].samples.empty());
    QCOMPARE(digit->Channels()[1].codes.size(), size_t(900));
    // Scan 5 of channel 1 is 5 + 100 = 105.
    QCOMPARE(digit->Channels()[1].codes[5], 105u);
    w.view->Trackbar()->setValue(100);
    QCOMPARE(digit->Channels()[0].codes[0], 100u);
    // The window at 100 ends at scan 100 + 899 = 999, the last complete one; channel 1 there holds
    // 1099.
    QCOMPARE(digit->Channels()[0].codes[899], 999u);
    QCOMPARE(digit->Channels()[1].codes[899], 1099u);

    // The waveform keeps the last data it was given while numbers are shown.
    QCOMPARE(w.view->Wave()->Channels()[0].samples[0], Volts(1, {0})[0]);

    QVERIFY(w.view->OnCommand(View::ID_VOLT_DISPLAY));
    QVERIFY(digit->Channels()[0].codes.empty());
    QCOMPARE(digit->Channels()[0].samples[0], Volts(1, {100})[0]);
    QVERIFY(w.view->OnCommand(View::ID_WAVE_DISPLAY));
    QVERIFY(w.view->Wave()->isVisible());
    QVERIFY(!digit->isVisible());
    // Going back to the waveform reloads it. It still held scan 0 from before the trackbar moved
    // and now has to start at scan 100.
    QCOMPARE(w.view->Wave()->Channels()[0].samples[0], Volts(1, {100})[0]);
    delete w.frame;
}

void TestReplayView::readouts() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("readout.dat"), 0, 3, 1, 10000, 3000, CounterCode));
    ReplayWindow w = OpenReplay(Path("readout.dat"));
    QVERIFY(w.opened());
    CDrawWave* wave = w.view->Wave();
    wave->grab();  // a paint, which the readouts are computed from
    QCOMPARE(wave->Readouts().pointsInView, 900u);
    w.view->UpdateReadouts();
    // Cursors at 0.2 and 0.8 of 900 points: samples 180 and 720.
    QCOMPARE(w.Text(View::IDC_X0), QStringLiteral("180"));
    QCOMPARE(w.Text(View::IDC_X1), QStringLiteral("720"));
    // The cursors are 720 - 180 = 540 scans apart, which at 10000 per second is 54 ms; the
    // frequency is the reciprocal, 1 / 0.054 = 18.52 Hz.
    QCOMPARE(w.Text(View::IDC_DX), QStringLiteral("54.00 ms"));
    QCOMPARE(w.Text(View::IDC_FREQ), QStringLiteral("18.52 Hz"));
    // On the scale from +10 V down to -10 V, a fifth of the way is 10 - 0.2 * 20 = 6 V and four
    // fifths is -6 V, hence the difference of 12.
    QCOMPARE(w.Text(View::IDC_Y0), QStringLiteral("6.000"));
    QCOMPARE(w.Text(View::IDC_Y1), QStringLiteral("-6.000"));
    QCOMPARE(w.Text(View::IDC_DY), QStringLiteral("12.00"));

    // X0 and X1 on the same sample.
    wave->SetCursor(CDrawWave::kCursorX0, 0.5);
    wave->SetCursor(CDrawWave::kCursorX1, 0.5);
    w.view->UpdateReadouts();
    QCOMPARE(w.Text(View::IDC_X0), QStringLiteral("450"));
    QCOMPARE(w.Text(View::IDC_DX), QStringLiteral("0.00 us"));
    // A zero time difference has no reciprocal, so the frequency shows the no-reading text while
    // the difference itself is still a valid 0.
    QCOMPARE(w.Text(View::IDC_FREQ), QString::fromLatin1(morvik::kNoReadingText));

    // The timer keeps them current on its own.
    wave->SetCursor(CDrawWave::kCursorX1, 0.6);  // sample 540: 9.00 ms
    // UpdateReadouts is deliberately not called here. 540 - 450 = 90 scans make 9.00 ms, and the
    // text may take up to ten seconds to appear, so a slow machine does not fail the test.
    QTRY_COMPARE_WITH_TIMEOUT(w.Text(View::IDC_DX), QStringLiteral("9.00 ms"), 10000);
    QCOMPARE(w.Text(View::IDC_FREQ), QStringLiteral("111.11 Hz"));

    // Two points or fewer shown: the readouts keep their last text.
    wave->SetDisplayLength(2);
    // The cursor moves as well, so a readout that was still being computed would change its text
    // and be noticed.
    wave->SetCursor(CDrawWave::kCursorX1, 0.9);
    w.view->UpdateReadouts();
    QCOMPARE(w.Text(View::IDC_DX), QStringLiteral("9.00 ms"));
    delete w.frame;
}

// A header with rate 0 opens normally, but scans can't be turned into time. Both time readouts
// show ERR, while X1 counts scans and needs no rate.
void TestReplayView::zeroRateReadsErr() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("rate0.dat"), 0, 0, 1, 0, 2000, CounterCode));
    ReplayWindow w = OpenReplay(Path("rate0.dat"));
    QVERIFY(w.opened());
    w.view->Wave()->grab();
    w.view->UpdateReadouts();
    QCOMPARE(w.Text(View::IDC_DX), QStringLiteral("ERR"));
    QCOMPARE(w.Text(View::IDC_FREQ), QStringLiteral("ERR"));
    QCOMPARE(w.Text(View::IDC_X1), QStringLiteral("720"));
    delete w.frame;
}

void TestReplayView::contextMenusAndChecks() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("menu.dat"), 0, 1, 1, 1000, 1000, CounterCode));
    ReplayWindow w = OpenReplay(Path("menu.dat"));
    QVERIFY(w.opened());
    // Writes each entry as number:text with * for a checked one and - for a separator, so one list
    // comparison covers order, wording and check marks.
    auto actionIds = [](QMenu* m) {
        QStringList ids;
        for (QAction* a : m->actions())
            ids << (a->isSeparator() ? QStringLiteral("-")
                                     : a->objectName() + ":" + a->text() + (a->isChecked() ? "*" : ""));
        return ids;
    };
    // CreateContextMenu takes a point in the view's coordinates, so the centre of the nested
    // waveform has to be mapped up to the view.
    const QPoint overDisplay = w.view->Wave()->mapTo(w.view, w.view->Wave()->rect().center());
    QMenu* m = w.view->CreateContextMenu(overDisplay);
    QVERIFY(m != nullptr);
    QCOMPARE(m->objectName(), QString::number(IDR_SCOPE_WAVE_MENU));
    // The window's own commands come first, as they always were; the scope
    // panel's follow after a separator.
    QCOMPARE(actionIds(m).mid(0, 7),
             (QStringList{"32782:波形显示*", "32783:数字显示", "-", "32772:选择显示波形", "32774:自动量程",
                          "32785:显示点数", "-"}));
    QVERIFY(actionIds(m).contains(QStringLiteral("32790:全部显示")));
    QVERIFY(actionIds(m).contains(QStringLiteral("32796:导出…")));
    // Choosing from the menu runs the command.
    m->findChild<QAction*>(QString::number(View::ID_AUTO_RANGE))->trigger();
    QVERIFY(w.view->Wave()->AutoRange());
    QVERIFY(w.view->IsCommandChecked(View::ID_AUTO_RANGE));
    // The menu belongs to the caller, who deletes it after use; an action has to be triggered
    // before that.
    delete m;
    QVERIFY(w.view->CreateContextMenu(QPoint(2, 2)) == nullptr);  // over the labels

    w.view->OnCommand(View::ID_DIGIT_DISPLAY);
    m = w.view->CreateContextMenu(overDisplay);
    QVERIFY(m != nullptr);
    QCOMPARE(m->objectName(), QString::number(IDR_SCOPE_DIGIT_MENU));
    QCOMPARE(actionIds(m).mid(0, 6), (QStringList{"32782:波形显示", "32783:数字显示*", "-",
                                                  "32789:十六进制显示", "32788:电压值显示*", "-"}));
    // Hexadecimal and volt display exclude each other: choosing one clears the other's check mark
    // and refills the numeric control with codes.
    m->findChild<QAction*>(QString::number(View::ID_HEX_DISPLAY))->trigger();
    delete m;
    QVERIFY(w.view->IsCommandChecked(View::ID_HEX_DISPLAY));
    QVERIFY(!w.view->IsCommandChecked(View::ID_VOLT_DISPLAY));
    QCOMPARE(w.view->Digit()->Channels()[0].codes.size(), size_t(900));
    // The command is a toggle: the menu switched automatic range on above, and this second call
    // switches it off even though the numbers are showing.
    w.view->OnCommand(View::ID_AUTO_RANGE);
    QVERIFY(!w.view->IsCommandChecked(View::ID_AUTO_RANGE));

    // A real right click over the control pops the menu up.
    w.view->OnCommand(View::ID_WAVE_DISPLAY);
    QContextMenuEvent click(QContextMenuEvent::Mouse, overDisplay, w.view->mapToGlobal(overDisplay));
    // sendEvent returns only when the handler is done, so the menu has to be popped up without
    // waiting for a choice; otherwise the test would hang here.
    QCoreApplication::sendEvent(w.view->Wave(), &click);
    // A menu popped up by the view is its child, which is how it can be found. It is closed again
    // so that it does not hold the input during the next step.
    QMenu* shown = w.view->findChild<QMenu*>(QString::number(IDR_SCOPE_WAVE_MENU));
    QVERIFY(shown != nullptr);
    shown->close();

    // Over the numeric control's own scroll bar the menu is still 315.
    w.view->OnCommand(View::ID_DIGIT_DISPLAY);
    w.view->Digit()->grab();  // a paint places the bars
    QScrollBar* vbar = w.view->Digit()->verticalScrollBar();
    QVERIFY(vbar->isVisibleTo(w.view->Digit()));
    const QPoint onBar(vbar->width() / 2, vbar->height() / 2);
    QContextMenuEvent barClick(QContextMenuEvent::Mouse, onBar, vbar->mapToGlobal(onBar));
    // The bar receives the click first, in its own coordinates. The view still has to end up
    // showing its menu instead of the scroll bar's standard one.
    QCoreApplication::sendEvent(vbar, &barClick);
    shown = w.view->findChild<QMenu*>(QString::number(IDR_SCOPE_DIGIT_MENU));
    QVERIFY(shown != nullptr);
    shown->close();
    QCOMPARE(boxes.texts, QStringList());
    delete w.frame;
}

void TestReplayView::channelSelectionDialog() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("sel.dat"), 2, 6, 1, 1000, 1000, CounterCode));
    ReplayWindow w = OpenReplay(Path("sel.dat"));
    QVERIFY(w.opened());
    QStringList listed;
    boxes.onDialog = [&](QWidget* d) {
        auto* dlg = qobject_cast<CDlgAIReplaySelLine*>(d);
        if (dlg == nullptr) return false;
        for (int k = 0; k < dlg->List()->count(); ++k) listed << dlg->List()->item(k)->text();
        // Odd channels off (first press), then OK.
        dlg->findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ODD))->click();
        dlg->findChild<QPushButton*>(QString::number(IDC_SEL_LINE_OK))->click();
        return true;
    };
    w.view->OnCommand(View::ID_SELECT_LINES);
    QCOMPARE(listed, (QStringList{"CH2", "CH3", "CH4", "CH5", "CH6"}));
    // Kept as a reference and read again after each later dialog, so it has to refer to the
    // control's own list and not to a copy.
    const auto& chs = w.view->Wave()->Channels();
    QVERIFY(chs[2].visible && !chs[3].visible && chs[4].visible && !chs[5].visible && chs[6].visible);
    // The numeric control keeps its own visibility.
    QVERIFY(w.view->Digit()->Channels()[3].visible);

    // Cancel changes nothing; pressing "所有通道" twice checks all again.
    boxes.onDialog = [&](QWidget* d) {
        auto* dlg = qobject_cast<CDlgAIReplaySelLine*>(d);
        if (dlg == nullptr) return false;
        // The list is altered before Cancel is pressed, to show that changes in the dialog reach
        // the waveform only through OK.
        dlg->findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ALL))->click();
        dlg->findChild<QPushButton*>(QString::number(IDC_SEL_LINE_CANCEL))->click();
        return true;
    };
    w.view->OnCommand(View::ID_SELECT_LINES);
    QVERIFY(chs[2].visible && !chs[3].visible);
    boxes.onDialog = [&](QWidget* d) {
        auto* dlg = qobject_cast<CDlgAIReplaySelLine*>(d);
        if (dlg == nullptr) return false;
        auto* all = dlg->findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ALL));
        all->click();
        all->click();
        // Enter and Escape do not close it.
        QTest::keyClick(dlg, Qt::Key_Escape);
        QTest::keyClick(dlg, Qt::Key_Return);
        // Had Escape closed the dialog, OK would stay unpressed, channels 3 and 5 would remain
        // hidden and the loop below would fail.
        if (!dlg->isVisible()) return true;
        dlg->findChild<QPushButton*>(QString::number(IDC_SEL_LINE_OK))->click();
        return true;
    };
    w.view->OnCommand(View::ID_SELECT_LINES);
    for (int c = 2; c <= 6; ++c) QVERIFY(chs[size_t(c)].visible);
    QCOMPARE(boxes.texts, QStringList());
    delete w.frame;
}

void TestReplayView::displayPointsDialog() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("len.dat"), 0, 0, 1, 1000, 1000, CounterCode));
    ReplayWindow w = OpenReplay(Path("len.dat"));
    QVERIFY(w.opened());
    QString shownLength;
    QString answer = QStringLiteral("300");
    // answer is captured by reference, so the same handler types 300 the first time and 0 the
    // second.
    boxes.onDialog = [&](QWidget* d) {
        auto* dlg = qobject_cast<morvik::CDlgModifyDrawLen*>(d);
        if (dlg == nullptr) return false;
        auto* edit = dlg->findChild<QLineEdit*>(QString::number(IDC_DRAW_LEN));
        shownLength = edit->text();
        edit->setText(answer);
        dlg->findChild<QPushButton*>(QString::number(IDOK))->click();
        return true;
    };
    w.view->OnCommand(View::ID_DISPLAY_POINTS);
    QCOMPARE(shownLength, QStringLiteral("900"));
    QCOMPARE(w.view->Wave()->DisplayLength(), 300u);
    answer = QStringLiteral("0");
    w.view->OnCommand(View::ID_DISPLAY_POINTS);
    QCOMPARE(shownLength, QStringLiteral("300"));
    // An entry of 0 means no limit and is stored as the largest 32-bit value, not as a length of
    // zero.
    QCOMPARE(w.view->Wave()->DisplayLength(), 0xFFFFFFFFu);
    // Only in waveform mode.
    w.view->OnCommand(View::ID_DIGIT_DISPLAY);
    // Cleared first, so a text still empty afterwards proves that no dialog opened.
    shownLength.clear();
    w.view->OnCommand(View::ID_DISPLAY_POINTS);
    QVERIFY(shownLength.isEmpty());
    delete w.frame;
}

void TestReplayView::sparseFileBeyond2G() {
    ModalWatcher boxes;
    const QString path = Path("huge.dat");
    QVERIFY(WriteBytes(path, HeaderBytes(0, 1, 1, 1000)));
    // Two channels, 2^31 + 10 points each: about 16 GiB, nearly all holes.
    const uint64_t points = (uint64_t(1) << 31) + 10;
    // Each scan takes 2 * 4 bytes after the 24-byte header. A file system that refuses such a
    // length says nothing about the window, so the test is skipped instead of failed.
    if (::truncate(QFile::encodeName(path).constData(), off_t(24 + points * 8)) != 0)
        QSKIP("the temporary file system cannot hold a sparse 16 GiB file");
    ReplayWindow w = OpenReplay(path);
    QVERIFY(w.opened());
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("单通道点数超过了2G，本程序只能回放到2G")});
    // The points field gives the real count, 2^31 + 10, although playback stops at 2^31 - 1.
    QCOMPARE(w.Text(View::IDC_POINTS), QStringLiteral("2147483658"));
    QCOMPARE(w.Text(View::IDC_LENGTH), QStringLiteral("16.00 Gb"));
    // The slider works with int, so the scans it covers are capped at 2147483647. Without the cap
    // the maximum would not fit.
    QCOMPARE(w.view->Trackbar()->maximum(), 2147483647 - 900);
    w.view->Trackbar()->setValue(w.view->Trackbar()->maximum());
    QCOMPARE(w.Text(View::IDC_POSITION), QStringLiteral("2147482747"));
    // This window begins at byte 24 + 2147482747 * 8 = 17179862000, so a full load proves that
    // file offsets are computed in 64 bits.
    QCOMPARE(w.view->Wave()->Channels()[1].samples.size(), size_t(900));
    delete w.frame;
}

// The header is checked once when the document opens and again when the window starts up. The file
// is removed or replaced between the two, so only the second check can notice.
void TestReplayView::fileGoneBeforeTheWindow() {
    ModalWatcher boxes;
    const QString path = Path("gone.dat");
    QVERIFY(WriteRecording(path, 0, 0, 1, 1000, 100, CounterCode));
    auto* doc = new CAIReplayDoc();
    QVERIFY(doc->OnOpenDocument(path));
    QCOMPARE(doc->GetPathName(), path);
    QVERIFY(QFile::remove(path));
    // The frame takes over the document and deletes itself on failure. The QPointer turns null at
    // that moment, which makes the closing observable without touching a dead object.
    QPointer<CAIReplayFrm> frame = new CAIReplayFrm(doc);
    frame->InitialUpdateFrame();
    frame->show();
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("打开文件错误")});
    QVERIFY(!frame->View()->IsShowingFile());
    // Closing happens through the event loop, after InitialUpdateFrame has returned, so the test
    // has to wait for it.
    QTRY_VERIFY(frame.isNull());  // the window closes itself

    // A file replaced by something else in between is refused the same way.
    QVERIFY(WriteRecording(path, 0, 0, 1, 1000, 100, CounterCode));
    doc = new CAIReplayDoc();
    QVERIFY(doc->OnOpenDocument(path));
    // First channel 9 and last channel 3: long enough to be read, but not a valid header.
    QVERIFY(WriteBytes(path, HeaderBytes(9, 3, 1, 1000)));
    frame = new CAIReplayFrm(doc);
    frame->InitialUpdateFrame();
    // texts still holds the message from the first half, so only the newest one is compared.
    QCOMPARE(boxes.texts.last(), QStringLiteral("不是可以回放的文件"));
    QTRY_VERIFY(frame.isNull());
}

void TestReplayView::layoutFollowsSize() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("layout.dat"), 0, 1, 1, 1000, 1000, CounterCode));
    ReplayWindow w = OpenReplay(Path("layout.dat"));
    QVERIFY(w.opened());
    w.view->resize(1000, 700);
    // Delivers pending resize and layout events before any geometry is read.
    QCoreApplication::processEvents();
    // Both controls sit in the scope panel; their places in the view count.
    auto inView = [&](QWidget* c) { return QRect(c->mapTo(w.view, QPoint(0, 0)), c->size()); };
    const QRect d = inView(w.view->Digit());
    // Both displays occupy the same rectangle, so switching between them moves nothing else in the
    // window.
    QCOMPARE(inView(w.view->Wave()), d);
    // Written as left + width because QRect::right() is one less than that for historical reasons;
    // the margins are 20 pixels at the right and 80 below.
    QCOMPARE(d.left() + d.width(), 1000 - 20);
    QCOMPARE(d.top() + d.height(), 700 - 80);
    const QRect bar = w.view->Trackbar()->geometry();
    QCOMPARE(bar.top(), 700 - 80 + 12);
    QCOMPARE(bar.left(), d.left());
    QCOMPARE(bar.left() + bar.width(), 1000 - 20);
    // The readout row: label, 3 pixels, edit, 15 pixels, next label ...
    const int ids[] = {View::IDC_X0_LABEL, View::IDC_X0, View::IDC_X1_LABEL,   View::IDC_X1,
                       View::IDC_DX_LABEL, View::IDC_DX, View::IDC_FREQ_LABEL, View::IDC_FREQ,
                       View::IDC_Y0_LABEL, View::IDC_Y0, View::IDC_Y1_LABEL,   View::IDC_Y1,
                       View::IDC_DY_LABEL, View::IDC_DY};
    int x = d.left();
    const int rowTop = bar.top() + bar.height() + 15;
    for (int k = 0; k < 14; ++k) {
        QWidget* c = w.view->findChild<QWidget*>(QString::number(ids[k]));
        QVERIFY(c != nullptr);
        QCOMPARE(c->x(), x);
        QCOMPARE(c->y(), rowTop);
        // Even entries are labels, followed by 3 pixels, and odd ones are fields, followed by 15.
        // Adding up real widths checks the row without fixing any width here.
        x += c->width() + (k % 2 == 0 ? 3 : 15);
    }
    delete w.frame;
}

void TestReplayView::closeButtonAndSeveralWindows() {
    ModalWatcher boxes;
    QVERIFY(WriteRecording(Path("a.dat"), 0, 0, 1, 1000, 1000, CounterCode));
    QVERIFY(WriteRecording(Path("b.dat"), 3, 5, 0, 2000, 3000, CounterCode));
    ReplayWindow a = OpenReplay(Path("a.dat"));
    ReplayWindow b = OpenReplay(Path("b.dat"));
    QVERIFY(a.opened() && b.opened());
    // Moving one window must not touch the other: position, loaded file and point count belong to
    // each window alone.
    b.view->Trackbar()->setValue(50);
    QCOMPARE(a.Text(View::IDC_POSITION), QStringLiteral("0"));
    QCOMPARE(b.Text(View::IDC_POSITION), QStringLiteral("50"));
    QCOMPARE(a.Text(View::IDC_POINTS), QStringLiteral("1000"));
    QCOMPARE(b.Text(View::IDC_POINTS), QStringLiteral("3000"));
    // Taken before the click, since the view that hands out the document is destroyed along with
    // the window.
    QPointer<CAIReplayDoc> docA = a.view->GetDocument();
    a.Find<QPushButton>(View::IDC_CLOSE)->click();
    QTRY_VERIFY(a.frame.isNull());
    // The document goes with its window; once the frame is gone, nothing may keep it alive.
    QVERIFY(docA.isNull());
    QVERIFY(b.opened());
    // Window b has to go on loading from its own file after a and its document are gone.
    b.view->Trackbar()->setValue(51);
    QCOMPARE(b.Text(View::IDC_POSITION), QStringLiteral("51"));
    delete b.frame;
}

QTEST_MAIN(TestReplayView)
#include "test_replay_view.moc"
