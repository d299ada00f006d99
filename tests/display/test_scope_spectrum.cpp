// The scope panel's spectrum dialog offscreen, as a user sets it: every
// window, the size with and without zeros, V and dBV, the range between the
// cursors, the cursor on the spectrum; and the trigger placing the window of
// a live block at its edge.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QMouseEvent>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest/QtTest>

#include <cmath>
#include <memory>
#include <vector>

#include "digitdraw.h"
#include "drawwave.h"
#include "scope_dialogs.h"
#include "scope_panel.h"

using namespace morvik;

namespace {

int32_t Convert(unsigned range, const unsigned* codes, unsigned count, double* volts, unsigned capacity,
                unsigned* converted) {
    if (range != 1) return -20027;
    const unsigned n = std::min(count, capacity);
    for (unsigned i = 0; i < n; ++i) volts[i] = double(codes[i] & 0x1FFF) * 20.0 / 8191.0 - 10.0;
    *converted = n;
    return 0;
}

uint32_t Code(double v) { return uint32_t(std::lround((v + 10.0) / 20.0 * 8191.0)); }

// A live block of one channel (0) holding a sine, grouped.
void SineBlock(CScopeBlockSource& block, uint32_t scans, double rate, double hz, double amplitude,
               uint64_t firstScan = 0) {
    std::vector<uint32_t> codes(scans);
    for (uint32_t j = 0; j < scans; ++j)
        codes[j] = Code(amplitude * std::sin(2 * M_PI * hz * double(firstScan + j) / rate));
    block.SetFacts(0, 0, 1, rate);
    block.TakeBlock(codes.data(), 1, scans, scans, false);
}

struct Scope {
    CScopePanel panel{22, 23};
    CScopeBlockSource block;
    Scope() {
        panel.SetSource(&block);
        panel.SetConversion(Convert);
        panel.Wave()->SetChannelCount(16);
        panel.Digit()->SetChannelCount(16);
        panel.Model().SetAcquired(0, 0);
        panel.Wave()->SetChannelVisible(0, true);
        panel.resize(900, 400);
        panel.show();
    }
};

}  // namespace

class TestScopeSpectrum : public QObject {
    Q_OBJECT
private slots:
    void everyWindowFindsTheSine();
    void sizeUnitRangeAndCursor();
    void triggerPlacesTheWindow();
    void triggerOnlyForLiveBlocks();
    void triggerOnAChannelNotDrawn();
    void statisticsRanges();
};

void TestScopeSpectrum::everyWindowFindsTheSine() {
    // The case: 1234 Hz at 15625 Hz over a block of 6249 scans,
    // once read 1221 Hz (nearest of 512 bins).
    Scope s;
    SineBlock(s.block, 6249, 15625.0, 1234.0, 4.0);
    s.panel.Refresh();
    s.panel.OnCommand(ID_SCOPE_FFT);
    CDlgScopeFft* fft = s.panel.FftDialog();
    QVERIFY(fft && fft->isVisible() && !fft->isModal());
    // Live, all of the block by default, while the view shows its start.
    QVERIFY(fft->AllChoice()->isChecked());
    QCOMPARE(fft->Spectrum().Points(), std::size_t(4096));
    s.panel.SetDefaultSpan(1000);
    s.panel.Refresh();
    fft->VisibleChoice()->setChecked(true);
    QCOMPARE(fft->Spectrum().Points(), std::size_t(512));
    fft->AllChoice()->setChecked(true);
    QCOMPARE(fft->Spectrum().Points(), std::size_t(4096));
    const double bin = 15625.0 / 4096;
    // Both of the sines (100 Hz once read 91.55 Hz) through every window.
    for (double hz : {1234.0, 100.0}) {
        SineBlock(s.block, 6249, 15625.0, hz, 4.0);
        s.panel.Refresh();
        for (int w = 0; w < kFftWindowCount; ++w) {
            fft->WindowList()->setCurrentIndex(w);
            QCOMPARE(fft->Spectrum().Window(), FftWindow(w));
            QVERIFY2(std::abs(fft->PeakHz() - hz) <= 0.01 * bin,
                     qPrintable(
                         QStringLiteral("%1: %2 Hz").arg(FftWindowName(FftWindow(w))).arg(fft->PeakHz())));
            // 13-bit codes: the amplitude within 0.1 dB.
            QVERIFY(std::abs(20 * std::log10(fft->Peak().amplitude / 4.0)) <= 0.1);
            QVERIFY(fft->findChild<QLabel*>(QString::number(IDC_FFT_INFO))
                        ->text()
                        .contains(QString::fromUtf8(FftWindowName(FftWindow(w)))));
        }
    }
    // The default look: Hann, volts.
    fft->WindowList()->setCurrentIndex(int(FftWindow::Hann));
    QVERIFY(fft->findChild<QLabel*>(QString::number(IDC_FFT_PEAK))->text().endsWith(QStringLiteral(" V")));
    // A new block: the open dialog follows it.
    const std::uint64_t updates = fft->Updates();
    SineBlock(s.block, 6249, 15625.0, 2500.0, 4.0);
    s.panel.Refresh();
    QCOMPARE(fft->Updates(), updates + 1);
    QVERIFY(std::abs(fft->PeakHz() - 2500.0) <= 0.01 * bin);
}

void TestScopeSpectrum::sizeUnitRangeAndCursor() {
    Scope s;
    SineBlock(s.block, 6249, 15625.0, 1000.0, 2.0);
    s.panel.Refresh();
    s.panel.Wave()->grab();
    CDlgScopeFft fft(&s.panel);
    fft.show();
    // 65536 points: without zeros the largest that fits, with them the block padded.
    fft.PointsList()->setCurrentIndex(fft.PointsList()->findData(65536));
    QCOMPARE(fft.Spectrum().Points(), std::size_t(4096));
    fft.ZeroPad()->setChecked(true);
    QCOMPARE(fft.Spectrum().Points(), std::size_t(65536));
    QCOMPARE(fft.Spectrum().SamplesUsed(), std::size_t(6249));
    QVERIFY(std::abs(fft.PeakHz() - 1000.0) <= 0.01 * 15625.0 / 65536);
    QVERIFY(fft.findChild<QLabel*>(QString::number(IDC_FFT_INFO))
                ->text()
                .contains(QStringLiteral("补零至 65536 点")));
    // dBV: 2 V peak is 3.01 dBV.
    fft.UnitList()->setCurrentIndex(1);
    QVERIFY(fft.Plot()->Dbv());
    const QString peak = fft.findChild<QLabel*>(QString::number(IDC_FFT_PEAK))->text();
    QVERIFY2(peak.endsWith(QStringLiteral("3.01 dBV")), qPrintable(peak));
    // Between the cursors: the panel's cursor range.
    fft.CursorsChoice()->setChecked(true);
    const ScanRange cursors = s.panel.CursorRange();
    QCOMPARE(fft.Range().first, cursors.first);
    QCOMPARE(fft.Range().count, cursors.count);
    QVERIFY(cursors.count < 6249);
    QCOMPARE(fft.Spectrum().SamplesUsed(), std::size_t(cursors.count));
    // The cursor on the spectrum: a click puts it there and reads the bin.
    fft.ZeroPad()->setChecked(false);
    fft.PointsList()->setCurrentIndex(0);
    fft.CursorsChoice()->setChecked(false);
    fft.VisibleChoice()->setChecked(true);
    CFftPlot* plot = fft.Plot();
    plot->grab();
    const double target = 1000.0;
    int x = 0;
    for (int px = 0; px < plot->width(); ++px)
        if (plot->FrequencyAt(px) >= target) {
            x = px;
            break;
        }
    QTest::mouseClick(plot, Qt::LeftButton, Qt::NoModifier, QPoint(x, plot->height() / 2));
    QVERIFY(std::abs(plot->CursorHz() - target) < 2 * fft.Spectrum().BinHz());
    const QString reading = fft.findChild<QLabel*>(QString::number(IDC_FFT_CURSOR))->text();
    QVERIFY2(reading.startsWith(QStringLiteral("光标：")) && reading.contains(QStringLiteral("dBV")),
             qPrintable(reading));
}

void TestScopeSpectrum::triggerPlacesTheWindow() {
    // Blocks of 5000 scans, 1000 shown: the edge sits at the pre-trigger
    // place whatever the block's phase.
    Scope s;
    s.panel.SetDefaultSpan(1000);
    ScopeTrigger t;
    t.enabled = true;
    t.level = 1.0;
    t.preTrigger = 0.25;
    s.panel.SetTrigger(t);
    CScopeBlockSource incoming;
    std::vector<double> first;
    for (uint64_t k = 0; k < 5; ++k) {
        SineBlock(incoming, 5000, 10000.0, 37.0, 5.0, k * 5000 + k * 77);
        QVERIFY(s.panel.OfferBlock(incoming, [&] { s.block.Swap(incoming); }));
        QCOMPARE(s.panel.ShownScans(), uint64_t(1000));
        const std::vector<double>& shown = s.panel.Wave()->Channels()[0].samples;
        QCOMPARE(shown.size(), size_t(1000));
        QVERIFY(shown[249] < 1.0 && shown[250] >= 1.0);
        QCOMPARE(*s.panel.TriggerEdge(), s.panel.ViewStart() + 250);
        if (first.empty()) first = shown;
        for (size_t i = 0; i < shown.size(); ++i) QVERIFY(std::abs(shown[i] - first[i]) < 0.15);
    }
    // Auto without an edge (level above the sine): the block from its start.
    t.level = 6.0;
    s.panel.SetTrigger(t);
    SineBlock(incoming, 5000, 10000.0, 37.0, 5.0);
    QVERIFY(s.panel.OfferBlock(incoming, [&] { s.block.Swap(incoming); }));
    QCOMPARE(s.panel.ViewStart(), uint64_t(0));
    QVERIFY(!s.panel.TriggerEdge());
    QVERIFY(!s.panel.Wave()->Trigger().armed);
    // Normal: the block is left aside and the picture stays.
    t.mode = TriggerMode::Normal;
    s.panel.SetTrigger(t);
    SineBlock(incoming, 5000, 10000.0, 99.0, 5.0);
    bool adopted = false;
    s.panel.OnCommand(ID_SCOPE_TRIGGER);
    CDlgScopeTrigger* dlg = s.panel.TriggerDialog();
    QVERIFY(dlg && dlg->isVisible() && !dlg->isModal());
    QCOMPARE(dlg->Chosen(), s.panel.Trigger());
    QVERIFY(!s.panel.OfferBlock(incoming, [&] { adopted = true; }));
    QVERIFY(!adopted);
    QCOMPARE(s.panel.BlocksLeftAside(), uint64_t(1));
    QVERIFY(s.panel.TriggerWaiting());
    QCOMPARE(dlg->State()->text(), QStringLiteral("等待触发"));
    // Single from the dialog: the first block with an edge, then it holds.
    dlg->Level()->setValue(1.0);
    dlg->ModeList()->setCurrentIndex(int(TriggerMode::Single));
    QCOMPARE(s.panel.Trigger().mode, TriggerMode::Single);
    QVERIFY(dlg->Rearm()->isEnabled());
    QVERIFY(s.panel.OfferBlock(incoming, [&] { s.block.Swap(incoming); }));
    QCOMPARE(dlg->State()->text(), QStringLiteral("单次已触发，显示保持"));
    SineBlock(incoming, 5000, 10000.0, 37.0, 5.0);
    QVERIFY(!s.panel.OfferBlock(incoming, [&] { adopted = true; }));
    QVERIFY(!adopted);
    QTest::mouseClick(dlg->Rearm(), Qt::LeftButton);
    QVERIFY(s.panel.OfferBlock(incoming, [&] { s.block.Swap(incoming); }));
    QCOMPARE(dlg->State()->text(), QStringLiteral("单次已触发，显示保持"));
    // Off: the trigger marks go.
    t.enabled = false;
    s.panel.SetTrigger(t);
    QVERIFY(!s.panel.Wave()->Trigger().shown);
}

// A source that is no live block (a recording).
class FileLike : public IScopeSource {
public:
    ScopeFacts Facts() const override {
        ScopeFacts f;
        f.rate = 1000.0;
        f.length = 5000;
        return f;
    }
    uint64_t ReadScans(uint64_t start, uint64_t count, std::vector<uint32_t>& out) override {
        if (start >= 5000) return 0;
        const uint64_t n = std::min<uint64_t>(count, 5000 - start);
        out.assign(n, 4096);
        return n;
    }
};

void TestScopeSpectrum::triggerOnlyForLiveBlocks() {
    auto hasTrigger = [](CScopePanel& panel) {
        std::unique_ptr<QMenu> menu(panel.BuildContextMenu(nullptr));
        return menu->findChild<QAction*>(QString::number(ID_SCOPE_TRIGGER)) != nullptr;
    };
    Scope live;
    SineBlock(live.block, 1000, 1000.0, 10.0, 1.0);
    live.panel.Refresh();
    QVERIFY(hasTrigger(live.panel));
    FileLike file;
    CScopePanel replay(1033, 1043);
    replay.SetSource(&file);
    replay.SetConversion(Convert);
    QVERIFY(!hasTrigger(replay));
    replay.OnCommand(ID_SCOPE_TRIGGER);
    QVERIFY(replay.TriggerDialog() == nullptr);
    // The rest of menu 311 is as it was: the trigger comes last.
    std::unique_ptr<QMenu> menu(live.panel.BuildContextMenu(nullptr));
    QCOMPARE(menu->actions().last()->objectName(), QString::number(ID_SCOPE_TRIGGER));
    QCOMPARE(menu->actions().at(menu->actions().size() - 2)->objectName(), QString::number(ID_SCOPE_FFT));
}

void TestScopeSpectrum::triggerOnAChannelNotDrawn() {
    // Channels 0 and 1 acquired, only 0 drawn; the trigger takes channel 1's
    // sine (channel 0 is flat).
    Scope s;
    s.panel.SetDefaultSpan(500);
    CScopeBlockSource incoming;
    std::vector<uint32_t> codes(2 * 4000);
    for (uint32_t j = 0; j < 4000; ++j) {
        codes[j] = Code(0.0);
        codes[4000 + j] = Code(3.0 * std::sin(2 * M_PI * 25.0 * double(j + 11) / 1000.0));
    }
    incoming.SetFacts(0, 1, 1, 1000.0);
    incoming.TakeBlock(codes.data(), 2, 4000, 4000, false);
    s.panel.OnCommand(ID_SCOPE_TRIGGER);
    CDlgScopeTrigger* dlg = s.panel.TriggerDialog();
    QVERIFY(dlg);
    QVERIFY(s.panel.OfferBlock(incoming, [&] { s.block.Swap(incoming); }));
    QCOMPARE(dlg->ChannelList()->count(), 2);
    dlg->ChannelList()->setCurrentIndex(1);
    dlg->Falling()->setChecked(true);
    dlg->Level()->setValue(-1.0);
    dlg->PreTrigger()->setValue(10);
    dlg->ModeList()->setCurrentIndex(int(TriggerMode::Normal));
    dlg->Enabled()->setChecked(true);
    QCOMPARE(s.panel.Trigger().channel, 1u);
    incoming.SetFacts(0, 1, 1, 1000.0);
    incoming.TakeBlock(codes.data(), 2, 4000, 4000, false);
    QVERIFY(s.panel.OfferBlock(incoming, [&] { s.block.Swap(incoming); }));
    const uint64_t edge = *s.panel.TriggerEdge();
    QCOMPARE(edge, s.panel.ViewStart() + 50);
    auto volts = [&](uint64_t scan) { return double(codes[4000 + scan] & 0x1FFF) * 20.0 / 8191.0 - 10.0; };
    QVERIFY(volts(edge - 1) > -1.0 && volts(edge) <= -1.0);
    QCOMPARE(dlg->State()->text(), QStringLiteral("已触发"));
}

void TestScopeSpectrum::statisticsRanges() {
    // Live: the whole block by default (the view shows its first 1000
    // scans), or the visible range, or between the cursors.
    Scope s;
    s.panel.SetDefaultSpan(1000);
    // 2 V for the first 1000 scans, -2 V after them.
    std::vector<uint32_t> codes(6000);
    for (uint32_t j = 0; j < 6000; ++j) codes[j] = Code(j < 1000 ? 2.0 : -2.0);
    s.block.SetFacts(0, 0, 1, 1000.0);
    s.block.TakeBlock(codes.data(), 1, 6000, 6000, false);
    s.panel.Refresh();
    s.panel.Wave()->grab();
    s.panel.OnCommand(ID_SCOPE_STATS);
    CDlgScopeStats* stats = s.panel.StatsDialog();
    QVERIFY(stats && stats->isVisible() && !stats->isModal());
    QVERIFY(stats->BlockChoice() && stats->BlockChoice()->isChecked());
    QCOMPARE(stats->Range().count, uint64_t(6000));
    QCOMPARE(stats->Stats().at(0).count, uint64_t(6000));
    QVERIFY(std::abs(stats->Stats()[0].mean - (2.0 - 10.0) / 6.0) < 0.01);
    stats->VisibleChoice()->setChecked(true);
    QCOMPARE(stats->Range().count, uint64_t(1000));
    QVERIFY(std::abs(stats->Stats()[0].mean - 2.0) < 0.01);
    stats->CursorsChoice()->setChecked(true);
    QCOMPARE(stats->Range().first, s.panel.CursorRange().first);
    QCOMPARE(stats->Stats()[0].count, s.panel.CursorRange().count);
    QVERIFY(stats->findChild<QLabel*>(QString::number(IDC_STATS_RANGE))
                ->text()
                .startsWith(QStringLiteral("两光标之间")));
    // A recording: no whole-block choice, the visible range by default.
    FileLike file;
    CScopePanel replay(1033, 1043);
    replay.SetSource(&file);
    replay.SetConversion(Convert);
    replay.SetDefaultSpan(900);
    replay.Refresh();
    CDlgScopeStats other(&replay);
    QVERIFY(other.BlockChoice() == nullptr);
    QVERIFY(other.VisibleChoice()->isChecked());
    QCOMPARE(other.Range().count, uint64_t(900));
}

QTEST_MAIN(TestScopeSpectrum)
#include "test_scope_spectrum.moc"
