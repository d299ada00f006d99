// aiwin_screenshots DIR: runs the AI window against a simulated card with its
// default signals and writes DIR/ai_window_wave.png (live waveform) and
// DIR/ai_window_numbers.png (numeric display) of the main window.
#include <QApplication>

#include "ai_window_harness.h"

using namespace aiwin_test;
using namespace morvik;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: aiwin_screenshots DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    if (!LoadLibraryOnce()) return 1;
    Harness h(1);
    if (!h.frame) return 1;
    CMainFrame* main = h.app->GetMainFrame();
    main->showNormal();
    main->resize(1280, 760);
    h.frame->showMaximized();
    h.app->settings.PerChSample = 2000;
    h.frame->SetupView()->UpdateSummary();
    h.Button(IDC_AI_START)->click();
    const bool shown = WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 3; });
    QTest::qWait(400);
    bool ok = shown && main->grab().save(dir + "/ai_window_wave.png");
    h.frame->DisplayView()->OnCommand(ID_AI_DIGIT_MODE);
    h.frame->DisplayView()->OnCommand(ID_AI_VOLT_MODE);
    WaitUntil([&] { return h.frame->DisplayView()->BlocksShown() >= 6; });
    QTest::qWait(400);
    ok = ok && main->grab().save(dir + "/ai_window_numbers.png");
    h.Button(IDC_AI_STOP)->click();
    // Leave the stored display choices as they were.
    h.frame->DisplayView()->OnCommand(ID_AI_WAVE_MODE);
    h.frame->DisplayView()->OnCommand(ID_AI_HEX_MODE);
    std::printf("%s\n", ok ? "written" : "failed");
    return ok ? 0 : 1;
}
