// The AI window's scope tools during a run against a simulated card: the
// spectrum and the statistics stay open beside the window and follow every
// block (and "停止" can be pressed meanwhile); the edge trigger makes a sine
// stand still, holds in Normal mode without an edge and takes one block in
// Single mode.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QtTest>

#include <cmath>
#include <vector>

#include "ai_window_harness.h"
#include "drawwave.h"
#include "scope_dialogs.h"
#include "scope_panel.h"

using namespace aiwin_test;
using namespace morvik;

namespace {

// Channel 0's samples as the waveform shows them now.
std::vector<double> Shown(CAIDigitWaveView* view) { return view->WaveCtrl()->Channels()[0].samples; }

double MaxDifference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return 1e9;
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// The pictures of `count` further blocks of channel 0.
std::vector<std::vector<double>> NextBlocks(CAIDigitWaveView* view, int count) {
    std::vector<std::vector<double>> out;
    int seen = view->BlocksShown();
    while (int(out.size()) < count) {
        if (!WaitUntil([&] { return view->BlocksShown() > seen; }, 10000)) break;
        seen = view->BlocksShown();
        out.push_back(Shown(view));
    }
    return out;
}

}  // namespace

class TstAiWindowScope : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(LoadLibraryOnce()); }
    void spectrumAndStatisticsFollowTheRun();
    void triggerMakesASineStandStill();
    void triggerNormalAndSingle();
    void recordingGetsEveryScanWhateverTheTriggerShows();
};

void TstAiWindowScope::spectrumAndStatisticsFollowTheRun() {
    Harness h(1);
    QVERIFY(h.frame);
    // 1234 Hz at 10 kHz.
    h.Set("ai0=sine:1234:4", "ai1=dc:2", "ai2=dc:3", "ai3=dc:4");
    h.app->settings.PerChSample = 2000;
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 1; }));
    CScopePanel* panel = view->Panel();
    view->OnCommand(ID_SCOPE_FFT);
    view->OnCommand(ID_SCOPE_STATS);
    CDlgScopeFft* fft = panel->FftDialog();
    CDlgScopeStats* stats = panel->StatsDialog();
    QVERIFY(fft && stats);
    // Beside the window, not in front of it: nothing is modal.
    QVERIFY(fft->isVisible() && !fft->isModal());
    QVERIFY(stats->isVisible() && !stats->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // Asked again, the same dialog.
    view->OnCommand(ID_SCOPE_FFT);
    QCOMPARE(panel->FftDialog(), fft);

    // Both follow the blocks.
    const std::uint64_t fftFrom = fft->Updates();
    const std::uint64_t statsFrom = stats->Updates();
    const int blocksFrom = view->BlocksShown();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= blocksFrom + 3; }));
    QVERIFY(fft->Updates() >= fftFrom + 3);
    QVERIFY(stats->Updates() >= statsFrom + 3);
    // All of each block of 2000 scans: 1024 points, bins of 9.77 Hz.
    QCOMPARE(fft->Spectrum().Points(), std::size_t(1024));
    const double bin = 10000.0 / 1024;
    QVERIFY2(std::abs(fft->PeakHz() - 1234.0) <= 0.01 * bin, qPrintable(QString::number(fft->PeakHz())));
    // Averaged over four blocks of the run.
    fft->Averaging()->setValue(4);
    const int avgFrom = view->BlocksShown();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= avgFrom + 4; }));
    QCOMPARE(fft->Spectrum().Averaged(), 4u);
    QVERIFY(std::abs(fft->PeakHz() - 1234.0) <= 0.01 * bin);
    QCOMPARE(stats->Stats().size(), size_t(4));
    QVERIFY(std::abs(stats->Stats()[1].mean - 2.0) < 0.01);

    // The card's signal changes during the run: the open statistics follow.
    h.Set("ai1=dc:-3");
    QVERIFY(WaitUntil([&] { return std::abs(stats->Stats()[1].mean + 3.0) < 0.01; }, 10000));

    // "停止" with both open.
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
    QVERIFY(fft->isVisible() && stats->isVisible());
    fft->close();
    stats->close();
    QVERIFY(WaitUntil([&] { return panel->FftDialog() == nullptr && panel->StatsDialog() == nullptr; }));
}

void TstAiWindowScope::triggerMakesASineStandStill() {
    Harness h(1);
    QVERIFY(h.frame);
    // 43 Hz: a block of 2000 scans moves the phase by 139.5 scans of 232.6.
    h.Set("ai0=sine:43:5", "ai1=dc:0", "ai2=dc:0", "ai3=dc:0");
    h.app->settings.PerChSample = 2000;
    h.Button(IDC_AI_START)->click();
    CAIDigitWaveView* view = h.frame->DisplayView();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 1; }));

    // Without the trigger the picture moves from block to block.
    std::vector<std::vector<double>> free = NextBlocks(view, 4);
    QCOMPARE(free.size(), size_t(4));
    double moved = 0.0;
    for (std::size_t i = 1; i < free.size(); ++i) moved = std::max(moved, MaxDifference(free[0], free[i]));
    QVERIFY2(moved > 2.0, qPrintable(QString::number(moved)));

    // Rising through 0 V at 30 % of the width, from the dialog.
    view->OnCommand(ID_SCOPE_TRIGGER);
    CScopePanel* panel = view->Panel();
    CDlgScopeTrigger* dlg = panel->TriggerDialog();
    QVERIFY(dlg && dlg->isVisible() && !dlg->isModal());
    dlg->PreTrigger()->setValue(30);
    dlg->Level()->setValue(0.0);
    dlg->Rising()->setChecked(true);
    dlg->Enabled()->setChecked(true);
    QVERIFY(panel->Trigger().enabled);
    QCOMPARE(panel->Trigger().channel, 0u);
    QCOMPARE(panel->Trigger().preTrigger, 0.3);

    std::vector<std::vector<double>> still = NextBlocks(view, 6);
    still.erase(still.begin());  // the first may be the block before the change
    QCOMPARE(still.size(), size_t(5));
    // One scan of the sine at its steepest is 2π·43·5/10 kHz = 0.135 V.
    for (const std::vector<double>& picture : still) {
        QCOMPARE(picture.size(), size_t(1000));
        QVERIFY2(MaxDifference(still[0], picture) <= 0.15,
                 qPrintable(QString::number(MaxDifference(still[0], picture))));
        // The edge at 30 %: below the level before it, at or above it there.
        QVERIFY(picture[299] < 0.0 && picture[300] >= 0.0);
    }
    QVERIFY(panel->TriggerEdge().has_value());
    const TriggerMarker& mark = view->WaveCtrl()->Trigger();
    QVERIFY(mark.shown && mark.armed);
    QVERIFY(std::abs(mark.position - 0.3) < 1e-9);
    QCOMPARE(dlg->State()->text(), QStringLiteral("已触发"));

    // Falling: the same stillness, the edge the other way.
    dlg->Falling()->setChecked(true);
    still = NextBlocks(view, 4);
    still.erase(still.begin());
    for (const std::vector<double>& picture : still) {
        QVERIFY(MaxDifference(still[0], picture) <= 0.15);
        QVERIFY(picture[299] > 0.0 && picture[300] <= 0.0);
    }
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
}

void TstAiWindowScope::triggerNormalAndSingle() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=sine:43:5", "ai1=dc:0", "ai2=dc:0", "ai3=dc:0");
    h.app->settings.PerChSample = 2000;
    CAIDigitWaveView* view = h.frame->DisplayView();
    CScopePanel* panel = view->Panel();
    // Normal, at a level the sine never reaches: no block is shown, the run
    // goes on.
    ScopeTrigger t;
    t.enabled = true;
    t.channel = 0;
    t.level = 7.0;
    t.mode = TriggerMode::Normal;
    panel->SetTrigger(t);
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return panel->BlocksLeftAside() >= 3; }));
    QCOMPARE(view->BlocksShown(), 0);
    QVERIFY(h.CardRunning());
    // The level within reach: the blocks show.
    t.level = 1.0;
    panel->SetTrigger(t);
    QVERIFY(WaitUntil([&] { return view->BlocksShown() >= 2; }));
    // Single: one block, then the display holds while the run goes on.
    t.mode = TriggerMode::Single;
    panel->SetTrigger(t);
    const int before = view->BlocksShown();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() == before + 1 && panel->TriggerHolding(); }));
    const std::uint64_t aside = panel->BlocksLeftAside();
    QVERIFY(WaitUntil([&] { return panel->BlocksLeftAside() >= aside + 3; }));
    QCOMPARE(view->BlocksShown(), before + 1);
    QVERIFY(!view->WaveCtrl()->Trigger().armed);  // drawn hollow while it holds
    // Re-armed: one more.
    panel->RearmTrigger();
    QVERIFY(WaitUntil([&] { return view->BlocksShown() == before + 2 && panel->TriggerHolding(); }));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
}

// A trigger that shows nothing (Normal, a level never reached) leaves the
// recording whole: every scan once, in order.
void TstAiWindowScope::recordingGetsEveryScanWhateverTheTriggerShows() {
    Harness h(1);
    QVERIFY(h.frame);
    h.Set("ai0=sine:43:5", "ai1=counter", "ai2=counter", "ai3=counter");
    h.app->settings.PerChSample = 1000;
    CAIDigitWaveView* view = h.frame->DisplayView();
    CScopePanel* panel = view->Panel();
    ScopeTrigger t;
    t.enabled = true;
    t.level = 9.0;
    t.mode = TriggerMode::Normal;
    panel->SetTrigger(t);
    const QString path = h.config.filePath("triggered.dat");
    h.watcher.nextFile = path;
    h.SaveBox()->click();
    QCOMPARE(h.frame->RecordPath(), path);
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    // The display is fed from 5 s into a recording; the trigger leaves
    // those blocks aside (blocks as long as the view: the edge is looked
    // for in place).
    QVERIFY(WaitUntil([&] { return panel->BlocksLeftAside() >= 3; }, 15000));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(WaitUntil([&] { return h.Idle() && h.NoThreads(); }));
    QCOMPARE(view->BlocksShown(), 0);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const uint32_t* words = reinterpret_cast<const uint32_t*>(bytes.constData()) + 6;
    const qsizetype scans = (bytes.size() - 24) / 16;
    QVERIFY(scans >= 50000);
    QCOMPARE(qsizetype(h.frame->Acquisition()->scansRead.load()), scans);
    for (qsizetype j = 1; j < scans; ++j)
        for (int c = 1; c < 4; ++c)
            if (words[j * 4 + c] != (words[(j - 1) * 4 + c] + 1) % 8192)
                QFAIL(qPrintable(QStringLiteral("channel %1 breaks at scan %2").arg(c).arg(j)));
}

QTEST_MAIN(TstAiWindowScope)
#include "tst_ai_window_scope.moc"
