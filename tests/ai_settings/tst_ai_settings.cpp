// The AI settings record, its tables, summary and parameter dialog, driven
// through real widgets offscreen.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "ai/acquisition_settings.h"
#include "ai/dlg_ai_param.h"
#include "res/resource.h"
#include "box_answerer.h"

using namespace morvik;

namespace {

// Tests the acquisition settings record three ways: as summary text, as a stored profile, and
// through the parameter dialog with its real controls. Qt Test runs the private slots one by one,
// and a slot with a matching _data slot runs once per row of that table. A dialog test builds a
// record, hands it to CDlgAIParam, changes controls found by their id, presses OK and then checks
// three results: the dialog's result code, the record and the texts of the message boxes. Where a
// box is expected, the BoxAnswerer is created before the step that raises it.
template <class T>
T* Control(QWidget& dlg, int id) {
    // The dialog's controls carry their resource id, in decimal, as object name. Both name and
    // type must match, so asking for the wrong widget class fails like a missing id. The failure
    // is qFatal, which ends the whole run, because a helper that returns a value cannot use
    // QVERIFY.
    T* w = dlg.findChild<T*>(QString::number(id));
    if (w == nullptr) qFatal("control %d missing", id);
    return w;
}

// Chooses an item as the user does (the list reports the choice).
void Choose(QComboBox* box, int index) {
    // setCurrentIndex does not emit activated, which Qt keeps for choices by the user, so the next
    // line emits it by hand. The index goes first so that a handler reading the list sees the new
    // choice.
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// Replaces the whole text, so what the dialog showed before does not matter.
void SetText(QDialog& dlg, int id, const QString& text) { Control<QLineEdit>(dlg, id)->setText(text); }

// click() runs the handlers before it returns, along with any modal box they open, so callers can
// check the result on the next line. Answers for such boxes must be planned beforehand.
void PressOk(QDialog& dlg) { Control<QPushButton>(dlg, IDC_AI_OK)->click(); }

// Tests use this to prove that a refused or cancelled dialog left the record alone. A field added
// to the record must be added here too, or a change to it goes unnoticed. The timeout is compared
// exactly, which works because the values used, such as 2.5, survive being stored with two
// decimals.
bool SameSettings(const AcquisitionSettings& a, const AcquisitionSettings& b) {
    return a.FirstCh == b.FirstCh && a.LastCh == b.LastCh && a.Range == b.Range &&
           a.Terminal == b.Terminal && a.SingleRead == b.SingleRead && a.ReadTimeout == b.ReadTimeout &&
           a.ClockSource == b.ClockSource && a.Rate == b.Rate && a.SampleMode == b.SampleMode &&
           a.PerChSample == b.PerChSample && a.IsTrigEx == b.IsTrigEx && a.TrigMode == b.TrigMode &&
           a.TrigAreaSrc == b.TrigAreaSrc && a.TrigSource == b.TrigSource && a.TrigEdge == b.TrigEdge &&
           a.TrigLevel == b.TrigLevel && a.GoOnAfterGap == b.GoOnAfterGap;
}

}  // namespace

class TestAiSettings : public QObject {
    Q_OBJECT
private slots:
    void summaryWithDefaults() {
        // Pins the default values as well as the wording. The trigger is off by default, so the
        // text ends with the sample length.
        QCOMPARE(BuildSettingsSummary(AcquisitionSettings{}),
                 QStringLiteral("首通道:0,末通道:3,接地方式:单端,采样超时:10.00 秒, 量程:-10V ~ +10V,"
                                "采样时钟:默认时钟,采样频率:10.00 KHz,采样模式:连续模式,采样长度:10000"));
    }

    void rateTexts_data() {
        QTest::addColumn<uint>("rate");
        QTest::addColumn<QString>("text");
        // The unit follows from the size of the rate, and the number is scaled to it with two
        // decimals: 1500000 / 1000000 gives 1.50 MHz.
        QTest::newRow("1500000") << 1500000u << "1.50 MHz";
        QTest::newRow("999") << 999u << "999.00 Hz";
        QTest::newRow("1000") << 1000u << "1.00 KHz";
        // The unit is chosen before rounding: 999999 is below a million, so it stays in KHz, and
        // 999.999 then rounds up to 1000.00.
        QTest::newRow("999999") << 999999u << "1000.00 KHz";
        QTest::newRow("1000000") << 1000000u << "1.00 MHz";
        QTest::newRow("0") << 0u << "0.00 Hz";
    }
    void rateTexts() {
        QFETCH(uint, rate);
        QFETCH(QString, text);
        QCOMPARE(RateText(rate), text);
    }

    void summaryTriggerParts_data() {
        QTest::addColumn<int>("isTrigEx");
        QTest::addColumn<int>("trigMode");
        QTest::addColumn<QString>("ending");
        // Mode 2 is set here, yet no trigger part appears: IsTrigEx decides first, and the mode
        // counts only when it is on.
        QTest::newRow("off") << 0 << 2 << ",采样长度:10000";
        QTest::newRow("edge") << 1 << 1 << ",数字边沿触发,触发源:外触发,触发沿:上升沿";
        QTest::newRow("level") << 1 << 2 << ",持续电平触发,触发源:外触发,电平:高电平";
        // Mode 5 is neither edge (1) nor level (2), so the summary reports no trigger even though
        // IsTrigEx is on.
        QTest::newRow("other") << 1 << 5 << ",没有触发";
    }
    void summaryTriggerParts() {
        QFETCH(int, isTrigEx);
        QFETCH(int, trigMode);
        QFETCH(QString, ending);
        AcquisitionSettings s;
        s.IsTrigEx = isTrigEx;
        s.TrigMode = trigMode;
        // Needed by the edge row, where 1 reads as the rising edge. The level row relies on the
        // default TrigLevel, which reads as high.
        s.TrigEdge = 1;
        QVERIFY2(BuildSettingsSummary(s).endsWith(ending), qPrintable(BuildSettingsSummary(s)));
    }

    void summaryValueWithoutRowShowsItsNumber() {
        AcquisitionSettings s;
        // Neither 9 nor -1 has a row in its table. The summary must print the bare number rather
        // than leave a blank or index outside the table.
        s.Range = 9;
        s.Terminal = -1;
        const QString text = BuildSettingsSummary(s);
        QVERIFY2(text.contains(QStringLiteral(",接地方式:-1,")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("量程:9,")), qPrintable(text));
    }

    void loadSaveRoundTripAndKeys() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("p.ini"));
        AcquisitionSettings loaded;
        {
            QSettings p(path, QSettings::IniFormat);
            LoadAcquisitionSettings(loaded, p);  // nothing stored: the defaults
        }
        QVERIFY(SameSettings(loaded, AcquisitionSettings{}));

        AcquisitionSettings s;
        // A field lost in saving or loading would come back as its default, so values such as 2, 7
        // and 777 are chosen to differ from the defaults 0, 3 and 10000.
        s.FirstCh = 2;
        s.LastCh = 7;
        s.Range = 3;
        s.Terminal = 1;
        s.SingleRead = 5;
        s.ReadTimeout = 2.5;
        s.ClockSource = 1;
        s.Rate = 1234;
        s.SampleMode = 0;
        s.PerChSample = 777;
        s.IsTrigEx = 1;
        s.TrigMode = 2;
        s.TrigAreaSrc = 0;
        s.TrigSource = 0;
        s.TrigEdge = 1;
        s.TrigLevel = 0;
        s.GoOnAfterGap = 1;
        {
            // The block ends the writing QSettings, whose destructor writes pending changes to the
            // file, before other objects read it.
            QSettings p(path, QSettings::IniFormat);
            SaveAcquisitionSettings(s, p);
        }
        QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("DQ4410/GoOnAfterGap")).toInt(),
                 1);
        QSettings raw(path, QSettings::IniFormat);
        // The timeout is stored as text with two decimals, so anything finer than a hundredth of a
        // second is lost in the profile.
        QCOMPARE(raw.value(QStringLiteral("DQ4410/ReadTimeout")).toString(), QStringLiteral("2.50"));
        QCOMPARE(raw.value(QStringLiteral("DQ4410/PerChSample")).toInt(), 777);
        QCOMPARE(raw.childGroups(), QStringList{QStringLiteral("DQ4410")});
        AcquisitionSettings back;
        LoadAcquisitionSettings(back, raw);
        QVERIFY(SameSettings(back, s));
    }

    void loadKeepsOutOfTableValues() {
        QTemporaryDir dir;
        QSettings p(dir.filePath(QStringLiteral("p.ini")), QSettings::IniFormat);
        p.setValue(QStringLiteral("DQ4410/Range"), 42);
        // Leading blanks are skipped and reading stops at the first character that is not part of
        // the number, which leaves -3.25. A negative timeout thus gets through loading; it is the
        // dialog that turns one into zero when OK is pressed.
        p.setValue(QStringLiteral("DQ4410/ReadTimeout"), QStringLiteral("  -3.25xyz"));
        AcquisitionSettings s;
        LoadAcquisitionSettings(s, p);
        QCOMPARE(s.Range, 42);
        QCOMPARE(s.ReadTimeout, -3.25);  // not checked when loaded
    }

    void dialogShowsTheRecord() {
        AcquisitionSettings s;
        s.FirstCh = 1;
        s.LastCh = 9;
        s.Range = 2;
        s.ReadTimeout = 0.5;
        s.IsTrigEx = 1;
        s.TrigMode = 2;
        CDlgAIParam dlg(s);
        QCOMPARE(dlg.objectName(), QString::number(IDD_AI_PARAM));
        QCOMPARE(dlg.windowTitle(), QStringLiteral(" "));
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_FIRST_CH)->count(), 16);
        // The list holds channels 0 to 15 in order, so index and channel number are the same.
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_FIRST_CH)->currentIndex(), 1);
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_LAST_CH)->currentText(), QStringLiteral("9"));
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_RANGE)->currentText(), QStringLiteral("-2.5V ~ +2.5V"));
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TERMINAL)->currentText(), QStringLiteral("单端"));
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_CLOCK)->currentText(), QStringLiteral("默认时钟"));
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_SAMPLE_MODE)->currentText(), QStringLiteral("连续模式"));
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TRIG_LEVEL)->currentText(), QStringLiteral("高电平"));
        QCOMPARE(Control<QLineEdit>(dlg, IDC_AI_RATE)->text(), QStringLiteral("10000"));
        QCOMPARE(Control<QLineEdit>(dlg, IDC_AI_TIMEOUT)->text(), QStringLiteral("0.50"));
        QCOMPARE(Control<QLineEdit>(dlg, IDC_AI_PER_CH_SAMPLE)->text(), QStringLiteral("10000"));
        QVERIFY(Control<QCheckBox>(dlg, IDC_AI_TRIG_EXT)->isChecked());
        // TrigMode 2 selects the level radio; 1 would select the edge radio.
        QVERIFY(Control<QRadioButton>(dlg, IDC_AI_TRIG_LEVEL_MODE)->isChecked());
        QVERIFY(!Control<QRadioButton>(dlg, IDC_AI_TRIG_EDGE_MODE)->isChecked());
    }

    void enablingRule_data() {
        QTest::addColumn<bool>("ext");
        QTest::addColumn<bool>("level");
        QTest::newRow("off") << false << false;
        QTest::newRow("off, level chosen") << false << true;
        QTest::newRow("edge") << true << false;
        QTest::newRow("level") << true << true;
    }
    void enablingRule() {
        QFETCH(bool, ext);
        QFETCH(bool, level);
        AcquisitionSettings s;
        CDlgAIParam dlg(s);
        dlg.show();
        auto* check = Control<QCheckBox>(dlg, IDC_AI_TRIG_EXT);
        if (ext) QTest::mouseClick(check, Qt::LeftButton);
        if (level) {
            // A disabled radio cannot be clicked; choose it while enabled.
            if (!ext) QTest::mouseClick(check, Qt::LeftButton);
            QTest::mouseClick(Control<QRadioButton>(dlg, IDC_AI_TRIG_LEVEL_MODE), Qt::LeftButton);
            // The second click clears the check box but leaves the level radio chosen. This row
            // shows that a chosen mode enables nothing by itself.
            if (!ext) QTest::mouseClick(check, Qt::LeftButton);
        }
        QCOMPARE(check->isChecked(), ext);
        QCOMPARE(Control<QRadioButton>(dlg, IDC_AI_TRIG_EDGE_MODE)->isEnabled(), ext);
        QCOMPARE(Control<QRadioButton>(dlg, IDC_AI_TRIG_LEVEL_MODE)->isEnabled(), ext);
        // Each mode has its own pair of lists. Source and edge follow the edge radio, area source
        // and level follow the level radio, and both pairs also need the external trigger checked.
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TRIG_SOURCE)->isEnabled(), ext && !level);
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TRIG_EDGE)->isEnabled(), ext && !level);
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TRIG_AREA_SRC)->isEnabled(), ext && level);
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TRIG_LEVEL)->isEnabled(), ext && level);
    }

    void channelCheckRestoresLastPair() {
        AcquisitionSettings s;  // 0..3
        CDlgAIParam dlg(s);
        dlg.show();
        BoxAnswerer boxes;
        auto* first = Control<QComboBox>(dlg, IDC_AI_FIRST_CH);
        auto* last = Control<QComboBox>(dlg, IDC_AI_LAST_CH);
        // An accepted pair becomes the one to return to, so later mistakes go back to 2..3 and not
        // to the 0..3 the dialog opened with.
        Choose(first, 2);  // 2..3: accepted
        QVERIFY(boxes.Texts().isEmpty());
        Choose(last, 1);  // 2..1: wrong
        QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("通道号设置错误")});
        // Both lists are put back, not just the one that was changed.
        QCOMPARE(first->currentIndex(), 2);
        QCOMPARE(last->currentIndex(), 3);
        Choose(first, 5);  // 5..3: wrong again, back to 2..3
        QCOMPARE(boxes.Texts().size(), 2);
        QCOMPARE(first->currentIndex(), 2);
        QCOMPARE(last->currentIndex(), 3);
        // The last channel moves first: from 2..3, choosing 15 as the first would give 15..3 and
        // be undone.
        Choose(last, 15);
        Choose(first, 15);  // 15..15 is fine
        QCOMPARE(boxes.Texts().size(), 2);
        PressOk(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(s.FirstCh, 15u);
        QCOMPARE(s.LastCh, 15u);
    }

    void pointsLimit_data() {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<QString>("points");
        QTest::addColumn<uint>("stored");
        QTest::addColumn<bool>("reduced");
        // The total over all channels must stay below 100000. 16 x 10000 is 160000, so the count
        // per channel becomes 99999 / 16 = 6249, rounded down.
        QTest::newRow("16 x 10000") << 0 << 15 << "10000" << 6249u << true;
        QTest::newRow("4 x 25000") << 0 << 3 << "25000" << 24999u << true;
        // The channel count is last - first + 1, here 4, and 4 x 24999 = 99996 just fits.
        QTest::newRow("4 x 24999") << 4 << 7 << "24999" << 24999u << false;
        QTest::newRow("1 x 99999") << 3 << 3 << "99999" << 99999u << false;
        QTest::newRow("1 x 100000") << 3 << 3 << "100000" << 99999u << true;
        // 16 x 2^28 is 2^32: would wrap to 0 in 32 bits and pass unreduced.
        QTest::newRow("16 x 2^28") << 0 << 15 << "268435456" << 6249u << true;
        // A negative number is handled as too many points, not too few: with two channels it
        // becomes 99999 / 2 = 49999.
        QTest::newRow("negative") << 0 << 1 << "-5" << 49999u << true;
    }
    void pointsLimit() {
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(QString, points);
        QFETCH(uint, stored);
        QFETCH(bool, reduced);
        AcquisitionSettings s;
        CDlgAIParam dlg(s);
        dlg.show();
        BoxAnswerer boxes;
        // Last before first again: from the default 0..3, choosing 4 as the first would give 4..3
        // and be put back. Going through 0..7 reaches 4..7 without a box.
        Choose(Control<QComboBox>(dlg, IDC_AI_LAST_CH), last);
        Choose(Control<QComboBox>(dlg, IDC_AI_FIRST_CH), first);
        SetText(dlg, IDC_AI_PER_CH_SAMPLE, points);
        // The default rate stays within the card's limit even for 16 channels (16 x 10000 =
        // 160000), so only the point count is under test. The reduction is reported but does not
        // stop the dialog from accepting.
        PressOk(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(s.PerChSample, stored);
        QCOMPARE(boxes.Texts().contains(QStringLiteral("采集点总和已经超过内部设定值，设定被强制缩小")),
                 reduced);
    }

    void fewPointsAsksFirst_data() {
        QTest::addColumn<QString>("points");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("999 ok") << "999" << int(QMessageBox::Ok) << true;
        QTest::newRow("0 ok") << "0" << int(QMessageBox::Ok) << true;
        QTest::newRow("999 cancel") << "999" << int(QMessageBox::Cancel) << false;
        // Text that is not a number reads as 0, which is few enough to ask about.
        QTest::newRow("text ok") << "abc" << int(QMessageBox::Ok) << true;
    }
    void fewPointsAsksFirst() {
        QFETCH(QString, points);
        QFETCH(int, answer);
        QFETCH(bool, accepted);
        AcquisitionSettings s;
        const AcquisitionSettings before = s;
        CDlgAIParam dlg(s);
        dlg.show();
        BoxAnswerer boxes;
        // Must be planned before OK is pressed, since the box opens and is answered inside that
        // click.
        boxes.Plan(QMessageBox::StandardButton(answer));
        SetText(dlg, IDC_AI_PER_CH_SAMPLE, points);
        SetText(dlg, IDC_AI_TIMEOUT, QStringLiteral("3"));
        PressOk(dlg);
        QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("采集点数太少，容易导致采集溢出是否继续")});
        if (accepted) {
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QCOMPARE(s.PerChSample, uint(points.toInt()));
            QCOMPARE(s.ReadTimeout, 3.0);
        } else {
            QVERIFY(dlg.isVisible());
            // The timeout typed above must not have reached the record either: nothing is stored
            // until the question is answered with OK.
            QVERIFY(SameSettings(s, before));
        }
    }

    void rateZeroIsRefused_data() {
        QTest::addColumn<QString>("rate");
        QTest::newRow("0") << "0";
        QTest::newRow("empty") << "";
        QTest::newRow("text") << "fast";
    }
    void rateZeroIsRefused() {
        QFETCH(QString, rate);
        AcquisitionSettings s;
        const AcquisitionSettings before = s;
        CDlgAIParam dlg(s);
        dlg.show();
        BoxAnswerer boxes;
        SetText(dlg, IDC_AI_RATE, rate);
        SetText(dlg, IDC_AI_PER_CH_SAMPLE, QStringLiteral("5"));  // would ask; the rate is checked first
        PressOk(dlg);
        QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("采样频率错误")});
        QVERIFY(dlg.isVisible());
        // Rejected is also the result code of a dialog that has not finished, so the visibility
        // check above is what shows that it stayed open.
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(SameSettings(s, before));
    }

    // The card samples 250 000 times a second in all: a rate that the
    // chosen channels would take beyond that is refused in the dialog,
    // naming the highest rate per channel, and nothing is stored.
    void rateAboveTheCardIsRefused_data() {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<QString>("rate");
        QTest::addColumn<int>("perChannelLimit");  // 0: accepted
        QTest::newRow("16 x 100000") << 0 << 15 << "100000" << 15625;
        QTest::newRow("16 x 15626") << 0 << 15 << "15626" << 15625;
        QTest::newRow("16 x 15625") << 0 << 15 << "15625" << 0;
        QTest::newRow("4 x 62501") << 2 << 5 << "62501" << 62500;
        QTest::newRow("4 x 62500") << 2 << 5 << "62500" << 0;
        // The limit per channel is rounded down: 250000 / 3 gives 83333, while 3 x 83334 = 250002
        // is already too much.
        QTest::newRow("3 x 83334") << 0 << 2 << "83334" << 83333;
        QTest::newRow("1 x 250001") << 7 << 7 << "250001" << 250000;
        QTest::newRow("1 x 250000") << 7 << 7 << "250000" << 0;
        // Unlike 0, a negative rate is not reported as a wrong rate but as one above the limit.
        QTest::newRow("1 x -5") << 7 << 7 << "-5" << 250000;
    }
    void rateAboveTheCardIsRefused() {
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(QString, rate);
        QFETCH(int, perChannelLimit);
        AcquisitionSettings s;
        const AcquisitionSettings before = s;
        CDlgAIParam dlg(s);
        dlg.show();
        BoxAnswerer boxes;
        Choose(Control<QComboBox>(dlg, IDC_AI_LAST_CH), last);
        Choose(Control<QComboBox>(dlg, IDC_AI_FIRST_CH), first);
        SetText(dlg, IDC_AI_RATE, rate);
        // 1000 is the smallest count that raises no question, and 16 x 1000 is far below the
        // points limit, so no box but the one about the rate can appear.
        SetText(dlg, IDC_AI_PER_CH_SAMPLE, QStringLiteral("1000"));
        PressOk(dlg);
        if (perChannelLimit == 0) {
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QCOMPARE(s.Rate, uint(rate.toInt()));
            QVERIFY(boxes.Texts().isEmpty());
            return;
        }
        const QString text = QStringLiteral("采样频率超过采集卡的上限：所有通道合计最高 250000 次/秒，%1 "
                                            "个通道时每通道最高 %2 Hz")
                                 .arg(last - first + 1)
                                 .arg(perChannelLimit);
        QCOMPARE(boxes.Texts(), QStringList{text});
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(SameSettings(s, before));
    }

    void negativeTimeoutBecomesZero() {
        AcquisitionSettings s;
        {
            // The block destroys the first dialog, so the second one is filled from the record
            // alone.
            CDlgAIParam dlg(s);
            dlg.show();
            SetText(dlg, IDC_AI_TIMEOUT, QStringLiteral("-5"));
            PressOk(dlg);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        QCOMPARE(s.ReadTimeout, 0.0);
        CDlgAIParam again(s);
        QCOMPARE(Control<QLineEdit>(again, IDC_AI_TIMEOUT)->text(), QStringLiteral("0.00"));
    }

    void acceptStoresEveryControl() {
        AcquisitionSettings s;
        CDlgAIParam dlg(s);
        dlg.show();
        Choose(Control<QComboBox>(dlg, IDC_AI_LAST_CH), 12);
        Choose(Control<QComboBox>(dlg, IDC_AI_FIRST_CH), 4);
        // These lists are set without emitting activated, so OK has to store them whether or not
        // the user's choice was signalled.
        Control<QComboBox>(dlg, IDC_AI_RANGE)->setCurrentIndex(3);
        Control<QComboBox>(dlg, IDC_AI_TERMINAL)->setCurrentIndex(1);
        Control<QComboBox>(dlg, IDC_AI_CLOCK)->setCurrentIndex(1);
        Control<QComboBox>(dlg, IDC_AI_SAMPLE_MODE)->setCurrentIndex(0);
        Control<QComboBox>(dlg, IDC_AI_TRIG_EDGE)->setCurrentIndex(1);
        Control<QComboBox>(dlg, IDC_AI_TRIG_LEVEL)->setCurrentIndex(0);
        SetText(dlg, IDC_AI_RATE, QStringLiteral("2500"));
        SetText(dlg, IDC_AI_TIMEOUT, QStringLiteral("1.25"));
        // Nine channels give 9 x 2000 = 18000 points and 9 x 2500 = 22500 samples a second, both
        // within the limits. No box opens, so none has to be answered.
        SetText(dlg, IDC_AI_PER_CH_SAMPLE, QStringLiteral("2000"));
        // The external trigger comes first because the level radio is disabled until it is
        // checked.
        QTest::mouseClick(Control<QCheckBox>(dlg, IDC_AI_TRIG_EXT), Qt::LeftButton);
        QTest::mouseClick(Control<QRadioButton>(dlg, IDC_AI_TRIG_LEVEL_MODE), Qt::LeftButton);
        // The single click below sets the box only if it starts out clear.
        QVERIFY(!Control<QCheckBox>(dlg, IDC_AI_GO_ON_AFTER_GAP)->isChecked());
        QTest::mouseClick(Control<QCheckBox>(dlg, IDC_AI_GO_ON_AFTER_GAP), Qt::LeftButton);
        PressOk(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(s.GoOnAfterGap, 1);
        QCOMPARE(s.FirstCh, 4u);
        QCOMPARE(s.LastCh, 12u);
        QCOMPARE(s.Range, 3);
        QCOMPARE(s.Terminal, 1);
        QCOMPARE(s.ClockSource, 1);
        QCOMPARE(s.SampleMode, 0);
        QCOMPARE(s.TrigEdge, 1);
        QCOMPARE(s.TrigLevel, 0);
        QCOMPARE(s.Rate, 2500u);
        QCOMPARE(s.ReadTimeout, 1.25);
        QCOMPARE(s.PerChSample, 2000u);
        QCOMPARE(s.IsTrigEx, 1);
        QCOMPARE(s.TrigMode, 2);
        QVERIFY(
            BuildSettingsSummary(s).endsWith(QStringLiteral(",持续电平触发,触发源:外触发,电平:低电平")));
    }

    void listWithoutRowKeepsStoredValue() {
        AcquisitionSettings s;
        s.Range = 7;  // edited profile: no row
        s.TrigLevel = 9;
        CDlgAIParam dlg(s);
        dlg.show();
        // A value without a row leaves the list with no selection, index -1. Accepting must skip
        // such a list; storing the index would replace 7 with -1.
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_RANGE)->currentIndex(), -1);
        QCOMPARE(Control<QComboBox>(dlg, IDC_AI_TRIG_LEVEL)->currentIndex(), -1);
        PressOk(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(s.Range, 7);
        QCOMPARE(s.TrigLevel, 9);
    }

    void cancelEnterAndEscape() {
        AcquisitionSettings s;
        const AcquisitionSettings before = s;
        CDlgAIParam dlg(s);
        dlg.show();
        // A valid count, so an Enter key taken for OK would close the dialog and store it, and the
        // checks below would fail.
        SetText(dlg, IDC_AI_PER_CH_SAMPLE, QStringLiteral("5000"));
        // A plain QDialog closes on Escape and lets Enter press its default button. Here neither
        // may end the dialog, whether the key goes to the dialog or to a field.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QTest::keyClick(Control<QLineEdit>(dlg, IDC_AI_PER_CH_SAMPLE), Qt::Key_Return);
        QTest::keyClick(&dlg, Qt::Key_Enter);
        QVERIFY(dlg.isVisible());
        Control<QPushButton>(dlg, IDC_AI_CANCEL)->click();
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY(SameSettings(s, before));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestAiSettings)
#include "tst_ai_settings.moc"
