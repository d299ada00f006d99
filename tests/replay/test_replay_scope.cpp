// The replay window as a scope over a whole recording: one sample among ten
// million seen at "全部显示", cursors read in scans of the recording at every
// zoom and position, the recording's gaps marked, and its min/max summary
// made in the background, kept in the cache and made anew when the file
// changed.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "display/drawwave.h"
#include "display/scope_ids.h"
#include "display/scope_panel.h"
#include "replay_index.h"
#include "replay_test_util.h"
#include "replay_view_util.h"
#include "shell/dq4410_binding.h"

using namespace morvik;
using namespace replaytest;
using View = CAIReplayFormView;

namespace {

double VoltsOf(uint32_t range, uint32_t code) {
    double v = 0;
    unsigned n = 0;
    morvik::Lib().AI_ConvLsbToVolt(range, &code, 1, &v, 1, &n);
    return v;
}

// A recording of one channel written from a buffer of codes.
bool WriteCodes(const QString& path, uint32_t rate, const std::vector<uint32_t>& codes,
                uint32_t channels = 1) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray header = HeaderBytes(0, channels - 1, 1, rate);
    return f.write(header) == header.size() &&
           f.write(reinterpret_cast<const char*>(codes.data()), qint64(codes.size() * 4)) ==
               qint64(codes.size() * 4);
}

double MaxOf(const WaveChannel& ch) { return *std::max_element(ch.samples.begin(), ch.samples.end()); }

}  // namespace

class TestReplayScope : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fitAllFindsOneSampleInTenMillion();
    void cursorsReadScansOfTheRecording();
    void gapsOfTheGapFileAreMarked();
    void summaryInTheBackgroundThenFromTheCache();

private:
    QString Path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir m_dir;
    QTemporaryDir m_cache;
};

void TestReplayScope::initTestCase() {
    QVERIFY(m_dir.isValid() && m_cache.isValid());
    SetSummaryFolder(m_cache.path());
    QString error;
    QVERIFY2(morvik::LoadDQ4410Library(&error), qPrintable(error));
}

void TestReplayScope::fitAllFindsOneSampleInTenMillion() {
    // 10 M scans of 0 V and one of +9 V far from any stretch start.
    const uint32_t zero = 4096, nine = 7782;  // range 1: 0 V and about +9 V
    QVERIFY(VoltsOf(1, nine) > 8.9 && VoltsOf(1, nine) < 9.1);
    std::vector<uint32_t> codes(10000000, zero);
    const uint64_t spike = 6543217;
    codes[spike] = nine;
    QVERIFY(WriteCodes(Path("ten_million.dat"), 250000, codes));
    ModalWatcher boxes;
    ReplayWindow w = OpenReplay(Path("ten_million.dat"), QSize(1024, 600));
    QVERIFY(w.opened());
    QVERIFY(w.view->HasSummary());  // 40 MB: made at once
    QVERIFY(w.view->OnCommand(ID_SCOPE_FIT_ALL));
    CScopePanel* panel = w.view->Panel();
    QCOMPARE(panel->ShownScans(), uint64_t(codes.size()));
    const WaveChannel& ch = w.view->Wave()->Channels()[0];
    QCOMPARE(MaxOf(ch), VoltsOf(1, nine));
    // In the column that holds its scan.
    const uint32_t columns = uint32_t(ch.samples.size() / 2);
    const auto at = std::find(ch.samples.begin(), ch.samples.end(), VoltsOf(1, nine)) - ch.samples.begin();
    const uint32_t column = uint32_t(at / 2);
    QVERIFY(ColumnEdge(0, codes.size(), columns, column) <= spike);
    QVERIFY(spike < ColumnEdge(0, codes.size(), columns, column + 1));
    // The cursors' scans have seven digits: each field shows all of them.
    w.view->Wave()->grab();
    w.view->UpdateReadouts();
    for (int id : {View::IDC_X0, View::IDC_X1}) {
        auto* edit = w.Find<CReadOnlyEdit>(id);
        QCOMPARE(edit->text().size(), 7);
        QVERIFY2(QFontMetrics(edit->font()).horizontalAdvance(edit->text()) <= edit->contentsRect().width(),
                 qPrintable(edit->text()));
    }
    QCOMPARE(boxes.texts, QStringList());
    delete w.frame.data();
}

void TestReplayScope::cursorsReadScansOfTheRecording() {
    // 30 s at 10 kHz. All of it shown, cursors at 0.2 and 0.8: X0 and X1
    // are the scans there (about 60000 and 240000), 18 s apart.
    std::vector<uint32_t> codes(300000);
    for (size_t j = 0; j < codes.size(); ++j) codes[j] = uint32_t(j % 8192);
    QVERIFY(WriteCodes(Path("thirty.dat"), 10000, codes));
    ReplayWindow w = OpenReplay(Path("thirty.dat"), QSize(1024, 600));
    QVERIFY(w.opened());
    CDrawWave* wave = w.view->Wave();
    wave->SetCursor(CDrawWave::kCursorX0, 0.2);
    wave->SetCursor(CDrawWave::kCursorX1, 0.8);
    // The plain window at position 5000: the scans under the cursors are
    // 5000 + 180 and 5000 + 720.
    w.view->Trackbar()->setValue(5000);
    wave->grab();
    w.view->UpdateReadouts();
    QCOMPARE(w.Text(View::IDC_X0), QStringLiteral("5180"));
    QCOMPARE(w.Text(View::IDC_X1), QStringLiteral("5720"));
    QCOMPARE(w.Text(View::IDC_DX), QStringLiteral("54.00 ms"));

    QVERIFY(w.view->OnCommand(ID_SCOPE_FIT_ALL));
    wave->grab();
    w.view->UpdateReadouts();
    const qulonglong x0 = w.Text(View::IDC_X0).toULongLong();
    const qulonglong x1 = w.Text(View::IDC_X1).toULongLong();
    const double perPoint = w.view->Panel()->SamplesPerPoint();
    QVERIFY2(std::abs(double(x0) - 60000.0) <= 2 * perPoint + 1, qPrintable(w.Text(View::IDC_X0)));
    QVERIFY2(std::abs(double(x1) - 240000.0) <= 2 * perPoint + 1, qPrintable(w.Text(View::IDC_X1)));
    QCOMPARE(w.Text(View::IDC_DX), QString::asprintf("%.2f s", double(x1 - x0) / 10000.0));
    QVERIFY(w.Text(View::IDC_DX).startsWith(QStringLiteral("18.0")) ||
            w.Text(View::IDC_DX).startsWith(QStringLiteral("17.9")));
    // The export range between the cursors agrees with the readouts.
    const ScanRange between = w.view->Panel()->CursorRange();
    QVERIFY(std::abs(double(between.first) - double(x0)) <= perPoint + 1);
    delete w.frame.data();
}

void TestReplayScope::gapsOfTheGapFileAreMarked() {
    std::vector<uint32_t> codes(200000, 4096);
    QVERIFY(WriteCodes(Path("gaps.dat"), 10000, codes));
    QVERIFY(WriteBytes(Path("gaps.dat") + QStringLiteral(".gaps.txt"),
                       "# scan\ttime\treason: samples were lost between scan-1 and scan\n"
                       "131072\t2027-01-05T01:00:00\tAI overflow\n"
                       "150000\t2027-01-05T01:00:03\tAI overflow\n"));
    ReplayWindow w = OpenReplay(Path("gaps.dat"), QSize(1024, 600));
    QVERIFY(w.opened());
    CDrawWave* wave = w.view->Wave();
    // The window at 131000 holds the first gap, 72 scans in.
    w.view->Trackbar()->setValue(131000);
    QCOMPARE(wave->GapMarks().size(), size_t(1));
    QCOMPARE(wave->GapMarks()[0], 72.0 / 900.0);
    // Red at the mark in the picture.
    const QImage img = wave->grab().toImage();
    const DisplayRect plot = wave->Readouts().plotRect;
    const int x = plot.left + int(72.0 / 900.0 * plot.width());
    QCOMPARE(QColor(img.pixel(x, plot.top + plot.height() / 3)), ColourFromRef(CDrawWave::kGapMarkColour));
    w.view->Trackbar()->setValue(0);
    QVERIFY(wave->GapMarks().empty());
    QVERIFY(w.view->OnCommand(ID_SCOPE_FIT_ALL));
    QCOMPARE(wave->GapMarks().size(), size_t(2));
    QCOMPARE(wave->GapMarks()[1], 150000.0 / 200000.0);
    QVERIFY2(w.view->StatusText().contains(QStringLiteral("间隙 2")), qPrintable(w.view->StatusText()));
    delete w.frame.data();
}

void TestReplayScope::summaryInTheBackgroundThenFromTheCache() {
    // 96 MiB of 4 channels (a sparse file: all codes 0 but one), more than
    // is summarised at once: the window opens at once, the summary follows.
    const QString path = Path("big.dat");
    const uint64_t scans = (uint64_t(96) << 20) / 16;
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(f.write(HeaderBytes(0, 3, 1, 10000)) == 24);
        QVERIFY(f.resize(24 + qint64(scans) * 16));
        QVERIFY(f.seek(24 + qint64(4000000) * 16 + 8));  // channel 2 of scan 4000000
        const uint32_t code = 8000;
        QVERIFY(f.write(reinterpret_cast<const char*>(&code), 4) == 4);
    }
    QDir(m_cache.path()).removeRecursively();
    {
        ReplayWindow w = OpenReplay(path, QSize(1024, 600));
        QVERIFY(w.opened());
        QVERIFY(!w.view->HasSummary());
        QVERIFY(w.view->SummaryProgress() < 1.0);
        QVERIFY2(w.view->StatusText().contains(QStringLiteral("建立索引")),
                 qPrintable(w.view->StatusText()));
        QVERIFY(w.view->WaitForSummary(30000));
        QVERIFY(!w.view->StatusText().contains(QStringLiteral("建立索引")));
        QVERIFY(QFileInfo::exists(SummaryPath(path)));
        QVERIFY(QFileInfo(SummaryPath(path)).size() * 100 <= QFileInfo(path).size());
        QVERIFY(w.view->OnCommand(ID_SCOPE_FIT_ALL));
        QCOMPARE(MaxOf(w.view->Wave()->Channels()[2]), VoltsOf(1, 8000));
        QCOMPARE(MaxOf(w.view->Wave()->Channels()[1]), VoltsOf(1, 0));
        delete w.frame.data();
    }
    {
        // The next window loads it.
        ReplayWindow w = OpenReplay(path, QSize(1024, 600));
        QVERIFY(w.opened());
        QVERIFY(w.view->HasSummary());
        delete w.frame.data();
    }
    {
        // Changed since: made anew, and it sees the change.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(24 + qint64(5000000) * 16 + 4));  // channel 1 of scan 5000000
        const uint32_t code = 7000;
        QVERIFY(f.write(reinterpret_cast<const char*>(&code), 4) == 4);
        f.close();
        ReplayWindow w = OpenReplay(path, QSize(1024, 600));
        QVERIFY(w.opened());
        QVERIFY(!w.view->HasSummary());
        QVERIFY(w.view->WaitForSummary(30000));
        QVERIFY(w.view->OnCommand(ID_SCOPE_FIT_ALL));
        QCOMPARE(MaxOf(w.view->Wave()->Channels()[1]), VoltsOf(1, 7000));
        delete w.frame.data();
    }
}

QTEST_MAIN(TestReplayScope)
#include "test_replay_scope.moc"
