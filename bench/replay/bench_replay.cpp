// Reloading the replay window (WM_REPLAY_LOAD through the trackbar: one
// positioned read, one pass that takes the scans apart into volts, the
// channel arrays handed to the waveform)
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
#include "display/display_model.h"
#include "display/drawwave.h"
#include "replay_index.h"
#include "shell/dq4410_binding.h"
#include "sparse_recording.h"

using namespace morvik;

namespace {

using Clock = std::chrono::steady_clock;

using replaybench::kChannels;
constexpr size_t kWindowBytes = size_t(kChannels) * kReplayWindow * 4;  // 57 600
constexpr int kPositions = 4000;
constexpr int kRounds = 5;
constexpr int kBatch = 50;

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QString path;
    if (!replaybench::MakeSparseRecording("bench_replay", dir, {}, &path)) return 1;
    const QByteArray native = QFile::encodeName(path);

    auto* doc = new CAIReplayDoc();
    if (!doc->OnOpenDocument(path)) return 1;
    auto* frame = new CAIReplayFrm(doc);
    frame->resize(1200, 800);
    frame->InitialUpdateFrame();
    frame->show();
    QCoreApplication::processEvents();
    CAIReplayFormView* view = frame->View();
    QSlider* bar = view->Trackbar();
    // The window makes the recording's min/max summary on a thread of its
    // own; that is done before anything is timed.
    view->WaitForSummary(600000);
    // Its one pass over the file left the page cache holding all of it in
    // large pieces; the reads timed below start from the cache as a window
    // alone leaves it, so both sides of the ratio are what they always were.
    {
        const int drop = ::open(native.constData(), O_RDONLY);
        if (drop >= 0) {
            ::posix_fadvise(drop, 0, 0, POSIX_FADV_DONTNEED);
            ::close(drop);
        }
    }

    std::mt19937 rng(4410);
    std::uniform_int_distribution<int> pick(1, bar->maximum());
    std::vector<int> positions(kPositions);
    for (int& p : positions) p = pick(rng);

    const int fd = ::open(native.constData(), O_RDONLY);
    std::vector<unsigned char> buf(kWindowBytes);
    size_t sink = 0;
    // Both are timed over the same small batch of positions, one right after
    // the other and with the batch's pages already cached, so a busy machine
    // or a cold cache slows both alike; the figure is the median of the
    // batches' ratios.
    auto bare = [&](int from, int to) {
        const auto t0 = Clock::now();
        for (int k = from; k < to; ++k)
            sink += size_t(::pread(fd, buf.data(), kWindowBytes,
                                   off_t(24 + uint64_t(positions[size_t(k)]) * kChannels * 4)));
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto reload = [&](int from, int to) {
        const auto t0 = Clock::now();
        for (int k = from; k < to; ++k) bar->setValue(positions[size_t(k)]);  // reloads at once
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // The data path alone, without the window: the one positioned read and
    // the pass that takes the scans apart into volts, with each channel's
    // buffer handed back and forth as the controls do.
    CReplayFile file;
    file.Open(path);
    std::vector<uint32_t> scans(size_t(kChannels) * kReplayWindow);
    DisplayModel model(morvik::Lib().AI_ConvLsbToVolt);
    std::vector<std::vector<double>> held(kChannels);
    auto dataPath = [&](int from, int to) {
        const auto t0 = Clock::now();
        for (int k = from; k < to; ++k) {
            const size_t got = file.ReadAt(24 + uint64_t(positions[size_t(k)]) * kChannels * 4,
                                           scans.data(), kWindowBytes);
            const uint32_t s = uint32_t(got / 4 / kChannels);
            model.SetScans(scans.data(), s, kChannels, 0, DisplayForm::Wave, 1);
            for (uint32_t c = 0; c < kChannels; ++c) {
                model.SwapVolts(c, held[c]);
                model.SwapVolts(c, held[c]);
            }
            sink += held[15].size();
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> dataRatios;
    double sumData = 0;
    bare(0, kPositions);  // warm both paths once
    reload(0, kPositions);
    const uint32_t loadsBefore = view->LoadsDone();
    std::vector<double> ratios;
    double sumBare = 0, sumReload = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (int b = 0; b < kPositions; b += kBatch) {
            bare(b, b + kBatch);  // the batch's pages cached for both alike
            const double tb = bare(b, b + kBatch);
            const double tr = reload(b, b + kBatch);
            const double td = dataPath(b, b + kBatch);
            sumData += td;
            dataRatios.push_back(td / tb);
            sumBare += tb;
            sumReload += tr;
            ratios.push_back(tr / tb);
        }
    }
    ::close(fd);
    std::sort(ratios.begin(), ratios.end());
    std::sort(dataRatios.begin(), dataRatios.end());
    const double ratio = ratios[ratios.size() / 2];
    const uint32_t loads = view->LoadsDone() - loadsBefore;
    const bool complete = loads >= uint32_t(kPositions * kRounds) - uint32_t(ratios.size()) &&
                          view->Wave()->Channels()[15].samples.size() == kReplayWindow;
    const double meanBare = sumBare / kRounds, meanReload = sumReload / kRounds;

    const double us = 1e6 / kPositions;
    std::printf("replay window reload, 16 channels x 900 scans of a 4 GiB file, %d random positions\n",
                kPositions);
    std::printf("  bare pread of %zu bytes : %8.2f us per window (mean)\n", kWindowBytes, meanBare * us);
    std::printf("  window reload          : %8.2f us per window (mean; %u loads, %s)\n", meanReload * us,
                loads, complete ? "every window loaded" : "LOADS MISSING");
    std::printf("  of which data path     : %8.2f us per window (mean; read, de-interleave, convert;"
                " %.2f x bare)\n",
                sumData / kRounds * us, dataRatios[dataRatios.size() / 2]);
    std::printf("  ratio reload / bare    : %8.2f   (median of %zu paired batches; goal <= 2.00)  %s\n",
                ratio, ratios.size(), ratio <= 2.0 && complete ? "OK" : "ABOVE GOAL");
    (void)sink;
    delete frame;
    return complete ? 0 : 1;
}
