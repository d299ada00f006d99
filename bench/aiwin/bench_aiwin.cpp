// bench_aiwin [seconds]: Morvik's AI window records 16 channels at 15625 Hz
// (250000 samples/s in all) from a simulated card whose channels all count
// up by one per scan. Afterwards the file must hold every scan once, in
// order; no overflow may have been reported; the waveform must have kept
// updating. Prints the CPU share of the process.
#include <QApplication>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ai_window_harness.h"
#include "ai/ai_acquisition.h"

using namespace aiwin_test;
using namespace morvik;

namespace {

// Sums user and system time over all threads of the process, so the GUI and any reading thread
// count together. Only the difference between two calls means anything here.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, which picks its platform plugin then; a
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    // Written as a negation so that NaN is refused too; text that is no number becomes 0 in atof
    // and ends here as well.
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: bench_aiwin [seconds]\n");
        return 2;
    }
    if (!LoadLibraryOnce()) return 1;

    Harness h(1);
    if (!h.frame) {
        std::fprintf(stderr, "bench_aiwin: the AI window did not open\n");
        return 1;
    }
    for (int c = 0; c < 16; ++c) h.Set("ai" + std::to_string(c) + "=counter");
    AcquisitionSettings& s = h.app->settings;
    s.FirstCh = 0;
    s.LastCh = 15;
    s.Rate = 15625;
    s.SampleMode = 1;
    s.PerChSample = 10000;  // reduced to 6249 scans per block by the window
    h.frame->DisplayView()->SendMessage(WM_SETTINGS_CHANGED);
    const QString path = h.config.filePath("bench.dat");
    h.frame->SetRecordPath(path);

    // Both clocks start before the click, so the cost of starting the run counts in the CPU share.
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    h.Button(IDC_AI_START)->click();
    if (!h.Running()) {
        std::fprintf(stderr, "bench_aiwin: the run did not start\n");
        return 1;
    }
    int lastShown = 0;
    qint64 lastShowAt = 0;
    // qWait runs the event loop, without which the window could not handle its events. The run
    // ends early when acquisition stops or a message appears, and an update is timed to within
    // about 50 ms.
    while (wall.elapsed() < qint64(seconds * 1000) && h.Running() && h.watcher.messages.isEmpty()) {
        QTest::qWait(50);
        const int shown = h.frame->DisplayView()->BlocksShown();
        if (shown != lastShown) {
            lastShown = shown;
            lastShowAt = wall.elapsed();
        }
    }
    // Taken before the stop click, so it measures recording alone; wallS below includes the stop,
    // as cpu does.
    const qint64 runMs = wall.elapsed();
    h.Button(IDC_AI_STOP)->click();
    const double cpu = CpuSeconds() - cpu0;
    const double wallS = wall.elapsed() / 1000.0;
    const int32_t libError = h.frame->Acquisition()->lastLibraryError.load();
    const uint32_t blocksRead = h.frame->Acquisition()->blocksRead.load();
    const std::string dropped = h.sim->stateValue(0, "samples_dropped");
    h.Exit();

    // Every scan once, in order.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_aiwin: no recording\n");
        return 1;
    }
    const QByteArray bytes = f.readAll();
    const uint32_t* w = reinterpret_cast<const uint32_t*>(bytes.constData());
    // The samples follow 24 bytes, which are the 6 words skipped below, and a scan is 16 words of
    // 4 bytes. An empty file gives -24 / 64 = 0 scans, which skips the loop and fails the verdict.
    const qsizetype scans = (bytes.size() - 24) / (16 * 4);
    qint64 broken = 0;
    // Each sample is compared with the same channel one scan earlier, so the first scan may hold
    // any values: word 22 must follow word 6, and 8191 is followed by 0. One missing scan counts
    // 16 times, once per channel.
    for (qsizetype sc = 1; sc < scans; ++sc)
        for (int c = 0; c < 16; ++c)
            if (w[6 + sc * 16 + c] != (w[6 + (sc - 1) * 16 + c] + 1) % 8192) ++broken;
    const bool wholeScans = (bytes.size() - 24) % (16 * 4) == 0;
    const double expectedScans = runMs / 1000.0 * 15625;

    std::printf("AI window, 16 ch x 15625 Hz, continuous, recording %.0f s (counter signal)\n", seconds);
    std::printf("  scans in file          %lld (about %.0f for %.1f s; %u blocks read)\n",
                static_cast<long long>(scans), expectedScans, runMs / 1000.0, blocksRead);
    std::printf("  missing or repeated    %lld   goal 0%s\n", static_cast<long long>(broken),
                wholeScans ? "" : "  (file does not hold whole scans)");
    std::printf("  overflow / library err %d   goal 0 (%s)\n", libError,
                h.watcher.messages.isEmpty() ? "no message" : qPrintable(h.watcher.messages.join('|')));
    std::printf("  card samples dropped   %s   goal 0\n", dropped.c_str());
    std::printf(
        "  waveform updates       %d, last at %.1f s of %.1f s   goal: kept updating after the first 5 s\n",
        lastShown, lastShowAt / 1000.0, runMs / 1000.0);
    std::printf(
        "  CPU share of process   %.2f %% of one core (%.2f s CPU in %.2f s)   reference: the library's own reading loop aims under 2 %%\n",
        100.0 * cpu / wallS, cpu, wallS);
    // A block of 6249 scans lasts about 0.4 s, so 2000 ms allows for some five blocks without an
    // update. In a 60 s run a last update at 58.5 s passes and one at 57.5 s fails; runs of up to
    // 6 s skip this test.
    const bool kept = seconds <= 6 || (lastShown > 0 && runMs - lastShowAt < 2000);
    const bool ok = broken == 0 && wholeScans && libError == 0 && h.watcher.messages.isEmpty() &&
                    scans > 0 && kept;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
