// Writes docs/replay_window.png: a replay window inside Morvik's main frame,
// browsing a recording of four lively channels.
//   replay_screenshot OUT.png
#include <cmath>
#include <cstdio>

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSlider>
#include <QTemporaryDir>

#include "ai_replay_frm.h"
#include "ai_replay_form_view.h"
#include "display/drawwave.h"
#include "replay_test_util.h"
#include "replay_view_util.h"
#include "shell/dq4410_binding.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"
#include "shell/templates.h"

using namespace morvik;

using namespace replaytest;

namespace {

// Range code 1 (±10 V): code = (volts + 10) / 20 × 8191.
uint32_t Code(double volts) { return uint32_t(std::lround((volts + 10.0) / 20.0 * 8191.0)) & 0x1FFF; }

// Scan numbers become seconds at 10000 scans per second, the rate main() passes to
// WriteRecording(); with another rate there, the frequencies below would no longer be true. All
// four shapes stay inside ±10 V, so the mask in Code() cuts nothing off: the highest peak, 8 V,
// gives 18 / 20 × 8191, rounded to 7372.
uint32_t Signal(uint32_t scan, uint32_t channel) {
    const double t = scan / 10000.0;
    switch (channel) {
    case 0:
        return Code(6.0 * std::sin(2 * M_PI * 50 * t));
    case 1:
        return Code(std::fmod(t * 80, 1.0) < 0.5 ? 3.0 : -3.0);
    case 2: {
        const double x = std::fmod(t * 30, 1.0);
        // A triangle from two straight pieces that meet: x = 0 gives -1, x = 0.5 gives 1 from
        // either formula, and x near 1 comes back to -1.
        return Code(8.0 * (x < 0.5 ? 4 * x - 1 : 3 - 4 * x));
    }
    default:
        return Code(1.5 * std::sin(2 * M_PI * 220 * t) - 6.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: replay_screenshot OUT.png\n");
        return 2;
    }
    // Qt chooses its platform plugin while QApplication is constructed, so this has to be set
    // before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config, devices, data;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("DQ4410_DEVICE_DIR", devices.path().toLocal8Bit());
    QApplication qapp(argc, argv);
    QString error;
    if (!morvik::LoadDQ4410Library(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    ModalWatcher boxes;  // the no-card message of slot 0
    morvik::CMorvikApp app;
    app.SetTemplateFactory(morvik::CreateMorvikTemplates);
    if (!app.InitInstance()) return 1;
    const QString path = data.filePath(QStringLiteral("sample.dat"));
    // Channels 0 to 3 in range code 1, the range Code() computes for; 60000 scans at 10000 per
    // second make six seconds.
    if (!WriteRecording(path, 0, 3, 1, 10000, 60000, Signal)) return 1;
    auto* doc = app.replayTemplate->OpenDocumentFile(path);
    if (doc == nullptr) return 1;
    CAIReplayFrm* frame = nullptr;
    // The template hands back the document, not its window, so the frame is found among the MDI
    // children by type.
    for (QMdiSubWindow* w : app.GetMainFrame()->MdiArea()->subWindowList())
        if (auto* f = qobject_cast<CAIReplayFrm*>(w)) frame = f;
    if (frame == nullptr) return 1;
    app.GetMainFrame()->resize(1280, 800);
    app.GetMainFrame()->show();
    frame->showMaximized();
    // Lets the resizing and the posted first load run before the position and cursors are set.
    QCoreApplication::processEvents();
    frame->View()->Trackbar()->setValue(12345);
    frame->View()->Wave()->SetCursor(CDrawWave::kCursorX0, 0.25);
    frame->View()->Wave()->SetCursor(CDrawWave::kCursorX1, 0.61);
    // repaint() draws at once instead of queuing a paint, so the wave is drawn with both cursors
    // before the readouts are refreshed.
    frame->View()->Wave()->repaint();
    frame->View()->UpdateReadouts();
    QCoreApplication::processEvents();
    // save() is given no format and takes it from the file name's suffix, so a name without a
    // known image suffix ends in exit code 1.
    const bool ok = app.GetMainFrame()->grab().save(QString::fromLocal8Bit(argv[1]));
    app.ExitInstance();
    return ok ? 0 : 1;
}
