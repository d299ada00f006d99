// Reloading the replay window (WM_REPLAY_LOAD through the trackbar: one
// positioned read, de-interleaving, conversion to volts, the channel arrays)
// at random positions of a 4 GiB sparse recording of 16 channels, against
// bare positioned reads of the same 57 600 bytes at the same positions.
// Goal: the reload costs at most 2 x the bare read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSlider>
#include <QTemporaryDir>

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"
#include "ai_replay_frm.h"
#include "display/drawwave.h"
#include "shell/dq4410_binding.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileSize = uint64_t(4) << 30;
constexpr uint32_t kChannels = 16;
constexpr size_t kWindowBytes = size_t(kChannels) * kReplayWindow * 4;  // 57 600
constexpr int kPositions = 4000;
constexpr int kRounds = 5;

void Put32(unsigned char* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = (unsigned char)(v >> (8 * k));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString error;
    if (!morvik::LoadDQ4410Library(&error)) {
        std::fprintf(stderr, "bench_replay: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.dat"));
    const QByteArray native = QFile::encodeName(path);
    {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        unsigned char h[24];
        Put32(h + 0, 24);
        Put32(h + 4, 0xE0014410u);
        Put32(h + 8, 0);
        Put32(h + 12, kChannels - 1);
        Put32(h + 16, 1);
        Put32(h + 20, 15625);
        const bool ok = fd >= 0 && ::write(fd, h, 24) == 24 && ::ftruncate(fd, off_t(kFileSize)) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            std::fprintf(stderr, "bench_replay: cannot create a sparse 4 GiB file in %s\n",
                         qPrintable(dir.path()));
            return 1;
        }
    }

    auto* doc = new CAIReplayDoc();
    if (!doc->OnOpenDocument(path)) return 1;
    auto* frame = new CAIReplayFrm(doc);
    frame->resize(1200, 800);
    frame->InitialUpdateFrame();
    frame->show();
    QCoreApplication::processEvents();
    CAIReplayFormView* view = frame->View();
    QSlider* bar = view->Trackbar();

    std::mt19937 rng(4410);
    std::uniform_int_distribution<int> pick(1, bar->maximum());
    std::vector<int> positions(kPositions);
    for (int& p : positions) p = pick(rng);

    const int fd = ::open(native.constData(), O_RDONLY);
    std::vector<unsigned char> buf(kWindowBytes);
    size_t sink = 0;
    auto bare = [&] {
        const auto t0 = Clock::now();
        for (int p : positions)
            sink += size_t(::pread(fd, buf.data(), kWindowBytes,
                                   off_t(24 + uint64_t(p) * kChannels * 4)));
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const uint32_t loadsBefore = view->LoadsDone();
    auto reload = [&] {
        const auto t0 = Clock::now();
        for (int p : positions) bar->setValue(p);  // each change reloads at once
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    bare();  // warm both paths once
    reload();
    double bestBare = 1e9, bestReload = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        bestBare = std::min(bestBare, bare());
        bestReload = std::min(bestReload, reload());
    }
    ::close(fd);
    const uint32_t loads = view->LoadsDone() - loadsBefore;
    const bool complete = loads >= uint32_t(kPositions) * (kRounds + 1) - (kRounds + 1) &&
                          view->Wave()->m_channels[15].samples.size() == kReplayWindow;

    const double us = 1e6 / kPositions;
    const double ratio = bestReload / bestBare;
    std::printf("replay window reload, 16 channels x 900 scans of a 4 GiB file, %d random positions\n",
                kPositions);
    std::printf("  bare pread of %zu bytes : %8.2f us per window\n", kWindowBytes, bestBare * us);
    std::printf("  window reload          : %8.2f us per window (%u loads, %s)\n",
                bestReload * us, loads, complete ? "every window loaded" : "LOADS MISSING");
    std::printf("  ratio reload / bare    : %8.2f   (goal <= 2.00)  %s\n", ratio,
                ratio <= 2.0 && complete ? "OK" : "ABOVE GOAL");
    (void)sink;
    delete frame;
    return complete ? 0 : 1;
}
