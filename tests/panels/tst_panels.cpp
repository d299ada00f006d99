// The DIO and AO panels inside a started Morvik, against a private simulated
// card: what the user does in a panel is checked on the card.
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "box_answerer.h"
#include "morvik_test_env.h"
#include "panels/ao_panel.h"
#include "panels/dio_panel.h"
#include "qt_sim.h"
#include "window_thread.h"
#include "res/resource.h"
#include "shell/doc_template.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"
#include "shell/named_object.h"
#include "shell/templates.h"

using namespace morvik;
using dq4410::test::SimProcess;

namespace {

std::unique_ptr<CMorvikApp> Start() {
    auto app = std::make_unique<CMorvikApp>();
    app->SetTemplateFactory(CreateMorvikTemplates);
    if (!app->InitInstance()) qFatal("Morvik did not start");
    return app;
}

template <class T>
T* Control(QWidget* view, int id) {
    T* w = view->findChild<T*>(QString::number(id));
    if (w == nullptr) qFatal("control %d missing", id);
    return w;
}

int CardDo(SimProcess& sim, unsigned card = 0) { return std::stoi(sim.stateValue(card, "do")); }

// Volts on the card's AO channel.
double CardAoVolts(SimProcess& sim, int channel, unsigned card = 0) {
    const QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(sim.state(card))).object();
    return state.value(QStringLiteral("ao"))
        .toArray()
        .at(channel)
        .toObject()
        .value(QStringLiteral("volts"))
        .toDouble();
}

// Types into an edit as the user does.
void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// The DIO panel talks to the card on a thread of its own: it is ready once
// the card answered its first read (the poll timer then runs).
bool DioReady(CDIOFormView* dio) {
    return WaitFor([&] { return dio->PollTimer().isActive(); }, 20000);
}

// Lifts a pipe fault after `ms` from a thread of its own, whatever the window
// thread is doing meanwhile.
class FaultLifter {
public:
    FaultLifter(SimProcess& sim, const char* pipe, int ms)
        : m_thread([&sim, pipe, ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              sim.simctl("fault", "0", pipe, "none");
          }) {}
    ~FaultLifter() { m_thread.join(); }

private:
    std::thread m_thread;
};

void ChooseRange(QWidget* view, int channel, int code) {
    auto* list = Control<QComboBox>(view, kAoRangeIds[channel]);
    const int index = list->findData(code);
    list->setCurrentIndex(index);
    emit list->activated(index);
}

}  // namespace

class TestPanels : public QObject {
    Q_OBJECT
private:
    FreshConfigFolder m_config;

private slots:
    void initTestCase() { LoadLibraryOrFail(); }
    void init() { m_config.Renew(); }

    // ---- DIO -------------------------------------------------------------

    void dioOpeningDrivesOutputsLowAndShowsInputs() {
        SimProcess sim(1);
        sim.simctl("set", "0", "di=0x8001");
        // Outputs high before Morvik starts.
        HANDLE h = DQ4410_INVALID_HANDLE;
        QCOMPARE(Lib().DeviceOpen(0, &h), 0);
        const unsigned char high[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        QCOMPARE(Lib().DIO_Write(h, 1, high, 16), 0);
        QCOMPARE(CardDo(sim), 0xFFFF);

        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        QVERIFY(dio != nullptr);
        QCOMPARE(dio->objectName(), QString::number(IDD_DIO_FORM));
        QVERIFY(DioReady(dio));
        QCOMPARE(CardDo(sim), 0);
        for (int n = 0; n < 16; ++n) {
            QPushButton* in = Control<QPushButton>(dio, kDioInputIds[n]);
            QPushButton* out = Control<QPushButton>(dio, kDioOutputIds[n]);
            QCOMPARE(in->text(),
                     QStringLiteral("DI %1(%2)").arg(n).arg(n == 0 || n == 15 ? "High" : "Low"));
            QCOMPARE(out->text(), QStringLiteral("DO %1(Low)").arg(n));
            QVERIFY(!in->isEnabled());
            QVERIFY(out->isEnabled());
            QVERIFY(!out->isChecked());
        }
        QVERIFY(dio->PollTimer().isActive());
        QCOMPARE(dio->PollTimer().interval(), 500);
    }

    void dioClickDrivesTheCard() {
        SimProcess sim(1);
        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        QVERIFY(DioReady(dio));
        QPushButton* line1 = Control<QPushButton>(dio, kDioOutputIds[1]);
        QTest::mouseClick(line1, Qt::LeftButton);
        QCOMPARE(line1->text(), QStringLiteral("DO 1(High)"));
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x0002; }));
        QTest::mouseClick(Control<QPushButton>(dio, kDioOutputIds[15]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x8002; }));
        QTest::mouseClick(line1, Qt::LeftButton);
        QCOMPARE(line1->text(), QStringLiteral("DO 1(Low)"));
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x8000; }));
        // Clicks faster than the card answers: the last pattern is what stays.
        for (int i = 0; i < 5; ++i) QTest::mouseClick(line1, Qt::LeftButton);
        QCOMPARE(line1->text(), QStringLiteral("DO 1(High)"));
        QVERIFY(WaitFor([&] { return dio->CardIdle(); }));
        QCOMPARE(CardDo(sim), 0x8002);
    }

    void dioInputChangeShows() {
        SimProcess sim(1);
        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        QVERIFY(DioReady(dio));
        QPushButton* line2 = Control<QPushButton>(dio, kDioInputIds[2]);
        QCOMPARE(line2->text(), QStringLiteral("DI 2(Low)"));
        QElapsedTimer clock;
        sim.simctl("set", "0", "di=0x0404");
        clock.start();
        QVERIFY(WaitFor([&] { return line2->text() == QStringLiteral("DI 2(High)"); }, 10000));
        qInfo("input shown after %lld ms (poll period 500 ms)", clock.elapsed());
        QCOMPARE(Control<QPushButton>(dio, kDioInputIds[10])->text(), QStringLiteral("DI 10(High)"));
        QCOMPARE(Control<QPushButton>(dio, kDioInputIds[1])->text(), QStringLiteral("DI 1(Low)"));
        QVERIFY(!line2->isChecked());  // only the text shows the level
    }

    // A read that fails is no row of Lows: the boxes lose their levels and
    // are drawn faint, the reason is in the status bar, and the panel comes
    // back by itself once the card answers again.
    void dioFailedReadLooksDifferentAndRecovers() {
        SimProcess sim(1);
        sim.simctl("set", "0", "di=0x0001");
        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        QVERIFY(DioReady(dio));
        QPushButton* line0 = Control<QPushButton>(dio, kDioInputIds[0]);
        QPushButton* line1 = Control<QPushButton>(dio, kDioInputIds[1]);
        QStatusBar* status = app->GetMainFrame()->statusBar();
        QVERIFY(WaitFor([&] { return line0->text() == QStringLiteral("DI 0(High)"); }));
        QCOMPARE(line1->text(), QStringLiteral("DI 1(Low)"));
        QVERIFY(dio->InputsKnown());
        QVERIFY(line1->graphicsEffect() == nullptr);

        sim.simctl("fault", "0", "3", "fail");
        const QString reason =
            QString::fromUtf8(kMsgDioReadFailed).arg(LibraryErrorText(DQ4410_ERR_DEVICE));
        QVERIFY(WaitFor([&] { return !dio->InputsKnown(); }, 10000));
        for (int n = 0; n < 16; ++n) {
            QPushButton* in = Control<QPushButton>(dio, kDioInputIds[n]);
            QCOMPARE(in->text(), QStringLiteral("DI %1").arg(n));
            auto* faint = qobject_cast<QGraphicsOpacityEffect*>(in->graphicsEffect());
            QVERIFY(faint != nullptr);
            QVERIFY(faint->opacity() < 0.5);
        }
        QCOMPARE(status->currentMessage(), reason);
        // It stays so while reads fail (the timer goes on).
        QTest::qWait(1200);
        QVERIFY(!dio->InputsKnown());
        QCOMPARE(status->currentMessage(), reason);

        sim.simctl("fault", "0", "3", "none");
        QVERIFY(WaitFor([&] { return dio->InputsKnown(); }, 10000));
        QCOMPARE(line0->text(), QStringLiteral("DI 0(High)"));
        QCOMPARE(line1->text(), QStringLiteral("DI 1(Low)"));
        QVERIFY(line1->graphicsEffect() == nullptr);
        QCOMPARE(status->currentMessage(), QString());

        // A failed write says so as well, and a working one takes it away.
        sim.simctl("fault", "0", "1", "fail");
        QTest::mouseClick(Control<QPushButton>(dio, kDioOutputIds[0]), Qt::LeftButton);
        const QString writeReason =
            QString::fromUtf8(kMsgDioWriteFailed).arg(LibraryErrorText(DQ4410_ERR_DEVICE));
        QVERIFY(WaitFor([&] { return status->currentMessage() == writeReason; }, 10000));
        sim.simctl("fault", "0", "1", "none");
        QTest::mouseClick(Control<QPushButton>(dio, kDioOutputIds[0]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return dio->CardIdle() && status->currentMessage().isEmpty(); }, 10000));
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x0000; }));

        // The card leaves and comes back: its old handle is dead for good.
        // The panel shows no levels meanwhile and then comes back by itself,
        // with the outputs driven again from the check marks.
        QTest::mouseClick(Control<QPushButton>(dio, kDioOutputIds[1]), Qt::LeftButton);  // line 1 high
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x0002; }));
        sim.simctl("unplug", "0");
        QVERIFY(WaitFor([&] { return !dio->InputsKnown(); }, 10000));
        QVERIFY(status->currentMessage().startsWith(QString::fromUtf8(kMsgDioReadFailed).left(8)));
        sim.simctl("plug", "0");
        QVERIFY(WaitFor([&] { return dio->InputsKnown(); }, 20000));
        QCOMPARE(line0->text(), QStringLiteral("DI 0(High)"));
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x0002; }, 10000));
        QVERIFY(WaitFor([&] { return status->currentMessage().isEmpty(); }, 10000));
    }

    void dioLayoutFollowsTheTemplate() {
        SimProcess sim(1);
        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        auto pos = [&](int id) { return Control<QPushButton>(dio, id)->geometry(); };
        // Four rows of four: line n at row n / 4, column n % 4.
        for (int n = 0; n < 16; ++n) {
            if (n % 4 != 0) {
                QVERIFY(pos(kDioInputIds[n]).left() > pos(kDioInputIds[n - 1]).left());
                QCOMPARE(pos(kDioInputIds[n]).top(), pos(kDioInputIds[n - 1]).top());
                QVERIFY(pos(kDioOutputIds[n]).left() > pos(kDioOutputIds[n - 1]).left());
            } else if (n > 0) {
                QVERIFY(pos(kDioInputIds[n]).top() > pos(kDioInputIds[n - 4]).top());
                QCOMPARE(pos(kDioOutputIds[n]).left(), pos(kDioOutputIds[n - 4]).left());
            }
            QVERIFY(pos(kDioOutputIds[n]).top() > pos(kDioInputIds[15]).bottom());
            QCOMPARE(pos(kDioInputIds[n]).size(), pos(kDioOutputIds[0]).size());
        }
    }

    void panelsWithoutCardAreDisabled() {
        QTemporaryDir empty;
        qputenv("DQ4410_DEVICE_DIR", empty.path().toLocal8Bit());
        BoxAnswerer boxes;  // "no card" at start
        auto app = Start();
        QVERIFY(!app->HasDevice());
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        for (int n = 0; n < 16; ++n) {
            QPushButton* in = Control<QPushButton>(dio, kDioInputIds[n]);
            QPushButton* out = Control<QPushButton>(dio, kDioOutputIds[n]);
            QVERIFY(!in->isEnabled());
            QVERIFY(!out->isEnabled());
            QCOMPARE(in->text(), QStringLiteral("DI %1").arg(n));
            QCOMPARE(out->text(), QStringLiteral("DO %1").arg(n));
        }
        QVERIFY(!dio->PollTimer().isActive());
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        for (int i = 0; i < 4; ++i) {
            for (int id :
                 {kAoRangeIds[i], kAoTrackbarIds[i], kAoValueIds[i], kAoOutputIds[i], kAoPeriodicIds[i]}) {
                QVERIFY2(!Control<QWidget>(ao, id)->isEnabled(), qPrintable(QString::number(id)));
            }
        }
        ao->OutputChannel(0);  // does nothing without a card
        QCOMPARE(boxes.Texts().size(), 1);
    }

    // ---- AO --------------------------------------------------------------

    void aoValueRules() {
        SimProcess sim(1);
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        QCOMPARE(ao->objectName(), QString::number(IDD_AO_FORM));
        QLineEdit* edit = Control<QLineEdit>(ao, kAoValueIds[0]);
        QSlider* bar = Control<QSlider>(ao, kAoTrackbarIds[0]);
        QCOMPARE(Control<QComboBox>(ao, kAoRangeIds[0])->currentText(), QStringLiteral("-10.8V~+10.8V"));
        QCOMPARE(bar->minimum(), -10800);
        QCOMPARE(bar->maximum(), 10800);
        QCOMPARE(edit->text(), QStringLiteral("0.000"));

        // 12 on "-10V ~ +10V" is no value of the range: the text stays as
        // typed (no clamping while typing) and is refused once finished.
        ChooseRange(ao, 0, 1);
        QCOMPARE(Control<QComboBox>(ao, kAoRangeIds[0])->currentText(), QStringLiteral("-10V ~ +10V"));
        QCOMPARE(bar->minimum(), -10000);
        {
            BoxAnswerer boxes;
            Type(edit, QStringLiteral("12"));
            QCOMPARE(edit->text(), QStringLiteral("12"));
            QVERIFY(boxes.Texts().isEmpty());  // nothing said while typing
            QTest::keyClick(edit, Qt::Key_Return);
            QVERIFY(WaitFor([&] { return !boxes.Texts().isEmpty(); }));
            QCOMPARE(boxes.Texts(),
                     QStringList{
                         QString::fromUtf8(kMsgAoValueRefused).arg(0).arg("12", "-10.000", "10.000")});
            QCOMPARE(edit->text(), QStringLiteral("12"));
        }
        Type(edit, QStringLiteral("10"));
        QCOMPARE(ao->ChannelSettings(0).outputVolts, 10.0);
        QCOMPARE(bar->value(), 10000);

        // 1.2345 keeps its text and stores whole millivolts.
        Type(edit, QStringLiteral("1.2345"));
        QCOMPARE(edit->text(), QStringLiteral("1.2345"));
        QVERIFY(std::fabs(ao->ChannelSettings(0).outputVolts - 1.234) < 1e-12);
        QCOMPARE(bar->value(), 1234);

        // The trackbar at -8190 mV: the text -8.190 reads back just above and
        // is cut to -8189 mV.
        bar->setValue(-8190);
        QCOMPARE(edit->text(), QStringLiteral("-8.190"));
        QVERIFY(std::fabs(ao->ChannelSettings(0).outputVolts - -8.189) < 1e-12);
        QCOMPARE(bar->value(), -8189);

        // 7.5 V, then "0V ~ +5V": clamped to 5.000.
        Type(edit, QStringLiteral("7.5"));
        QCOMPARE(ao->ChannelSettings(0).outputVolts, 7.5);
        ChooseRange(ao, 0, 5);
        QCOMPARE(edit->text(), QStringLiteral("5.000"));
        QCOMPARE(ao->ChannelSettings(0).outputVolts, 5.0);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 5000);
        QCOMPARE(bar->value(), 5000);

        // Text that is no number is refused, not read as 0.
        ChooseRange(ao, 0, 4);
        {
            BoxAnswerer boxes;
            Type(edit, QStringLiteral("x"));
            QCOMPARE(edit->text(), QStringLiteral("x"));
            QCOMPARE(ao->ChannelSettings(0).outputVolts, 5.0);
            QCOMPARE(bar->value(), 5000);
            Type(edit, QStringLiteral("2"));
            QCOMPARE(ao->ChannelSettings(0).outputVolts, 2.0);
            QVERIFY(boxes.Texts().isEmpty());
        }
    }

    void aoOutputButtonPutsVoltsOnTheCard() {
        SimProcess sim(1);
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        ChooseRange(ao, 2, 2);  // -5..+5 V
        Type(Control<QLineEdit>(ao, kAoValueIds[2]), QStringLiteral("3.3"));
        QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[2]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        QTest::qWait(100);  // an answer with a box would be shown by now
        QVERIFY(boxes.Texts().isEmpty());
        QVERIFY2(std::fabs(CardAoVolts(sim, 2) - 3.3) < 0.01,
                 qPrintable(QString::number(CardAoVolts(sim, 2))));
        QCOMPARE(CardAoVolts(sim, 1), 0.0);
    }

    void aoPeriodicOutput() {
        SimProcess sim(1);
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        QCheckBox* periodic = Control<QCheckBox>(ao, kAoPeriodicIds[2]);
        QPushButton* button = Control<QPushButton>(ao, kAoOutputIds[2]);
        QLineEdit* edit = Control<QLineEdit>(ao, kAoValueIds[2]);
        Type(edit, QStringLiteral("1.5"));
        QTest::mouseClick(periodic, Qt::LeftButton);
        QVERIFY(periodic->isChecked());
        QVERIFY(!button->isEnabled());
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 2) - 1.5) < 0.01; }, 10000));
        // Each tick writes the value of the moment.
        Type(edit, QStringLiteral("-2.25"));
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 2) - -2.25) < 0.01; }, 10000));

        sim.simctl("clear", "0");
        QTest::qWait(1600);
        // Two packets per sample on pipe 1: about three ticks in 1.6 s.
        int outPackets = 0;
        for (const std::string& line : sim.packets(0)) outPackets += line.rfind("1 ", 0) == 0;
        qInfo("%d output packets in 1.6 s of periodic output", outPackets);
        QVERIFY2(outPackets >= 2 && outPackets <= 16, qPrintable(QString::number(outPackets)));

        QTest::mouseClick(periodic, Qt::LeftButton);
        QVERIFY(button->isEnabled());
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        Type(edit, QStringLiteral("4"));
        QTest::qWait(1200);
        QVERIFY(std::fabs(CardAoVolts(sim, 2) - -2.25) < 0.01);  // no more writes
        QVERIFY(boxes.Texts().isEmpty());
    }

    void aoFailureShowsTheLibraryText() {
        SimProcess sim(1);
        // Another program holds AO channel 3 of card 0. Claims are named by
        // the card's identity: a simulated card by the real path of its node.
        CNamedObject held;
        bool existed = false;
        const QString node = QFileInfo(QString::fromStdString(sim.dir())).canonicalFilePath() + "/card0";
        QVERIFY(held.Create(QStringLiteral("DQ4410_AO_Chan3_sim:") + node, &existed));
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        Type(Control<QLineEdit>(ao, kAoValueIds[3]), QStringLiteral("2"));
        QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[3]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return !boxes.Texts().isEmpty(); }));
        QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("AO 在别的应用程序中没有释放")});
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        QCOMPARE(CardAoVolts(sim, 3), 0.0);  // the write was skipped
        held.Close();
        QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[3]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 3) - 2.0) < 0.01; }));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        QTest::qWait(100);
        QCOMPARE(boxes.Texts().size(), 1);
    }

    // After an unplug the old handle is dead: once a write has failed, the
    // next output opens the card again, says so while it is still away, and
    // outputs again once it is back.
    void aoOutputsAgainAfterReplug() {
        SimProcess sim(1);
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        QPushButton* output = Control<QPushButton>(ao, kAoOutputIds[0]);
        Type(Control<QLineEdit>(ao, kAoValueIds[0]), QStringLiteral("1.5"));
        sim.simctl("unplug", "0");
        QTest::mouseClick(output, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return boxes.Texts().size() == 1 && ao->CardIdle(); }));
        QCOMPARE(boxes.Texts().first(), LibraryErrorText(DQ4410_ERR_DEVICE));
        QTest::mouseClick(output, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return boxes.Texts().size() == 2; }));
        QCOMPARE(boxes.Texts().last(), QString::fromUtf8(kMsgAoCardGone).arg(0));
        sim.simctl("plug", "0");
        QTest::mouseClick(output, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 0) - 1.5) < 0.01; }, 10000));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        QTest::qWait(100);
        QCOMPARE(boxes.Texts().size(), 2);
    }

    void aoRangeAndValuePersist() {
        SimProcess sim(1);
        {
            auto app = Start();
            auto* ao = FirstView<CAOFormView>(app->aoTemplate);
            ChooseRange(ao, 1, 3);  // 0..10.8 V
            Type(Control<QLineEdit>(ao, kAoValueIds[1]), QStringLiteral("6.7891"));
            ChooseRange(ao, 3, 2);
            Type(Control<QLineEdit>(ao, kAoValueIds[3]), QStringLiteral("-4.5"));
        }
        QSettings stored(CMorvikApp::ProfilePath(QStringLiteral("DQ4410-Log:0")), QSettings::IniFormat);
        QCOMPARE(stored.value("DQ4410/AO_RANGE_CH1").toInt(), 3);
        QCOMPARE(stored.value("DQ4410/AO_VOLT_CH1").toString(), QStringLiteral("6.7890"));
        QCOMPARE(stored.value("DQ4410/AO_VOLT_CH3").toString(), QStringLiteral("-4.5000"));
        QCOMPARE(stored.value("DQ4410/AO_RANGE_CH0").toInt(), 0);

        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        QCOMPARE(Control<QComboBox>(ao, kAoRangeIds[1])->currentText(), QStringLiteral("0V ~ +10.8V"));
        QCOMPARE(Control<QLineEdit>(ao, kAoValueIds[1])->text(), QStringLiteral("6.789"));
        QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[1])->value(), 6789);
        QCOMPARE(Control<QComboBox>(ao, kAoRangeIds[3])->currentText(), QStringLiteral("-5V ~ +5V"));
        QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[3])->value(), -4500);
        QCOMPARE(ao->ChannelSettings(3).rangeMin, -5.0);
    }

    void aoStoredRangeOutsideTheTable() {
        SimProcess sim(1);
        {
            QSettings stored(CMorvikApp::ProfilePath(QStringLiteral("DQ4410-Log:0")), QSettings::IniFormat);
            stored.setValue("DQ4410/AO_RANGE_CH2", 9);
            stored.setValue("DQ4410/AO_VOLT_CH2", "10.5");
        }
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        QCOMPARE(Control<QComboBox>(ao, kAoRangeIds[2])->currentIndex(), -1);
        QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[2])->minimum(), -10800);
        QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[2])->maximum(), 10800);
        QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[2])->value(), 10500);
        QCOMPARE(ao->ChannelSettings(2).rangeMax, 10.8);
    }

    // Text that is not a number within the channel's range is refused with
    // a message and nothing is output: by the button, by Enter, or by a
    // periodic tick.
    void aoRefusesTextThatIsNoValueInRange_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("above the range") << "12";
        QTest::newRow("below the range") << "-10.5";
        QTest::newRow("overflow") << "1e999";
        QTest::newRow("hexadecimal") << "0x10";
        QTest::newRow("nan") << "nan";
        QTest::newRow("inf") << "inf";
        QTest::newRow("letters") << "abc";
        QTest::newRow("number with a unit") << "1.5V";
        QTest::newRow("empty") << "";
    }
    void aoRefusesTextThatIsNoValueInRange() {
        QFETCH(QString, text);
        SimProcess sim(1);
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        QLineEdit* edit = Control<QLineEdit>(ao, kAoValueIds[2]);
        QPushButton* output = Control<QPushButton>(ao, kAoOutputIds[2]);
        ChooseRange(ao, 2, 1);  // -10..+10 V
        Type(edit, QStringLiteral("3"));
        QTest::mouseClick(output, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 2) - 3.0) < 0.01; }));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));

        Type(edit, text);
        QCOMPARE(edit->text(), text);  // never rewritten while typing
        // The trackbar stays at the value output, not at a valid prefix of
        // the text ("1" of "1e999").
        QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[2])->value(), 3000);
        QVERIFY(boxes.Texts().isEmpty());
        const QString refused = QString::fromUtf8(kMsgAoValueRefused).arg(2).arg(text, "-10.000", "10.000");
        sim.simctl("clear", "0");
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(WaitFor([&] { return boxes.Texts().size() == 1; }));
        QCOMPARE(boxes.Texts().first(), refused);
        // Pressing "输出" takes the focus from the edit: one message, not two.
        QTest::mouseClick(output, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return boxes.Texts().size() == 2; }));
        QCOMPARE(boxes.Texts().last(), refused);
        // Periodic output skips the channel while its text is refused.
        QTest::mouseClick(Control<QCheckBox>(ao, kAoPeriodicIds[2]), Qt::LeftButton);
        QTest::qWait(1200);
        QTest::mouseClick(Control<QCheckBox>(ao, kAoPeriodicIds[2]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        int outPackets = 0;
        for (const std::string& line : sim.packets(0)) outPackets += line.rfind("1 ", 0) == 0;
        QCOMPARE(outPackets, 0);
        QVERIFY(std::fabs(CardAoVolts(sim, 2) - 3.0) < 0.01);
        QCOMPARE(boxes.Texts().size(), 2);

        // A value in range is taken and output again.
        Type(edit, QStringLiteral("-4.5"));
        QTest::mouseClick(output, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 2) - -4.5) < 0.01; }));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        QCOMPARE(boxes.Texts().size(), 2);
    }

    void aoStoredNonFiniteValuesReadAsZero() {
        SimProcess sim(1);
        {
            QSettings stored(CMorvikApp::ProfilePath(QStringLiteral("DQ4410-Log:0")), QSettings::IniFormat);
            stored.setValue("DQ4410/AO_VOLT_CH0", "nan");
            stored.setValue("DQ4410/AO_VOLT_CH1", "1e999");
            stored.setValue("DQ4410/AO_RANGE_CH2", 4);  // 0..10 V
            stored.setValue("DQ4410/AO_VOLT_CH2", "-inf");
            stored.setValue("DQ4410/AO_VOLT_CH3", "-2147483.6480");  // what an earlier run wrote
        }
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        for (int ch = 0; ch < 3; ++ch) {
            QCOMPARE(ao->ChannelSettings(ch).outputVolts, 0.0);
            QCOMPARE(Control<QLineEdit>(ao, kAoValueIds[ch])->text(), QStringLiteral("0.000"));
            QCOMPARE(Control<QSlider>(ao, kAoTrackbarIds[ch])->value(), 0);
        }
        // A finite value out of range is clamped as typed text is.
        QCOMPARE(ao->ChannelSettings(3).outputVolts, -10.8);
        for (int ch = 0; ch < 3; ++ch)
            QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[ch]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }));
        for (int ch = 0; ch < 3; ++ch) QVERIFY(std::fabs(CardAoVolts(sim, ch)) < 0.01);
        QVERIFY(boxes.Texts().isEmpty());
    }

    // ---- a card that does not answer -------------------------------------

    void dioPollingNeverHoldsTheWindowThread() {
        SimProcess sim(1);
        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        QVERIFY(DioReady(dio));
        QPushButton* line3 = Control<QPushButton>(dio, kDioInputIds[3]);
        QCOMPARE(line3->text(), QStringLiteral("DI 3(Low)"));
        // The status pipe stalls for 4 s while the panel goes on polling.
        sim.simctl("fault", "0", "3", "stall");
        sim.simctl("set", "0", "di=0x0008");
        qint64 stall = 0;
        {
            FaultLifter lifter(sim, "3", 4000);
            stall = LongestStall(3000);
            // An output click is taken at once, too.
            QTest::mouseClick(Control<QPushButton>(dio, kDioOutputIds[0]), Qt::LeftButton);
            QCOMPARE(Control<QPushButton>(dio, kDioOutputIds[0])->text(), QStringLiteral("DO 0(High)"));
        }
        qInfo("longest window-thread pause with the status pipe stalled: %lld ms", stall);
        QVERIFY2(stall < 1000, qPrintable(QString::number(stall)));
        // Once the card answers again, the panel catches up.
        QVERIFY(WaitFor([&] { return line3->text() == QStringLiteral("DI 3(High)"); }, 20000));
        QVERIFY(WaitFor([&] { return CardDo(sim) == 0x0001; }, 20000));
    }

    void aoOutputNeverHoldsTheWindowThread() {
        SimProcess sim(1);
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        BoxAnswerer boxes;
        Type(Control<QLineEdit>(ao, kAoValueIds[0]), QStringLiteral("1.25"));
        sim.simctl("fault", "0", "1", "stall");
        qint64 stall = 0;
        {
            FaultLifter lifter(sim, "1", 3000);
            QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[0]), Qt::LeftButton);
            stall = LongestStall(2000);
        }
        qInfo("longest window-thread pause with the output pipe stalled: %lld ms", stall);
        QVERIFY2(stall < 1000, qPrintable(QString::number(stall)));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }, 30000));
        // The card answers again: the next press puts the value on it.
        QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[0]), Qt::LeftButton);
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(sim, 0) - 1.25) < 0.01; }, 20000));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }, 30000));
    }
};

QTEST_MAIN(TestPanels)
#include "tst_panels.moc"
