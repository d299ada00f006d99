/*
 * Paints the sample waves of several channels with a frame, axis, labels and four movable cursor
 * lines, and turns mouse input into cursor moves and zoom or pan requests. paintEvent calls
 * Compose, which normally builds the picture in m_frame, fills m_readouts and lays the cursor
 * lines on top by XOR. The drawing helpers read the range and point count from m_readouts, so
 * Compose sets those first; the mouse handlers use the plot rectangle that the last paint left
 * there. A cursor drag goes round Compose: mouseMoveEvent XORs one line in m_frame and paintEvent
 * copies just the changed strips.
 */
#include "drawwave.h"

#include "display_model.h"
#include "display_text.h"
#include "memdcex.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <QMutexLocker>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>

namespace morvik {

namespace {

constexpr COLORREF kFrameColour = 0xFFFF00;
constexpr COLORREF kTextColour = 0xF7F3EF;
constexpr COLORREF kGridColour = 0xC8C8C8;
// Indexed by cursor number minus 1: the first two are the vertical lines, the last two the
// horizontal ones. The lines are XORed, so these exact colours appear on black pixels only.
constexpr COLORREF kCursorColours[4] = {0xFFC0FF, 0xFFFFC0, 0xFFC0FF, 0xFFFFC0};
// Marks a channel whose cached statistics have no recorded sample count.
constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();

// Truncates toward zero like a cast, but keeps absurd values (far outside the
// range, infinities, NaN) inside what the rasteriser handles.
int ToPixel(double v) {
    // NaN is the one value unequal to itself. It has to go first, because clamp would pass it on
    // and casting it to int is undefined. Otherwise 2.9 becomes 2 and -2.9 becomes -2.
    if (!(v == v)) return 0;
    return int(std::clamp(v, -1.0e6, 1.0e6));
}

std::size_t ShownCount(std::size_t count, std::uint32_t displayLength) {
    if (displayLength != CDrawWave::kAllSamples) return std::min<std::size_t>(count, displayLength);
    return count;
}

void HorizontalDots(QPainter& p, const DisplayRect& plot, int y) {
    QPolygon dots;
    // Every third pixel is set, starting two pixels in; plot.right itself is outside the plot.
    for (int x = plot.left + 2; x < plot.right; x += 3) dots << QPoint(x, y);
    p.drawPoints(dots);
}

}  // namespace

CDrawWave::CDrawWave(QWidget* parent) : QWidget(parent) {
    for (int i = 0; i < 4; ++i) {
        QPen pen(ColourFromRef(kCursorColours[i]));
        pen.setStyle(Qt::DashDotLine);
        pen.setWidth(1);
        pen.setCosmetic(true);
        pen.setCapStyle(Qt::FlatCap);  // like a GDI line: the end point is not drawn
        m_cursorPens[i] = pen;
    }
    // The paint covers every pixel; nothing is erased beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Moves must arrive without a pressed button too, so that mouseMoveEvent can change the
    // pointer shape over a cursor line.
    setMouseTracking(true);
    m_axisFont = display_text::CellFont(14, 300);
    m_legendFont = display_text::CellFont(11, 300);
}

CDrawWave::~CDrawWave() = default;

// A set length is returned as it is, even when the channels hold fewer points. For the show-all
// setting the longest visible channel counts, capped at 0xFFFFFFFE so that the result cannot be
// mistaken for 0xFFFFFFFF, the length dialog's value for showing all.
std::uint32_t CDrawWave::GetDisplayLength() const {
    if (m_displayLength != kAllSamples) return m_displayLength;
    std::size_t longest = 0;
    for (const WaveChannel& ch : m_channels)
        if (ch.visible) longest = std::max(longest, ch.points.size());
    return std::uint32_t(std::min<std::size_t>(longest, 0xFFFFFFFEu));
}

// Returns 0 and leaves the outputs untouched for an unknown channel or when no sample is shown;
// otherwise 1, with null outputs skipped. The extremes cover the shown samples, not the whole
// block, and are cached in the channel until the samples or the shown count change.
int CDrawWave::GetChannelStats(int channel, double* peakToPeak, double* maximum, double* minimum) {
    if (channel < 0 || std::size_t(channel) >= m_channels.size()) return 0;
    WaveChannel& ch = m_channels[std::size_t(channel)];
    if (ch.samples.empty()) return 0;
    if (m_statsLength.size() < m_channels.size()) m_statsLength.resize(m_channels.size(), kUnknownLength);
    const std::size_t n = ShownCount(ch.samples.size(), m_displayLength);
    if (n == 0) return 0;
    // The cache also goes stale when the host changes the shown length.
    std::size_t& madeFor = m_statsLength[std::size_t(channel)];
    // Statistics marked valid without a recorded count are taken as they stand. With a recorded
    // count, a cache made for 1000 samples is rebuilt once 500 are shown.
    if (!ch.statsValid || (madeFor != kUnknownLength && madeFor != n)) {
        // n is at least 1 here, so StatsOf returns a value and the dereference holds.
        const ChannelStats stats = *StatsOf(ch.samples.data(), n);
        ch.maximum = stats.maximum;
        ch.minimum = stats.minimum;
        ch.peakToPeak = stats.peakToPeak;
        ch.statsValid = true;
        madeFor = n;
    }
    if (peakToPeak) *peakToPeak = ch.peakToPeak;
    if (maximum) *maximum = ch.maximum;
    if (minimum) *minimum = ch.minimum;
    return 1;
}

// Replaces the channels with fresh records, so names, colours, visibility and samples have to be
// set again afterwards. The recorded counts go too, since they belong to the old records.
void CDrawWave::SetChannelCount(std::size_t count) {
    m_channels.assign(count, WaveChannel());
    m_statsLength.clear();
}

void CDrawWave::SetChannelLook(std::size_t channel, const QString& name, COLORREF colour) {
    if (channel >= m_channels.size()) return;
    m_channels[channel].name = name;
    m_channels[channel].colour = colour;
}

void CDrawWave::SetChannelVisible(std::size_t channel, bool visible) {
    if (channel < m_channels.size()) m_channels[channel].visible = visible;
}

void CDrawWave::SetChannelSamples(std::size_t channel, const std::vector<double>& samples) {
    if (channel >= m_channels.size()) return;
    WaveChannel& ch = m_channels[channel];
    ch.samples.assign(samples.begin(), samples.end());
    // The points are only sized here; DrawWaves computes them at the next paint. Their count must
    // follow the samples, because GetDisplayLength and the plain axis go by points.size().
    ch.points.resize(samples.size());
    ch.statsValid = false;
}

// Exchanges buffers instead of copying: the caller's vector comes back holding the channel's
// previous samples. An unknown channel leaves the vector as it was.
void CDrawWave::SwapChannelSamples(std::size_t channel, std::vector<double>& samples) {
    if (channel >= m_channels.size()) return;
    WaveChannel& ch = m_channels[channel];
    ch.samples.swap(samples);
    ch.points.resize(ch.samples.size());
    ch.statsValid = false;
}

// Stores the range without repainting; Compose uses it while automatic range is off.
void CDrawWave::SetFixedRange(double top, double bottom) {
    m_fixedMax = top;
    m_fixedMin = bottom;
}

void CDrawWave::SetCaption(const QString& text, COLORREF colour) {
    m_caption = text;
    m_captionColour = colour;
}

void CDrawWave::SetCursor(CursorLine which, double fraction) {
    CursorFraction(int(which)) = fraction;
    // The last picture shows the line elsewhere: a drag must not XOR it there.
    m_frameValid = false;
}

// Maps cursor numbers to their stored fractions of the plot: 1 and 2 are the vertical lines,
// measured from the left, 3 the first horizontal one, measured from the top. Any other number
// falls to the second horizontal line, so callers keep to 1..4.
double& CDrawWave::CursorFraction(int which) {
    switch (which) {
    case 1:
        return m_readouts.cursorX0;
    case 2:
        return m_readouts.cursorX1;
    case 3:
        return m_readouts.cursorY0;
    default:
        return m_readouts.cursorY1;
    }
}

double CDrawWave::CursorFraction(int which) const {
    // The cast is harmless, as the other overload merely selects a field and the value is copied
    // out here.
    return const_cast<CDrawWave*>(this)->CursorFraction(which);
}

// Returns the number of the cursor line within 4 pixels of the point, or 0. Just one coordinate is
// compared, so a line is also hit along its extension outside the plot. Where lines cross, the
// lower number wins, vertical before horizontal.
int CDrawWave::HitTestCursor(const QPoint& point) const {
    const DisplayRect& r = m_readouts.plotRect;
    const int x0 = r.left + ToPixel(r.width() * m_readouts.cursorX0);
    const int x1 = r.left + ToPixel(r.width() * m_readouts.cursorX1);
    const int y0 = r.top + ToPixel(r.height() * m_readouts.cursorY0);
    const int y1 = r.top + ToPixel(r.height() * m_readouts.cursorY1);
    if (std::abs(point.x() - x0) < 5) return 1;
    if (std::abs(point.x() - x1) < 5) return 2;
    if (std::abs(point.y() - y0) < 5) return 3;
    if (std::abs(point.y() - y1) < 5) return 4;
    return 0;
}

// The one-pixel strip a cursor line covers. It must use the same rounding as XorCursor, because
// mouseMoveEvent repaints exactly these strips; a differing pixel would leave a stale line on
// screen.
QRect CDrawWave::CursorLineRect(int which) const {
    const DisplayRect& r = m_readouts.plotRect;
    if (which <= 2) return QRect(r.left + ToPixel(r.width() * CursorFraction(which)), r.top, 1, r.height());
    return QRect(r.left, r.top + ToPixel(r.height() * CursorFraction(which)), r.width(), 1);
}

// Used by Compose when there is no memory picture to work on; with one, XorCursor sets the pixels
// instead.
void CDrawWave::DrawCursor(QPainter& p, int which) const {
    const DisplayRect& r = m_readouts.plotRect;
    p.save();
    p.setBackgroundMode(Qt::TransparentMode);
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.setPen(m_cursorPens[std::size_t(which - 1)]);
    if (which <= 2) {
        const int x = r.left + ToPixel(r.width() * CursorFraction(which));
        p.drawLine(x, r.top, x, r.bottom);
    } else {
        const int y = r.top + ToPixel(r.height() * CursorFraction(which));
        p.drawLine(r.left, y, r.right, y);
    }
    p.restore();
}

void CDrawWave::XorCursor(QImage& img, int which) const {
    // The same line as DrawCursor gives, set pixel by pixel: a raster operation
    // on a dashed pen takes the painter's slow path, several times the cost of
    // composing the rest of the picture.
    const DisplayRect& r = m_readouts.plotRect;
    const QPen& pen = m_cursorPens[std::size_t(which - 1)];
    // The top byte is masked out, so the XOR leaves a pixel's alpha alone. Applying the same line
    // twice restores the picture, which is what lets a drag remove it.
    const QRgb bits = pen.color().rgb() & 0x00FFFFFFu;
    std::vector<int> dashes;  // on, off, on, off ... in pixels
    if (pen.style() != Qt::SolidLine)
        for (qreal d : pen.dashPattern())
            dashes.push_back(std::max(1, int(d * std::max(1, pen.width()) + 0.5)));
    int period = 0;
    for (int d : dashes) period += d;
    auto on = [&](int i) {
        if (period == 0) return true;
        // Walks the runs until the rest fits; even runs are drawn. With runs 4, 2, 1, 2 the period
        // is 9: i = 15 leaves 6, then 2, then 0, which lies in the third run and is on.
        int t = i % period;
        for (std::size_t k = 0; k < dashes.size(); ++k) {
            if (t < dashes[k]) return k % 2 == 0;
            t -= dashes[k];
        }
        return false;
    };
    const QRect bounds = img.rect();
    if (which <= 2) {
        const int x = r.left + ToPixel(r.width() * CursorFraction(which));
        // The line may lie outside the image in a very small widget; scanLine and the index must
        // stay inside it.
        if (x < bounds.left() || x > bounds.right()) return;
        for (int y = r.top; y < r.bottom; ++y)
            if (y >= 0 && y < img.height() && on(y - r.top))
                reinterpret_cast<QRgb*>(img.scanLine(y))[x] ^= bits;
    } else {
        const int y = r.top + ToPixel(r.height() * CursorFraction(which));
        if (y < bounds.top() || y > bounds.bottom()) return;
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = r.left; x < r.right; ++x)
            if (x >= 0 && x < img.width() && on(x - r.left)) line[x] ^= bits;
    }
}

void CDrawWave::paintEvent(QPaintEvent* event) {
    // Held for the whole paint, as Compose writes the channels' points and m_readouts while it
    // reads the samples.
    QMutexLocker lock(&m_lock);
    QPainter target(this);
    target.setCompositionMode(QPainter::CompositionMode_Source);
    // A cursor drag changed only a few lines of the last picture: show those.
    if (m_frameValid && m_frame.size() == size() && !m_xorPending.isEmpty() &&
        (event->region() - m_xorPending).isEmpty()) {
        // The picture already carries the moved line, so copying the strips is enough. This path
        // needs a valid picture of the current size and a repaint area wholly within the pending
        // strips; an additional exposed area leads to a full Compose.
        for (const QRect& r : event->region()) target.drawImage(r.topLeft(), m_frame, r);
        m_xorPending = QRegion();
        return;
    }
    m_xorPending = QRegion();
    Compose(target);
}

// Draws the whole control from the current data. The order counts: shownMax, shownMin and
// pointsInView before the waves and axis that read them, plotRect before the cursor lines, and
// Finish before XorCursor writes to the pixels of m_frame. With no channels the result is a plain
// black area.
void CDrawWave::Compose(QPainter& target) {
    const DisplayRect c{0, 0, width(), height()};
    CMemDCEx mem(&target, c.toQRect(), &m_frame);
    QPainter& p = mem.dc();
    p.fillRect(c.toQRect(), Qt::black);

    if (!m_channels.empty()) {
        // Frame: a closed outline whose every corner pixel is drawn.
        QPen framePen(ColourFromRef(kFrameColour), 1);
        framePen.setCosmetic(true);
        framePen.setCapStyle(Qt::FlatCap);
        p.setPen(framePen);
        const QPoint outline[5] = {{c.left + 100, c.top + 10},
                                   {c.right - 10, c.top + 10},
                                   {c.right - 10, c.bottom - 30},
                                   {c.left + 100, c.bottom - 30},
                                   {c.left + 100, c.top + 10}};
        p.drawPolyline(outline, 5);

        // The plot lies inside the frame. An 800 x 600 widget has its outline at x 100 to 790 and
        // y 10 to 570, and a plot from (101, 11) to (789, 569), so 688 wide and 558 high.
        const DisplayRect plot{c.left + 101, c.top + 11, c.right - 11, c.bottom - 31};
        const DisplayRect labels{c.left + 1, c.top + 11, c.left + 99, c.bottom - 30};

        // Vertical range: the labels show the data's extremes; the waves get a
        // 5 % margin above and below in automatic mode.
        double labelMax = m_fixedMax;
        double labelMin = m_fixedMin;
        double top = m_fixedMax;
        double bottom = m_fixedMin;
        if (m_autoRange) {
            // The search must start from a real sample, or 0 would widen the range of data that
            // never reaches it. The first visible channel with samples supplies it, else channel
            // 0, else 0.0 stands.
            double first = 0.0;
            const WaveChannel* firstChannel = nullptr;
            for (const WaveChannel& ch : m_channels)
                if (ch.visible && !ch.samples.empty()) {
                    firstChannel = &ch;
                    break;
                }
            if (firstChannel) first = firstChannel->samples[0];
            else if (!m_channels[0].samples.empty()) first = m_channels[0].samples[0];
            double mx = first;
            double mn = first;
            for (const WaveChannel& ch : m_channels) {
                if (!ch.visible) continue;
                const std::size_t n = ShownCount(ch.samples.size(), m_displayLength);
                for (std::size_t j = 0; j < n; ++j) {
                    const double v = ch.samples[j];
                    if (v > mx) mx = v;
                    if (v < mn) mn = v;
                }
            }
            labelMax = mx;
            labelMin = mn;
            // Data from -1 to 3 gives a margin of 0.2, so the waves span -1.2 to 3.2 while the
            // labels still read -1 and 3. Constant data gives no margin and a span of 0, which
            // DrawWaves handles separately.
            const double margin = (mx - mn) * 0.05;
            top = mx + margin;
            bottom = mn - margin;
        }
        m_readouts.shownMax = top;
        m_readouts.shownMin = bottom;

        // The longest visible channel sets the horizontal scale for the rest, limited by the
        // display length.
        std::size_t inView = 0;
        for (const WaveChannel& ch : m_channels)
            if (ch.visible) inView = std::max(inView, ch.samples.size());
        m_readouts.pointsInView = std::uint32_t(std::min<std::size_t>(ShownCount(inView, m_displayLength),
                                                                      0xFFFFFFFFu));

        DrawWaves(p, plot, top, bottom);
        DrawGapMarks(p, plot);
        DrawAxis(p, c, plot);
        DrawLabels(p, plot, labels, labelMax, labelMin);
        if (m_trigger.shown) DrawTriggerMarker(p, plot);

        m_readouts.plotRect = plot;
        if (!mem.IsMemDC())
            for (int which = 1; which <= 4; ++which) DrawCursor(p, which);
    }

    mem.Finish();
    // The lines go in after the picture is complete, because XOR works on the pixels beneath;
    // anything drawn over them later would break their removal by a second XOR.
    if (mem.IsMemDC() && !m_channels.empty())
        for (int which = 1; which <= 4; ++which) XorCursor(m_frame, which);
    // Without a memory picture a later drag or paint has nothing to reuse, so the next paint
    // composes again.
    m_frameValid = mem.IsMemDC();
    if (m_frameValid) target.drawImage(0, 0, m_frame);
}

void CDrawWave::DrawTriggerMarker(QPainter& p, const DisplayRect& plot) const {
    const int w = plot.width();
    const int h = plot.height();
    if (w <= 0 || h <= 0) return;
    const QColor colour = ColourFromRef(0x0080FF);  // orange, no channel's colour
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(colour);
    p.setBrush(m_trigger.armed ? QBrush(colour) : QBrush(Qt::NoBrush));
    // Positions outside 0..1 stay at the plot's edge, so the marker remains visible when the
    // trigger point is out of view.
    const int x = plot.left + int(double(w) * std::clamp(m_trigger.position, 0.0, 1.0));
    const QPoint down[3] = {{x - 5, plot.top}, {x + 5, plot.top}, {x, plot.top + 7}};
    p.drawPolygon(down, 3);
    const double span = m_readouts.shownMax - m_readouts.shownMin;
    if (span > 0) {
        const double f = (m_trigger.level - m_readouts.shownMin) / span;
        // The vertical axis runs downwards, hence 1 - f: level 0 in a range of -10 to 10 with 558
        // rows gives f = 0.5 and row 279 of the plot.
        const int y = plot.top + int(double(h) * (1.0 - std::clamp(f, 0.0, 1.0)));
        const QPoint left[3] = {{plot.right - 1, y - 5}, {plot.right - 1, y + 5}, {plot.right - 8, y}};
        p.drawPolygon(left, 3);
    }
    p.restore();
}

// Maps the shown samples of each visible channel into its points, relative to the plot's corner,
// and draws them as a polyline. pointsInView must be set beforehand, since it is the common
// divisor for x: a channel with half as many samples ends in the middle of the plot.
void CDrawWave::DrawWaves(QPainter& p, const DisplayRect& plot, double top, double bottom) {
    const int w = plot.width();
    const int h = plot.height();
    const double span = top - bottom;
    const std::size_t n = m_readouts.pointsInView;
    if (n == 0 || w <= 0 || h < 0) return;
    // The waves form a layer that is ORed onto the plot, whose pixels are all
    // still black at this point: drawing straight into the plot, clipped to the
    // layer's area (w wide, h + 1 high), gives the same picture without clearing
    // and combining a second full-size image on every paint.
    p.save();
    // One row more than h, because a sample equal to the bottom value maps to y = h.
    p.setClipRect(QRect(plot.left, plot.top, w, h + 1));
    // Device coordinates for the painter: a translated painter maps every
    // point through its transform, which costs more than this copy.
    std::vector<QPoint>& shifted = m_shiftedPoints;
    for (WaveChannel& ch : m_channels) {
        if (!ch.visible) continue;
        // The smallest count bounds the loop, so neither array is read or written past its end.
        const std::size_t k = std::min({n, ch.points.size(), ch.samples.size()});
        if (k == 0) continue;
        QPoint* pts = ch.points.data();
        const double* s = ch.samples.data();
        // Same operation order as the mapping rule, so every pixel lands where
        // the rule puts it, also at rounding boundaries.
        const double dn = double(n);
        // The division needs a span. In a range of -10 to 10 with h = 558, a sample of 5 gives 558
        // - 0.75 * 558 = 139.5, drawn in row 139.
        if (span != 0.0) {
            for (std::size_t j = 0; j < k; ++j)
                pts[j] = QPoint(ToPixel(double(j) / dn * w), ToPixel(h - (s[j] - bottom) / span * h));
        } else {
            // No vertical extent: the wave runs along the middle of the plot.
            for (std::size_t j = 0; j < k; ++j) pts[j] = QPoint(ToPixel(double(j) / dn * w), h / 2);
        }
        // A single sample has its point computed but makes no line.
        if (k < 2) continue;
        QPen pen(ColourFromRef(ch.colour), 1);
        pen.setCosmetic(true);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        shifted.resize(k);
        const QPoint origin(plot.left, plot.top);
        // The channel's points stay relative to the plot; only this scratch copy, reused from
        // paint to paint, carries the offset.
        for (std::size_t j = 0; j < k; ++j) shifted[j] = pts[j] + origin;
        p.drawPolyline(shifted.data(), int(std::min<std::size_t>(k, std::numeric_limits<int>::max())));
    }
    p.restore();
}

void CDrawWave::DrawGapMarks(QPainter& p, const DisplayRect& plot) {
    if (m_gapMarks.empty() || plot.width() <= 0) return;
    QPen pen(ColourFromRef(kGapMarkColour), 1);
    pen.setCosmetic(true);
    pen.setCapStyle(Qt::FlatCap);
    p.save();
    p.setPen(pen);
    const QColor fill = ColourFromRef(kGapMarkColour);
    for (double f : m_gapMarks) {
        // Written as a negated range test so that NaN is skipped as well.
        if (!(f >= 0.0 && f <= 1.0)) continue;
        // A mark at 1.0 would land on plot.right, just outside the plot, so it moves to the last
        // column.
        const int x = std::min(plot.left + ToPixel(f * plot.width()), plot.right - 1);
        p.drawLine(x, plot.top, x, plot.bottom);
        // A small flag at the top tells a gap from a wave's edge.
        const QPoint flag[3] = {{x, plot.top}, {x + 5, plot.top}, {x, plot.top + 5}};
        p.setBrush(fill);
        p.drawPolygon(flag, 3);
    }
    p.restore();
}

// Draws the horizontal scale and rebuilds the recorded ticks, which are emptied first so that an
// early return leaves none from the last paint. A mapped axis goes to DrawMappedAxis; the plain
// one numbers samples from 0, with steps of about a tenth of the shown length.
void CDrawWave::DrawAxis(QPainter& p, const DisplayRect& client, const DisplayRect& plot) {
    m_axisTicks.clear();
    m_axisLabels.clear();
    m_axisLabelBoxes.clear();
    if (!m_axis.IsPlain()) {
        DrawMappedAxis(p, client, plot);
        return;
    }
    // The reference channel: the visible channel with the most points.
    const WaveChannel* ref = nullptr;
    for (const WaveChannel& ch : m_channels)
        if (ch.visible && (!ref || ch.points.size() > ref->points.size())) ref = &ch;
    // Without a visible channel there are no mapped points to put ticks on.
    if (!ref || m_readouts.pointsInView == 0) return;
    std::uint64_t h = ref->points.size();
    if (m_displayLength != 0 && m_displayLength != kAllSamples)
        h = std::min<std::uint64_t>(h, m_displayLength);
    // Fewer than 110 points give no ticks. Otherwise the tenth is rounded down by its size: 1234
    // points give d = 123 and a step of 120, while 50000 give d = 5000 and keep 5000.
    const std::uint64_t d = h / 10;
    std::uint64_t s;
    if (d <= 10) return;
    else if (d <= 1000) s = d / 10 * 10;
    else if (d <= 10000) s = d / 100 * 100;
    else s = d / 1000 * 1000;

    p.setFont(m_axisFont);
    const QFontMetrics fm(m_axisFont);
    const QColor text = ColourFromRef(kTextColour);
    const QPen gridPen(ColourFromRef(kGridColour), 1);
    const int w = plot.width();
    const double n = double(m_readouts.pointsInView);
    const int labelTop = client.bottom - 29;
    std::uint64_t u = s;
    for (; u < h; u += s) {
        const int x = plot.left + ToPixel(double(u) / n * w);
        QPolygon dots;
        for (int y = plot.top + 2; y < plot.bottom; y += 3) dots << QPoint(x, y);
        p.setPen(gridPen);
        p.drawPoints(dots);
        p.setPen(text);
        display_text::DrawText(p, fm, x, labelTop, display_text::Center | display_text::Top,
                               QString::number(u));
        m_axisTicks.push_back(double(u));
    }
    // u is now the first multiple not below h. If it meets h exactly, as with 5000 points in steps
    // of 500, the end gets a label aligned to the plot's right edge; 1234 points in steps of 120
    // pass it at 1320 and get none.
    if (u == h) {
        p.setPen(text);
        display_text::DrawText(p, fm, plot.right, labelTop, display_text::Right | display_text::Top,
                               QString::number(u));
    }
}

namespace {

// A step of 1, 2 or 5 times a power of ten that gives about `ticks` ticks.
double NiceStep(double span, int ticks) {
    const double raw = span / ticks;
    // A zero, negative or non-finite span yields 0, on which the time axis gives up.
    if (!(raw > 0) || !std::isfinite(raw)) return 0.0;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    // m lies between 1 and 10. A span of 25 over 7 ticks gives 3.57, which is above 3.5 and
    // becomes a step of 5.
    const double m = raw / p;
    return (m < 1.5 ? 1.0 : m < 3.5 ? 2.0 : m < 7.5 ? 5.0 : 10.0) * p;
}

// The unit of a time axis: seconds once the view reaches 1 s (its span or
// its far end), milliseconds from 1 ms, else microseconds; so a view far
// into a recording reads "20.005 s", not "20005 ms".
double SecondsScale(double span, double farEnd, const char** unit) {
    const double reach = std::max(std::abs(span), std::abs(farEnd));
    if (reach >= 1.0) {
        *unit = "s";
        return 1.0;
    }
    if (reach >= 1e-3) {
        *unit = "ms";
        return 1e3;
    }
    *unit = "\u00B5s";
    return 1e6;
}

// A value in the axis unit with as many decimals as the step needs.
QString TickLabel(double value, double step, double scale, const char* unit) {
    const double s = step * scale;
    // A step of 0.05 gives -log10 = 1.3 and so 2 decimals. The small subtraction keeps a step such
    // as 0.01 at 2 when rounding puts its logarithm slightly above 2.
    const int decimals = s >= 1.0 ? 0 : std::min(9, int(std::ceil(-std::log10(s) - 1e-9)));
    double v = value * scale;
    if (std::abs(v) < s * 1e-6) v = 0.0;  // no "-0"
    // No unit means sample numbers, which are printed whole.
    if (unit == nullptr) return QString::asprintf("%.0f", v);
    return QString::asprintf("%.*f ", decimals, v) + QString::fromUtf8(unit);
}

// The next coarser step of the 1, 2, 5 series.
double CoarserStep(double step) {
    // The small addition keeps a power of ten from being taken as just under itself. Repeated
    // calls go 1, 2, 5, 10, 20.
    const double p = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    const double m = step / p;
    return (m < 1.5 ? 2.0 : m < 3.5 ? 5.0 : 10.0) * p;
}

}  // namespace

// Labels the axis in sample numbers or in time for a view that starts at m_axis.origin and holds
// samplesPerPoint samples per point. The ticks are laid out first and drawn once their labels fit
// side by side; their values, texts and boxes are recorded in parallel lists.
void CDrawWave::DrawMappedAxis(QPainter& p, const DisplayRect& client, const DisplayRect& plot) {
    const std::uint32_t n = m_readouts.pointsInView;
    const int w = plot.width();
    if (n == 0 || w <= 0) return;
    // Time needs a positive rate to divide by; without one the axis falls back to sample numbers.
    const bool seconds = m_axis.seconds && m_axis.rate > 0;
    const double unit = seconds ? 1.0 / m_axis.rate : 1.0;
    // Point j sits at x = j / n * w and stands for sample origin + j * spp.
    const double v0 = m_axis.origin * unit;
    const double span = double(n) * m_axis.samplesPerPoint * unit;
    // Aims at one tick per 90 pixels, within 2 to 10: a plot 688 wide asks for 7.
    const int wanted = std::clamp(w / 90, 2, 10);
    double step = NiceStep(span, wanted);
    // Sample numbers are whole, so a step of 0.2 becomes 1.
    if (!seconds) step = std::max(1.0, std::round(step));
    if (!(step > 0)) return;
    const char* unitText = nullptr;
    const double scale = seconds ? SecondsScale(span, v0 + span, &unitText) : 1.0;

    p.setFont(m_axisFont);
    const QFontMetrics fm(m_axisFont);
    const int labelTop = client.bottom - 29;
    // x is the true position, used for the grid dots. anchor and at place the text, which differs
    // from x where a label is pushed in from an edge.
    struct Tick {
        double value;
        int x;
        QString text;
        QRect box;
        int anchor;
        int at;
    };
    std::vector<Tick> ticks;
    // The finest step whose labels keep a gap between each other.
    for (int attempt = 0; attempt < 12; ++attempt) {
        ticks.clear();
        // The first multiple of the step not before the view: a start of 20.003 with a step of
        // 0.002 gives 20.004. The tolerance keeps a start that lies on a multiple from skipping
        // it.
        const double firstTick = std::ceil(v0 / step - 1e-9) * step;
        bool overlap = false;
        for (int k = 0; k < 64; ++k) {
            const double v = firstTick + k * step;
            const double offset = (v - v0) / span;
            // The tolerance keeps a tick that falls on the far end despite rounding.
            if (offset > 1.0 + 1e-9) break;
            Tick t{v, plot.left + ToPixel(offset * w), TickLabel(v, step, scale, unitText), {}, 0, 0};
            const int width = fm.horizontalAdvance(t.text);
            const int half = width / 2;
            t.anchor = display_text::Center;
            t.at = t.x;
            int left = t.x - half;
            // A centred label that would stick out is aligned to the plot's edge instead, and its
            // box moves with it, so the overlap test sees the final place.
            if (t.x + half > plot.right) {
                t.anchor = display_text::Right;
                t.at = plot.right;
                left = plot.right - width;
            } else if (t.x - half < plot.left) {
                t.anchor = display_text::Left;
                t.at = plot.left;
                left = plot.left;
            }
            t.box = QRect(left, labelTop, width, fm.height());
            // right() is the last pixel of the box, so 1 gives its edge and 8 is the smallest gap.
            if (!ticks.empty() && left < ticks.back().box.right() + 1 + 8) overlap = true;
            ticks.push_back(t);
        }
        // Each overlap retries with the next coarser step. If the twelfth attempt still overlaps,
        // its ticks are drawn as they are.
        if (!overlap) break;
        step = CoarserStep(step);
    }

    const QColor text = ColourFromRef(kTextColour);
    const QPen gridPen(ColourFromRef(kGridColour), 1);
    for (const Tick& t : ticks) {
        // A tick at the left edge gets its label but no dots, which would run alongside the frame.
        if (t.x > plot.left) {
            QPolygon dots;
            for (int y = plot.top + 2; y < plot.bottom; y += 3) dots << QPoint(t.x, y);
            p.setPen(gridPen);
            p.drawPoints(dots);
        }
        p.setPen(text);
        display_text::DrawText(p, fm, t.at, labelTop, t.anchor | display_text::Top, t.text);
        m_axisTicks.push_back(t.value);
        m_axisLabels.push_back(t.text);
        m_axisLabelBoxes.push_back(t.box);
    }
}

void CDrawWave::DrawLabels(QPainter& p, const DisplayRect& plot, const DisplayRect& labels, double labelMax,
                           double labelMin) {
    using namespace display_text;
    const int lh = labels.height();
    int topY = labels.top;
    int bottomY = labels.bottom;
    // In automatic mode the labels move inwards, close to where the waves' margin puts the
    // extremes. With top 11, bottom 570 and height 559 they go to rows 38 and 542.
    if (m_autoRange) {
        topY = ToPixel(labels.top + 0.05 * lh);
        bottomY = ToPixel(labels.bottom - 0.05 * lh);
    }
    const int midY = labels.top + ToPixel(lh * 0.5);
    const int x = labels.right - 2;

    p.setFont(m_axisFont);
    const QFontMetrics fm(m_axisFont);
    const QPen text(ColourFromRef(kTextColour));
    const QPen grid(ColourFromRef(kGridColour), 1);

    p.setPen(text);
    DrawText(p, fm, x, topY, Right | Top, QString::asprintf("%.4f", labelMax));
    // Dots are drawn when the label sits away from the frame. In fixed mode topY equals plot.top
    // and bottomY is one below plot.bottom, so the frame serves as the line.
    if (std::abs(topY - plot.top) >= 3) {
        p.setPen(grid);
        HorizontalDots(p, plot, topY - 1);
    }
    p.setPen(text);
    DrawText(p, fm, x, bottomY, Right | Bottom, QString::asprintf("%.4f", labelMin));
    if (std::abs(bottomY - plot.bottom) >= 3) {
        p.setPen(grid);
        HorizontalDots(p, plot, bottomY);
    }
    p.setPen(text);
    DrawText(p, fm, x, midY, Right | Baseline,
             QString::asprintf("%.4f", (labelMax - labelMin) * 0.5 + labelMin));
    p.setPen(grid);
    HorizontalDots(p, plot, midY);

    p.setPen(ColourFromRef(m_captionColour));
    DrawText(p, fm, labels.left + 1, midY, Left | Baseline, m_caption);

    p.setFont(m_legendFont);
    const QFontMetrics lfm(m_legendFont);
    // The legend takes 13 pixels per visible channel; hidden ones leave no gap.
    int t = labels.top + 3;
    for (const WaveChannel& ch : m_channels) {
        if (!ch.visible) continue;
        const QColor colour = ColourFromRef(ch.colour);
        p.fillRect(QRect(labels.left + 3, t, 10, 10), colour);
        p.setPen(colour);
        DrawText(p, lfm, labels.left + 15, t, Left | Top, ch.name);
        t += 13;
    }
}

void CDrawWave::wheelEvent(QWheelEvent* event) {
    const DisplayRect& r = m_readouts.plotRect;
    const QPoint pos = event->position().toPoint();
    // One wheel notch is 120 units, so 240 gives two steps; a finer device gives fractions.
    const double steps = event->angleDelta().y() / 120.0;
    if (r.width() <= 0 || steps == 0.0 || !r.toQRect().contains(pos)) {
        QWidget::wheelEvent(event);
        return;
    }
    // The view itself is not changed here: the receiver gets the pointer's place as a fraction of
    // the plot width, so it can zoom about that point.
    emit ZoomRequested(std::clamp(double(pos.x() - r.left) / r.width(), 0.0, 1.0), steps);
    event->accept();
}

void CDrawWave::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !m_dragging && !m_panning) {
        const QPoint pos = event->position().toPoint();
        // The cursor lines are tested first, so one can be grabbed anywhere on the plot;
        // m_dragging and m_panning are never both set.
        const int k = HitTestCursor(pos);
        if (k != 0) {
            // The press makes this widget the receiver of every mouse event until
            // the release, also outside it: that is the capture.
            m_dragging = true;
            m_dragTarget = k;
            event->accept();
            return;
        }
        // Away from the cursor lines a drag on the plot moves the view.
        if (m_readouts.plotRect.toQRect().contains(pos)) {
            m_panning = true;
            m_panLastX = pos.x();
            setCursor(Qt::ClosedHandCursor);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void CDrawWave::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_dragging) {
        m_dragging = false;
        m_dragTarget = 0;
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && m_panning) {
        m_panning = false;
        unsetCursor();
        // The pan replaced the pointer shape, so a shape saved before it must not be restored
        // later.
        m_savedCursor.reset();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void CDrawWave::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (m_panning) {
        const int w = m_readouts.plotRect.width();
        const int dx = pos.x() - m_panLastX;
        if (w > 0 && dx != 0) {
            m_panLastX = pos.x();
            // Reports the movement since the last report, not since the press, with rightward
            // positive: 43 pixels on a plot 688 wide give 0.0625.
            emit PanRequested(double(dx) / w);
        }
        event->accept();
        return;
    }
    const int over = HitTestCursor(pos);
    if (over != 0) {
        // Saved once on reaching a line. Saving on every move would store the resize shape itself
        // and lose the original.
        if (!m_savedCursor) {
            m_savedCursor = testAttribute(Qt::WA_SetCursor) ? cursor() : QCursor();
            m_savedCursorWasSet = testAttribute(Qt::WA_SetCursor);
        }
        setCursor(over <= 2 ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    } else if (m_savedCursor) {
        if (m_savedCursorWasSet) setCursor(*m_savedCursor);
        else unsetCursor();
        m_savedCursor.reset();
    }

    if (!m_dragging || m_dragTarget < 1 || m_dragTarget > 4) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const int which = m_dragTarget;
    const DisplayRect& r = m_readouts.plotRect;
    const double span = which <= 2 ? r.width() : r.height();
    if (span > 0) {
        // XOR the line away at its old place and in at the new one, on the last
        // picture, and show just those two lines: a drag never recomposes.
        const bool onFrame = m_frameValid && m_frame.size() == size();
        // Taken before the fraction changes, as the strip at the old place has to be repainted
        // too. The old line must likewise be XORed out first; afterwards its position is gone.
        const QRect before = CursorLineRect(which);
        if (onFrame) XorCursor(m_frame, which);
        const double offset = which <= 2 ? pos.x() - r.left : pos.y() - r.top;
        // A pointer beyond the plot holds the line at the edge.
        CursorFraction(which) = std::clamp(offset / span, 0.0, 1.0);
        if (onFrame) {
            XorCursor(m_frame, which);
            const QRegion changed = QRegion(before) + QRegion(CursorLineRect(which));
            // Added up rather than replaced, since several moves can arrive before one paint;
            // paintEvent takes its short path only for areas listed here.
            m_xorPending += changed;
            update(changed);
        }
    }
    event->accept();
}

}  // namespace morvik
