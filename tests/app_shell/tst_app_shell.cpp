// The application shell against a private simulated card: instance slots and
// cards, per-slot settings, the frame's menus, progress pane and looks, the
// library-result box from any thread, the shutdown order, the program's
// refusal of a missing library.
#include <sys/stat.h>

#include <memory>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include "box_answerer.h"
#include "control_numbers.h"
#include "morvik_test_env.h"
#include "panels/ao_panel.h"
#include "panels/dio_panel.h"
#include "qt_sim.h"
#include "res/resource.h"
#include "shell/doc_template.h"
#include "shell/dq4410_binding.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"
#include "shell/named_object.h"
#include "shell/templates.h"

using namespace morvik;
using dq4410::test::SimProcess;

namespace {

// The whole text of the message box shown when a copy finds no card for its slot. Tests compare it
// with the complete list of answered boxes, so a changed wording or a second box fails them.
const QString kNoCardText = QStringLiteral("没有找到可以管理的DQ4410设备");

// Owns one running copy of the application together with the result of its start. The object is
// kept even when ok is false, so a test can still look at the slot number and frame of a refused
// start. Resetting or destroying app ends the copy: it writes its settings, closes its card and
// gives up its slot.
struct Started {
    std::unique_ptr<CMorvikApp> app;
    bool ok = false;
};

// The template factory is set before InitInstance(), because the child windows are already open
// when that returns. Success is handed back instead of checked here, since QVERIFY returns without
// a value and so cannot be used in a function that returns one.
Started Start() {
    Started s;
    s.app = std::make_unique<CMorvikApp>();
    s.app->SetTemplateFactory(CreateMorvikTemplates);
    s.ok = s.app->InitInstance();
    return s;
}

// The child windows opened at start: DIO, then AO, then (once it exists) the
// AI window, which is the active one.
void CheckStartWindows(CMorvikApp& app) {
    // subWindowList() lists windows in creation order by default, which makes the fixed positions
    // below valid. The size is compared first because a failed QCOMPARE leaves this helper, so
    // at() is not reached with a list of the wrong length. The calling test still runs on after
    // such a failure.
    QMdiArea* area = app.GetMainFrame()->MdiArea();
    const QList<QMdiSubWindow*> windows = area->subWindowList();
    QCOMPARE(windows.size(), app.aiTemplate != nullptr ? 3 : 2);
    QCOMPARE(windows.at(0)->windowTitle(), QStringLiteral("DIO Ctrl"));
    QCOMPARE(windows.at(1)->windowTitle(), QStringLiteral("AO Ctrl"));
    if (app.aiTemplate != nullptr) QCOMPARE(area->activeSubWindow(), windows.at(2));
}

// Builds the settings path from the same name that the slot is claimed under: slot 1 gives the
// path for "DQ4410-Log:1".
QString ProfileFile(int slot) { return CMorvikApp::ProfilePath(QStringLiteral("DQ4410-Log:%1").arg(slot)); }

}  // namespace

// Several CMorvikApp objects in this one process stand for several running copies. Where a test
// uses a simulated card, it declares SimProcess before the Started objects: locals are destroyed
// in reverse order, so the copies shut down while their card still answers. BoxAnswerer also comes
// before Start(), since boxes can appear during the start.
class TestAppShell : public QObject {
    Q_OBJECT
private:
    // Shared by all tests and renewed by init(). Without the renewal, settings stored by one test,
    // such as a look of 300, would be read by the next copy that takes the same slot.
    FreshConfigFolder m_config;

private slots:
    // Qt Test runs this once before the first test, whereas init() runs before every test function
    // and every data row.
    void initTestCase() { LoadLibraryOrFail(); }
    // A fresh configuration folder per test: every slot starts unset.
    void init() { m_config.Renew(); }

    // Follows two copies from start to exit: slot and card are taken, output goes to the right
    // card, and settings end in separate files. A third start then shows that slot 0 is free and
    // its file is read back.
    void secondCopyTakesSlotOneAndCardOne() {
        SimProcess sim(2);
        BoxAnswerer boxes;
        Started a = Start();
        QVERIFY(a.ok);
        QCOMPARE(a.app->instanceIndex, 0);
        QVERIFY(a.app->HasDevice());
        QCOMPARE(a.app->GetMainFrame()->GetTitle(), QStringLiteral("DQ4410-Log:0-Phy:0"));
        CheckStartWindows(*a.app);

        Started b = Start();
        QVERIFY(b.ok);
        QCOMPARE(b.app->instanceIndex, 1);
        QVERIFY(b.app->HasDevice());
        QVERIFY(b.app->deviceHandle != a.app->deviceHandle);
        // The title differs in the slot number alone. "Phy:0" stays the same although this copy
        // drives card 1, so the title cannot tell which card is in use; the handle comparison and
        // the output check below do that.
        QCOMPARE(b.app->GetMainFrame()->GetTitle(), QStringLiteral("DQ4410-Log:1-Phy:0"));
        QCOMPARE(b.app->Profile()->fileName(), ProfileFile(1));
        QVERIFY(boxes.Texts().isEmpty());

        // The second copy drives card 1: its DIO panel's line 3 lands there.
        auto* dio = FirstView<CDIOFormView>(b.app->dioTemplate);
        QVERIFY(dio != nullptr);
        // The panel's poll timer serves as the sign that the card has answered, so the click waits
        // for it.
        QTRY_VERIFY_WITH_TIMEOUT(dio->PollTimer().isActive(), 20000);  // the card answered
        dio->OutputBox(3)->click();
        QTRY_COMPARE_WITH_TIMEOUT(sim.stateValue(1, "do"), std::string("8"), 20000);
        QCOMPARE(sim.stateValue(0, "do"), std::string("0"));

        // Each copy writes its own settings at exit.
        a.app->settings.Rate = 1111;
        // The two copies get different rates, so a shared or swapped settings file would show up
        // in the comparisons below.
        b.app->settings.Rate = 2222;
        // The files are read after both copies are gone, because the settings are written at exit.
        a.app.reset();
        b.app.reset();
        QCOMPARE(QSettings(ProfileFile(0), QSettings::IniFormat).value("DQ4410/Rate").toInt(), 1111);
        QCOMPARE(QSettings(ProfileFile(1), QSettings::IniFormat).value("DQ4410/Rate").toInt(), 2222);
        // With both slots free the lowest is taken again, and the rate 1111 stored by the first
        // copy comes back from the file of slot 0.
        Started c = Start();
        QVERIFY(c.ok);
        QCOMPARE(c.app->instanceIndex, 0);
        QCOMPARE(c.app->settings.Rate, 1111u);
    }

    // Slot 0 is the exception to the rule that a copy needs a card: the user gets one box, then
    // the normal frame with its panels. Compare slotAboveZeroWithoutCardEnds(), where the same box
    // is followed by a failed start.
    void slotZeroWithoutCardStillOpensItsPanels() {
        QTemporaryDir empty;  // a device folder without any card
        qputenv("DQ4410_DEVICE_DIR", empty.path().toLocal8Bit());
        BoxAnswerer boxes;
        Started a = Start();
        QVERIFY(a.ok);
        QCOMPARE(boxes.Texts(), QStringList{kNoCardText});
        QCOMPARE(a.app->instanceIndex, 0);
        QVERIFY(!a.app->HasDevice());
        QCOMPARE(a.app->GetMainFrame()->GetTitle(), QStringLiteral("DQ4410-Log:0-Phy:0"));
        CheckStartWindows(*a.app);
        QVERIFY(a.app->GetMainFrame()->isVisible());
    }

    // One card and two copies: the first takes slot 0 and card 0, the second gets slot 1, finds no
    // card 1 and fails to start.
    void slotAboveZeroWithoutCardEnds() {
        SimProcess sim(1);
        BoxAnswerer boxes;
        Started a = Start();
        QVERIFY(a.ok);
        QVERIFY(boxes.Texts().isEmpty());
        Started b = Start();
        QVERIFY(!b.ok);
        // The slot number is set although the start failed, which shows that the slot was claimed
        // before the card was looked for.
        QCOMPARE(b.app->instanceIndex, 1);
        QCOMPARE(boxes.Texts(), QStringList{kNoCardText});
        QVERIFY(b.app->GetMainFrame() == nullptr);
        // A failed start still holds its slot until ExitInstance() runs. The call has to cope with
        // a frame that was never created, and it must not write a settings file for a copy that
        // did not get going.
        b.app->ExitInstance();
        QVERIFY(!QFile::exists(ProfileFile(1)));  // nothing read, nothing written
        // Its slot is free again for the next copy.
        CNamedObject probe;
        // Set to true beforehand, so the check for false proves that Create() wrote the flag and
        // did not just leave it alone.
        bool existed = true;
        QVERIFY(probe.Create(QStringLiteral("DQ4410-Log:1"), &existed));
        QVERIFY(!existed);
    }

    // Instance slots follow the library's rule for its claims: one folder per
    // real device directory, whatever name leads there, and never a folder
    // that another user could have made or redirected.
    void slotsLiveBesideTheLibrarysClaims() {
        QTemporaryDir top;
        QVERIFY(::chmod(QFile::encodeName(top.path()).constData(), 0700) == 0);
        // The default device directory under XDG_RUNTIME_DIR, and a link to it.
        const QString real = top.path() + QStringLiteral("/dq4410");
        const QString link = top.path() + QStringLiteral("/by-link");
        QVERIFY(QDir().mkdir(real));
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 0700) == 0);
        QVERIFY(QFile::link(real, link));
        // These variables belong to the whole test process, so the values are kept here and put
        // back at the end for the tests that follow.
        const QByteArray oldDevice = qgetenv("DQ4410_DEVICE_DIR");
        const QByteArray oldLock = qgetenv("DQ4410_LOCK_DIR");
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        // With no lock folder named, the claims go into ".locks" inside the device directory,
        // which is the path checked below.
        qunsetenv("DQ4410_LOCK_DIR");
        qputenv("XDG_RUNTIME_DIR", top.path().toLocal8Bit());

        // One slot by the default, by the directory's name and by a link to
        // it: one holder.
        qunsetenv("DQ4410_DEVICE_DIR");
        // Has to stay alive through the loop below: it is the holder of slot 5 that the other
        // names must run into.
        CNamedObject viaDefault;
        bool existed = true;
        QVERIFY(viaDefault.Create(QStringLiteral("DQ4410-Log:5"), &existed));
        QVERIFY(!existed);
        QVERIFY(QFile::exists(real + QStringLiteral("/.locks/DQ4410-Log:5")));
        for (const QString& named : {real, link}) {
            qputenv("DQ4410_DEVICE_DIR", named.toLocal8Bit());
            CNamedObject other;
            // Create() fails with existed set to true when the slot has a holder. The refused
            // folder further down fails with existed false, so a caller can tell "taken" from
            // "could not be claimed".
            QVERIFY(!other.Create(QStringLiteral("DQ4410-Log:5"), &existed));
            QVERIFY2(existed, qPrintable(named));
        }

        // A lock folder that others may write to is refused and left as it is.
        const QString open = top.path() + QStringLiteral("/everyone");
        QVERIFY(QDir().mkdir(open));
        // The mode is set by chmod() because the mode given to a new directory is cut down by the
        // process's umask, and the folder might then not be writable for others.
        QVERIFY(::chmod(QFile::encodeName(open).constData(), 0777) == 0);
        qputenv("DQ4410_LOCK_DIR", open.toLocal8Bit());
        CNamedObject unsafe;
        QVERIFY(!unsafe.Create(QStringLiteral("DQ4410-Log:6"), &existed));
        QVERIFY(!existed);
        QVERIFY(!unsafe.IsHeld());
        // The write permission for others is still there, so Create() did not tighten the folder
        // to make it acceptable.
        QCOMPARE(QFileInfo(open).permissions() & QFile::WriteOther, QFile::WriteOther);
        // Hidden entries are included because a leftover with a leading dot, such as ".locks",
        // would otherwise go unnoticed.
        QVERIFY(QDir(open).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

        // A null value means the variable was not set before, so it is removed again. Setting it
        // to an empty string would leave it defined, which is a different state.
        oldDevice.isNull() ? qunsetenv("DQ4410_DEVICE_DIR") : qputenv("DQ4410_DEVICE_DIR", oldDevice);
        oldLock.isNull() ? qunsetenv("DQ4410_LOCK_DIR") : qputenv("DQ4410_LOCK_DIR", oldLock);
        oldRuntime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", oldRuntime);
    }

    // Slots do not move up: the second copy keeps slot 1 when the first one ends, and the next
    // start fills the gap at 0.
    void closingTheFirstCopyFreesSlotZero() {
        SimProcess sim(2);
        Started a = Start();
        Started b = Start();
        QVERIFY(a.ok && b.ok);
        QCOMPARE(b.app->instanceIndex, 1);
        // Copied before the reset, because the application object that holds the handle is
        // destroyed there.
        const HANDLE cardOfA = a.app->deviceHandle;
        a.app.reset();
        // Card 0 was closed at A's exit: its handle is gone.
        QCOMPARE(Lib().DeviceClose(cardOfA), DQ4410_ERR_BAD_HANDLE);
        Started c = Start();
        QVERIFY(c.ok);
        QCOMPARE(c.app->instanceIndex, 0);
        QCOMPARE(c.app->GetMainFrame()->GetTitle(), QStringLiteral("DQ4410-Log:0-Phy:0"));
    }

    // Checks the claims between real processes, where objects in one process could share state and
    // hide a fault.
    void slotsAcrossProcesses() {
        SimProcess sim(2);
        QProcess other;
        other.setProcessChannelMode(QProcess::SeparateChannels);
        // With --print-title the program prints its title and keeps running. The line doubles as a
        // signal: once it can be read, the other process has its slot, and the start below cannot
        // race it for slot 0.
        other.start(QStringLiteral(MORVIK_PATH), {QStringLiteral("--print-title")});
        QVERIFY(other.waitForStarted(20000));
        QVERIFY(WaitFor([&] { return other.canReadLine(); }, 30000));
        QCOMPARE(QString::fromUtf8(other.readLine()).trimmed(), QStringLiteral("DQ4410-Log:0-Phy:0"));
        {
            // The block ends this copy before the next step, so slot 1 is free as well when the
            // last copy starts.
            Started b = Start();
            QVERIFY(b.ok);
            QCOMPARE(b.app->instanceIndex, 1);
        }
        // A copy that dies leaves its slot behind it.
        other.kill();
        // On Unix kill() ends the process without running its exit code, so nothing there can
        // release the slot. The wait makes sure the process is really gone before the next start,
        // which must get slot 0 all the same.
        QVERIFY(other.waitForFinished(20000));
        Started c = Start();
        QVERIFY(c.ok);
        QCOMPARE(c.app->instanceIndex, 0);
    }

    // Calls ExitInstance() directly and keeps the application object, so its state after shutdown
    // can be examined.
    void shutdownWritesSettingsReleasesSlotClosesCard() {
        SimProcess sim(1);
        Started a = Start();
        QVERIFY(a.ok);
        a.app->settings.PerChSample = 4321;
        a.app->settings.ReadTimeout = 1.5;
        const HANDLE card = a.app->deviceHandle;
        a.app->ExitInstance();
        QSettings stored(ProfileFile(0), QSettings::IniFormat);
        QCOMPARE(stored.value("DQ4410/PerChSample").toInt(), 4321);
        // Compared as text to fix the stored format too: the timeout has two decimals, so 1.5
        // becomes "1.50", and the voltage below has four.
        QCOMPARE(stored.value("DQ4410/ReadTimeout").toString(), QStringLiteral("1.50"));
        // The AO panel wrote its values too, before the card was closed.
        QCOMPARE(stored.value("DQ4410/AO_VOLT_CH0").toString(), QStringLiteral("0.0000"));
        QVERIFY(a.app->GetMainFrame() == nullptr);
        QCOMPARE(Lib().DeviceClose(card), DQ4410_ERR_BAD_HANDLE);
        CNamedObject probe;
        bool existed = true;
        QVERIFY(probe.Create(QStringLiteral("DQ4410-Log:0"), &existed));
    }

    void progressPaneSequence() {
        SimProcess sim(1);
        Started a = Start();
        QVERIFY(a.ok);
        CMainFrame* frame = a.app->GetMainFrame();
        // The pane is found by its object name, which is its numeric id written in decimal.
        QProgressBar* pane = frame->findChild<QProgressBar*>(QString::number(ID_INDICATOR_PROGRESS));
        QVERIFY(pane != nullptr);
        QCOMPARE(pane->minimum(), 0);
        QCOMPARE(pane->maximum(), 1000);
        QVERIFY(!pane->isTextVisible());
        QCOMPARE(pane->width(), 150);
        // After OnAcqProgress(1) the pane stands at 50, which is the starting point for the
        // sequence below.
        frame->OnAcqProgress(0);
        frame->OnAcqProgress(1);
        QCOMPARE(pane->value(), 50);
        QList<int> seen;
        for (int i = 0; i < 20; ++i) {
            frame->OnAcqProgress(0);
            seen << pane->value();
        }
        QList<int> expected;
        // Each call with 0 adds 50. From 50 the values run 100, 150 up to 950, which are 18 steps;
        // the 19th would reach 1000 and goes to 0 instead, and the 20th gives 50. The full mark is
        // therefore never shown.
        for (int p = 100; p < 1000; p += 50) expected << p;
        expected << 0 << 50;
        QCOMPARE(seen, expected);

        // Posted from another thread, taken up on the window thread.
        std::thread poster([frame] {
            frame->PostAcqProgress(1);
            frame->PostAcqProgress(0);
            frame->PostAcqProgress(0);
        });
        // The join proves that the messages were posted, not that they were handled. The retry
        // below runs the event loop, which takes them in order: 50 after the 1, then 100 and 150.
        poster.join();
        QTRY_COMPARE(pane->value(), 150);
    }

    void lookCommands() {
        SimProcess sim(1);
        {
            Started a = Start();
            QVERIFY(a.ok);
            // Look 214 is the default when the settings hold none, as in the fresh folder used
            // here.
            QCOMPARE(a.app->appLook, 214);
            CMainFrame* frame = a.app->GetMainFrame();
            for (int id = 210; id <= 218; ++id) {
                QAction* look = frame->CommandAction(id);
                QVERIFY(look != nullptr);
                QCOMPARE(look->isChecked(), id == 214);
            }
            frame->CommandAction(216)->trigger();
            QCOMPARE(a.app->appLook, 216);
            QVERIFY(frame->CommandAction(216)->isChecked());
            QVERIFY(!frame->CommandAction(214)->isChecked());
            // Style and palette belong to QApplication and not to the frame, so a look is checked
            // there: the black one must give a dark window colour.
            QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);
            frame->CommandAction(210)->trigger();
            QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("windows"));
        }
        // Read after the block has ended the copy, because the look is stored at exit. The last
        // one chosen was 210.
        QCOMPARE(QSettings(ProfileFile(0), QSettings::IniFormat).value("Workspace/ApplicationLook").toInt(),
                 210);

        // A stored look outside 210..218: the Office 2007 look, nothing checked.
        QSettings(ProfileFile(0), QSettings::IniFormat).setValue("Workspace/ApplicationLook", 300);
        Started b = Start();
        QVERIFY(b.ok);
        // The unknown number is kept as it was stored and not replaced by the default, although
        // the frame is drawn in the fusion style.
        QCOMPARE(b.app->appLook, 300);
        for (int id = 210; id <= 218; ++id) QVERIFY(!b.app->GetMainFrame()->CommandAction(id)->isChecked());
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    }

    void menusAndTheirIds() {
        SimProcess sim(1);
        Started a = Start();
        QVERIFY(a.ok);
        CMainFrame* frame = a.app->GetMainFrame();
        // Pairs each command id with its exact menu text, where "&" marks the shortcut letter. Two
        // ids, 32777 and 65535, share the text of the window menu: the second belongs to the
        // frame's own menu, which is shown when no child is open.
        const struct {
            int id;
            const char* text;
        } commands[] = {
            {57665, "退出(&X)"},           {59392, "工具栏和停靠窗口(&T)"},
            {59393, "状态栏(&S)"},         {210, "Windows 2000(&2)"},
            {211, "Office XP(&X)"},        {212, "Windows XP(&W)"},
            {213, "Office 2003(&3)"},      {214, "Visual Studio.NET 2005(&5)"},
            {215, "蓝色样式(&B)"},         {216, "黑色样式(&L)"},
            {217, "银色样式(&S)"},         {218, "水绿色样式(&A)"},
            {57664, "关于 Morvik(&A)..."}, {32777, "窗口(&W)"},
            {65535, "窗口(&W)"},           {32779, "AI 校准"},
        };
        for (const auto& c : commands) {
            QAction* action = frame->CommandAction(c.id);
            QVERIFY2(action != nullptr, qPrintable(QString::number(c.id)));
            QCOMPARE(action->text(), QString::fromUtf8(c.text));
            // The object name is the id in decimal, the same scheme by which other tests look up
            // widgets with findChild().
            QCOMPARE(action->objectName(), QString::number(c.id));
        }
        // The active child's document menu: DIO 313, AO 316.
        QMdiArea* area = frame->MdiArea();
        QMdiSubWindow* dio = area->subWindowList().at(0);
        QMdiSubWindow* ao = area->subWindowList().at(1);
        // CurrentMenuId() follows the active child, so each child is made active before its menu
        // is compared.
        area->setActiveSubWindow(dio);
        QCOMPARE(frame->CurrentMenuId(), 313);
        QStringList tops;
        for (QAction* top : frame->menuBar()->actions()) tops << top->text();
        QCOMPARE(tops, (QStringList{"文件(&F)", "视图(&V)", "窗口(&W)", "帮助(&H)"}));
        area->setActiveSubWindow(ao);
        QCOMPARE(frame->CurrentMenuId(), 316);
        // The status bar command hides and shows the bar.
        frame->CommandAction(59393)->trigger();
        QVERIFY(!frame->statusBar()->isVisible());
        frame->CommandAction(59393)->trigger();
        QVERIFY(frame->statusBar()->isVisible());
    }

    void windowMenuBringsClosedWindowsBack() {
        SimProcess sim(1);
        Started a = Start();
        QVERIFY(a.ok);
        CMainFrame* frame = a.app->GetMainFrame();
        QMdiArea* area = frame->MdiArea();
        // Reads the entries anew at each call, so the same check serves both window menus.
        auto entries = [&](int menuId) {
            QStringList texts;
            for (QAction* action : frame->CommandAction(menuId)->menu()->actions()) texts << action->text();
            return texts;
        };
        const QStringList expected{"DIO Ctrl", "AO Ctrl", "AI Ctrl"};
        QCOMPARE(entries(32777), expected);
        QCOMPARE(entries(65535), expected);
        // A window that is open is brought to the front, not opened twice.
        frame->CommandAction(32800)->trigger();
        QCOMPARE(area->subWindowList().size(), 3);
        QCOMPARE(area->activeSubWindow()->windowTitle(), QStringLiteral("DIO Ctrl"));

        // Close all three tabs: the frame's own menu still has the entries.
        for (QMdiSubWindow* w : area->subWindowList()) QVERIFY(w->close());
        QTRY_VERIFY(area->subWindowList().isEmpty());
        // Menu 128 is the frame's own, in use when no child window is left.
        QCOMPARE(frame->CurrentMenuId(), 128);
        QVERIFY(frame->menuBar()->actions().contains(frame->CommandAction(65535)));
        QTRY_VERIFY(a.app->aiTemplate->GetDocuments().isEmpty());

        const struct {
            int id;
            const char* title;
            CMultiDocTemplate* docTemplate;
        } reopen[] = {{32802, "AI Ctrl", a.app->aiTemplate},
                      {32800, "DIO Ctrl", a.app->dioTemplate},
                      {32801, "AO Ctrl", a.app->aoTemplate}};
        // The order matters for what follows: AO is opened last and so is the active window, which
        // is why menu 316 is expected after the loop.
        for (const auto& r : reopen) {
            frame->CommandAction(r.id)->trigger();
            QCOMPARE(r.docTemplate->GetDocuments().size(), 1);
            QTRY_COMPARE(area->activeSubWindow()->windowTitle(), QString::fromUtf8(r.title));
        }
        QCOMPARE(area->subWindowList().size(), 3);
        // The AI window is back, and with it the way into replay.
        QCOMPARE(frame->CurrentMenuId(), 316);
        // The AI document exists already, so the command brings its window to the front, changes
        // the menu to 130 and leaves the number of documents at one.
        frame->CommandAction(32802)->trigger();
        QCOMPARE(frame->CurrentMenuId(), 130);
        QCOMPARE(a.app->aiTemplate->GetDocuments().size(), 1);
        QVERIFY(a.app->aiTemplate->GetDocuments().first()->GetFirstView() != nullptr);
    }

    void aboutBox() {
        SimProcess sim(1);
        Started a = Start();
        QVERIFY(a.ok);
        QString caption, text;
        // The about box is modal and holds up trigger() until it is closed, so it has to be read
        // and answered from a timer that fires in the box's own event loop. If no box is up, both
        // strings stay empty and the comparisons fail.
        QTimer::singleShot(100, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr) return;
            // Title and object name are joined to check both at once: the 100 after the bar is the
            // box's id. The texts are copied before the click closes the box.
            caption = box->windowTitle() + QLatin1Char('|') + box->objectName();
            text = box->findChild<QLabel*>(QStringLiteral("AboutText"))->text();
            box->findChild<QPushButton*>(QString::number(IDOK))->click();
        });
        a.app->GetMainFrame()->CommandAction(57664)->trigger();
        QCOMPARE(caption, QStringLiteral("关于 Morvik|100"));
        QCOMPARE(text, QStringLiteral("Morvik，1.0 版"));
    }

    void checkLibraryResultFromAnyThread() {
        SimProcess sim(1);
        BoxAnswerer boxes;
        Started a = Start();
        QVERIFY(a.ok);
        // The return value means "this was an error": zero and positive results give false and
        // show no box, negative ones give true.
        QVERIFY(!CheckLibraryResult(0));
        QVERIFY(!CheckLibraryResult(80001));  // positive counts as success
        QVERIFY(boxes.Texts().isEmpty());
        QVERIFY(CheckLibraryResult(DQ4410_ERR_AI_HELD_ELSEWHERE));
        QCOMPARE(boxes.Texts(), QStringList{QStringLiteral("AI 在别的应用程序中没有释放")});

        // Starts at -1, which the worker cannot store, so 1 proves that the call returned and
        // reported an error.
        std::atomic<int> answered{-1};
        std::thread worker([&] { answered = CheckLibraryResult(DQ4410_ERR_TIMEOUT) ? 1 : 0; });
        // The worker does not wait for the window thread (which could be
        // waiting for it); the box is shown on this thread afterwards, once.
        worker.join();
        QCOMPARE(answered.load(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.Texts().size(), 2, 10000);
        QCOMPARE(boxes.Texts().last(), QStringLiteral("超时"));
        // Leaves time for a second box, which would show up as a third text.
        QTest::qWait(300);
        QCOMPARE(boxes.Texts().size(), 2);
        // A code without a text of its own gets a general message instead of an empty one.
        QCOMPARE(LibraryErrorText(-20079), QStringLiteral("没有对应的错误信息"));

        // After shutdown a worker is not left waiting for a box.
        a.app->ExitInstance();
        std::atomic<int> late{-1};
        std::thread lateWorker([&] { late = CheckLibraryResult(DQ4410_ERR_DEVICE) ? 1 : 0; });
        lateWorker.join();  // returns without this thread running events
        QCOMPARE(late.load(), 1);
        QCOMPARE(boxes.Texts().size(), 2);
    }

    // The first row names a file that does not exist, so loading fails. The second names the stub
    // library, which loads but returns NULL for ordinal 33, so the check of the exports has to
    // catch it.
    void programRefusesAMissingLibraryOrOrdinal_data() {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing file") << "/nonexistent/libDQ4410_64.so"
                                      << "无法加载驱动库 /nonexistent/libDQ4410_64.so";
        QTest::newRow("missing ordinal") << STUB_LIBRARY_PATH << "缺少序号为 33 的导出函数";
    }
    void programRefusesAMissingLibraryOrOrdinal() {
        QFETCH(QString, library);
        QFETCH(QString, message);
        QProcess morvik;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Changes the environment of the child alone; the library already loaded in this test
        // process is not affected.
        env.insert(QStringLiteral("DQ4410_LIBRARY"), library);
        morvik.setProcessEnvironment(env);
        morvik.start(QStringLiteral(MORVIK_PATH), {});
        QVERIFY(morvik.waitForFinished(30000));
        // Checked before the exit code, which has no meaning for a process that crashed.
        QCOMPARE(morvik.exitStatus(), QProcess::NormalExit);
        QCOMPARE(morvik.exitCode(), 1);
        const QString err = QString::fromUtf8(morvik.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }

    // --help and --version need no display: answered before the GUI starts.
    void helpAndVersionWithoutADisplay_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        // An expected text that ends in a newline must be the complete output; any other needs
        // only to occur in it. So "--version" has to print exactly one line, while the help text
        // may change around the option named here.
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "Morvik 1.0\n";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << "Morvik 1.0\n";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "--screenshot <file>";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "--print-title";
        QTest::newRow("--help-all") << QStringList{"--help-all"} << 0 << "--fit-all";
        QTest::newRow("Qt's own option first")
            << QStringList{"-platform", "offscreen", "--version"} << 0 << "Morvik 1.0\n";
        QTest::newRow("a window asked for") << QStringList{} << 1 << "";
    }
    void helpAndVersionWithoutADisplay() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QProcess morvik;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // All three are removed so that the child can neither reach a display nor be told of a
        // platform that works without one.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        morvik.setProcessEnvironment(env);
        morvik.start(QStringLiteral(MORVIK_PATH), args);
        QVERIFY(morvik.waitForFinished(30000));
        QCOMPARE(morvik.exitStatus(), QProcess::NormalExit);
        const QString stdOut = QString::fromUtf8(morvik.readAllStandardOutput());
        const QString stdErr = QString::fromUtf8(morvik.readAllStandardError());
        QCOMPARE(morvik.exitCode(), exitCode);
        if (exitCode == 0) {
            QVERIFY2(out.endsWith('\n') ? stdOut == out : stdOut.contains(out), qPrintable(stdOut));
            QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
        } else {
            QVERIFY2(stdErr.contains(QStringLiteral("no display")), qPrintable(stdErr));
        }
    }

    void screenshotOption() {
        SimProcess sim(1);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("shot.png"));
        QProcess morvik;
        morvik.start(QStringLiteral(MORVIK_PATH), {QStringLiteral("--screenshot"), file});
        QVERIFY(morvik.waitForFinished(60000));
        QCOMPARE(morvik.exitCode(), 0);
        // A null image means the file is missing or cannot be read as a picture.
        QImage shot(file);
        QVERIFY(!shot.isNull());
        // 1100 x 720 asked; the panels' minimum sizes may make it a bit taller.
        QCOMPARE(shot.width(), 1100);
        QVERIFY(shot.height() >= 720 && shot.height() < 800);
    }

    // Recordings named on the command line open in replay windows; with
    // --fit-all each is shown whole, and the picture is taken after that.
    void recordingsOnTheCommandLine() {
        QTemporaryDir dir;
        const QString rec = dir.filePath(QStringLiteral("spike.dat"));
        const QString bad = dir.filePath(QStringLiteral("bad.dat"));
        {
            // 2 M scans of 0 V with one sample of about +9.5 V.
            std::vector<uint32_t> codes(2000000, 4096);
            // Code 4096 is 0 V, so this sample lies 3891 codes above zero. A single sample in two
            // million is easily lost when the recording is scaled down to the width of a window,
            // which makes it a good test for the picture of the whole.
            codes[1234567] = 7987;
            // Six 32-bit words make 24 bytes, the number in the first word. The samples follow
            // directly, four bytes each.
            const uint32_t header[6] = {24, 0xE0014410u, 0, 0, 1, 250000};
            // Both files are closed at the end of this block, so their contents are written out
            // before the program opens them.
            QFile f(rec);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(reinterpret_cast<const char*>(header), sizeof header);
            f.write(reinterpret_cast<const char*>(codes.data()), qint64(codes.size() * 4));
            QFile b(bad);
            QVERIFY(b.open(QIODevice::WriteOnly));
            b.write("not a recording at all");
        }
        const QString file = dir.filePath(QStringLiteral("shot.png"));
        // Returns the largest number of wave-coloured pixels found in any one column. A flat line
        // fills few pixels of a column, while a spike is drawn as a tall vertical line.
        auto tallestWave = [](const QImage& shot) {
            // Channel 0's colour (0xFFFF80 as 0x00BBGGRR) in one column.
            int tallest = 0;
            for (int x = 0; x < shot.width(); ++x) {
                int n = 0;
                // The mask drops the alpha byte. QImage gives red in the high byte and blue in the
                // low one, the reverse of the notation above: blue FF, green FF, red 80 becomes
                // 0x80FFFF.
                for (int y = 0; y < shot.height(); ++y) n += (shot.pixel(x, y) & 0xFFFFFF) == 0x80FFFFu;
                tallest = std::max(tallest, n);
            }
            return tallest;
        };
        int heights[2] = {0, 0};
        // Runs the program twice on the same files, first without and then with --fit-all. Both
        // runs write the same picture file, so it is measured before the next run replaces it.
        for (int fit = 0; fit < 2; ++fit) {
            QProcess morvik;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
            morvik.setProcessEnvironment(env);
            QStringList args{QStringLiteral("--screenshot"), file, rec, bad};
            if (fit) args.prepend(QStringLiteral("--fit-all"));
            morvik.start(QStringLiteral(MORVIK_PATH), args);
            QVERIFY(morvik.waitForFinished(60000));
            QCOMPARE(morvik.exitCode(), 0);
            const QString err = QString::fromUtf8(morvik.readAllStandardError());
            // The unreadable recording is reported on standard error, yet the exit code is 0 and
            // the good one is still shown.
            QVERIFY2(err.contains(QStringLiteral("不是可以回放的文件")), qPrintable(err));
            const QImage shot(file);
            QVERIFY(!shot.isNull());
            heights[fit] = tallestWave(shot);
        }
        // The plain window (900 scans of 0 V) is a flat line; all of the
        // recording shows the spike, a line of well over 100 pixels.
        QVERIFY2(heights[0] < 20, qPrintable(QString::number(heights[0])));  // the legend square: 10
        QVERIFY2(heights[1] > 100, qPrintable(QString::number(heights[1])));
    }

    // Without a display nobody can answer a box: the screenshot run says
    // what a box would have said on standard error and finishes, with a
    // card or without one, also when no platform was chosen at all.
    void screenshotWithoutDisplayNeverWaitsForABox_data() {
        QTest::addColumn<bool>("platformChosen");
        QTest::newRow("offscreen") << true;
        QTest::newRow("no display, no platform") << false;
    }
    void screenshotWithoutDisplayNeverWaitsForABox() {
        QFETCH(bool, platformChosen);
        QTemporaryDir noCards;
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("shot.png"));
        QProcess morvik;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty device folder makes the start raise its message about the missing card, the box
        // that nobody could answer here.
        env.insert(QStringLiteral("DQ4410_DEVICE_DIR"), noCards.path());
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (platformChosen) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        morvik.setProcessEnvironment(env);
        morvik.start(QStringLiteral(MORVIK_PATH), {QStringLiteral("--screenshot"), file});
        const bool finished = morvik.waitForFinished(60000);
        // Ended before the check below, which leaves the function on failure and would skip the
        // kill.
        if (!finished) morvik.kill();
        QVERIFY2(finished, "Morvik waited for a box nobody can see");
        QCOMPARE(morvik.exitCode(), 0);
        const QString err = QString::fromUtf8(morvik.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("没有找到可以管理的DQ4410设备")), qPrintable(err));
        QVERIFY(!QImage(file).isNull());
    }

    // Nothing to show and no picture asked for: it says so and ends.
    void noDisplayWithoutScreenshotEnds() {
        QProcess morvik;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        morvik.setProcessEnvironment(env);
        morvik.start(QStringLiteral(MORVIK_PATH), {});
        QVERIFY(morvik.waitForFinished(30000));
        QCOMPARE(morvik.exitStatus(), QProcess::NormalExit);
        QCOMPARE(morvik.exitCode(), 1);
        const QString err = QString::fromUtf8(morvik.readAllStandardError());
        // The message has to name the option that does work without a display.
        QVERIFY2(err.contains(QStringLiteral("--screenshot")), qPrintable(err));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
