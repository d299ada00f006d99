// Paint of the waveform control, 16 channels on a 1920 x 1080 control, against
// the bare cost of drawing the same polylines into an image of that size.
#include "bench_util.h"
#include "drawwave.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cmath>

using namespace morvik;

namespace {

// Each channel is a sine of amplitude 9.0 with a 0.3 ripple on top, so no sample leaves ±9.3 and
// the fixed range of 10 to -10 holds every point.
void Fill(CDrawWave& w, int points) {
    w.SetChannelCount(16);
    w.SetAutoRange(false);
    w.SetFixedRange(10.0, -10.0);
    w.SetCaption(QStringLiteral(" "), 0x1000FF);
    std::vector<double> samples(static_cast<std::size_t>(points));
    for (int i = 0; i < 16; ++i) {
        w.SetChannelLook(std::size_t(i), QString::asprintf("CH%d", i), kChannelColours[i]);
        w.SetChannelVisible(std::size_t(i), true);
        for (int j = 0; j < points; ++j)
            samples[std::size_t(j)] = 9.0 * std::sin(j * (0.01 + 0.004 * i) + i) +
                                      0.3 * std::sin(j * 1.7 * (i + 1));
        w.SetChannelSamples(std::size_t(i), samples);
    }
}

bool Run(int points) {
    CDrawWave w;
    w.resize(1920, 1080);
    Fill(w, points);
    QImage target(1920, 1080, QImage::Format_RGB32);
    w.render(&target);  // maps the points once for the reference below

    QImage bare(1920, 1080, QImage::Format_RGB32);
    bare.fill(Qt::black);
    const DisplayRect p = w.Readouts().plotRect;
    std::vector<std::vector<QPoint>> lines;
    for (const WaveChannel& ch : w.Channels()) {
        std::vector<QPoint> l(ch.points);
        // Shifted to the plot's place in the image on a copy, so the control's own points stay as
        // they are and the shift is not part of the timed work.
        for (QPoint& q : l) q += QPoint(p.left, p.top);
        lines.push_back(std::move(l));
    }
    auto paint = [&] { w.render(&target); };
    auto bareLines = [&] {
        QPainter painter(&bare);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            QPen pen(ColourFromRef(w.Channels()[i].colour), 1);
            pen.setCapStyle(Qt::FlatCap);
            painter.setPen(pen);
            painter.drawPolyline(lines[i].data(), int(lines[i].size()));
        }
    };
    // A paint with more points takes longer, so 6249 points get 25 timed runs and 1000 points get
    // 60. The goal compares the two best times: paint at most 1.5 x the bare lines.
    const auto [paintMs, ref] = BestOfInTurns(points > 2000 ? 25 : 60, paint, bareLines);
    char what[80];
    std::snprintf(what, sizeof what, "CDrawWave paint 16 x %d, 1920x1080", points);
    return Report(what, paintMs, "bare polylines, same image size", ref, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
    UseOffscreenByDefault();
    QApplication app(argc, argv);
    bool ok = Run(1000);
    // &= does not short-circuit, so the larger size is measured and printed even when the smaller
    // one missed its goal.
    ok &= Run(6249);
    return ok ? 0 : 1;
}
