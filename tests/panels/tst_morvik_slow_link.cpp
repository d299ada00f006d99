// The whole Morvik program on a card behind a slow link: a private simulator
// reached through a DelayProxy of 200 ms round trip, as a card on another
// machine linked by `dq4410 remote`. The AI window reads every scan, the DIO
// and AO panels reach the card, and the window thread keeps running its
// events while the panels wait for the card's answers.
#include <cmath>
#include <memory>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ai_window_harness.h"
#include "box_answerer.h"
#include "delay_proxy.h"
#include "display/drawwave.h"
#include "morvik_test_env.h"
#include "panels/ao_panel.h"
#include "panels/dio_panel.h"
#include "qt_sim.h"
#include "res/resource.h"
#include "shell/templates.h"

using namespace morvik;
using dq4410::test::DelayProxy;
using dq4410::test::SimProcess;

namespace {

constexpr unsigned kRoundTripMs = 200;

// A simulated card reached only through the slow link: the library is
// pointed at the proxy's directory, never at the simulator's own.
struct SlowCard {
    SlowCard() : link(sim.dir(), kRoundTripMs / 2) {
        dq4410::test::setTestVariable("DQ4410_DEVICE_DIR", link.dir().c_str());
    }
    SimProcess sim{1};
    DelayProxy link;
};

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

int CardDo(SimProcess& sim) { return std::stoi(sim.stateValue(0, "do")); }

double CardAoVolts(SimProcess& sim, int channel) {
    const QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(sim.state(0))).object();
    return state.value(QStringLiteral("ao"))
        .toArray()
        .at(channel)
        .toObject()
        .value(QStringLiteral("volts"))
        .toDouble();
}

CAIFrame* AiFrame(CMorvikApp& app) {
    for (QMdiSubWindow* w : app.GetMainFrame()->MdiArea()->subWindowList())
        if (auto* f = qobject_cast<CAIFrame*>(w)) return f;
    return nullptr;
}

QMdiSubWindow* FrameOf(QWidget* view) {
    for (QWidget* w = view; w != nullptr; w = w->parentWidget())
        if (auto* f = qobject_cast<QMdiSubWindow*>(w)) return f;
    return nullptr;
}

// How late a 20 ms timer of the window thread came at worst while `ms`
// passed: the longest the window thread went without running its events.
qint64 WorstLateness(int ms) {
    constexpr int kTickMs = 20;
    QElapsedTimer since;
    since.start();
    qint64 worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, [&] { worst = std::max(worst, since.restart() - kTickMs); });
    tick.start();
    QTest::qWait(ms);
    return worst;
}

// Far below what one card call over the link costs (a DIO read is three
// round trips, 600 ms), and loose enough for a loaded machine.
constexpr qint64 kLatenessBoundMs = 150;

}  // namespace

class TestMorvikSlowLink : public QObject {
    Q_OBJECT
private:
    FreshConfigFolder m_config;

private slots:
    void initTestCase() { LoadLibraryOrFail(); }
    void init() { m_config.Renew(); }

    // The AI window records a run of counting channels: every scan arrives,
    // in order, and no read reports lost samples.
    void aiWindowReadsEveryScan() {
        SlowCard card;
        card.sim.simctl("set", "0", "ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
        aiwin_test::ModalWatcher watcher;
        auto app = Start();
        CAIFrame* frame = AiFrame(*app);
        QVERIFY(frame != nullptr);
        app->settings.PerChSample = 1000;
        app->settings.SampleMode = 1;
        const QString path = QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("slow.dat");
        watcher.nextFile = path;
        auto* setup = frame->SetupView();
        setup->findChild<QCheckBox*>(QString::number(IDC_AI_SAVE))->click();
        QCOMPARE(frame->RecordPath(), path);
        setup->findChild<QPushButton*>(QString::number(IDC_AI_START))->click();
        QVERIFY(WaitFor([&] { return frame->Acquisition()->blocksRead.load() >= 20; }, 30000));
        setup->findChild<QPushButton*>(QString::number(IDC_AI_STOP))->click();
        QVERIFY(WaitFor([&] { return !frame->HasAcquisitionThread(); }, 10000));
        const AcquisitionContext* acq = frame->Acquisition();
        QCOMPARE(acq->gaps.load(), 0u);
        QCOMPARE(acq->lastLibraryError.load(), 0);
        QVERIFY2(watcher.messages.isEmpty(), qPrintable(watcher.messages.join(QLatin1Char('\n'))));

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const auto* words = reinterpret_cast<const uint32_t*>(bytes.constData());
        const qsizetype scans = (bytes.size() - 24) / 16;
        QVERIFY2(scans >= 20000, qPrintable(QString::number(scans)));
        QCOMPARE(acq->scansRead.load(), uint64_t(scans));
        for (qsizetype s = 1; s < scans; ++s)
            for (int c = 0; c < 4; ++c) {
                const uint32_t now = words[6 + s * 4 + c], before = words[6 + (s - 1) * 4 + c];
                if (now != (before + 1) % 8192)
                    QFAIL(qPrintable(QStringLiteral("scan %1 channel %2: %3 after %4")
                                         .arg(s)
                                         .arg(c)
                                         .arg(now)
                                         .arg(before)));
            }
        // The window shows what the card sends once the recording's first
        // seconds are over: a second run, not recorded, is drawn.
        card.sim.simctl("set", "0", "ai0=dc:2.5", "ai1=dc:-5", "ai2=dc:0", "ai3=dc:7.5");
        setup->findChild<QPushButton*>(QString::number(IDC_AI_START))->click();
        CAIDigitWaveView* view = frame->DisplayView();
        QVERIFY(WaitFor([&] { return view->BlocksShown() >= 3; }, 30000));
        const double expected[4] = {2.5, -5.0, 0.0, 7.5};
        for (int ch = 0; ch < 4; ++ch)
            for (double v : view->WaveCtrl()->Channels()[ch].samples)
                QVERIFY2(std::fabs(v - expected[ch]) < 0.01, qPrintable(QString::number(v)));
        setup->findChild<QPushButton*>(QString::number(IDC_AI_STOP))->click();
        QVERIFY(WaitFor([&] { return !frame->HasAcquisitionThread(); }, 10000));
        QCOMPARE(frame->Acquisition()->gaps.load(), 0u);
    }

    // DIO polls every 500 ms, each read three round trips: the window thread
    // never waits for one. The inputs shown are the card's, a click reaches
    // the card, and closing the panel while a read is out is safe.
    void dioOverTheLinkKeepsTheWindowTurning() {
        SlowCard card;
        card.sim.simctl("set", "0", "di=0x0a05");
        auto app = Start();
        auto* dio = FirstView<CDIOFormView>(app->dioTemplate);
        QVERIFY(dio != nullptr);
        QVERIFY(WaitFor([&] { return dio->PollTimer().isActive(); }, 20000));
        for (int n = 0; n < 16; ++n)
            QCOMPARE(Control<QPushButton>(dio, kDioInputIds[n])->text(),
                     QStringLiteral("DI %1(%2)").arg(n).arg((0x0a05 >> n) & 1 ? "High" : "Low"));

        card.sim.simctl("set", "0", "di=0x0003");
        const qint64 late = WorstLateness(3000);
        qInfo("window thread's 20 ms timer at most %lld ms late while DIO polls over a %u ms link", late,
              kRoundTripMs);
        QVERIFY2(late < kLatenessBoundMs, qPrintable(QString::number(late)));
        QVERIFY(WaitFor([&] {
            return Control<QPushButton>(dio, kDioInputIds[1])->text() == QStringLiteral("DI 1(High)");
        }));
        QCOMPARE(Control<QPushButton>(dio, kDioInputIds[3])->text(), QStringLiteral("DI 3(Low)"));

        QPushButton* line3 = Control<QPushButton>(dio, kDioOutputIds[3]);
        QElapsedTimer clickTook;
        clickTook.start();
        QTest::mouseClick(line3, Qt::LeftButton);
        QVERIFY2(clickTook.elapsed() < kLatenessBoundMs, qPrintable(QString::number(clickTook.elapsed())));
        QCOMPARE(line3->text(), QStringLiteral("DO 3(High)"));
        QVERIFY(WaitFor([&] { return CardDo(card.sim) == 0x0008; }));

        // Closed while a read is out: the frame goes, the program goes on.
        QVERIFY(WaitFor([&] { return !dio->CardIdle(); }, 5000));
        QPointer<QMdiSubWindow> frame = FrameOf(dio);
        QVERIFY(!frame.isNull());
        QVERIFY(frame->close());
        // The panel's card thread ends with the read it has out; an answer
        // that was out would arrive within the second.
        const qint64 closeLate = WorstLateness(1000);
        QVERIFY(frame.isNull());
        qInfo("window thread's timer at most %lld ms late while the DIO panel closed with a read out",
              closeLate);
        QCOMPARE(CardDo(card.sim), 0x0008);
    }

    // An AO output is two calls over the link; the window thread goes on
    // while they are out, and the volts reach the card.
    void aoOverTheLinkKeepsTheWindowTurning() {
        SlowCard card;
        auto app = Start();
        auto* ao = FirstView<CAOFormView>(app->aoTemplate);
        QVERIFY(ao != nullptr);
        BoxAnswerer boxes;
        auto* edit = Control<QLineEdit>(ao, kAoValueIds[1]);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, QStringLiteral("-3.5"));
        QElapsedTimer clickTook;
        clickTook.start();
        QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[1]), Qt::LeftButton);
        QVERIFY2(clickTook.elapsed() < kLatenessBoundMs, qPrintable(QString::number(clickTook.elapsed())));
        const qint64 late = WorstLateness(1500);
        qInfo("window thread's 20 ms timer at most %lld ms late while AO outputs over a %u ms link", late,
              kRoundTripMs);
        QVERIFY2(late < kLatenessBoundMs, qPrintable(QString::number(late)));
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(card.sim, 1) + 3.5) < 0.01; }, 20000));
        QVERIFY(WaitFor([&] { return ao->CardIdle(); }, 20000));
        QVERIFY(boxes.Texts().isEmpty());
        // Closed while an output is out: safe, and the output still lands.
        Control<QLineEdit>(ao, kAoValueIds[2])->setText(QStringLiteral("4.25"));
        QTest::mouseClick(Control<QPushButton>(ao, kAoOutputIds[2]), Qt::LeftButton);
        QPointer<QMdiSubWindow> frame = FrameOf(ao);
        QVERIFY(frame->close());
        QVERIFY(WaitFor([&] { return frame.isNull(); }, 5000));
        QVERIFY(WaitFor([&] { return std::fabs(CardAoVolts(card.sim, 2) - 4.25) < 0.01; }, 20000));
    }
};

QTEST_MAIN(TestMorvikSlowLink)
#include "tst_morvik_slow_link.moc"
