// Paint of the numeric control, 16 columns x 6249 rows on 1920 x 1080, against
// the bare cost of formatting and drawing the texts of the cells in view.
#include "bench_util.h"
#include "digitdraw.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cmath>

using namespace morvik;

namespace {

void Fill(CDigitDraw& d, int rows, bool hex) {
    d.SetChannelCount(16);
    for (int i = 0; i < 16; ++i) {
        const std::size_t c = std::size_t(i);
        d.SetChannelLook(c, QString::asprintf("CH%d", i), kChannelColours[i]);
        d.SetChannelVisible(c, true);
        std::vector<double> volts;
        std::vector<std::uint32_t> codes;
        for (int j = 0; j < rows; ++j) {
            const double v = 9.0 * std::sin(j * 0.01 * (i + 1));
            if (hex) codes.push_back(std::uint32_t((v + 10.0) / 20.0 * 8191.0));
            else volts.push_back(v);
        }
        if (hex) d.SetChannelCodes(c, codes);
        else d.SetChannelVolts(c, volts);
    }
}

bool Run(bool hex) {
    CDigitDraw d;
    d.resize(1920, 1080);
    Fill(d, 6249, hex);
    d.show();
    QImage target(1920, 1080, QImage::Format_RGB32);
    d.render(&target);  // lays the scroll bars out
    // The control's own paint; its scroll bars are widgets of their own.
    auto paint = [&] { d.render(&target, QPoint(), QRegion(), QWidget::DrawWindowBackground); };

    // The least any paint must do: the texts of the cells in view.
    const QRect c = d.ClientRect();
    const int rowsInView = (c.height() - 2 - 1) / 16;
    QImage bare(1920, 1080, QImage::Format_RGB32);
    bare.fill(Qt::black);
    const QFont font = d.font();
    const QFontMetrics fm(font);
    auto bareTexts = [&] {
        QPainter p(&bare);
        p.setFont(font);
        for (int k = 0; k < rowsInView; ++k) p.drawText(0, 16 + 16 * k + fm.ascent(), QString::number(k));
        int col = 0;
        for (const DigitChannel& ch : d.Channels()) {
            const int x = 80 + 80 * col++;
            if (x >= c.width() - 2) break;
            p.setPen(ColourFromRef(ch.colour));
            p.drawText(x + (80 - fm.horizontalAdvance(ch.name)) / 2, fm.ascent(), ch.name);
            for (int k = 0; k < rowsInView; ++k) {
                const QString t = CDigitDraw::CellText(ch, std::size_t(k));
                p.drawText(x + (80 - fm.horizontalAdvance(t)) / 2, 16 + 16 * k + fm.ascent(), t);
            }
        }
    };
    const auto [paintMs, ref] = BestOfInTurns(60, paint, bareTexts);
    return Report(hex ? "CDigitDraw paint 16 x 6249 hex, 1920x1080"
                      : "CDigitDraw paint 16 x 6249 volts, 1920x1080",
                  paintMs, "bare texts of the cells in view", ref, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
    UseOffscreenByDefault();
    QApplication app(argc, argv);
    bool ok = Run(false);
    ok &= Run(true);
    return ok ? 0 : 1;
}
