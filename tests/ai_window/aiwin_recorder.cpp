// Not a test on its own: records a file through the AI window, the way a
// user does, for the tests of other readers of recordings.
//
//   aiwin_recorder FILE [blocks, default 8]
//
// Against its own simulated card with the counter signal on channels 0..3,
// the window's default settings (channels 0..3, ±10 V, 10 000 samples/s),
// 1000 scans per block, continuous; stops after at least `blocks` blocks.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "ai_window_harness.h"

int main(int argc, char** argv) {
    using namespace aiwin_test;
    if (argc < 2) {
        std::fprintf(stderr, "usage: aiwin_recorder FILE [blocks]\n");
        return 2;
    }
    const unsigned blocks = argc > 2 ? unsigned(std::atoi(argv[2])) : 8;
    QApplication qapp(argc, argv);
    if (!LoadLibraryOnce()) return 1;
    Harness h(1);
    if (!h.frame) return 1;
    h.Set("ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter");
    h.app->settings.PerChSample = 1000;
    h.app->settings.SampleMode = 1;
    h.frame->SetRecordPath(QString::fromLocal8Bit(argv[1]));
    h.Button(IDC_AI_START)->click();
    if (!WaitUntil([&] { return h.frame->Acquisition()->blocksRead.load() >= blocks; }, 60000)) return 1;
    h.Button(IDC_AI_STOP)->click();
    if (!WaitUntil([&] { return h.Idle(); })) return 1;
    if (!h.watcher.messages.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(h.watcher.messages.join('\n')));
        return 1;
    }
    return 0;
}
