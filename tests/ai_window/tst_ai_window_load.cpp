// The AI window on a bad day: tiny blocks at high rates, a card that goes
// away during a run while other windows or menus have the focus, time-outs of
// 0 or less, a narrow screen, and Qt's own dialogs in the program's language.
#include "ai_window_harness.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/ai_acquisition.h"
#include "window_thread.h"
#include "ai/ai_window_ids.h"

using namespace aiwin_test;
using namespace morvik;

namespace {

// Resident memory of this process in KiB (0 if unknown).
long ResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Answers message boxes like ModalWatcher, but lets a test act while a box is
// up (close another window, a menu) and checks that the box outlives that.
class BoxWatcher : public QObject {
public:
    BoxWatcher() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    QStringList texts;
    QList<QPointer<QWidget>> parents;
    std::function<void()> whileShown;  // runs once, at the first box seen
    int answered = 0;

private:
    void Poll() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            if (box != m_current) {
                m_current = box;
                texts << box->text();
                parents << box->parentWidget();
                if (whileShown) {
                    auto fn = std::move(whileShown);
                    whileShown = nullptr;
                    fn();
                }
                return;  // answered at the next poll, if it is still there
            }
            ++answered;
            m_current = nullptr;
            box->done(QMessageBox::Ok);
        }
    }
    QPointer<QMessageBox> m_current;
    QTimer m_timer;
};

}  // namespace

class TstAiWindowLoad : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void smallBlocksKeepTheWindowResponsive_data();
    void smallBlocksKeepTheWindowResponsive();
    void zeroPointsPerChannelIsRefused();
    void overflowEndsTheRunWithTheLibraryMessage();
    void errorEndIsShownOnce_data();
    void errorEndIsShownOnce();
    void readTimeoutOfZeroOrLessWaitsWithoutLimit_data();
    void readTimeoutOfZeroOrLessWaitsWithoutLimit();
    void summaryIsWholeAt1024Pixels();
    void standardButtonsAndSaveDialogSpeakChinese();
};

void TstAiWindowLoad::initTestCase() { QVERIFY2(LoadLibraryOnce(), "libDQ4410_64.so could not be bound"); }

void TstAiWindowLoad::smallBlocksKeepTheWindowResponsive_data() {
    QTest::addColumn<int>("lastCh");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("points");
    QTest::newRow("10 points at 250 kHz on 1 channel") << 0 << 250000 << 10;
    QTest::newRow("16 channels at 15625 Hz, default points") << 15 << 15625 << 10000;
}

void TstAiWindowLoad::smallBlocksKeepTheWindowResponsive() {
    QFETCH(int, lastCh);
    QFETCH(int, rate);
    QFETCH(int, points);
    Harness h(1);
    QVERIFY(h.frame);
    h.app->settings.FirstCh = 0;
    h.app->settings.LastCh = lastCh;
    h.app->settings.Rate = rate;
    h.app->settings.PerChSample = points;
    h.app->settings.SampleMode = 1;
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 1; }));
    const long before = ResidentKiB();

    // Three seconds of running: the window thread keeps up, and never more
    // than one indicator step and one block wait in its queue.
    int mostPendingProgress = 0;
    QTimer sample;
    sample.setInterval(5);
    QObject::connect(&sample, &QTimer::timeout, [&] {
        mostPendingProgress = std::max(mostPendingProgress, h.frame->Link()->PendingProgress());
    });
    sample.start();
    const qint64 stall = LongestStall(3000);
    sample.stop();
    const long after = ResidentKiB();
    const uint32_t blocks = h.frame->Acquisition()->blocksRead.load();
    qInfo("%u blocks in 3 s; longest window-thread pause %lld ms; resident %ld -> %ld KiB; "
          "most indicator steps queued %d",
          blocks, stall, before, after, mostPendingProgress);
    QVERIFY(blocks >= 3);
    QVERIFY2(mostPendingProgress <= 1, qPrintable(QString::number(mostPendingProgress)));
    // Generous bounds for a loaded machine; without coalescing the queue grew
    // by hundreds of megabytes and the window thread fell minutes behind.
    QVERIFY2(stall < 1500, qPrintable(QString::number(stall)));
    QVERIFY2(after - before < 64 * 1024, qPrintable(QString("%1 -> %2").arg(before).arg(after)));

    // "停止" as the user presses it: queued behind whatever waits for the
    // window thread.
    QElapsedTimer stop;
    stop.start();
    QMetaObject::invokeMethod(h.Button(IDC_AI_STOP), "click", Qt::QueuedConnection);
    QVERIFY(WaitUntil([&] { return h.Idle(); }, 10000));
    const qint64 toIdle = stop.elapsed();
    // Nothing left behind in the queue: a posted marker runs at once.
    QElapsedTimer drain;
    drain.start();
    bool marker = false;
    QMetaObject::invokeMethod(
        h.frame, [&] { marker = true; }, Qt::QueuedConnection);
    QVERIFY(WaitUntil([&] { return marker; }, 10000));
    qInfo("idle %lld ms after the stop was queued; queue drained in %lld ms", toIdle, drain.elapsed());
    // The target is 1 s; the bound leaves room for a loaded machine.
    QVERIFY2(toIdle < 3000, qPrintable(QString::number(toIdle)));
    QVERIFY2(drain.elapsed() < 1000, qPrintable(QString::number(drain.elapsed())));
    QVERIFY(h.NoThreads());
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
    QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
}

void TstAiWindowLoad::zeroPointsPerChannelIsRefused() {
    // Stored after the user confirmed "采集点数太少…": a run of empty blocks
    // would spin without end, so the start is refused with a message.
    Harness h(1, {{"DQ4410/PerChSample", 0}});
    QVERIFY(h.frame);
    QCOMPARE(h.app->settings.PerChSample, 0u);
    const long before = ResidentKiB();
    h.sim->simctl("clear", "0");
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return !h.watcher.messages.isEmpty(); }, 5000));
    QCOMPARE(h.watcher.messages, QStringList{QString::fromUtf8(kMsgNoPointsPerChannel)});
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    QVERIFY(h.frame->Acquisition() == nullptr);
    QTest::qWait(3000);
    QVERIFY(h.Idle());
    QVERIFY(!h.CardRunning());
    QVERIFY(ResidentKiB() - before < 16 * 1024);
    // The card was not configured for it either.
    for (const std::string& line : h.sim->packets(0)) QVERIFY2(line.rfind("0 ", 0) != 0, line.c_str());
}

void TstAiWindowLoad::overflowEndsTheRunWithTheLibraryMessage() {
    // The recording goes into a pipe that the test stops reading: the
    // acquisition thread blocks in its write while the card streams on, so
    // the library's buffer overflows. Once the pipe is read again, the next
    // read answers DQ4410_ERR_AI_OVERFLOW and the run ends through the library-error path.
    Harness h(1);
    QVERIFY(h.frame);
    const QByteArray fifo = QFile::encodeName(h.config.filePath(QStringLiteral("slow.dat")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    h.app->settings.FirstCh = 0;
    h.app->settings.LastCh = 3;
    h.app->settings.Rate = 50000;
    h.app->settings.PerChSample = 1000;
    h.app->settings.SampleMode = 1;
    h.frame->SetRecordPath(QString::fromLocal8Bit(fifo));
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    // The pipe fills (64 KiB) within the first blocks; then 3 s of streaming
    // with nobody reading.
    QTest::qWait(3000);
    QVERIFY(h.Running());
    QVERIFY(h.watcher.messages.isEmpty());
    char sink[65536];
    QElapsedTimer drain;
    drain.start();
    while (!(h.Idle() && !h.watcher.messages.isEmpty()) && drain.elapsed() < 20000) {
        while (::read(reader, sink, sizeof sink) > 0) {
        }
        QTest::qWait(10);
    }
    ::close(reader);
    QVERIFY(h.Idle());
    QCOMPARE(h.frame->Acquisition()->lastLibraryError.load(), DQ4410_ERR_AI_OVERFLOW);
    QCOMPARE(h.watcher.messages, QStringList{LibraryErrorText(DQ4410_ERR_AI_OVERFLOW)});
    QVERIFY(h.NoThreads());
    QVERIFY(WaitUntil([&] { return !h.CardRunning(); }, 5000));
}

void TstAiWindowLoad::errorEndIsShownOnce_data() {
    QTest::addColumn<QString>("focus");
    QTest::newRow("another window, closed while the box is up") << "window";
    QTest::newRow("a menu open") << "menu";
    QTest::newRow("no window active") << "none";
}

void TstAiWindowLoad::errorEndIsShownOnce() {
    QFETCH(QString, focus);
    Harness h(1);
    QVERIFY(h.frame);
    h.watcher.Stop();
    BoxWatcher boxes;
    CMainFrame* main = h.app->GetMainFrame();
    h.app->settings.PerChSample = 1000;
    h.app->settings.SampleMode = 1;
    h.app->settings.ReadTimeout = 1.0;
    h.Button(IDC_AI_START)->click();
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 2; }));

    QPointer<QWidget> other;
    QPointer<QMenu> menu;
    if (focus == "window") {
        other = new QWidget;
        other->setAttribute(Qt::WA_DeleteOnClose);
        other->setWindowTitle(QStringLiteral("other"));
        other->show();
        other->activateWindow();
        QVERIFY(WaitUntil([&] { return QApplication::activeWindow() == other; }, 5000));
        // The window goes away while the box is up (the user closes it).
        boxes.whileShown = [&] {
            if (other) other->close();
        };
    } else if (focus == "menu") {
        menu = main->menuBar()->actions().first()->menu();
        QVERIFY(menu);
        menu->popup(main->mapToGlobal(QPoint(10, 10)));
        QVERIFY(WaitUntil([&] { return QApplication::activePopupWidget() == menu; }, 5000));
        boxes.whileShown = [&] {
            if (menu) menu->close();
        };
    } else {
        auto* away = new QWidget;
        away->show();
        away->activateWindow();
        QVERIFY(WaitUntil([&] { return QApplication::activeWindow() == away; }, 5000));
        delete away;
        QVERIFY(WaitUntil([&] { return QApplication::activeWindow() == nullptr; }, 5000));
    }

    // The card goes away during the run.
    h.sim->simctl("unplug", "0");
    QVERIFY(WaitUntil([&] { return h.Idle() && boxes.answered >= 1; }, 30000));
    QTest::qWait(1500);  // a second box would show up by now
    QCOMPARE(boxes.texts.size(), 1);
    QCOMPARE(boxes.answered, 1);
    const int32_t code = h.frame->Acquisition()->lastLibraryError.load();
    QVERIFY(code < 0);
    QCOMPARE(boxes.texts.first(), LibraryErrorText(code));
    // The box belonged to the main window, not to what had the focus.
    QVERIFY(boxes.parents.first() == main);
    QVERIFY(h.NoThreads());
    QVERIFY(WaitUntil([] { return LiveAcquisitionThreads() == 0; }, 10000));
    delete other.data();
}

void TstAiWindowLoad::readTimeoutOfZeroOrLessWaitsWithoutLimit_data() {
    QTest::addColumn<QString>("stored");
    QTest::newRow("0") << "0.00";
    QTest::newRow("-1") << "-1.00";
    QTest::newRow("not a number") << "nan";
}

void TstAiWindowLoad::readTimeoutOfZeroOrLessWaitsWithoutLimit() {
    QFETCH(QString, stored);
    // The dialog's hint: "如果为<=0则一直等待".
    Harness h(1, {{"DQ4410/ReadTimeout", stored}, {"DQ4410/PerChSample", 1000}});
    QVERIFY(h.frame);
    QVERIFY(!(h.app->settings.ReadTimeout > 0.0));
    QCOMPARE(ReadTimeoutForLibrary(h.app->settings.ReadTimeout), kUnlimitedReadTimeout);
    h.Button(IDC_AI_START)->click();
    QVERIFY(h.Running());
    // Each block of 1000 scans takes 0.1 s to arrive; every read waits for it.
    QVERIFY(WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 3; }));
    QVERIFY(h.Running());
    QVERIFY2(h.watcher.messages.isEmpty(), qPrintable(h.watcher.messages.join('|')));
    h.Button(IDC_AI_STOP)->click();
    QVERIFY(h.Idle());
    QVERIFY(h.NoThreads());
    // A positive time-out is handed on as it is.
    QCOMPARE(ReadTimeoutForLibrary(2.5), 2.5);
}

void TstAiWindowLoad::summaryIsWholeAt1024Pixels() {
    // Settings with a trigger give the longest summary.
    Harness h(1, {{"DQ4410/IsTrigEx", 1}, {"DQ4410/TrigMode", 1}});
    QVERIFY(h.frame);
    CMainFrame* main = h.app->GetMainFrame();
    main->showNormal();
    main->resize(1024, 768);
    h.frame->showMaximized();
    QTest::qWait(100);
    auto* summary = h.frame->SetupView()->findChild<CSummaryEdit*>(QString::number(IDC_AI_SUMMARY));
    QVERIFY(summary);
    const QString full = BuildSettingsSummary(h.app->settings);
    QVERIFY(full.contains(QStringLiteral("数字边沿触发")));
    QCOMPARE(summary->toPlainText(), full);  // the text itself as built
    // One line that fits the row; whatever does not fit is marked and the
    // whole summary is the tooltip.
    const QFontMetrics fm(summary->font());
    QVERIFY(fm.lineSpacing() <= summary->viewport()->height());
    const QString shown = summary->ShownText();
    QVERIFY(fm.horizontalAdvance(shown) <= summary->viewport()->width());
    QVERIFY(shown != full);  // too long for 1024 pixels
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(full.startsWith(shown.chopped(1)));
    QCOMPARE(summary->toolTip(), full);
    // Wide enough, it is shown as it is.
    main->resize(2600, 768);
    QTest::qWait(100);
    QCOMPARE(summary->ShownText(), full);
    // A new summary after the dialog replaces both.
    h.app->settings.IsTrigEx = 0;
    h.frame->SetupView()->UpdateSummary();
    QCOMPARE(summary->toolTip(), BuildSettingsSummary(h.app->settings));
    QCOMPARE(summary->toPlainText(), BuildSettingsSummary(h.app->settings));
}

void TstAiWindowLoad::standardButtonsAndSaveDialogSpeakChinese() {
    Harness h(1);
    QVERIFY(h.frame);
    h.watcher.Stop();  // this test answers its boxes and dialogs itself
    const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));

    // A message box's button.
    QString buttonText;
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        buttonText = box->button(QMessageBox::Ok)->text();
        box->done(QMessageBox::Ok);
    });
    CheckLibraryResult(DQ4410_ERR_TIMEOUT);
    QVERIFY(!buttonText.isEmpty());
    QVERIFY2(!buttonText.contains(latinWord), qPrintable(buttonText));

    // The save dialog of "存盘": Qt's own dialog, every label and button in
    // Chinese, and its question before replacing a file.
    const QString existing = h.config.filePath(QStringLiteral("rec16.dat"));
    {
        QFile f(existing);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QStringList texts;
    QString question;
    bool sawDialog = false;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dlg = qobject_cast<QFileDialog*>(modal)) {
            if (sawDialog) return;
            sawDialog = true;
            QVERIFY(dlg->testOption(QFileDialog::DontUseNativeDialog));
            for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
                auto* label = dlg->findChild<QLabel*>(QLatin1String(name));
                if (label != nullptr && label->isVisible()) texts << label->text();
            }
            auto* buttons = dlg->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (buttons != nullptr)
                for (QAbstractButton* b : buttons->buttons()) texts << b->text();
            // As the user does it: into the folder, then the name typed.
            dlg->setDirectory(QFileInfo(existing).path());
            auto* name = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name != nullptr);
            name->setText(QFileInfo(existing).fileName());
            // Asks before replacing; queued, so that this poller runs again
            // while the question is up.
            QTimer::singleShot(0, dlg, [dlg] { static_cast<QDialog*>(dlg)->accept(); });
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        }
    });
    poll.start();
    h.SaveBox()->click();
    poll.stop();
    QVERIFY(sawDialog);
    qInfo("save dialog: %s | %s", qPrintable(texts.join(QStringLiteral(", "))), qPrintable(question));
    QVERIFY(texts.size() >= 4);  // three labels and at least two buttons
    for (const QString& t : texts) QVERIFY2(!t.contains(latinWord), qPrintable(t));
    QVERIFY(question.contains(QStringLiteral("rec16.dat")));
    QVERIFY2(!QString(question).remove(QStringLiteral("rec16.dat")).contains(latinWord),
             qPrintable(question));
    QCOMPARE(h.frame->RecordPath(), existing);
}

QTEST_MAIN(TstAiWindowLoad)
#include "tst_ai_window_load.moc"
