// The min/max summary of a 4 GiB recording of 16 channels (a sparse file
// with a few single-sample spikes): how fast it is made, how large it is,
// and how long "全部显示" of the whole recording takes in a replay window
// once the summary exists (loaded from the cache, as a second window or the
// next start finds it), picture included. Goals: made at >= 1 GB/s of
// recording, at most 1 % of it, fit-all <= 0.3 s; and the spikes are drawn.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"
#include "ai_replay_frm.h"
#include "display/drawwave.h"
#include "display/scope_ids.h"
#include "display/scope_panel.h"
#include "replay_index.h"
#include "shell/dq4410_binding.h"
#include "sparse_recording.h"

using namespace morvik;

namespace {

using Clock = std::chrono::steady_clock;
using replaybench::kChannels;
using replaybench::kFileSize;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QString path;
    const uint64_t scans = replaybench::kScans;
    // Spikes of one sample each, on channel 5, far from block edges.
    if (!replaybench::MakeSparseRecording("bench_replay_summary", dir, {12345677, 33333331, scans - 1000},
                                          &path))
        return 1;
    datfile::Header header;
    header.firstChannel = 0;
    header.lastChannel = kChannels - 1;
    header.rangeCode = 1;
    header.sampleRate = 15625;

    // Made as a window makes it in the background (best of three).
    CMinMaxIndex index;
    double build = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        if (!BuildSummary(path, header, scans, index)) {
            std::fprintf(stderr, "bench_replay_summary: the summary could not be made\n");
            return 1;
        }
        build = std::min(build, Seconds(t0));
    }
    const RecordingStamp stamp = RecordingStamp::Of(path);
    SaveSummary(path, stamp, header, index);
    const double gbPerS = double(kFileSize) / build / 1e9;
    const double share = double(QFileInfo(SummaryPath(path)).size()) / double(kFileSize) * 100.0;

    // A window that loads it, then "全部显示" with its paint.
    auto* doc = new CAIReplayDoc();
    if (!doc->OnOpenDocument(path)) return 1;
    auto* frame = new CAIReplayFrm(doc);
    frame->resize(1200, 800);
    const auto open0 = Clock::now();
    frame->InitialUpdateFrame();
    frame->show();
    QCoreApplication::processEvents();
    const double openSeconds = Seconds(open0);
    CAIReplayFormView* view = frame->View();
    if (!view->HasSummary()) {
        std::fprintf(stderr, "bench_replay_summary: the window did not load the summary\n");
        return 1;
    }
    double fit = 1e9;
    for (int round = 0; round < 5; ++round) {
        view->OnCommand(ID_SCOPE_ZOOM_IN);  // away from "all", so each round shows all anew
        view->Panel()->SetViewStart(0);
        const auto t0 = Clock::now();
        view->OnCommand(ID_SCOPE_FIT_ALL);
        view->Wave()->repaint();
        fit = std::min(fit, Seconds(t0));
    }
    const std::vector<double>& samples = view->Wave()->Channels()[5].samples;
    const double top = samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
    int seen = 0;
    for (size_t k = 0; k < samples.size(); ++k) seen += samples[k] == top;
    const bool spikesShown = view->Panel()->ShownScans() == scans && top > 9.0 && seen == 3;

    std::printf("min/max summary of a 4 GiB recording, 16 channels x %llu scans\n",
                (unsigned long long)scans);
    std::printf("  made in                : %8.3f s   (%.2f GB/s of recording; goal >= 1.00)  %s\n", build,
                gbPerS, gbPerS >= 1.0 ? "OK" : "BELOW GOAL");
    std::printf("  size                   : %8.3f %%   of the recording (goal <= 1 %%)  %s\n", share,
                share <= 1.0 ? "OK" : "ABOVE GOAL");
    std::printf("  window opened (loaded) : %8.3f s\n", openSeconds);
    std::printf("  全部显示 with its paint : %8.3f s   (best of 5; goal <= 0.300)  %s\n", fit,
                fit <= 0.3 ? "OK" : "ABOVE GOAL");
    std::printf("  spikes drawn           : %d of 3 at %.3f V  %s\n", seen, top,
                spikesShown ? "OK" : "MISSING");
    delete frame;
    return spikesShown ? 0 : 1;
}
