// The scope panel driven as a user drives it, offscreen: wheel zoom and
// drag-to-pan, "全部显示", the axis in seconds, the typed jump, the export
// dialog (CSV of the visible range and of the cursor range, PNG), the
// statistics and the spectrum, and the envelope of a window too wide to draw
// sample by sample.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest/QtTest>

#include <cmath>
#include <cstring>
#include <functional>

#include "digitdraw.h"
#include "drawwave.h"
#include "scope_dialogs.h"
#include "scope_export.h"
#include "scope_panel.h"

using namespace morvik;

namespace {

// The card's conversion for the ranges used here (codes 0..8191).
int32_t Convert(unsigned range, const unsigned* codes, unsigned count, double* volts, unsigned capacity,
                unsigned* converted) {
    if (range > 3) return -20027;
    const unsigned n = std::min(count, capacity);
    for (unsigned i = 0; i < n; ++i) {
        const double c = double(codes[i] & 0x1FFF);
        volts[i] = range == 1 ? c * 20.0 / 8191.0 - 10.0 : c * 10.0 / 8191.0 - 5.0;
    }
    *converted = n;
    return 0;
}
double Volts1(uint32_t code) { return double(code & 0x1FFF) * 20.0 / 8191.0 - 10.0; }
uint32_t Code1(double v) { return uint32_t(std::lround((v + 10.0) / 20.0 * 8191.0)); }

// A source computed scan by scan, counting what is read from it.
class FnSource : public IScopeSource {
public:
    FnSource(uint32_t first, uint32_t last, double rate, uint64_t length,
             std::function<uint32_t(uint64_t, uint32_t)> code)
        : m_code(std::move(code)) {
        m_facts.first = first;
        m_facts.last = last;
        m_facts.rangeCode = 1;
        m_facts.rate = rate;
        m_facts.length = length;
    }
    ScopeFacts Facts() const override { return m_facts; }
    uint64_t ReadScans(uint64_t start, uint64_t count, std::vector<uint32_t>& out) override {
        if (start >= m_facts.length) return 0;
        const uint64_t n = std::min(count, m_facts.length - start);
        const uint32_t w = m_facts.ChannelCount();
        if (out.size() < n * w) out.resize(n * w);
        for (uint64_t j = 0; j < n; ++j)
            for (uint32_t i = 0; i < w; ++i) out[j * w + i] = m_code(start + j, m_facts.first + i);
        ++reads;
        scansRead += n;
        return n;
    }
    uint64_t reads = 0;
    uint64_t scansRead = 0;

private:
    ScopeFacts m_facts;
    std::function<uint32_t(uint64_t, uint32_t)> m_code;
};

// Answers message boxes and runs `onDialog` on other modal dialogs.
struct Modal {
    QStringList texts;
    std::function<void(QDialog*)> onDialog;
    QTimer timer;
    Modal() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                texts << box->text();
                box->accept();
            } else if (auto* dlg = qobject_cast<QDialog*>(w)) {
                auto fn = std::move(onDialog);
                onDialog = nullptr;
                if (fn) fn(dlg);
                else dlg->reject();
            }
        });
        timer.start();
    }
};

template <class T>
T* Child(QWidget* w, int id) {
    return w->findChild<T*>(QString::number(id));
}

struct Scope {
    CScopePanel panel{22, 23};
    CScopeBlockSource block;
    Scope() {
        panel.SetSource(&block);
        panel.SetConversion(Convert);
        panel.Wave()->SetChannelCount(16);
        panel.Digit()->SetChannelCount(16);
        panel.Model().SetAcquired(0, 1);
        for (int c = 0; c < 16; ++c) {
            panel.Wave()->SetChannelVisible(c, c <= 1);
            panel.Digit()->SetChannelVisible(c, c <= 1);
        }
        panel.resize(900, 400);
        panel.show();
    }
    // A live block of 1000 scans: channel 0 counts 0..999, channel 1 = 4000 + j.
    void Block(double rate = 1000.0) {
        std::vector<uint32_t> codes(2000);
        for (uint32_t j = 0; j < 1000; ++j) {
            codes[j] = j;
            codes[1000 + j] = 4000 + j;
        }
        block.SetFacts(0, 1, 1, rate);
        block.TakeBlock(codes.data(), 2, 1000, 1000, false);
        panel.Refresh();
        panel.Wave()->grab();  // a paint places the plot
    }
    QPoint PlotPoint(double fraction) const {
        const DisplayRect& r = panel.Wave()->Readouts().plotRect;
        return QPoint(r.left + int(fraction * r.width()), (r.top + r.bottom) / 2 + 7);
    }
    void Wheel(double fraction, int delta) {
        const QPointF at = PlotPoint(fraction);
        QWheelEvent e(at, panel.Wave()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(panel.Wave(), &e);
    }
};

}  // namespace

class TestScopePanel : public QObject {
    Q_OBJECT
private slots:
    void blockSourceOfBothOrders();
    void liveBlockShownWhole();
    void wheelZoomAndDragPan();
    void fitAllAndAxisInSeconds();
    void jumpToTime();
    void exportDialogCsvAndPng();
    void exportEveryFormatReadBackByItsTool();
    void statisticsAndSpectrum();
    void envelopeOfAHugeWindow();
    void keysAndViewHistory();
    void statisticsFollowTheView();
    void jumpWhileAllIsShown();
    void timeLabelsReadableAtEveryZoom_data();
    void timeLabelsReadableAtEveryZoom();
};

void TestScopePanel::blockSourceOfBothOrders() {
    // A block of 3 channels x 5 samples per channel, of which 4 scans are
    // shown: grouped (channel after channel) and in scan order read alike.
    std::vector<uint32_t> grouped(15), interleaved(15);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 5; ++j) {
            grouped[i * 5 + j] = 100 * i + j;
            interleaved[j * 3 + i] = 100 * i + j;
        }
    CScopeBlockSource a, b;
    a.SetFacts(4, 6, 2, 500.0);
    b.SetFacts(4, 6, 2, 500.0);
    a.TakeBlock(grouped.data(), 3, 5, 4, false);
    b.TakeBlock(interleaved.data(), 3, 5, 4, true);
    QCOMPARE(a.Facts().length, uint64_t(4));
    QCOMPARE(a.Facts().last, 6u);
    std::vector<uint32_t> outA, outB;
    QCOMPARE(a.ReadScans(1, 10, outA), uint64_t(3));
    QCOMPARE(b.ReadScans(1, 10, outB), uint64_t(3));
    outA.resize(9);
    outB.resize(9);
    QCOMPARE(outA, (std::vector<uint32_t>{1, 101, 201, 2, 102, 202, 3, 103, 203}));
    QCOMPARE(outB, outA);
    QCOMPARE(a.ReadScans(4, 1, outA), uint64_t(0));  // past the block
    a.TakeBlock(nullptr, 3, 5, 4, false);
    QVERIFY(!a.HasBlock());
}

void TestScopePanel::liveBlockShownWhole() {
    Scope s;
    s.Block();
    // Unzoomed, the panel shows what the window always showed: the whole
    // block, labelled 100 .. 1000 by sample index.
    QCOMPARE(s.panel.ViewSpan(), uint64_t(1000));
    QCOMPARE(s.panel.Wave()->Channels()[0].samples.size(), size_t(1000));
    QCOMPARE(s.panel.Wave()->Channels()[1].samples[5], Volts1(4005));
    QVERIFY(s.panel.Wave()->Axis().IsPlain());
    const std::vector<double> ticks = s.panel.Wave()->AxisTicks();
    QCOMPARE(ticks.front(), 100.0);
    QCOMPARE(ticks.back(), 900.0);
    // Numbers in hexadecimal: the codes themselves.
    s.panel.OnCommand(ID_SCOPE_DIGIT_MODE);
    s.panel.OnCommand(ID_SCOPE_HEX_MODE);
    QVERIFY(s.panel.Digit()->isVisible() && !s.panel.Wave()->isVisible());
    QCOMPARE(s.panel.Digit()->Channels()[1].codes[7], 4007u);
}

void TestScopePanel::wheelZoomAndDragPan() {
    Scope s;
    s.Block();
    // One notch in at the middle: 1000 / 1.25 = 800 scans around scan 500.
    s.Wheel(0.5, 120);
    QCOMPARE(s.panel.ViewSpan(), uint64_t(800));
    QCOMPARE(s.panel.ViewStart(), uint64_t(100));
    const WaveChannel& ch0 = s.panel.Wave()->Channels()[0];
    QCOMPARE(ch0.samples.size(), size_t(800));
    QCOMPARE(ch0.samples[0], Volts1(100));
    // Zoomed views label where they are.
    QCOMPARE(s.panel.Wave()->Axis().origin, 100.0);

    // A drag to the right shows earlier scans, down to the first.
    s.panel.Wave()->grab();
    QWidget* w = s.panel.Wave();
    const QPoint from = s.PlotPoint(0.3);
    const QPoint to = s.PlotPoint(0.6);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, to);
    QCOMPARE(s.panel.ViewStart(), uint64_t(0));
    QCOMPARE(s.panel.Wave()->Channels()[0].samples[0], Volts1(0));
    // Dragging far to the left stops at the end of the data.
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, s.PlotPoint(0.9));
    QTest::mouseMove(w, s.PlotPoint(0.05));
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, s.PlotPoint(0.05));
    QCOMPARE(s.panel.ViewStart(), uint64_t(200));
    QCOMPARE(s.panel.Wave()->Channels()[0].samples.back(), Volts1(999));

    // A press on a cursor line still drags the cursor, not the view.
    s.panel.Wave()->grab();
    const double before = s.panel.Wave()->Readouts().cursorX0;
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, s.PlotPoint(before));
    QTest::mouseMove(w, s.PlotPoint(0.3));
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, s.PlotPoint(0.3));
    QCOMPARE(s.panel.ViewStart(), uint64_t(200));
    QVERIFY(std::abs(s.panel.Wave()->Readouts().cursorX0 - 0.3) < 0.01);

    // Many notches in stop at kMinSpan; out again stop at the whole block.
    for (int k = 0; k < 40; ++k) s.Wheel(0.5, 120);
    QCOMPARE(s.panel.ViewSpan(), CScopePanel::kMinSpan);
    for (int k = 0; k < 40; ++k) s.Wheel(0.5, -120);
    QCOMPARE(s.panel.ViewSpan(), uint64_t(1000));
    QCOMPARE(s.panel.ViewStart(), uint64_t(0));
    // The next block keeps the zoom the user chose.
    s.panel.OnCommand(ID_SCOPE_ZOOM_IN);
    const uint64_t start = s.panel.ViewStart();
    s.Block();
    QCOMPARE(s.panel.ViewSpan(), uint64_t(800));
    QCOMPARE(s.panel.ViewStart(), start);
}

void TestScopePanel::fitAllAndAxisInSeconds() {
    Scope s;
    s.Block(1000.0);
    s.panel.OnCommand(ID_SCOPE_ZOOM_IN);
    s.panel.OnCommand(ID_SCOPE_ZOOM_IN);
    QVERIFY(s.panel.IsZoomed());
    s.panel.OnCommand(ID_SCOPE_FIT_ALL);
    QVERIFY(!s.panel.IsZoomed());
    QCOMPARE(s.panel.ViewSpan(), uint64_t(1000));
    QCOMPARE(s.panel.Wave()->Channels()[0].samples.size(), size_t(1000));

    // Seconds: 1000 scans at 1 kHz span 1 s; ticks at tenths of a second.
    QVERIFY(s.panel.IsCommandChecked(ID_SCOPE_AXIS_SAMPLES));
    s.panel.OnCommand(ID_SCOPE_AXIS_SECONDS);
    QVERIFY(s.panel.IsCommandChecked(ID_SCOPE_AXIS_SECONDS));
    s.panel.Wave()->grab();
    std::vector<double> ticks = s.panel.Wave()->AxisTicks();
    QVERIFY(ticks.size() >= 3);
    QVERIFY(std::abs(ticks[1] - ticks[0] - 0.1) < 1e-9 || std::abs(ticks[1] - ticks[0] - 0.2) < 1e-9);
    QVERIFY(ticks.back() <= 1.0 + 1e-9);
    // Zoomed to scans 400..600 the ticks lie in 0.4 .. 0.6 s.
    s.panel.Zoom(0.5, 5.0);
    s.panel.Wave()->grab();
    ticks = s.panel.Wave()->AxisTicks();
    QVERIFY(!ticks.empty());
    QVERIFY(ticks.front() >= 0.4 - 1e-9 && ticks.back() <= 0.6 + 1e-9);
    // Back to samples: the same window labelled in scans.
    s.panel.OnCommand(ID_SCOPE_AXIS_SAMPLES);
    s.panel.Wave()->grab();
    ticks = s.panel.Wave()->AxisTicks();
    QVERIFY(ticks.front() >= 400 && ticks.back() <= 600);
}

void TestScopePanel::jumpToTime() {
    // A recording-like source: 100 000 scans at 10 kHz, shown 900 at a time.
    FnSource file(0, 0, 10000.0, 100000, [](uint64_t j, uint32_t) { return uint32_t(j % 8192); });
    CScopePanel panel(1033, 1043);
    panel.SetSource(&file);
    panel.SetConversion(Convert);
    panel.SetDefaultSpan(900);
    panel.Wave()->SetChannelCount(16);
    panel.Wave()->SetChannelVisible(0, true);
    uint64_t told = 0;
    panel.viewChanged = [&](uint64_t start, uint64_t) { told = start; };
    panel.Refresh();
    QVERIFY(panel.JumpToTime(2.5));
    QCOMPARE(panel.ViewStart(), uint64_t(25000));
    QCOMPARE(told, uint64_t(25000));  // the host's trackbar follows
    QCOMPARE(panel.Wave()->Channels()[0].samples[0], Volts1(25000 % 8192));
    // Near the end the window keeps its width.
    QVERIFY(panel.JumpToTime(9.99));
    QCOMPARE(panel.ViewStart(), uint64_t(100000 - 900));
    // Outside the data, negative, not a number: refused, nothing moves.
    for (double t : {10.0, -1.0, std::nan("")}) QVERIFY(!panel.JumpToTime(t));
    QCOMPARE(panel.ViewStart(), uint64_t(100000 - 900));

    // Typed in the dialog: "abc" is refused with a message, "1.5" goes.
    Modal modal;
    CDlgScopeJump dlg(&panel);
    Child<QLineEdit>(&dlg, IDC_JUMP_TIME)->setText(QStringLiteral("abc"));
    dlg.accept();
    QCOMPARE(modal.texts.size(), 1);
    QVERIFY(modal.texts[0].contains(QStringLiteral("秒")));
    QVERIFY(dlg.result() != QDialog::Accepted);
    Child<QLineEdit>(&dlg, IDC_JUMP_TIME)->setText(QStringLiteral("1.5"));
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(panel.ViewStart(), uint64_t(15000));
}

void TestScopePanel::exportDialogCsvAndPng() {
    QTemporaryDir dir;
    Scope s;
    s.Block(1000.0);
    s.panel.Zoom(0.5, 2.0);  // scans 250 .. 749
    QCOMPARE(s.panel.ViewStart(), uint64_t(250));
    s.panel.Wave()->SetCursor(CDrawWave::kCursorX0, 0.8);
    s.panel.Wave()->SetCursor(CDrawWave::kCursorX1, 0.2);
    s.panel.Wave()->grab();

    auto readLines = [](const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return QStringList();
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    };
    // The visible range through the dialog as a user fills it in.
    const QString visible = dir.filePath(QStringLiteral("visible"));
    {
        CDlgScopeExport dlg(&s.panel);
        QVERIFY(Child<QRadioButton>(&dlg, IDC_EXPORT_VISIBLE)->isChecked());
        QVERIFY(Child<QRadioButton>(&dlg, IDC_EXPORT_CSV)->isChecked());
        Child<QLineEdit>(&dlg, IDC_EXPORT_PATH)->setText(visible);
        Child<QPushButton>(&dlg, IDC_SCOPE_OK)->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    // The dialect the command-line tool writes: "# key: value" lines, then
    // the columns with their units; times in fixed notation.
    QStringList lines = readLines(visible + ".csv");  // the suffix is added
    QCOMPARE(lines.mid(0, 6),
             QStringList({QStringLiteral("# rate: 1 000 samples/s per channel"),
                          QStringLiteral("# range: -10..+10 V (code 1)"),
                          QStringLiteral("# channels: 0-1 (2)"), QStringLiteral("# first scan: 250"),
                          QStringLiteral("# values: volts; time: seconds since scan 0"),
                          QStringLiteral("time_s,ai0_V,ai1_V")}));
    QCOMPARE(lines.size(), 6 + 500);
    QCOMPARE(lines.value(6),
             QStringLiteral("0.250000,%1,%2").arg(Volts1(250), 0, 'f', 6).arg(Volts1(4250), 0, 'f', 6));
    QCOMPARE(lines.last().section(',', 0, 0), QStringLiteral("0.749000"));

    // Between the cursors (X1 left of X0): points 100 .. 400 of the 500 shown.
    const QString cursors = dir.filePath(QStringLiteral("cursors.csv"));
    {
        CDlgScopeExport dlg(&s.panel);
        Child<QRadioButton>(&dlg, IDC_EXPORT_CURSORS)->setChecked(true);
        Child<QLineEdit>(&dlg, IDC_EXPORT_PATH)->setText(cursors);
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    lines = readLines(cursors);
    QCOMPARE(lines.value(3), QStringLiteral("# first scan: 350"));
    QCOMPARE(lines.size(), 6 + 301);
    QCOMPARE(lines.value(6).section(',', 1, 1), QString::number(Volts1(350), 'f', 6));
    QCOMPARE(lines.last().section(',', 1, 1), QString::number(Volts1(650), 'f', 6));

    // The picture: what the panel shows, at its size.
    const QString png = dir.filePath(QStringLiteral("view.png"));
    {
        CDlgScopeExport dlg(&s.panel);
        Child<QRadioButton>(&dlg, IDC_EXPORT_PNG)->setChecked(true);
        QVERIFY(!Child<QRadioButton>(&dlg, IDC_EXPORT_CURSORS)->isEnabled());
        Child<QLineEdit>(&dlg, IDC_EXPORT_PATH)->setText(png);
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    // The picture with its caption under it.
    QImage img(png);
    QCOMPARE(img.width(), s.panel.Wave()->width());
    QVERIFY(img.height() > s.panel.Wave()->height());
    QCOMPARE(ScopeCaption(QStringLiteral("run.dat"), s.block.Facts(), s.panel.VisibleRange()),
             QStringLiteral("run.dat  ·  1000 Hz  ·  0.250000 s – 0.749000 s  ·  500 次扫描"));

    // A file that cannot be written is said, and the dialog stays open; an
    // earlier export of that name is left as it was.
    Modal modal;
    {
        CDlgScopeExport dlg(&s.panel);
        Child<QLineEdit>(&dlg, IDC_EXPORT_PATH)->setText(dir.filePath(QStringLiteral("no/such/dir/x.csv")));
        dlg.accept();
        QVERIFY(dlg.result() != QDialog::Accepted);
    }
    QCOMPARE(modal.texts.size(), 1);
    QVERIFY(modal.texts[0].startsWith(QStringLiteral("导出失败")));
}

namespace {

QString Run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

void TestScopePanel::exportEveryFormatReadBackByItsTool() {
    QTemporaryDir dir;
    Scope s;
    s.Block(1000.0);
    s.panel.SetSourceName(QStringLiteral("live"));
    QCOMPARE(s.panel.VisibleRange().count, uint64_t(1000));
    for (const ScopeExportFormat& f : ScopeExportFormats()) {
        if (f.picture) continue;
        const QString path = dir.filePath(QStringLiteral("all.") + f.suffix);
        {
            CDlgScopeExport dlg(&s.panel);
            Child<QRadioButton>(&dlg, f.controlId)->setChecked(true);
            QCOMPARE(QString::fromLatin1(dlg.Format().key), QString::fromLatin1(f.key));
            Child<QLineEdit>(&dlg, IDC_EXPORT_PATH)->setText(path);
            dlg.accept();
            QVERIFY2(dlg.result() == QDialog::Accepted, f.key);
        }
        const QString key = QString::fromLatin1(f.key);
        if (key == QLatin1String("wav")) {
            QCOMPARE(Run(QStringLiteral("soxi"), {QStringLiteral("-s"), path}).trimmed(),
                     QStringLiteral("1000"));
            QCOMPARE(Run(QStringLiteral("soxi"), {QStringLiteral("-c"), path}).trimmed(),
                     QStringLiteral("2"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray data = file.readAll();
            const int at = data.indexOf("data") + 8;
            float v[2];
            std::memcpy(v, data.constData() + at + 8 * 7, sizeof v);  // scan 7
            QCOMPARE(v[0], float(Volts1(7)));
            QCOMPARE(v[1], float(Volts1(4007)));
        } else if (key == QLatin1String("sr")) {
            const QStringList out = Run(QStringLiteral("sigrok-cli"),
                                        {QStringLiteral("-i"), path, QStringLiteral("-O"),
                                         QStringLiteral("csv")})
                                        .split('\n', Qt::SkipEmptyParts);
            const int head = int(out.indexOf(QRegularExpression(QStringLiteral("V DC.*"))));
            QVERIFY(head >= 0);
            QCOMPARE(out.size() - head - 1, 1000);
            QCOMPARE(out[head + 1 + 7],
                     QString::asprintf("%g,%g", double(float(Volts1(7))), double(float(Volts1(4007)))));
        } else if (key == QLatin1String("h5")) {
            const QString dump = Run(QStringLiteral("h5dump"),
                                     {QStringLiteral("-d"), QStringLiteral("/codes"), QStringLiteral("-s"),
                                      QStringLiteral("7,0"), QStringLiteral("-c"), QStringLiteral("1,2"),
                                      path});
            QVERIFY2(dump.contains(QStringLiteral("(7,0): 7, 4007")), qPrintable(dump));
            QVERIFY(Run(QStringLiteral("h5dump"),
                        {QStringLiteral("-a"), QStringLiteral("/codes/source"), path})
                        .contains(QStringLiteral("\"live\"")));
        } else if (key == QLatin1String("dat")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray data = file.readAll();
            QCOMPARE(data.size(), 24 + 1000 * 2 * 4);
            uint32_t words[8];
            std::memcpy(words, data.constData(), sizeof words);
            QCOMPARE(words[1], 0xE0014410u);
            QCOMPARE(words[6], 0u);
            QCOMPARE(words[7], 4000u);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
            const QString sep = key == QLatin1String("csv") ? QStringLiteral(",") : QStringLiteral("\t");
            QVERIFY(lines.contains(QStringLiteral("# source: live")));
            QVERIFY(lines.contains(QStringList({QStringLiteral("time_s"), QStringLiteral("ai0_V"),
                                                QStringLiteral("ai1_V")})
                                       .join(sep)));
            QCOMPARE(lines.last(),
                     QStringList({QStringLiteral("0.999000"), QString::number(Volts1(999), 'f', 6),
                                  QString::number(Volts1(4999), 'f', 6)})
                         .join(sep));
        }
    }
}

void TestScopePanel::statisticsAndSpectrum() {
    // Channel 2: 1.5 V + 3 V sine of 50 Hz at 10 kHz; channel 3: -2 V.
    FnSource src(2, 3, 10000.0, 20000, [](uint64_t j, uint32_t ch) {
        return ch == 2 ? Code1(1.5 + 3.0 * std::sin(2 * M_PI * 50.0 * double(j) / 10000.0)) : Code1(-2.0);
    });
    CScopePanel panel(22, 23);
    panel.SetSource(&src);
    panel.SetConversion(Convert);
    panel.Wave()->SetChannelCount(16);
    panel.Wave()->SetChannelVisible(2, true);
    panel.Wave()->SetChannelVisible(3, true);
    panel.Refresh();
    QCOMPARE(panel.ShownScans(), uint64_t(20000));

    CDlgScopeStats stats(&panel);
    QCOMPARE(stats.Stats().size(), size_t(2));
    const ScopeChannelStats& a = stats.Stats()[0];
    QCOMPARE(a.channel, 2u);
    QCOMPARE(a.count, uint64_t(20000));
    QVERIFY(std::abs(a.mean - 1.5) < 0.005);
    QVERIFY(std::abs(a.rms - std::sqrt(1.5 * 1.5 + 4.5)) < 0.005);
    QVERIFY(std::abs(a.maximum - 4.5) < 0.005);
    QVERIFY(std::abs(a.minimum + 1.5) < 0.005);
    QVERIFY(a.frequency.has_value());
    QVERIFY(std::abs(*a.frequency - 50.0) < 0.1);
    const ScopeChannelStats& b = stats.Stats()[1];
    QVERIFY(std::abs(b.mean + 2.0) < 0.003 && std::abs(b.rms - 2.0) < 0.003);
    QVERIFY(!b.frequency.has_value());  // a flat line has no frequency
    QTableWidget* table = Child<QTableWidget>(&stats, IDC_STATS_TABLE);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 5)->text(), QStringLiteral("---"));

    // Zoomed to 1000 scans the statistics are those of what is visible.
    panel.SetViewStart(0);
    panel.Zoom(0.0, 20.0);
    QCOMPARE(panel.ViewSpan(), uint64_t(1000));
    QCOMPARE(panel.Statistics()[0].count, uint64_t(1000));

    // The spectrum of channel 2 over the visible 1000 scans (512 taken):
    // the peak sits at 50 Hz within one bin (10000 / 512 Hz).
    panel.FitAll();
    CDlgScopeFft fft(&panel);
    QCOMPARE(Child<QComboBox>(&fft, IDC_FFT_CHANNEL)->count(), 2);
    QVERIFY(std::abs(fft.PeakHz() - 50.0) <= 10000.0 / 16384);
    QVERIFY(!fft.Plot()->Amplitudes().empty());
    // The amplitude reads about 3 V at the peak.
    const std::vector<double>& amp = fft.Plot()->Amplitudes();
    QVERIFY(std::abs(amp[PeakBin(amp)] - 3.0) < 0.5);
    Child<QComboBox>(&fft, IDC_FFT_CHANNEL)->setCurrentIndex(1);
    QCOMPARE(fft.PeakHz() < 1.0 || fft.Plot()->Amplitudes()[PeakBin(fft.Plot()->Amplitudes())] < 0.01,
             true);
}

// A live block that counts the scans read from it.
class CountingBlockSource : public CScopeBlockSource {
public:
    uint64_t ReadScans(uint64_t start, uint64_t count, std::vector<uint32_t>& out) override {
        const uint64_t n = CScopeBlockSource::ReadScans(start, count, out);
        scansRead += n;
        return n;
    }
    uint64_t scansRead = 0;
};

void TestScopePanel::envelopeOfAHugeWindow() {
    // 10 million scans of 0 V with a single sample of +9 V and one of -7 V:
    // "全部显示" draws every pixel column as its exact lowest and highest
    // value, so both samples are in the picture where they are, and the
    // source answers from its summary instead of reading every scan.
    const uint64_t length = 10000000;
    const uint64_t spike = 7654321, dip = 1234567;
    std::vector<uint32_t> codes(length, Code1(0.0));
    codes[spike] = Code1(9.0);
    codes[dip] = Code1(-7.0);
    CountingBlockSource big;
    big.SetFacts(0, 0, 1, 10000.0);
    big.TakeBlock(codes.data(), 1, uint32_t(length), uint32_t(length), true);
    CScopePanel panel(1033, 1043);
    panel.resize(1012, 300);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.SetSource(&big);
    panel.SetConversion(Convert);
    panel.SetDefaultSpan(900);
    panel.Wave()->SetChannelCount(16);
    panel.Wave()->SetChannelVisible(0, true);
    panel.Wave()->SetChannelLook(0, QStringLiteral("CH0"), kChannelColours[0]);
    panel.Refresh();
    QCOMPARE(panel.Wave()->Channels()[0].samples.size(), size_t(900));
    big.scansRead = 0;
    panel.FitAll();
    QCOMPARE(panel.ShownScans(), length);
    const WaveChannel& ch = panel.Wave()->Channels()[0];
    const uint32_t columns = uint32_t(panel.Wave()->width() - 112);
    QCOMPARE(ch.samples.size(), size_t(2 * columns));
    QCOMPARE(panel.SamplesPerPoint(), double(length) / double(2 * columns));
    // At most the two blocks at each column's ends are read as scans.
    QVERIFY2(big.scansRead <= uint64_t(columns + 1) * CMinMaxIndex::kBlockScans,
             qPrintable(QString::number(big.scansRead)));
    QCOMPARE(*std::max_element(ch.samples.begin(), ch.samples.end()), Volts1(Code1(9.0)));
    QCOMPARE(*std::min_element(ch.samples.begin(), ch.samples.end()), Volts1(Code1(-7.0)));
    // Each in its own column: the column of its scan.
    auto columnOf = [&](double volts) {
        const auto at = std::find(ch.samples.begin(), ch.samples.end(), volts) - ch.samples.begin();
        return uint64_t(at / 2);
    };
    auto expected = [&](uint64_t scan) {
        for (uint32_t k = 0; k < columns; ++k)
            if (scan < ColumnEdge(0, length, columns, k + 1)) return uint64_t(k);
        return uint64_t(columns);
    };
    QCOMPARE(columnOf(Volts1(Code1(9.0))), expected(spike));
    QCOMPARE(columnOf(Volts1(Code1(-7.0))), expected(dip));
    // The picture shows it: a pixel of the channel's colour near the top
    // of the plot in the spike's column.
    const QImage img = panel.Wave()->grab().toImage();
    const DisplayRect plot = panel.Wave()->Readouts().plotRect;
    const int x = plot.left + int(double(expected(spike)) / columns * plot.width());
    const WaveReadouts& r = panel.Wave()->Readouts();
    const int topY = plot.top +
                     int(plot.height() * (r.shownMax - Volts1(Code1(9.0))) / (r.shownMax - r.shownMin));
    bool lit = false;
    for (int dx = -1; dx <= 1; ++dx)
        for (int y = topY - 2; y <= topY + 2; ++y)
            lit = lit ||
                  (img.pixel(x + dx, y) & 0xFFFFFF) == (ColourFromRef(kChannelColours[0]).rgb() & 0xFFFFFF);
    QVERIFY(lit);
    // The axis tells where in the data the points stand.
    QCOMPARE(panel.Wave()->Axis().samplesPerPoint, panel.SamplesPerPoint());
}

// A recording-like panel: 100 000 scans at 10 kHz, 900 shown by default.
struct FilePanel {
    FnSource file{0, 0, 10000.0, 100000, [](uint64_t j, uint32_t) { return uint32_t(j % 8192); }};
    CScopePanel panel{1033, 1043};
    FilePanel(double rate = 10000.0, uint64_t length = 100000)
        : file(0, 0, rate, length, [](uint64_t j, uint32_t) { return uint32_t(j % 8192); }) {
        panel.SetSource(&file);
        panel.SetConversion(Convert);
        panel.SetDefaultSpan(900);
        panel.Wave()->SetChannelCount(16);
        panel.Wave()->SetChannelVisible(0, true);
        panel.resize(1024, 300);
        panel.Refresh();
    }
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(panel.Wave(), Qt::Key(key), mods);
    }
};

void TestScopePanel::keysAndViewHistory() {
    FilePanel f;
    f.panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.panel));
    CDrawWave* wave = f.panel.Wave();
    wave->setFocus();
    QCOMPARE(f.panel.ViewSpan(), uint64_t(900));
    f.Key(Qt::Key_Plus);
    QCOMPARE(f.panel.ViewSpan(), uint64_t(720));  // 900 / 1.25, about the middle
    QCOMPARE(f.panel.ViewStart(), uint64_t(90));
    f.Key(Qt::Key_Minus);
    QCOMPARE(f.panel.ViewSpan(), uint64_t(900));
    f.Key(Qt::Key_End);
    QCOMPARE(f.panel.ViewStart(), uint64_t(100000 - 900));
    f.Key(Qt::Key_Left);  // a tenth of the width toward the start
    QCOMPARE(f.panel.ViewStart(), uint64_t(100000 - 900 - 90));
    QTest::qWait(600);  // a separate step from the next pan
    f.Key(Qt::Key_Right);
    QCOMPARE(f.panel.ViewStart(), uint64_t(100000 - 900));
    f.Key(Qt::Key_Home);
    QCOMPARE(f.panel.ViewStart(), uint64_t(0));
    f.Key(Qt::Key_F);
    QCOMPARE(f.panel.ViewSpan(), uint64_t(100000));
    // Ctrl+wheel zooms like the wheel.
    wave->grab();
    const DisplayRect& plot = wave->Readouts().plotRect;
    const QPointF at(plot.left + plot.width() / 2, plot.top + 5);
    QWheelEvent notch(at, wave->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(wave, &notch);
    QCOMPARE(f.panel.ViewSpan(), uint64_t(80000));

    // Undo walks back through every step, redo forward again.
    const std::vector<std::pair<uint64_t, uint64_t>> back = {
        {0, 100000},         {0, 900}, {100000 - 900, 900}, {100000 - 990, 900},
        {100000 - 900, 900}, {0, 900}, {90, 720},           {0, 900}};
    for (const auto& [start, span] : back) {
        f.Key(Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(f.panel.ViewStart(), start);
        QCOMPARE(f.panel.ViewSpan(), span);
    }
    QVERIFY(!f.panel.CanUndo());
    QVERIFY(!f.panel.Undo());
    f.Key(Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(f.panel.ViewSpan(), uint64_t(720));
    f.Key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(f.panel.ViewSpan(), uint64_t(900));
    // A new move forgets what could be redone.
    f.Key(Qt::Key_End);
    QVERIFY(!f.panel.CanRedo());
}

void TestScopePanel::statisticsFollowTheView() {
    // "通道统计…" stays open beside the window (not modal) and measures
    // the visible range anew after every zoom, move or block.
    FilePanel f;
    f.panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.panel));
    QVERIFY(f.panel.OnCommand(ID_SCOPE_STATS));  // returns at once
    CDlgScopeStats* stats = f.panel.StatsDialog();
    QVERIFY(stats != nullptr && stats->isVisible());
    QVERIFY(!stats->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(stats->Stats().at(0).count, uint64_t(900));
    f.panel.OnCommand(ID_SCOPE_FIT_ALL);
    QCOMPARE(stats->Stats().at(0).count, uint64_t(100000));
    QCOMPARE(stats->Table()->item(0, 4)->text(), QString::asprintf("%.4f", Volts1(8191)));
    f.panel.JumpToTime(5.0);
    QCOMPARE(stats->Stats().at(0).count, uint64_t(900));
    QCOMPARE(stats->Stats().at(0).minimum, Volts1(50000 % 8192));
    // Asked again: the same dialog, not a second one.
    QVERIFY(f.panel.OnCommand(ID_SCOPE_STATS));
    QCOMPARE(f.panel.findChildren<CDlgScopeStats*>().size(), qsizetype(1));
    stats->close();
    QTRY_VERIFY(f.panel.StatsDialog() == nullptr);
}

void TestScopePanel::jumpWhileAllIsShown() {
    // Everything in view: a jump has nowhere to move the window, so it
    // shows the default window at that time instead of doing nothing.
    FilePanel f;
    f.panel.FitAll();
    QCOMPARE(f.panel.ViewSpan(), uint64_t(100000));
    QVERIFY(f.panel.JumpToTime(4.0));
    QCOMPARE(f.panel.ViewStart(), uint64_t(40000));
    QCOMPARE(f.panel.ViewSpan(), uint64_t(900));
}

void TestScopePanel::timeLabelsReadableAtEveryZoom_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<qulonglong>("length");
    QTest::addColumn<qulonglong>("start");
    QTest::addColumn<qulonglong>("span");
    QTest::addColumn<QString>("unit");
    // Far into a recording, zoomed in: seconds, not thousands of ms.
    QTest::newRow("20 s in, 20 ms wide")
        << 10000.0 << qulonglong(400000) << qulonglong(200000) << qulonglong(200) << QStringLiteral(" s");
    QTest::newRow("near the start, 20 ms wide")
        << 10000.0 << qulonglong(400000) << qulonglong(0) << qulonglong(200) << QStringLiteral(" ms");
    QTest::newRow("microseconds") << 250000.0 << qulonglong(400000) << qulonglong(10) << qulonglong(50)
                                  << QStringLiteral(" \u00B5s");
    QTest::newRow("a long recording whole") << 250000.0 << qulonglong(15000000) << qulonglong(0)
                                            << qulonglong(15000000) << QStringLiteral(" s");
    QTest::newRow("right edge, odd span")
        << 10000.0 << qulonglong(400000) << qulonglong(199937) << qulonglong(213) << QStringLiteral(" s");
}

void TestScopePanel::timeLabelsReadableAtEveryZoom() {
    QFETCH(double, rate);
    QFETCH(qulonglong, length);
    QFETCH(qulonglong, start);
    QFETCH(qulonglong, span);
    QFETCH(QString, unit);
    FilePanel f(rate, length);
    f.panel.SetAxisSeconds(true);
    for (int width : {1024, 700, 420}) {
        f.panel.resize(width, 300);
        f.panel.Wave()->resize(width, 300);
        f.panel.SetDefaultSpan(span);
        f.panel.SetViewStart(start);
        f.panel.Zoom(0.5, 1.0000001);  // zoomed: the axis labels positions
        f.panel.SetViewStart(start);
        f.panel.Refresh();
        f.panel.Wave()->grab();
        const std::vector<QString>& labels = f.panel.Wave()->AxisLabels();
        const std::vector<QRect>& boxes = f.panel.Wave()->AxisLabelBoxes();
        QVERIFY2(labels.size() >= 2, qPrintable(QString::number(labels.size())));
        for (size_t k = 0; k < labels.size(); ++k) {
            QVERIFY2(labels[k].endsWith(unit), qPrintable(labels[k]));
            if (k > 0)
                QVERIFY2(boxes[k].left() > boxes[k - 1].right() + 4,
                         qPrintable(labels[k - 1] + QStringLiteral(" | ") + labels[k]));
        }
        // The labels are the ticks' values, distinct.
        QCOMPARE(QSet<QString>(labels.begin(), labels.end()).size(), qsizetype(labels.size()));
    }
}

QTEST_MAIN(TestScopePanel)
#include "test_scope_panel.moc"
