// The replay window inside the running application: registered as the
// replay template, opened through it (and from the AI window's "回放"),
// several at once, each closed by its own "关闭文件".
#include <QLabel>
#include <QStatusBar>

#include "ai/gui_values.h"
#include "display/scope_ids.h"
#include "display/scope_panel.h"
#include "shell/main_frame.h"
#include <memory>

#include <QFileDialog>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "ai/ai_window_ids.h"
#include "ai_replay_form_view.h"
#include "ai_replay_frm.h"
#include "file_dialog_answer.h"
#include "replay_test_util.h"
#include "replay_view_util.h"
#include "shell/dq4410_binding.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"
#include "shell/templates.h"

using namespace morvik;

using namespace replaytest;
using morvik::CMorvikApp;

namespace {

// Runs the whole application once, with temporary configuration and device directories, and opens
// recordings in it through the replay template and the AI window's button. Each test writes its
// own files, opens them, waits on the event loop for the loads, and looks the windows up again in
// the main frame's MDI area. A ModalWatcher answers message boxes and file dialogs from a timer,
// as nobody is there to click. The tests share the application, so each one closes its replay
// windows before the next counts them.
QList<CAIReplayFrm*> ReplayFrames(CMorvikApp& app) {
    QList<CAIReplayFrm*> frames;
    // subWindowList gives the windows in creation order by default; the tests rely on this when
    // they take the first frame as the first file opened and the last as the newest.
    for (QMdiSubWindow* w : app.GetMainFrame()->MdiArea()->subWindowList())
        if (auto* f = qobject_cast<CAIReplayFrm*>(w)) frames << f;
    return frames;
}

}  // namespace

// QtTest runs the slots in the order they are declared, between initTestCase and cleanupTestCase.
class TestReplayApp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void openedThroughTheTemplate();
    void openedFromTheAiWindow();
    void statusBarShowsTheFileAndAxisChoiceIsKept();

private:
    QTemporaryDir m_dir;
    QTemporaryDir m_config;
    QTemporaryDir m_devices;  // no card: slot 0 starts all the same
    // Declared before m_app, so the application is destroyed first and the watcher outlives it.
    std::unique_ptr<ModalWatcher> m_boxes;
    std::unique_ptr<CMorvikApp> m_app;
};

void TestReplayApp::initTestCase() {
    QVERIFY(m_dir.isValid() && m_config.isValid() && m_devices.isValid());
    // Both variables are set before the library is loaded and the application starts, so a lookup
    // made during either finds the temporary directories and not the user's own.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    qputenv("DQ4410_DEVICE_DIR", m_devices.path().toLocal8Bit());
    QString error;
    QVERIFY2(morvik::LoadDQ4410Library(&error), qPrintable(error));
    // Running before InitInstance, so that a message box at start-up is closed instead of blocking
    // the test for good.
    m_boxes = std::make_unique<ModalWatcher>();
    m_app = std::make_unique<CMorvikApp>();
    m_app->SetTemplateFactory(morvik::CreateMorvikTemplates);
    QVERIFY(m_app->InitInstance());
    QVERIFY(m_app->replayTemplate != nullptr);
    QCOMPARE(m_app->replayTemplate->GetResourceId(), 130);
    // The replay template opens nothing at start.
    QVERIFY(ReplayFrames(*m_app).isEmpty());
    // Drops the texts of any start-up boxes, because the next test compares the whole list.
    m_boxes->texts.clear();
}

void TestReplayApp::cleanupTestCase() {
    // QtTest calls this even when initTestCase stopped early, and then m_app can still be empty.
    if (m_app) m_app->ExitInstance();
    m_app.reset();
}

void TestReplayApp::openedThroughTheTemplate() {
    QVERIFY(WriteRecording(m_dir.filePath("one.dat"), 0, 3, 1, 10000, 2000, CounterCode));
    QVERIFY(WriteRecording(m_dir.filePath("two.dat"), 9, 9, 3, 500, 5000, CounterCode));
    // A header length of 25 instead of the usual 24 makes the file one that cannot be replayed.
    QVERIFY(WriteBytes(m_dir.filePath("bad.dat"), HeaderBytes(0, 3, 1, 1000, 25)));

    auto* one =
        qobject_cast<CAIReplayDoc*>(m_app->replayTemplate->OpenDocumentFile(m_dir.filePath("one.dat")));
    auto* two =
        qobject_cast<CAIReplayDoc*>(m_app->replayTemplate->OpenDocumentFile(m_dir.filePath("two.dat")));
    QVERIFY(one != nullptr && two != nullptr);
    QVERIFY(m_app->replayTemplate->OpenDocumentFile(m_dir.filePath("bad.dat")) == nullptr);
    QVERIFY(m_app->replayTemplate->OpenDocumentFile(m_dir.filePath("none.dat")) == nullptr);
    // One box per failed open, in the order of the calls: first the bad header, then the file that
    // does not exist.
    QCOMPARE(m_boxes->texts,
             (QStringList{QStringLiteral("不是可以回放的文件"), QStringLiteral("打开文件错误")}));
    QList<CAIReplayFrm*> frames = ReplayFrames(*m_app);
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames[0]->windowTitle(), QStringLiteral("one.dat"));

    // The form's controls carry their numeric id as object name, hence the lookup by number.
    auto points = [](CAIReplayFrm* f) {
        return f->View()->findChild<CReadOnlyEdit*>(QString::number(CAIReplayFormView::IDC_POINTS))->text();
    };
    // The first load is posted, so the figures are ready only after the event loop has run. The
    // points are scans, not codes: one.dat holds 2000 scans of four channels, 8000 codes, and
    // shows 2000.
    QTRY_COMPARE(frames[0]->View()->LoadsDone(), 1u);
    QTRY_COMPARE(frames[1]->View()->LoadsDone(), 1u);
    QCOMPARE(points(frames[0]), QStringLiteral("2000"));
    QCOMPARE(points(frames[1]), QStringLiteral("5000"));

    // Tells when the document has been deleted; the plain pointer one must not be used after the
    // click.
    QPointer<CAIReplayDoc> gone = one;
    frames[0]->View()->findChild<QPushButton*>(QString::number(CAIReplayFormView::IDC_CLOSE))->click();
    QTRY_VERIFY(gone.isNull());
    // Fetched again because the old list still holds the closed frame.
    frames = ReplayFrames(*m_app);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0]->View()->GetDocument(), two);
    frames[0]->close();
    QTRY_VERIFY(ReplayFrames(*m_app).isEmpty());
}

void TestReplayApp::openedFromTheAiWindow() {
    // The AI template is optional in a build; without an open AI window there is no button to
    // press.
    if (m_app->aiTemplate == nullptr || m_app->aiTemplate->GetDocuments().isEmpty())
        QSKIP("this build registers no AI window");
    QVERIFY(WriteRecording(m_dir.filePath("from_ai.dat"), 2, 5, 0, 1000, 1200, CounterCode));
    m_boxes->texts.clear();
    QString asked;
    m_boxes->onDialog = [&](QWidget* w) {
        auto* files = qobject_cast<QFileDialog*>(w);
        // False makes the watcher reject a dialog that is not the file dialog, so an unexpected
        // one cannot hang the test.
        if (files == nullptr) return false;
        asked = files->windowTitle();
        AnswerFileDialog(files, m_dir.filePath("from_ai.dat"));
        return true;
    };
    QPushButton* replay = nullptr;
    QMdiSubWindow* aiWindow = nullptr;
    for (QMdiSubWindow* w : m_app->GetMainFrame()->MdiArea()->subWindowList()) {
        // The AI window is recognised by its replay button; both are kept, one to click and the
        // other to check where the focus returns.
        if (auto* b = w->findChild<QPushButton*>(QString::number(IDC_AI_REPLAY))) {
            replay = b;
            aiWindow = w;
        }
    }
    QVERIFY(replay != nullptr);
    QMdiArea* area = m_app->GetMainFrame()->MdiArea();
    // The AI window is not the first tab: closing a replay must find it.
    QVERIFY(area->subWindowList().first() != aiWindow);
    QCOMPARE(replay->text(), QStringLiteral("回放"));
    replay->click();
    QTRY_COMPARE(ReplayFrames(*m_app).size(), 1);
    CAIReplayFrm* frame = ReplayFrames(*m_app).first();
    QTRY_COMPARE(frame->View()->LoadsDone(), 1u);
    QCOMPARE(
        frame->View()->findChild<CReadOnlyEdit*>(QString::number(CAIReplayFormView::IDC_POINTS))->text(),
        QStringLiteral("1200"));
    QCOMPARE(m_boxes->texts, QStringList());
    QCOMPARE(area->activeSubWindow(), static_cast<QMdiSubWindow*>(frame));
    // "关闭文件" goes back to the AI window the replay came from.
    QPointer<CAIReplayFrm> closing = frame;
    frame->View()->findChild<QPushButton*>(QString::number(CAIReplayFormView::IDC_CLOSE))->click();
    QTRY_VERIFY(closing.isNull());
    QCOMPARE(area->activeSubWindow(), aiWindow);

    // So does the tab's own close button (the frame's close).
    replay->click();
    // The file dialog comes up a second time here, so the handler must still be in place until
    // this frame exists.
    QTRY_COMPARE(ReplayFrames(*m_app).size(), 1);
    frame = ReplayFrames(*m_app).first();
    QCOMPARE(area->activeSubWindow(), static_cast<QMdiSubWindow*>(frame));
    // No dialog is expected any more, and the handler refers to locals that end with this
    // function.
    m_boxes->onDialog = nullptr;
    closing = frame;
    frame->close();
    QTRY_VERIFY(closing.isNull());
    QCOMPARE(area->activeSubWindow(), aiWindow);
}

void TestReplayApp::statusBarShowsTheFileAndAxisChoiceIsKept() {
    QVERIFY(WriteRecording(m_dir.filePath("status.dat"), 0, 1, 1, 10000, 25000, CounterCode));
    // The gap list lies beside the recording under its full name plus .gaps.txt. Its one line
    // after the heading is the single gap the status text counts.
    QVERIFY(WriteBytes(m_dir.filePath("status.dat") + QStringLiteral(".gaps.txt"), "# scan\n100\t-\t-\n"));
    CMainFrame* main = m_app->GetMainFrame();
    QMdiArea* area = main->MdiArea();
    QStatusBar* bar = main->statusBar();
    // The live run's message and figures belong to the other windows.
    QMdiSubWindow* other = area->subWindowList().first();
    // Another window has to be active first, so that the run message is on show and can be seen to
    // give way.
    area->setActiveSubWindow(other);
    main->ShowRunMessage(QStringLiteral("采集数据间断（第 1 处）"));
    QLabel* run = bar->findChild<QLabel*>(QStringLiteral("AIRunStatus"));
    // The stored axis choice: seconds.
    WriteGuiInt(*m_app->Profile(), kKeyAxisSeconds, 1);

    auto* doc = m_app->replayTemplate->OpenDocumentFile(m_dir.filePath("status.dat"));
    QVERIFY(doc != nullptr);
    CAIReplayFrm* frame = ReplayFrames(*m_app).last();
    area->setActiveSubWindow(frame);
    QTRY_VERIFY(frame->Status() != nullptr && frame->Status()->isVisible());
    // 25000 scans at 10000 per second last 2.5 s; the two channels do not enter into it.
    QCOMPARE(frame->Status()->text(),
             QStringLiteral("回放 status.dat  扫描数 25000  时长 00:00:02.500  间隙 1"));
    QCOMPARE(bar->currentMessage(), QString());
    if (run != nullptr) QVERIFY(!run->isVisible());
    QVERIFY(frame->View()->Panel()->AxisSeconds());
    // Choosing samples in a window is kept for the next one.
    QVERIFY(frame->View()->OnCommand(ID_SCOPE_AXIS_SAMPLES));
    // The fallback is 1, so a 0 can only come from a value really stored.
    QCOMPARE(ReadGuiInt(*m_app->Profile(), kKeyAxisSeconds, 1), 0);

    area->setActiveSubWindow(other);
    // Switching away hides the file's text and brings the run message back without a new
    // ShowRunMessage call.
    QVERIFY(!frame->Status()->isVisible());
    QCOMPARE(bar->currentMessage(), QStringLiteral("采集数据间断（第 1 处）"));
    // A widget in a hidden main window reports itself as not visible, so the label is judged only
    // while the main window shows.
    if (run != nullptr) QVERIFY(run->isVisible() || !main->isVisible());
    bar->clearMessage();
    frame->close();
    QTRY_VERIFY(ReplayFrames(*m_app).isEmpty());
}

QTEST_MAIN(TestReplayApp)
#include "test_replay_app.moc"
