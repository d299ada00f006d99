// The parts of the AI window that stand on their own: block geometry, the
// recording file, the measurement texts, the stored display choices and the
// two small dialogs.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>

#include <vector>

#include "ai/dlg_ai_sel_line.h"
#include "display/dlg_modify_draw_len.h"
#include "ai/gui_values.h"
#include "display/measure_text.h"
#include "ai/record_file.h"
#include "dat_writer.h"
#include "ai/sample_ring.h"
#include "res/resource.h"

using namespace morvik;

// Checks helpers of the window one at a time, without running an acquisition: values go straight
// into functions, the slot claims and the recording writer, and results are compared with fixed
// numbers, texts or bytes. Files and settings go to temporary folders and are read back through a
// second object, so the tests see what reached the disk. The dialogs are driven by clicking child
// widgets found by resource number. Nearly every test builds its own objects; the shared exception
// is the global sample ring, of which only size and slot addresses are examined, so the slots do
// not depend on their order.
class TstAiwinParts : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls the slot with the _data suffix first to fill a table, then runs the slot of
    // the plain name once per row. The two names must keep matching.
    void blockGeometry_data();
    void blockGeometry();
    void ringIsPreallocated();
    void ringSlotsBeingReadAreNeverRefilled();

    void headerBytes();
    void recordingHoldsHeaderAndBlocks();
    void recordingTruncatesExistingFile();
    void recordingCreateFailure();
    void recordingDiskFull();

    void cursorTexts_data();
    void cursorTexts();
    void unitBoundaries_data();
    void unitBoundaries();
    void coincidingCursors();
    void cursorIndexAndValue();

    void guiValues();

    void drawLenParse_data();
    void drawLenParse();
    void drawLenDialog();

    void selLineGroups();
    void selLineOkAndCancel();
};

// The expected sizes keep whole scans within 99999 samples. 16 channels of 10000 would be 160000,
// so each channel gets 99999 / 16 = 6249 and the block 6249 * 16 = 99984. 4 * 25000 is exactly
// 100000, already one too many, and becomes 24999 per channel. In the last row 16 * 0x40000000 is
// 2^34, which is 0 in 32 bits, so a product taken in 32 bits would pass the limit unnoticed.
void TstAiwinParts::blockGeometry_data() {
    QTest::addColumn<uint>("first");
    QTest::addColumn<uint>("last");
    QTest::addColumn<uint>("perCh");
    QTest::addColumn<uint>("channels");
    QTest::addColumn<uint>("samplesPerChannel");
    QTest::addColumn<uint>("blockSamples");
    QTest::newRow("defaults") << 0u << 3u << 10000u << 4u << 10000u << 40000u;
    QTest::newRow("16ch x 10000 stored") << 0u << 15u << 10000u << 16u << 6249u << 99984u;
    QTest::newRow("4ch x 25000 reaches limit") << 0u << 3u << 25000u << 4u << 24999u << 99996u;
    QTest::newRow("one channel 99999") << 5u << 5u << 99999u << 1u << 99999u << 99999u;
    QTest::newRow("huge value does not wrap") << 0u << 15u << 0x40000000u << 16u << 6249u << 99984u;
}

void TstAiwinParts::blockGeometry() {
    QFETCH(uint, first);
    QFETCH(uint, last);
    QFETCH(uint, perCh);
    const BlockGeometry g = ComputeBlockGeometry(first, last, perCh);

    QFETCH(uint, channels);
    QFETCH(uint, samplesPerChannel);
    QFETCH(uint, blockSamples);
    QCOMPARE(g.channelCount, channels);
    QCOMPARE(g.samplesPerChannel, samplesPerChannel);
    QCOMPARE(g.blockSamples, blockSamples);
    // Strictly less: a block never fills a ring slot to its last sample.
    QVERIFY(g.blockSamples < SampleRing::kSlotSamples);
}

// The sizeof holds only if the samples are an array inside the ring object; a pointer to heap
// memory would give the size of the pointer. Slot numbers wrap, so 33 is the same memory as 1 and
// a running block number can be passed directly.
void TstAiwinParts::ringIsPreallocated() {
    QCOMPARE(sizeof(g_SampleRing.blocks), size_t(32) * 100000 * 4);
    QVERIFY(g_SampleRing.Slot(0) != g_SampleRing.Slot(1));
    QCOMPARE(g_SampleRing.Slot(33), g_SampleRing.Slot(1));
}

// The writer goes round the ring skipping the slots a reader holds and the
// newest block; a reader gets only the newest complete block.
void TstAiwinParts::ringSlotsBeingReadAreNeverRefilled() {
    CSlotClaims claims;
    // BeginWrite takes the slot last written and looks from the one after it, so starting at the
    // last slot makes the first block land in slot 0.
    uint32_t k = SampleRing::kSlotCount - 1;
    // 99 is no valid slot number, so a claim that left the variable alone could not pass for slot
    // 0.
    uint32_t held = 99;
    QVERIFY(!claims.BeginRead(&held));  // nothing written yet
    k = claims.BeginWrite(k);
    QCOMPARE(k, 0u);
    // BeginWrite only reserves the slot. Readers can get it from Publish on, otherwise they would
    // see a half-filled block.
    QVERIFY(!claims.BeginRead(&held));  // slot 0 is not complete
    claims.Publish(k);
    QVERIFY(claims.BeginRead(&held));
    QCOMPARE(held, 0u);
    QCOMPARE(claims.Readers(0), 1u);
    // Round the ring many times: slot 0 is never handed out while held.
    for (int block = 0; block < 200; ++block) {
        // With slot 0 held, the writer circles through the other 31 slots. 200 blocks are six
        // rounds and 14 more, so the loop ends with slot 14 as the newest.
        k = claims.BeginWrite(k);
        QVERIFY(k != held);
        claims.Publish(k);
    }
    // A second reader of the newest, then a write that fails half-way: the
    // newest block stays what it was and is not refilled next.
    uint32_t newest = 99;
    QVERIFY(claims.BeginRead(&newest));
    QCOMPARE(newest, k);
    claims.EndRead(newest);
    const uint32_t failed = claims.BeginWrite(k);
    QVERIFY(failed != k && failed != held);
    // EndWrite without Publish gives the slot up: the newest block is still k, as the next claim
    // shows.
    claims.EndWrite();
    uint32_t again = 99;
    QVERIFY(claims.BeginRead(&again));
    QCOMPARE(again, k);
    claims.EndRead(again);
    // Asked for the slot that is the newest, the writer takes the one after.
    QCOMPARE(claims.BeginWrite((k + SampleRing::kSlotCount - 1) % SampleRing::kSlotCount),
             (k + 1) % SampleRing::kSlotCount == held ? (k + 2) % SampleRing::kSlotCount
                                                      : (k + 1) % SampleRing::kSlotCount);
    claims.EndWrite();
    claims.EndRead(held);
    QCOMPARE(claims.Readers(0), 0u);
    // Released: slot 0 is written again in its turn.
    bool reused = false;
    // The writer continues from k and needs less than one round to come back to slot 0. The limit
    // of 64 blocks makes the test fail instead of looping forever if the slot stays claimed.
    for (int block = 0; block < 64 && !reused; ++block) {
        k = claims.BeginWrite(k);
        reused = k == 0;
        claims.Publish(k);
    }
    QVERIFY(reused);
}

void TstAiwinParts::headerBytes() {
    // The arguments are first channel, last channel, a third value and the rate-like fourth value,
    // and they come back as the last four 32-bit words, low byte first: 0, 3, 1 and 10000, which
    // is 0x2710 and so 0x10, 0x27.
    const auto h = BuildRecordHeader(0, 3, 1, 10000);
    const uint8_t expected[24] = {0x18, 0, 0, 0, 0x10, 0x44, 0x01, 0xE0, 0,    0,    0, 0,
                                  3,    0, 0, 0, 1,    0,    0,    0,    0x10, 0x27, 0, 0};
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(h.data()), 24),
             QByteArray(reinterpret_cast<const char*>(expected), 24));
}

void TstAiwinParts::recordingHoldsHeaderAndBlocks() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("run.dat");
    // 7 blocks of 1000 scans on 2 channels, in scan order.
    std::vector<uint32_t> block(2000);
    {
        datfile::Writer f;
        QVERIFY(f.Create(path.toStdString()));
        QVERIFY(f.IsOpen());
        QVERIFY(f.WriteHeader(RecordHeader(2, 3, 0, 5000)));
        for (uint32_t b = 0; b < 7; ++b) {
            for (uint32_t j = 0; j < 1000; ++j) {
                // The codes number the scans, so a lost, repeated or swapped block shows up. 7000
                // scans stay below 8192 and the first channel never wraps. The second has bit 12
                // set throughout and restarts its low bits at scan 4096, which tells the channels
                // apart in the first 4096 scans.
                block[2 * j] = (b * 1000 + j) & 0x1FFF;
                block[2 * j + 1] = 0x1000 | ((b * 1000 + j) & 0xFFF);
            }
            // The length is counted in scans, not words: 2000 words on 2 channels are 1000 scans.
            QVERIFY(f.AppendScans(block.data(), block.size() / 2));
        }
        f.Close();
        QVERIFY(!f.IsOpen());
    }
    QFile in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray all = in.readAll();
    // 24 header bytes plus 7 * 1000 scans * 2 channels * 4 bytes = 56024.
    QCOMPARE(all.size(), 56024);
    const auto h = BuildRecordHeader(2, 3, 0, 5000);
    QCOMPARE(all.left(24), QByteArray(reinterpret_cast<const char*>(h.data()), 24));
    const uint32_t* codes = reinterpret_cast<const uint32_t*>(all.constData() + 24);
    for (uint32_t s = 0; s < 7000; ++s) {
        QCOMPARE(codes[2 * s], s & 0x1FFF);
        QCOMPARE(codes[2 * s + 1], 0x1000 | (s & 0xFFF));
    }
}

void TstAiwinParts::recordingTruncatesExistingFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath("old.dat");
    {
        // The inner scope closes the old file, so its 1000 bytes are on disk before Create opens
        // the same path. Any of them surviving would make the final size differ from 24.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(1000, 'x'));
    }
    datfile::Writer f;
    QVERIFY(f.Create(path.toStdString()));
    QVERIFY(f.WriteHeader(RecordHeader(0, 0, 3, 100)));
    f.Close();
    QCOMPARE(QFileInfo(path).size(), qint64(24));
}

// Create does not make missing folders. After it fails the writer stays closed and keeps an error
// code, and later writes return false, even an empty append that would have nothing to do.
void TstAiwinParts::recordingCreateFailure() {
    QTemporaryDir dir;
    datfile::Writer f;
    QVERIFY(!f.Create(dir.filePath("no/such/folder/run.dat").toStdString()));
    QVERIFY(!f.IsOpen());
    QVERIFY(f.error() != 0);
    QVERIFY(!f.AppendScans(nullptr, 0));  // nothing is open
    QVERIFY(!f.WriteHeader(RecordHeader(0, 0, 0, 1)));
}

void TstAiwinParts::recordingDiskFull() {
    if (!QFile::exists("/dev/full")) QSKIP("no /dev/full");
    datfile::Writer f;
    QVERIFY(f.Create("/dev/full"));
    // /dev/full opens normally and refuses every write, so the error can only come from writing.
    // The header call itself must report it, not a later append or Close.
    QVERIFY(!f.WriteHeader(RecordHeader(0, 3, 1, 10000)));
    QCOMPARE(f.error(), ENOSPC);
    std::vector<uint32_t> block(4000, 7);
    QVERIFY(!f.AppendScans(block.data(), block.size() / 4));
    f.Close();
}

void TstAiwinParts::cursorTexts_data() {
    QTest::addColumn<uint>("points");  // distance between the vertical cursors
    QTest::addColumn<uint>("rate");
    QTest::addColumn<QString>("dx");
    QTest::addColumn<QString>("inv");
    QTest::newRow("100 @ 10 kHz") << 100u << 10000u << "10.00 ms"
                                  << "100.00 Hz";
    QTest::newRow("3 @ 1 MHz") << 3u << 1000000u << "3.00 us"
                               << "333.33 KHz";
    QTest::newRow("20000 @ 10 kHz") << 20000u << 10000u << "2.00 s"
                                    << "0.50 Hz";
    QTest::newRow("1 @ 2 MHz") << 1u << 2000000u << "0.50 us"
                               << "2.00 MHz";
}

void TstAiwinParts::cursorTexts() {
    QFETCH(uint, points);
    QFETCH(uint, rate);
    QFETCH(QString, dx);
    QFETCH(QString, inv);
    // Cursors at 0.2 and 0.2 + points / N of a view of N points.
    const uint32_t n = 100000;
    const double x0 = 0.2;
    // Cursors are fractions of the view width. For 100 points this is (20000 + 100) / 100000 =
    // 0.201, and at 10 kHz the 100 points are 10 ms, or 100 Hz.
    const double x1 = (0.2 * n + points) / n;
    const CursorTexts t = ComputeCursorTexts(x0, x1, 0.2, 0.8, n, 10.0, -10.0, rate);
    QCOMPARE(t.x0, QString("20000"));
    QCOMPARE(t.x1, QString::number(20000 + points));
    QCOMPARE(t.deltaX, dx);
    QCOMPARE(t.inverseDeltaX, inv);
    // Either order of the cursors gives the same span.
    const CursorTexts r = ComputeCursorTexts(x1, x0, 0.2, 0.8, n, 10.0, -10.0, rate);
    QCOMPARE(r.deltaX, dx);
    QCOMPARE(r.inverseDeltaX, inv);
}

// A larger time unit starts only above its limit, so exactly 1 s still reads 1000.00 ms.
void TstAiwinParts::unitBoundaries_data() {
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("text");
    QTest::newRow("exactly 1 s stays ms") << 1.0 << "1000.00 ms";
    QTest::newRow("1.5 s") << 1.5 << "1.50 s";
    QTest::newRow("exactly 1 ms stays us") << 0.001 << "1000.00 us";
    QTest::newRow("2 ms") << 0.002 << "2.00 ms";
}

void TstAiwinParts::unitBoundaries() {
    QFETCH(double, t);
    QFETCH(QString, text);
    QCOMPARE(FormatTimeSpan(t), text);
    // Frequencies switch at the limit itself, unlike times: 1000 is already 1.00 KHz. 999.994
    // rounds to two decimals without reaching 1000.
    QCOMPARE(FormatFrequency(999.994), QString("999.99 Hz"));
    QCOMPARE(FormatFrequency(1000), QString("1.00 KHz"));
    QCOMPARE(FormatFrequency(1000000), QString("1.00 MHz"));
}

void TstAiwinParts::coincidingCursors() {
    const CursorTexts t = ComputeCursorTexts(0.5, 0.5, 0.5, 0.5, 1000, 10.0, -10.0, 10000);
    QCOMPARE(t.x0, QString("500"));
    QCOMPARE(t.x1, QString("500"));
    QCOMPARE(t.deltaX, QString("0.00 us"));
    // A span of zero has no inverse, so the placeholder text stands in for a division by zero,
    // while the span itself is still shown in the smallest unit.
    QCOMPARE(t.inverseDeltaX, QString(kNoReadingText));
    QCOMPARE(t.deltaY, QString("0.00"));
    // A zero rate (edited settings) shows no time and no frequency.
    const CursorTexts z = ComputeCursorTexts(0.2, 0.8, 0.2, 0.8, 1000, 1.0, -1.0, 0);
    QCOMPARE(z.deltaX, QString(kNoReadingText));
    QCOMPARE(z.inverseDeltaX, QString(kNoReadingText));
}

void TstAiwinParts::cursorIndexAndValue() {
    QCOMPARE(CursorSampleIndex(0.2, 1000), 200u);
    QCOMPARE(CursorSampleIndex(0.8, 1000), 800u);
    QCOMPARE(CursorSampleIndex(0.0005, 1000), 1u);  // 0.5 rounds up
    // An empty view gives index 0.
    QCOMPARE(CursorSampleIndex(0.0, 0), 0u);
    QCOMPARE(CursorValue(10.0, -10.0, 0.0), 10.0);
    QCOMPARE(CursorValue(10.0, -10.0, 1.0), -10.0);
    // The value runs linearly from the first argument at fraction 0 to the second at 1: 10 + (0 -
    // 10) * 0.2 = 8.
    QCOMPARE(CursorValue(10.0, 0.0, 0.2), 8.0);
    // 11 - 22 * 0.2 = 6.6 and 11 - 22 * 0.8 = -6.6, a difference of 13.2. Positions are shown with
    // three decimals, the difference with two.
    const CursorTexts t = ComputeCursorTexts(0.2, 0.8, 0.2, 0.8, 1000, 11.0, -11.0, 1000);
    QCOMPARE(t.y0, QString("6.600"));
    QCOMPARE(t.y1, QString("-6.600"));
    QCOMPARE(t.deltaY, QString("13.20"));
}

void TstAiwinParts::guiValues() {
    QTemporaryDir dir;
    const QString ini = dir.filePath("gui.ini");
    {
        // Leaving this scope destroys the QSettings object, which writes pending changes to the
        // file before the second one reads it.
        QSettings s(ini, QSettings::IniFormat);
        QCOMPARE(ReadGuiInt(s, kKeyViewDrawMode, 1), 1);
        QCOMPARE(ReadGuiInt(s, kKeyLsbDrawMode, 1), 1);
        QCOMPARE(ReadGuiInt(s, kKeyWaveSelIndex, 0), 0);
        WriteGuiInt(s, kKeyViewDrawMode, 0);
        WriteGuiInt(s, kKeyWaveSelIndex, 7);
    }
    QSettings s(ini, QSettings::IniFormat);
    // The literal key names fix what is stored on disk; renaming a key would lose choices users
    // have already saved.
    QCOMPARE(s.value("QL_Gui/ViewDrawMode").toInt(), 0);
    QCOMPARE(s.value("QL_Gui/AI_WAVE_Sel_Index").toInt(), 7);
    QCOMPARE(ReadGuiInt(s, kKeyViewDrawMode, 1), 0);
    QCOMPARE(ReadGuiInt(s, kKeyWaveSelIndex, 0), 7);
    // Text that is no number counts like a missing key: the caller's default is returned, not 0.
    s.setValue("QL_Gui/LsbDrawMode", "garbage");
    QCOMPARE(ReadGuiInt(s, kKeyLsbDrawMode, 1), 1);
}

// 0xFFFFFFFF means the whole block. Zero, negative and empty input all lead there; -20 must not be
// converted to unsigned, which would give 0xFFFFFFEC. Leading blanks are skipped and reading stops
// at the first character that is no digit, so " 42abc" is 42.
void TstAiwinParts::drawLenParse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("length");
    QTest::newRow("500") << "500" << 500u;
    QTest::newRow("0 shows all") << "0" << 0xFFFFFFFFu;
    QTest::newRow("negative shows all") << "-20" << 0xFFFFFFFFu;
    QTest::newRow("empty shows all") << "" << 0xFFFFFFFFu;
    QTest::newRow("leading digits") << " 42abc" << 42u;
    QTest::newRow("1") << "1" << 1u;
}

void TstAiwinParts::drawLenParse() {
    QFETCH(QString, text);
    QFETCH(uint, length);
    QCOMPARE(CDlgModifyDrawLen::ParseDisplayLength(text), length);
}

void TstAiwinParts::drawLenDialog() {
    CDlgModifyDrawLen dlg(1000);
    QCOMPARE(dlg.windowTitle(), QString("显示点数"));
    // Child widgets carry their resource number as object name, which is how the tests find them.
    auto* edit = dlg.findChild<QLineEdit*>(QString::number(IDC_DRAW_LEN));
    QVERIFY(edit);
    QCOMPARE(edit->text(), QString("1000"));
    edit->setText("0");
    dlg.findChild<QPushButton*>(QString::number(IDOK))->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.DisplayLength(), 0xFFFFFFFFu);

    CDlgModifyDrawLen again(250);
    // The edited 77 is dropped on Cancel and the length passed to the constructor remains.
    again.findChild<QLineEdit*>(QString::number(IDC_DRAW_LEN))->setText("77");
    again.findChild<QPushButton*>(QString::number(IDCANCEL))->click();
    QCOMPARE(again.result(), int(QDialog::Rejected));
    QCOMPARE(again.DisplayLength(), 250u);
}

namespace {

// Returns the channel number stored with the item, not its row: in a list starting at CH2, row 0
// gives 2.
std::vector<int> CheckedChannels(QListWidget* list) {
    std::vector<int> out;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            out.push_back(list->item(i)->data(Qt::UserRole).toInt());
    return out;
}

}  // namespace

// Each group button keeps its own switch, which flips on every press whatever the boxes show. The
// clicks below therefore build on one another, and adding or removing one changes the later
// results.
void TstAiwinParts::selLineGroups() {
    std::array<bool, 16> visible{};
    for (int ch = 2; ch <= 7; ++ch) visible[ch] = true;
    visible[4] = false;
    CDlgAISelLine dlg(2, 7, visible);
    QCOMPARE(dlg.windowTitle(), QString("波形通道显示选择"));
    auto* list = dlg.findChild<QListWidget*>(QString::number(IDC_SEL_LINE_LIST));
    QVERIFY(list);
    QCOMPARE(list->count(), 6);
    QCOMPARE(list->item(0)->text(), QString("CH2"));
    QCOMPARE(list->item(5)->text(), QString("CH7"));
    QCOMPARE(CheckedChannels(list), (std::vector<int>{2, 3, 5, 6, 7}));

    auto* odd = dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ODD));
    auto* even = dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_EVEN));
    auto* all = dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ALL));
    odd->click();  // first press unchecks the odd channels
    QCOMPARE(CheckedChannels(list), (std::vector<int>{2, 6}));
    odd->click();  // second press checks them
    QCOMPARE(CheckedChannels(list), (std::vector<int>{2, 3, 5, 6, 7}));
    even->click();
    QCOMPARE(CheckedChannels(list), (std::vector<int>{3, 5, 7}));
    all->click();  // its own switch: unchecks everything first
    QCOMPARE(CheckedChannels(list), std::vector<int>{});
    all->click();
    QCOMPARE(CheckedChannels(list), (std::vector<int>{2, 3, 4, 5, 6, 7}));
    even->click();  // the even switch flipped once already: now it checks
    QCOMPARE(CheckedChannels(list), (std::vector<int>{2, 3, 4, 5, 6, 7}));

    // Enter and Escape leave the dialog open.
    dlg.show();
    // The result is 0 both for an untouched dialog and for a rejected one, so it is the visibility
    // check that proves Escape did not close it.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.result(), 0);
}

void TstAiwinParts::selLineOkAndCancel() {
    std::array<bool, 16> visible{};
    visible.fill(true);
    {
        CDlgAISelLine dlg(0, 3, visible);
        dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ODD))->click();
        dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_CANCEL))->click();
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }
    CDlgAISelLine dlg(0, 3, visible);
    // The first press unchecks channels 1 and 3, and OK carries that into Visibility().
    dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_ODD))->click();
    dlg.findChild<QPushButton*>(QString::number(IDC_SEL_LINE_OK))->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const auto& v = dlg.Visibility();
    QVERIFY(v[0] && !v[1] && v[2] && !v[3]);
    for (int ch = 4; ch < 16; ++ch) QVERIFY(v[ch]);  // channels not listed are untouched
}

// Supplies main() with the application object the dialogs need. The .moc include after it is
// required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TstAiwinParts)
#include "tst_aiwin_parts.moc"
