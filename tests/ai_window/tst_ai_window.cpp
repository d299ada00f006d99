// The AI window against a private simulated card: start, the two threads,
// stop, single mode, showing blocks, failures, recording and closing.
#include "ai_window_harness.h"
#include "window_thread.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QRegularExpression>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>

#include <QSet>
#include <QLayout>
#include <QStatusBar>
#include <QFontDatabase>
#include <QScopeGuard>
#include <QStyle>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "ai/ai_acquisition.h"
#include "ai/gui_values.h"
#include "display/measure_text.h"
#include "shell/fixed_splitter.h"
#include "ai/record_file.h"
#include "ai/sample_ring.h"
#include "dat_reader.h"
#include "digitdraw.h"
#include "drawwave.h"
#include "scope_panel.h"
#include <QWheelEvent>

using namespace aiwin_test;
using namespace morvik;

namespace {

// Short blocks keep the tests quick: 1000 scans at 10 kHz = 0.1 s.
void QuickSettings(CMorvikApp& app, int sampleMode) {
    app.settings.PerChSample = 1000;
    app.settings.SampleMode = sampleMode;
}

double VoltsOfCode(uint32_t code) { return code * 20.0 / 8191.0 - 10.0; }

struct Recording {
    QByteArray bytes;
    const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(bytes.constData()); }
    qsizetype codes() const { return (bytes.size() - 24) / 4; }
    uint32_t code(qsizetype i) const { return words()[6 + i]; }
};

Recording ReadRecording(const QString& path) {
    QFile f(path);
    Recording r;
    if (f.open(QIODevice::ReadOnly)) r.bytes = f.readAll();
    return r;
}

}  // namespace

class TstAiWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void layoutAndIdleState();
    void continuousRunShowsVolts();
    void shownBlockIsNeverRefilled();
    void singleModeReadsOneBlockAndReturnsToIdle();
    void stopTwiceInSingleMode();
    void stopEndsAReadThatWaitsForSamples();
    void startWithoutCardDoesNothing();
    void startAfterReplugOpensTheCardAgain();
    void configurationFailureShowsLibraryText();
    void stalledCardNeverHoldsTheWindowAtStart();
    void measurementBarReadings();
    void readoutsKeepTheRateOfTheShownRun();
    void readoutsFitAt1024Pixels();
    void storedChannelSelection();
    void numberModeAndContextMenus();
    void recordingContinuousCounter();
    void runStatusAndLiveZoom();
    void liveViewHoldsTheWholeBlock();
    void recordingSingleMode();
    void recordingCancelledDialogDoesNotRecord();
    void recordingFileCannotBeCreated();
    void recordingDiskFullAtHeader();
    void recordingWriteFailsMidRun();
    void recordingWriteFailsMidScan();
    void lostSamplesEndTheRunOrAreMarked_data();
    void lostSamplesEndTheRunOrAreMarked();
    void closingProgramDuringRun();
    void closingWindowDuringRun();
};

void TstAiWindow::initTestCase() {
    QVERIFY2(LoadLibraryOnce(), "libDQ4410_64.so could not be bound");
    std::signal(SIGXFSZ, SIG_IGN);  // file-size limit tests want EFBIG, not a signal
}

void TstAiWindow::layoutAndIdleState() {
    Harness h(1);
    QVERIFY(h.started);
    QVERIFY(h.frame);
    QVERIFY(h.Idle());
    QCOMPARE(h.frame->GetActiveDocument()->GetTitle(), QString("AI Ctrl"));
    // The summary of the defaults.
    auto* summary = h.frame->SetupView()->findChild<QPlainTextEdit*>(QString::number(IDC_AI_SUMMARY));
    QVERIFY(summary && summary->isReadOnly());
    QCOMPARE(summary->toPlainText(), BuildSettingsSummary(h.app->settings));
    // Rows: setup bar 35 high, display = client height - 80, bar the rest.
    h.frame->resize(900, 700);
    QTest::qWait(50);
    const QList<int> sizes = h.frame->Splitter()->sizes();
    QCOMPARE(sizes.size(), 3);
    QCOMPARE(sizes[0], 35);
    QCOMPARE(sizes[1], h.frame->Splitter()->height() - 80);
    // Both controls exist with their numbers; the waveform shows by default.
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(view->WaveCtrl() && view->WaveCtrl()->objectName() == QString::number(IDC_AI_WAVE_CTRL));
    QVERIFY(view->DigitCtrl() && view->DigitCtrl()->objectName() == QString::number(IDC_AI_DIGIT_CTRL));
    QVERIFY(view->WaveCtrl()->isVisible());
    QVERIFY(!view->DigitCtrl()->isVisible());
    QCOMPARE(view->WaveCtrl()->FixedMax(), 10.0);
    QCOMPARE(view->WaveCtrl()->FixedMin(), -10.0);
    for (int ch = 0; ch < 16; ++ch) QCOMPARE(view->WaveCtrl()->Channels()[ch].visible, ch <= 3);
    // "AI 校准": a card is open and nothing runs.
    QVERIFY(h.frame->IsCalibrationEnabled());
}

void TstAiWindow::continuousRunShowsVolts() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=dc:2.5", "ai1=dc:-5", "ai2=dc:0", "ai3=dc:7.5");
    QuickSettings(*h.app, 1);
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QVERIFY(!h.frame->IsCalibrationEnabled());
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 3; }));
    CDrawWave* wave = view->WaveCtrl();
    const double expected[4] = {2.5, -5.0, 0.0, 7.5};
    for (int ch = 0; ch < 4; ++ch) {
        const WaveChannel& rec = wave->Channels()[ch];
        QCOMPARE(rec.samples.size(), size_t(1000));  // continuous: at most 1000 shown
        QCOMPARE(rec.points.size(), rec.samples.size());
        QVERIFY(!rec.statsValid || rec.maximum <= expected[ch] + 0.01);
        for (double v : rec.samples)
            QVERIFY2(std::fabs(v - expected[ch]) < 0.01, qPrintable(QString::number(v)));
    }
    // The acquisition thread moves the main frame's activity indicator.
    QVERIFY(WaitUntil([&] { return h.app->GetMainFrame()->ProgressPane()->value() > 0; }, 5000));
    // Channels not acquired keep their one placeholder value.
    QCOMPARE(wave->Channels()[5].samples.size(), size_t(1));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    QVERIFY(!h.SaveBox()->isChecked());
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    QVERIFY(h.frame->IsCalibrationEnabled());
    QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
}

// Small blocks come round the 32 slots in a fraction of a second. The
// window reads the newest block under a hold (as the display view does while
// it converts one); however long it holds it, the acquisition thread fills
// other slots, so no picture is made of two blocks.
void TstAiWindow::shownBlockIsNeverRefilled() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 1);
    h.app->settings.PerChSample = 50;  // 200 blocks a second
    h.Button(IDC_AI_START)->click();
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 2; }));
    const AcquisitionContext* acq = h.frame->Acquisition();
    {
        const CSlotReadHold hold;
        QVERIFY(hold.Held());
        const uint32_t* slot = g_SampleRing.Slot(hold.Slot());
        const std::vector<uint32_t> copy(slot, slot + acq->blockSamples);
        const uint32_t before = acq->blocksRead.load();
        QVERIFY(WaitUntil([&] { return acq->blocksRead.load() - before > 3 * SampleRing::kSlotCount; }));
        QVERIFY(std::equal(copy.begin(), copy.end(), slot));
    }
    // Every picture is one block: each channel counts up by one per scan
    // (one wrap at most).
    const double step = 20.0 / 8191.0;
    for (int picture = 0; picture < 5; ++picture) {
        const int shown = view->BlocksShown();
        QVERIFY(WaitUntil([&] { return view->BlocksShown() > shown; }));
        for (int ch = 0; ch < 4; ++ch) {
            const WaveChannel& rec = view->WaveCtrl()->Channels()[ch];
            QCOMPARE(rec.samples.size(), size_t(50));
            int jumps = 0;
            for (size_t j = 1; j < rec.samples.size(); ++j)
                if (std::fabs(rec.samples[j] - rec.samples[j - 1] - step) > 1e-9) ++jumps;
            QVERIFY2(jumps <= 1, qPrintable(QString::number(jumps)));
        }
    }
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    QVERIFY(h.watcher.messages.isEmpty());
}

void TstAiWindow::singleModeReadsOneBlockAndReturnsToIdle() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 0);
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QVERIFY(WaitUntil([&] { return h.Idle(); }));
    QVERIFY(h.NoThreads());
    CAIDigitWaveView* view = h.frame->DisplayView();
    QCOMPARE(view->BlocksShown(), 1);
    QCOMPARE(h.frame->Acquisition()->blocksRead.load(), 1u);
    // Single mode shows the whole block: consecutive codes, grouped order.
    const WaveChannel& rec = view->WaveCtrl()->Channels()[2];
    QCOMPARE(rec.samples.size(), size_t(1000));
    const double step = 20.0 / 8191.0;
    int rising = 0;
    for (size_t j = 1; j < rec.samples.size(); ++j)
        if (std::fabs(rec.samples[j] - rec.samples[j - 1] - step) < 1e-9) ++rising;
    QVERIFY2(rising >= 998, qPrintable(QString::number(rising)));  // at most one wrap
    QTest::qWait(300);
    QCOMPARE(view->BlocksShown(), 1);
    QVERIFY(h.watcher.messages.isEmpty());
}

void TstAiWindow::stopTwiceInSingleMode() {
    Harness h(1);
    QVERIFY(h.frame);
    // An external trigger that never comes: the block never arrives.
    QuickSettings(*h.app, 0);
    h.app->settings.IsTrigEx = 1;
    h.app->settings.TrigMode = 1;
    h.app->settings.ReadTimeout = 1.0;
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QTest::qWait(200);
    h.Button(IDC_AI_STOP)->click();  // first stop, from the button
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    // The display thread's own WM_ACQ_ENDED arrives afterwards: harmless.
    QTest::qWait(500);
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    h.frame->SetupView()->SendMessage(WM_ACQ_ENDED);  // and once more by hand
    QVERIFY(h.Idle());
    QVERIFY(WaitUntil([] { return LiveAcquisitionThreads() == 0; }, 10000));
    QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
}

void TstAiWindow::stopEndsAReadThatWaitsForSamples() {
    Harness h(1);
    QVERIFY(h.frame);
    // The read would wait 8 s for samples that never come (the trigger does
    // not come); "停止" ends it at once through the library's stop instead
    // of waiting seconds on the window thread first.
    QuickSettings(*h.app, 1);
    h.app->settings.IsTrigEx = 1;
    h.app->settings.TrigMode = 1;
    h.app->settings.ReadTimeout = 8.0;
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QTest::qWait(500);  // the thread is in its read by now
    QElapsedTimer t;
    t.start();
    h.Button(IDC_AI_STOP)->click();
    const qint64 waited = t.elapsed();
    qInfo("stop returned after %lld ms", waited);
    QVERIFY2(waited < 2500, qPrintable(QString::number(waited)));
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    // The thread has ended, not been left behind in its read.
    QVERIFY(WaitUntil([] { return LiveAcquisitionThreads() == 0; }, 2000));
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    QTest::qWait(200);
    QVERIFY(h.Idle());
    QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
}

void TstAiWindow::startWithoutCardDoesNothing() {
    Harness h(0);
    QVERIFY(h.started);  // slot 0 goes on without a card
    QVERIFY(h.frame);
    QCOMPARE(h.watcher.messages.size(), 1);  // the start-up's "no card" box
    h.watcher.messages.clear();
    QVERIFY(!h.frame->IsCalibrationEnabled());
    h.Button(IDC_AI_START)->click();
    QTest::qWait(300);
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    QVERIFY(h.frame->Acquisition() == nullptr);
    QVERIFY(h.watcher.messages.isEmpty());
}

// A handle never outlives an unplug: after the card is back, "开始" opens it
// again (same index, same identity) instead of failing until a restart.
void TstAiWindow::startAfterReplugOpensTheCardAgain() {
    Harness h(1);
    QVERIFY(h.frame);
    QuickSettings(*h.app, 1);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 1; }));
    const HANDLE before = h.app->deviceHandle;

    h.sim->simctl("unplug", "0");
    // The run ends with the library's text.
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads() && !h.watcher.messages.isEmpty(); }, 15000));
    QCOMPARE(h.watcher.messages, QStringList{LibraryErrorText(DQ4410_ERR_DEVICE)});
    h.watcher.messages.clear();

    // Still unplugged: the start says what is wrong and how to go on.
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty(); }, 5000));
    QCOMPARE(h.watcher.messages, QStringList{QString::fromUtf8(kMsgCardGone).arg(0)});
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    h.watcher.messages.clear();

    h.sim->simctl("plug", "0");
    const int shown = h.frame->DisplayView()->BlocksShown();
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() > shown; }, 15000));
    QVERIFY(h.app->HasDevice());
    QVERIFY(h.CardRunning());
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
    QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
    qInfo("handle before the unplug %p, after %p", before, h.app->deviceHandle);
}

void TstAiWindow::configurationFailureShowsLibraryText() {
    Harness h(1);
    QVERIFY(h.frame);
    h.app->settings.Range = 7;  // only possible through edited settings
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty(); }, 5000));
    QCOMPARE(h.watcher.messages.size(), 1);
    QCOMPARE(h.watcher.messages.first(), LibraryErrorText(DQ4410_ERR_RANGE));
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    QVERIFY(!h.CardRunning());
}

// A card whose command pipe stalls: the start's configuration gives up
// within the library's request time-out on the acquisition thread while the
// window goes on running its events, then the run ends with the message.
void TstAiWindow::stalledCardNeverHoldsTheWindowAtStart() {
    Harness h(1);
    QVERIFY(h.frame);
    h.sim->simctl("fault", "0", "0", "stall");
    // Clicked from the event loop, so a click that blocks counts as a stall.
    QTimer::singleShot(0, h.Button(IDC_AI_START), &QAbstractButton::click);
    const qint64 stall = LongestStall(3000);
    QVERIFY2(stall < 1000, qPrintable(QString::number(stall)));
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty() && h.Idle(); }, 15000));
    QCOMPARE(h.watcher.messages.size(), 1);
    QCOMPARE(h.watcher.messages.first(), LibraryErrorText(DQ4410_ERR_DEVICE));
    QVERIFY(WaitUntil([&] { return h.NoThreads(); }, 5000));
    // Once the card answers again, a start runs as usual.
    h.sim->simctl("fault", "0", "0", "none");
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.CardRunning(); }, 10000));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }, 10000));
    QCOMPARE(h.watcher.messages.size(), 1);
}

void TstAiWindow::measurementBarReadings() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=dc:1", "ai1=dc:-2", "ai2=dc:3", "ai3=dc:4");
    QuickSettings(*h.app, 0);
    h.app->settings.PerChSample = 1000;
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle(); }));
    CAIInfoView* info = h.frame->InfoView();
    QComboBox* list = info->ChannelList();
    QCOMPARE(list->count(), 4);
    QCOMPARE(list->currentText(), QString("0"));
    list->setCurrentIndex(1);  // channel 1
    // The cursors at 0.2 and 0.8 of 1000 points at 10 kHz: 600 points apart.
    QVERIFY(WaitUntil([&] { return info->Field(IDC_INFO_X1)->text() == "800"; }, 5000));
    QCOMPARE(info->Field(IDC_INFO_X0)->text(), QString("200"));
    QCOMPARE(info->Field(IDC_INFO_DX)->text(), QString("60.00 ms"));
    QCOMPARE(info->Field(IDC_INFO_INV_DX)->text(), QString("16.67 Hz"));
    QVERIFY(WaitUntil([&] { return info->Field(IDC_INFO_VMAX)->text().startsWith("-2.00"); }, 5000));
    QCOMPARE(info->Field(IDC_INFO_VMIN)->text().left(5), QString("-2.00"));
    QCOMPARE(info->Field(IDC_INFO_VPP)->text(), QString("0.000"));
    // Fixed ±10 V scale: Y cursors at 0.2 and 0.8 read 6 V and -6 V.
    QCOMPARE(info->Field(IDC_INFO_Y0)->text(), QString("6.000"));
    QCOMPARE(info->Field(IDC_INFO_Y1)->text(), QString("-6.000"));
    QCOMPARE(info->Field(IDC_INFO_DY)->text(), QString("12.00"));
    // Coinciding cursors give a sensible text, not a failure.
    h.frame->DisplayView()->WaveCtrl()->SetCursor(CDrawWave::kCursorX1, 0.2);
    QVERIFY(WaitUntil([&] { return info->Field(IDC_INFO_DX)->text() == "0.00 us"; }, 5000));
    QCOMPARE(info->Field(IDC_INFO_INV_DX)->text(), QString(kNoReadingText));
    // The chosen channel is stored when the bar is destroyed.
    list->setCurrentIndex(3);
    const QString ini = CMorvikApp::ProfilePath(h.app->InstanceName());
    h.Exit();
    QSettings s(ini, QSettings::IniFormat);
    QCOMPARE(s.value("QL_Gui/AI_WAVE_Sel_Index").toInt(), 3);
}

// The readouts describe the samples shown: a rate chosen since, or a start
// that failed, does not recompute them.
void TstAiWindow::readoutsKeepTheRateOfTheShownRun() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=dc:1", "ai1=dc:-2", "ai2=dc:3", "ai3=dc:4");
    QuickSettings(*h.app, 0);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
    CAIInfoView* info = h.frame->InfoView();
    QVERIFY(WaitUntil([&] { return info->Field(IDC_INFO_DX)->text() == "60.00 ms"; }, 5000));

    // A new rate in the settings: the shown block still was read at 10 kHz.
    h.app->settings.Rate = 20000;
    QTest::qWait(300);
    QCOMPARE(info->Field(IDC_INFO_DX)->text(), QString("60.00 ms"));

    // A rate the card refuses (only possible through edited settings): the
    // start fails with the library's text and the readouts stay.
    h.app->settings.Rate = 100000;
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty() && h.Idle() && h.NoThreads(); }, 10000));
    QCOMPARE(h.watcher.messages, QStringList{LibraryErrorText(DQ4410_ERR_FREQUENCY)});
    QTest::qWait(300);
    QCOMPARE(info->Field(IDC_INFO_DX)->text(), QString("60.00 ms"));
    QCOMPARE(info->Field(IDC_INFO_INV_DX)->text(), QString("16.67 Hz"));
    // Showing the block again (numbers, then waves) takes it as it was read.
    CAIDigitWaveView* view = h.frame->DisplayView();
    view->OnCommand(ID_AI_DIGIT_MODE);
    view->OnCommand(ID_AI_VOLT_MODE);
    const DigitChannel& ch1 = view->DigitCtrl()->Channels()[1];
    QCOMPARE(ch1.samples.size(), size_t(1000));
    QVERIFY(std::fabs(ch1.samples[500] - -2.0) < 0.01);
    view->OnCommand(ID_AI_WAVE_MODE);
}

// The frame at 1024 x 768: every reading of the measurement bar is shown
// whole, from its first character (△X "38.40 ms", not ".40 ms").
void TstAiWindow::readoutsFitAt1024Pixels() {
    // The program's own face and size (Morvik picks Noto Sans CJK at 9 pt).
    const QFont before = QApplication::font();
    if (QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")))
        QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 9));
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    Harness h(1);
    QVERIFY(h.frame);
    CMainFrame* main = h.app->GetMainFrame();
    main->showNormal();
    main->resize(1024, 768);
    h.Set("ai0=dc:-9.5", "ai1=dc:9.5", "ai2=dc:3", "ai3=dc:4");
    QuickSettings(*h.app, 0);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
    CAIInfoView* info = h.frame->InfoView();
    QVERIFY(info->width() <= 1024);
    h.frame->DisplayView()->WaveCtrl()->SetCursor(CDrawWave::kCursorX1, 0.584);
    QVERIFY(WaitUntil([&] { return info->Field(IDC_INFO_DX)->text() == "38.40 ms"; }, 5000));
    QCOMPARE(info->Field(IDC_INFO_INV_DX)->text(), QString("26.04 Hz"));

    auto fits = [](QLineEdit* edit, const QString& text) {
        const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
        const int room = edit->width() - 2 * frame - 2 * 2;
        return edit->fontMetrics().horizontalAdvance(text) <= room;
    };
    const int ids[] = {IDC_INFO_VPP, IDC_INFO_VMAX,   IDC_INFO_VMIN, IDC_INFO_X0, IDC_INFO_X1,
                       IDC_INFO_DX,  IDC_INFO_INV_DX, IDC_INFO_Y0,   IDC_INFO_Y1, IDC_INFO_DY};
    for (int id : ids) {
        QLineEdit* edit = info->Field(id);
        QVERIFY2(fits(edit, edit->text()), qPrintable(QString("%1: %2").arg(id).arg(edit->text())));
        QCOMPARE(edit->cursorPosition(), 0);  // shown from its first character
        QVERIFY(edit->geometry().right() < info->width());
    }
    // The widest readings each field meets in use fit as well.
    const QList<QPair<int, QString>> widest = {{IDC_INFO_VPP, "20.000"},        {IDC_INFO_VMAX, "-10.000"},
                                               {IDC_INFO_VMIN, "-10.000"},      {IDC_INFO_X0, "99999"},
                                               {IDC_INFO_X1, "99999"},          {IDC_INFO_DX, "999.99 ms"},
                                               {IDC_INFO_INV_DX, "999.99 KHz"}, {IDC_INFO_Y0, "-10.000"},
                                               {IDC_INFO_Y1, "-10.000"},        {IDC_INFO_DY, "20.00"}};
    for (const auto& w : widest)
        QVERIFY2(fits(info->Field(w.first), w.second),
                 qPrintable(QString("%1: %2").arg(w.first).arg(w.second)));

    // The status bar: a long run's line and the lost-samples message beside
    // it both fit, the message left of the run's line and the progress pane.
    h.frame->RunStatus()->setText(CAIFrame::RunStatusText(359999000, 999999999, qint64(999) << 30, 9999));
    QStatusBar* bar = main->statusBar();
    bar->layout()->activate();
    QCoreApplication::processEvents();
    const QString gap = QString::fromUtf8(kMsgGapMarked)
                            .arg(9999)
                            .arg(qulonglong(999999999))
                            .arg(LibraryErrorText(DQ4410_ERR_AI_OVERFLOW));
    main->ShowRunMessage(gap);
    QCOMPARE(bar->currentMessage(), gap);  // whole, not cut
    const int room = h.frame->RunStatus()->geometry().left() - bar->contentsRect().left();
    QVERIFY2(bar->fontMetrics().horizontalAdvance(gap) <= room,
             qPrintable(QString("%1 > %2").arg(bar->fontMetrics().horizontalAdvance(gap)).arg(room)));
    // A message longer than its room is cut, never drawn under the widgets.
    const QString longer = gap + gap;
    main->ShowRunMessage(longer);
    QVERIFY(bar->fontMetrics().horizontalAdvance(bar->currentMessage()) <= room);
    QCOMPARE(bar->toolTip(), longer);
    bar->clearMessage();
}

void TstAiWindow::storedChannelSelection() {
    {
        // Stored 7 with channels 0..3: the first fill selects nothing, the
        // refill at once takes that as 0 and shows channel 0.
        Harness h(1, {{"QL_Gui/AI_WAVE_Sel_Index", 7}});
        QVERIFY(h.frame);
        QCOMPARE(h.frame->InfoView()->ChannelList()->currentText(), QString("0"));
    }
    {
        // With FirstCh 2 the list stays without selection.
        Harness h(1, {{"QL_Gui/AI_WAVE_Sel_Index", 7}, {"DQ4410/FirstCh", 2}});
        QVERIFY(h.frame);
        QComboBox* list = h.frame->InfoView()->ChannelList();
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->currentIndex(), -1);
        QCOMPARE(h.frame->InfoView()->ShownChannel(), 0);
    }
    {
        // A stored channel that is acquired is selected.
        Harness h(1, {{"QL_Gui/AI_WAVE_Sel_Index", 2}});
        QVERIFY(h.frame);
        QCOMPARE(h.frame->InfoView()->ChannelList()->currentText(), QString("2"));
    }
}

void TstAiWindow::numberModeAndContextMenus() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=dc:2.5", "ai1=dc:-5", "ai2=dc:0", "ai3=dc:7.5");
    QuickSettings(*h.app, 0);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle(); }));
    CAIDigitWaveView* view = h.frame->DisplayView();

    std::unique_ptr<QMenu> menu(view->BuildContextMenu(nullptr));
    QCOMPARE(menu->objectName(), QString::number(IDR_AI_WAVE_MENU));
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text();
    // The two modes, a separator, then the commands of the mode; the scope
    // panel's own commands follow after another separator.
    QCOMPARE(texts.mid(0, 7),
             (QStringList{"波形显示", "数字显示", "", "选择显示波形", "自动量程", "显示点数", ""}));
    QVERIFY(texts.contains(QStringLiteral("全部显示")));
    QVERIFY(menu->actions()[2]->isSeparator());
    QVERIFY(menu->actions()[0]->isChecked());
    QVERIFY(!menu->actions()[1]->isChecked());
    QVERIFY(!menu->actions()[4]->isChecked());
    view->OnCommand(ID_AI_AUTO_RANGE);
    menu.reset(view->BuildContextMenu(nullptr));
    QVERIFY(menu->actions()[4]->isChecked());
    QVERIFY(view->WaveCtrl()->AutoRange());

    // Numbers while stopped: the last block is shown at once, in hex.
    menu->actions()[1]->trigger();
    QCOMPARE(view->ViewDrawMode(), 0);
    QVERIFY(view->DigitCtrl()->isVisible());
    QVERIFY(!view->WaveCtrl()->isVisible());
    const DigitChannel& d0 = view->DigitCtrl()->Channels()[0];
    QCOMPARE(d0.codes.size(), size_t(1000));
    QVERIFY(d0.samples.empty());
    QVERIFY(std::fabs(VoltsOfCode(d0.codes[10]) - 2.5) < 0.01);

    menu.reset(view->BuildContextMenu(nullptr));
    QCOMPARE(menu->objectName(), QString::number(IDR_AI_DIGIT_MENU));
    texts.clear();
    for (QAction* a : menu->actions()) texts << a->text();
    QCOMPARE(texts.mid(0, 6), (QStringList{"波形显示", "数字显示", "", "十六进制显示", "电压值显示", ""}));
    QVERIFY(menu->actions()[2]->isSeparator());
    QVERIFY(menu->actions()[1]->isChecked());
    QVERIFY(menu->actions()[3]->isChecked());
    QVERIFY(!menu->actions()[4]->isChecked());
    menu->actions()[4]->trigger();  // volts
    const DigitChannel& d1 = view->DigitCtrl()->Channels()[1];
    QVERIFY(d1.codes.empty());
    QCOMPARE(d1.samples.size(), size_t(1000));
    QVERIFY(std::fabs(d1.samples[0] + 5.0) < 0.01);
    menu.reset(view->BuildContextMenu(nullptr));
    QVERIFY(!menu->actions()[3]->isChecked());
    QVERIFY(menu->actions()[4]->isChecked());

    // The choices are stored when the view is destroyed, and read back.
    const QString ini = CMorvikApp::ProfilePath(h.app->InstanceName());
    h.Exit();
    {
        QSettings s(ini, QSettings::IniFormat);
        QCOMPARE(s.value("QL_Gui/ViewDrawMode").toInt(), 0);
        QCOMPARE(s.value("QL_Gui/LsbDrawMode").toInt(), 0);
    }
}

void TstAiWindow::recordingContinuousCounter() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 1);
    const QString path = h.config.filePath("run.dat");
    h.watcher.nextFile = path;
    h.SaveBox()->click();  // ticks the box and answers the save dialog
    QVERIFY(h.SaveBox()->isChecked());
    QCOMPARE(h.watcher.fileDialogs, 1);
    QCOMPARE(h.frame->RecordPath(), path);
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QVERIFY(WaitUntil([&] { return h.frame->Acquisition()->blocksRead.load() >= 8; }));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    QVERIFY(!h.SaveBox()->isChecked());
    QVERIFY(!h.frame->HasPendingRecording());  // the next run needs a new choice
    // The first 5 s of a recording are not shown.
    QCOMPARE(h.frame->DisplayView()->BlocksShown(), 0);

    const Recording r = ReadRecording(path);
    // The run's status line keeps its last figures: every scan read, and the
    // file's size as it stands on disk.
    const AcquisitionContext* acq = h.frame->Acquisition();
    QCOMPARE(acq->bytesRecorded.load(), uint64_t(r.bytes.size()));
    QCOMPARE(acq->scansRead.load(), uint64_t(r.bytes.size() - 24) / 16);
    QVERIFY(h.frame->RunStatus() != nullptr);
    QCOMPARE(h.frame->RunStatus()->text().section(QStringLiteral("  "), 1, 3),
             CAIFrame::RunStatusText(0, acq->scansRead.load(), r.bytes.size(), 0)
                 .section(QStringLiteral("  "), 1, 3));
    const auto header = BuildRecordHeader(0, 3, 1, 10000);
    QCOMPARE(r.bytes.left(24), QByteArray(reinterpret_cast<const char*>(header.data()), 24));
    const qsizetype blockBytes = 4 * 1000 * 4;
    QCOMPARE((r.bytes.size() - 24) % blockBytes, qsizetype(0));
    const qsizetype blocks = (r.bytes.size() - 24) / blockBytes;
    QVERIFY2(blocks >= 8, qPrintable(QString::number(blocks)));
    QVERIFY(blocks <= qsizetype(h.frame->Acquisition()->blocksRead.load()));
    // Scan order, every channel counting up by one per scan: nothing lost or repeated.
    const qsizetype scans = r.codes() / 4;
    for (qsizetype s = 1; s < scans; ++s)
        for (int c = 0; c < 4; ++c) QCOMPARE(r.code(s * 4 + c), (r.code((s - 1) * 4 + c) + 1) % 8192);
    QVERIFY(h.watcher.messages.isEmpty());

    // A second run without a new choice does not record.
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 1; }));
    h.Button(IDC_AI_STOP)->click();
    QCOMPARE(QFileInfo(path).size(), r.bytes.size());
}

void TstAiWindow::runStatusAndLiveZoom() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 1);
    // The line's texts: elapsed time, scans, size with its unit, gaps.
    QCOMPARE(CAIFrame::RunStatusText(3723000, 120000, -1, 0),
             QStringLiteral("采集 01:02:03  扫描数 120000  存盘 未存盘  溢出/间隙 0"));
    QCOMPARE(CAIFrame::RunStatusText(999, 5, 1536, 2).section(QStringLiteral("  "), 2, 3),
             QStringLiteral("存盘 1.50 KB  溢出/间隙 2"));
    QCOMPARE(CAIFrame::RunStatusText(0, 0, 3 << 20, 0).section(QStringLiteral("  "), 2, 2),
             QStringLiteral("存盘 3.00 MB"));

    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 2; }));
    // During the run the line counts the scans read, without a file.
    QVERIFY(WaitUntil([&] {
        const QString t = h.frame->RunStatus()->text();
        return t.contains(QStringLiteral("存盘 未存盘")) && !t.contains(QStringLiteral("扫描数 0 "));
    }));

    // Wheel zoom on the live waveform: the next blocks keep the window.
    CDrawWave* wave = view->WaveCtrl();
    wave->grab();
    const DisplayRect& plot = wave->Readouts().plotRect;
    const QPointF at(plot.left + plot.width() / 2, plot.top + plot.height() / 2 + 9);
    QWheelEvent notch(at, wave->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(wave, &notch);
    CScopePanel* panel = view->Panel();
    QCOMPARE(panel->ViewSpan(), uint64_t(640));  // 1000 / 1.25 / 1.25
    const int shown = view->BlocksShown();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= shown + 2; }));
    QCOMPARE(wave->Channels()[0].samples.size(), size_t(640));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    QVERIFY(!h.frame->RunStatus()->text().contains(QStringLiteral("扫描数 0 ")));

    // The visible range of the last block to CSV: 640 scans of counters.
    const QString csv = h.config.filePath(QStringLiteral("live.csv"));
    QVERIFY(panel->ExportCsv(csv, panel->VisibleRange()));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.contains(QStringLiteral("time_s,ai0_V,ai1_V,ai2_V,ai3_V")));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^[^#]"))).size(), 1 + 640);
    // "全部显示" from the menu shows the whole block again.
    std::unique_ptr<QMenu> menu(view->BuildContextMenu(nullptr));
    menu->findChild<QAction*>(QString::number(ID_SCOPE_FIT_ALL))->trigger();
    QCOMPARE(wave->Channels()[0].samples.size(), size_t(1000));
    QVERIFY(h.watcher.messages.isEmpty());
}

void TstAiWindow::liveViewHoldsTheWholeBlock() {
    // Blocks of 5000 scans: the plain view shows the first 1000 as before;
    // "全部显示", the statistics and the cursors cover the whole block.
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 1);
    h.app->settings.PerChSample = 5000;
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 2; }));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    CDrawWave* wave = view->WaveCtrl();
    CScopePanel* panel = view->Panel();
    QCOMPARE(wave->Channels()[0].samples.size(), size_t(1000));
    QCOMPARE(panel->Source()->Facts().length, uint64_t(5000));
    panel->OnCommand(ID_SCOPE_FIT_ALL);
    QCOMPARE(wave->Channels()[0].samples.size(), size_t(5000));
    const std::vector<ScopeChannelStats> stats = panel->Statistics();
    QVERIFY(!stats.empty());
    QCOMPARE(stats[0].count, uint64_t(5000));
    // Counters rise by one a scan: the block's extremes are 5000 apart
    // unless it wrapped at 8192.
    wave->SetCursor(CDrawWave::kCursorX0, 0.0);
    wave->SetCursor(CDrawWave::kCursorX1, 1.0);
    wave->grab();
    QCOMPARE(panel->CursorScan(1.0) - panel->CursorScan(0.0), uint64_t(5000));
    QVERIFY(h.watcher.messages.isEmpty());
}

void TstAiWindow::recordingSingleMode() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 0);
    const QString path = h.config.filePath("one.dat");
    h.frame->SetRecordPath(path);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle(); }));
    const Recording r = ReadRecording(path);
    QCOMPARE(r.bytes.size(), qsizetype(24 + 1000 * 4 * 4));
    for (qsizetype s = 1; s < 1000; ++s)
        for (int c = 0; c < 4; ++c) QCOMPARE(r.code(s * 4 + c), (r.code((s - 1) * 4 + c) + 1) % 8192);
    // Shown once, from the scan-ordered block.
    QCOMPARE(h.frame->DisplayView()->BlocksShown(), 1);
    const WaveChannel& rec = h.frame->DisplayView()->WaveCtrl()->Channels()[3];
    QCOMPARE(rec.samples.size(), size_t(1000));
    QCOMPARE(rec.samples[0], VoltsOfCode(r.code(3)));
    QCOMPARE(rec.samples[999], VoltsOfCode(r.code(999 * 4 + 3)));
}

void TstAiWindow::recordingCancelledDialogDoesNotRecord() {
    Harness h(1);
    QVERIFY(h.frame);
    QuickSettings(*h.app, 0);
    h.watcher.nextFile.clear();
    h.SaveBox()->click();
    QCOMPARE(h.watcher.fileDialogs, 1);
    // No file chosen: the box does not stay ticked, so it never promises a
    // recording that will not be made.
    QVERIFY(!h.SaveBox()->isChecked());
    QVERIFY(!h.frame->HasPendingRecording());
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
    QCOMPARE(h.frame->Acquisition()->saving.load(), 0);
    QCOMPARE(h.frame->Acquisition()->blocksRead.load(), 1u);
    QVERIFY(h.watcher.messages.isEmpty());

    // A ticked box without a file refuses the start with a message.
    h.SaveBox()->setChecked(true);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty(); }, 5000));
    QCOMPARE(h.watcher.messages, QStringList{QString::fromUtf8(kMsgNoRecordFile)});
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    QCOMPARE(h.frame->Acquisition()->blocksRead.load(), 1u);  // still the first run's context
    QVERIFY(!h.CardRunning());
}

void TstAiWindow::recordingFileCannotBeCreated() {
    Harness h(1);
    QVERIFY(h.frame);
    QuickSettings(*h.app, 1);
    h.frame->SetRecordPath(h.config.filePath("missing/folder/run.dat"));
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty(); }, 5000));
    QCOMPARE(h.watcher.messages, QStringList{"创建存盘文件失败"});
    // Nothing is acquired, and the bar stays running until "停止".
    QTest::qWait(300);
    QVERIFY(h.Running());
    QCOMPARE(h.frame->Acquisition()->blocksRead.load(), 0u);
    QVERIFY(!h.CardRunning());
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
}

void TstAiWindow::recordingDiskFullAtHeader() {
    if (!QFile::exists("/dev/full")) QSKIP("no /dev/full");
    Harness h(1);
    QVERIFY(h.frame);
    QuickSettings(*h.app, 1);
    h.frame->SetRecordPath("/dev/full");
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && !h.watcher.messages.isEmpty(); }, 10000));
    QCOMPARE(h.watcher.messages, QStringList{QString::fromUtf8(kMsgWriteRecordFailed)});
    QVERIFY(h.NoThreads());
    QVERIFY(h.frame->Acquisition()->writeFailed.load());
    QVERIFY(!h.CardRunning());
}

// Starts a recording that may grow to `limit` bytes, as on a nearly full
// disk, and waits until the window is idle again with its message; false
// when the limit could not be set or the window did not end.
static bool RecordWithinFileSize(Harness& h, rlim_t limit) {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return false;
    h.Button(IDC_AI_START)->click();
    const bool ended = WaitUntil([&] { return h.Idle() && !h.watcher.messages.isEmpty(); }, 20000);
    setrlimit(RLIMIT_FSIZE, &old);
    return ended;
}

void TstAiWindow::recordingWriteFailsMidRun() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 1);
    const QString path = h.config.filePath("full.dat");
    h.frame->SetRecordPath(path);
    // The file may grow to the header and three blocks and a half: the
    // fourth block's write fails part-way, as on a full disk.
    const rlim_t limit = 24 + 3 * 16000 + 8000;
    QVERIFY(RecordWithinFileSize(h, limit));
    // In order: file closed, acquisition stopped, window idle, one message.
    QCOMPARE(h.watcher.messages, QStringList{QString::fromUtf8(kMsgWriteRecordFailed)});
    QVERIFY(h.NoThreads());
    QVERIFY(h.frame->Acquisition()->writeFailed.load());
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    QCOMPARE(QFileInfo(path).size(), qint64(limit));
    const Recording r = ReadRecording(path);
    for (qsizetype s = 1; s < 3000; ++s) QCOMPARE(r.code(s * 4), (r.code((s - 1) * 4) + 1) % 8192);
    QCOMPARE(LiveAcquisitionThreads(), 0);
}

// A write cut off inside a scan, as on a full disk: the recording is cut
// back to its last whole scan, so the replay window and every other reader
// still take it for a recording, with no stray codes at its end.
void TstAiWindow::recordingWriteFailsMidScan() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    QuickSettings(*h.app, 1);
    const QString path = h.config.filePath("full.dat");
    h.frame->SetRecordPath(path);
    // Three blocks, 500 scans of 16 bytes and 6 bytes of the next scan.
    const rlim_t limit = 24 + 3 * 16000 + 8000 + 6;
    QVERIFY(RecordWithinFileSize(h, limit));
    QCOMPARE(h.watcher.messages, QStringList{QString::fromUtf8(kMsgWriteRecordFailed)});
    QVERIFY(h.NoThreads());
    QVERIFY(h.frame->Acquisition()->writeFailed.load());
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    QCOMPARE(QFileInfo(path).size(), qint64(limit - 6));
    // The run's figures tell what the file holds.
    QCOMPARE(h.frame->Acquisition()->bytesRecorded.load(), uint64_t(limit - 6));
    datfile::Reader reader;
    QVERIFY(reader.Open(path.toStdString()) == datfile::OpenFault::None);
    QCOMPARE(reader.scans(), uint64_t(3500));
    QCOMPARE(reader.trailingBytes(), uint64_t(0));
    const Recording r = ReadRecording(path);
    for (qsizetype s = 1; s < 3500; ++s)
        for (int c = 0; c < 4; ++c) QCOMPARE(r.code(s * 4 + c), (r.code((s - 1) * 4 + c) + 1) % 8192);
    QCOMPARE(LiveAcquisitionThreads(), 0);
}

// Samples lost during a recording, two ways: the file is a pipe that takes
// nothing for 3 s (the acquisition thread waits in its write while the
// library's buffer overflows), or the card's sample pipe stalls for 3 s (its
// FIFO overflows meanwhile). The library reports lost samples (-20045). By
// the user's choice the run ends with the library's message, or goes on and
// marks the gap in the status bar and in the recording's gap file. Never
// silent.
void TstAiWindow::lostSamplesEndTheRunOrAreMarked_data() {
    QTest::addColumn<bool>("stalledPipe");
    QTest::addColumn<bool>("goOn");
    QTest::newRow("slow reader, the run ends") << false << false;
    QTest::newRow("slow reader, the run goes on, the gap marked") << false << true;
    QTest::newRow("sample pipe stalled 3 s, the run ends") << true << false;
    QTest::newRow("sample pipe stalled 3 s, the run goes on, the gap marked") << true << true;
}

void TstAiWindow::lostSamplesEndTheRunOrAreMarked() {
    QFETCH(bool, stalledPipe);
    QFETCH(bool, goOn);
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    AcquisitionSettings& s = h.app->settings;
    s.Rate = stalledPipe ? 10000 : 62500;  // 62500 x 4 channels: the card's 250 000 samples/s
    s.PerChSample = stalledPipe ? 1000 : 10000;
    s.SampleMode = 1;
    s.GoOnAfterGap = goOn ? 1 : 0;
    const QString path = h.config.filePath("lost.dat");
    int reader = -1;
    if (!stalledPipe) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
    }
    h.frame->SetRecordPath(path);
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QByteArray taken;
    std::thread drain;
    if (stalledPipe) {
        QTest::qWait(1000);
        h.sim->simctl("fault", "0", "2", "stall");
        QTest::qWait(3000);
        h.sim->simctl("fault", "0", "2", "none");
    } else {
        QTest::qWait(3000);
        // From now on the pipe takes everything, until the writer closes it.
        QCOMPARE(::fcntl(reader, F_SETFL, 0), 0);
        drain = std::thread([&] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(reader, buffer, sizeof buffer);
                if (n > 0) taken.append(buffer, n);
                else if (n == 0 || errno != EINTR) break;
            }
        });
    }
    const AcquisitionContext* acq = h.frame->Acquisition();
    QStatusBar* status = h.app->GetMainFrame()->statusBar();
    if (!goOn) {
        QVERIFY(WaitUntil([&] { return h.Idle() && !h.watcher.messages.isEmpty(); }, 20000));
        QCOMPARE(h.watcher.messages, QStringList{LibraryErrorText(DQ4410_ERR_AI_OVERFLOW)});
        // The run ended on lost samples; the status line counts them.
        QCOMPARE(acq->gaps.load(), 1u);
        QVERIFY(WaitUntil([&] {
            return h.frame->RunStatus()->text().endsWith(QStringLiteral("溢出/间隙 1"));
        }));
    } else {
        QVERIFY(WaitUntil([&] { return acq->gaps.load() >= 1; }, 20000));
        const uint32_t after = acq->blocksRead.load();
        QVERIFY(WaitUntil([&] { return acq->blocksRead.load() >= after + 3; }, 20000));
        QVERIFY(h.Running());  // it went on
        // Whole in the tool tip; the message itself may be cut to its room.
        QVERIFY2(status->toolTip().contains(LibraryErrorText(DQ4410_ERR_AI_OVERFLOW)),
                 qPrintable(status->toolTip()));
        QVERIFY2(status->currentMessage().startsWith(QStringLiteral("数据间断 1")),
                 qPrintable(status->currentMessage()));
        h.Button(IDC_AI_STOP)->click();
        QVERIFY(h.Idle());
        QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
    }
    if (drain.joinable()) drain.join();
    if (reader >= 0) ::close(reader);
    if (stalledPipe) taken = ReadRecording(path).bytes;
    QVERIFY(taken.size() > 24);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(taken.constData()) + 6;
    const qsizetype scans = (taken.size() - 24) / 16;
    QVERIFY(scans > 0);
    // Every break of the counters lies at a marked scan; with the run going
    // on there is at least one mark, and the file goes on after it.
    QSet<qsizetype> marked;
    QFile gapFile(RecordGapsPath(path));
    if (gapFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (const QByteArray& line : gapFile.readAll().split('\n')) {
            if (line.isEmpty() || line.startsWith('#')) continue;
            const QList<QByteArray> fields = line.split('\t');
            QCOMPARE(fields.size(), 3);
            QCOMPARE(QString::fromUtf8(fields[2]), LibraryErrorText(DQ4410_ERR_AI_OVERFLOW));
            marked.insert(fields[0].toLongLong());
        }
    }
    QCOMPARE(marked.size() >= 1, goOn);
    // Only a run that goes on marks its gaps in the file.
    if (goOn) QCOMPARE(qsizetype(marked.size()), qsizetype(acq->gaps.load()));
    for (qsizetype scan = 1; scan < scans; ++scan) {
        if (words[scan * 4] == (words[(scan - 1) * 4] + 1) % 8192) continue;
        QVERIFY2(marked.contains(scan), qPrintable(QStringLiteral("unmarked break at scan %1").arg(scan)));
    }
    if (goOn) QVERIFY(scans > *std::max_element(marked.begin(), marked.end()));
}

void TstAiWindow::closingProgramDuringRun() {
    Harness h(1);
    QVERIFY(h.frame);
    QuickSettings(*h.app, 1);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 2; }));
    QVERIFY(h.CardRunning());
    h.Exit();  // closes the windows, then the card
    QCOMPARE(LiveAcquisitionThreads(), 0);
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    QVERIFY(h.watcher.messages.isEmpty());
}

void TstAiWindow::closingWindowDuringRun() {
    Harness h(1);
    QVERIFY(h.frame);
    QuickSettings(*h.app, 1);
    const QString path = h.config.filePath("closed.dat");
    h.frame->SetRecordPath(path);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.frame->Acquisition()->blocksRead.load() >= 2; }));
    QPointer<CAIFrame> frame = h.frame;
    h.frame = nullptr;
    QVERIFY(frame->close());  // the close box: the stop sequence runs first
    QCOMPARE(LiveAcquisitionThreads(), 0);
    QVERIFY(WaitUntil([&] { return frame.isNull(); }, 5000));
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    // The file was closed with whole blocks in it.
    const qint64 size = QFileInfo(path).size();
    QVERIFY(size > 24);
    QCOMPARE((size - 24) % (4 * 1000 * 4), qint64(0));
    QVERIFY(h.watcher.messages.isEmpty());
}

QTEST_MAIN(TstAiWindow)
#include "tst_ai_window.moc"
