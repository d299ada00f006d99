/*
 * Draws channel values as a scrolling table and runs the two scroll bars that move it. The channel
 * setters only change the records and leave it to the host to call update(). A paint first counts
 * rows and visible channels, then settles which bars are needed and their ranges, and only then
 * draws the table into a picture and copies that inside the frame. The bars themselves hold the
 * scroll position in pixels, and DrawTable reads it from them.
 */
#include "digitdraw.h"

#include "display_text.h"
#include "memdcex.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <charconv>
#include <limits>

namespace morvik {

namespace {

constexpr COLORREF kIndexColour = 0x0080FF;

// Left edge that centres a text of the given width in a cell.
int CentredX(int cellLeft, int textWidth) { return cellLeft + (CDigitDraw::kCellWidth - textWidth) / 2; }

}  // namespace

CDigitDraw::CDigitDraw(QWidget* parent)
    : QWidget(parent), m_hBar(new QScrollBar(Qt::Horizontal, this)),
      m_vBar(new QScrollBar(Qt::Vertical, this)) {
    // With both attributes set Qt erases nothing before a paint, so paintEvent has to cover the
    // whole client area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFont(display_text::CellFont(kCellHeight));
    for (QScrollBar* bar : {m_hBar, m_vBar}) {
        bar->setObjectName(bar == m_hBar ? QStringLiteral("horizontalScrollBar")
                                         : QStringLiteral("verticalScrollBar"));
        bar->setRange(0, 0);
        bar->setSingleStep(16);
        bar->hide();
        // actionTriggered arrives before the bar's value changes, so the handler can still replace
        // the position Qt chose with its own.
        connect(bar, &QAbstractSlider::actionTriggered, this,
                [this, bar](int action) { OnScrollAction(bar, action); });
        // UpdateScrollBars changes ranges and values in the middle of a paint; the flag keeps
        // those changes from asking for another paint.
        connect(bar, &QAbstractSlider::valueChanged, this, [this] {
            if (!m_inPaint) update();
        });
    }
}

CDigitDraw::~CDigitDraw() = default;

// Works from the two flags, not from the bars' actual visibility, so UpdateScrollBars can try a
// combination by setting them. With 16-pixel bars, a 400 x 300 widget that shows both has a client
// area of 384 x 284.
QRect CDigitDraw::ClientRect() const {
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    return QRect(0, 0, qMax(0, width() - (m_vShown ? extent : 0)),
                 qMax(0, height() - (m_hShown ? extent : 0)));
}

void CDigitDraw::SetChannelCount(std::size_t count) { m_channels.assign(count, DigitChannel()); }

void CDigitDraw::SetChannelLook(std::size_t channel, const QString& name, COLORREF colour) {
    if (channel >= m_channels.size()) return;
    m_channels[channel].name = name;
    m_channels[channel].colour = colour;
}

void CDigitDraw::SetChannelVisible(std::size_t channel, bool visible) {
    if (channel < m_channels.size()) m_channels[channel].visible = visible;
}

void CDigitDraw::SetChannelVolts(std::size_t channel, const std::vector<double>& volts) {
    if (channel >= m_channels.size()) return;
    m_channels[channel].samples.assign(volts.begin(), volts.end());
    m_channels[channel].codes.clear();
}

void CDigitDraw::SetChannelCodes(std::size_t channel, const std::vector<std::uint32_t>& codes) {
    if (channel >= m_channels.size()) return;
    m_channels[channel].codes.assign(codes.begin(), codes.end());
    m_channels[channel].samples.clear();
}

void CDigitDraw::SwapChannelVolts(std::size_t channel, std::vector<double>& volts) {
    if (channel >= m_channels.size()) return;
    m_channels[channel].samples.swap(volts);
    m_channels[channel].codes.clear();
}

void CDigitDraw::SwapChannelCodes(std::size_t channel, std::vector<std::uint32_t>& codes) {
    if (channel >= m_channels.size()) return;
    m_channels[channel].codes.swap(codes);
    m_channels[channel].samples.clear();
}

void CDigitDraw::ShowScrollBars(bool horizontal, bool vertical) {
    m_hShown = horizontal;
    m_vShown = vertical;
    PlaceScrollBars();
    update();
}

// The bars take the strips that ClientRect leaves free, so the flags must be set before the call.
// The page step only sizes the slider; OnScrollAction decides how far a page moves.
void CDigitDraw::PlaceScrollBars() {
    const QRect c = ClientRect();
    m_hBar->setGeometry(0, c.height(), c.width(), height() - c.height());
    m_vBar->setGeometry(c.width(), 0, width() - c.width(), c.height());
    m_hBar->setVisible(m_hShown);
    m_vBar->setVisible(m_vShown);
    m_hBar->setPageStep(qMax(1, c.width()));
    m_vBar->setPageStep(qMax(1, c.height()));
}

void CDigitDraw::resizeEvent(QResizeEvent* event) {
    PlaceScrollBars();
    QWidget::resizeEvent(event);
}

// The ranges are the largest scroll positions in pixels. With 100 rows the vertical one is 95 * 16
// = 1520, where row 95 comes first below the header. With fewer than five rows it is negative, so
// no bar is wanted and the range becomes 0.
void CDigitDraw::UpdateScrollBars(std::int64_t rows, std::int64_t visibleChannels) {
    const std::int64_t hRange = visibleChannels * 60 + 140;
    const std::int64_t vRange = (rows - 5) * 16;
    // Showing one bar narrows the client area and may call for the other; the
    // conditions only grow as the area shrinks, so this settles at once.
    bool wantH = m_hShown;
    bool wantV = m_vShown;
    // ClientRect depends on the flags, so they are set before measuring. Example with 16-pixel
    // bars, both hidden at first, 3 channels (range 320), 100 rows and a 345 x 300 widget: pass
    // one wants only the vertical bar (325 is not below 320), pass two has a width of 329 and
    // wants both (309 < 320), pass three confirms it.
    for (int pass = 0; pass < 3; ++pass) {
        m_hShown = wantH;
        m_vShown = wantV;
        const QRect c = ClientRect();
        wantH = c.width() - 20 < hRange;
        wantV = c.height() < vRange;
        if (wantH == m_hShown && wantV == m_vShown) break;
    }
    m_hShown = wantH;
    m_vShown = wantV;
    // Bar positions are int, and 16 pixels per row pass that limit at about 134 million rows;
    // hence the 64-bit arithmetic and the clamp.
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    m_hBar->setRange(0, int(std::clamp<std::int64_t>(hRange, 0, kMax)));
    m_vBar->setRange(0, int(std::clamp<std::int64_t>(vRange, 0, kMax)));
    // A hidden bar cannot be moved back, so it must not keep rows or columns
    // out of sight.
    if (!m_hShown) m_hBar->setValue(0);
    if (!m_vShown) m_vBar->setValue(0);
    PlaceScrollBars();
}

// Replaces Qt's own step sizes: a single step moves 16 pixels, a page the client size less 32, so
// a height of 284 moves 252. The bar's value is still the one from before the action, and steps
// count from it.
void CDigitDraw::OnScrollAction(QScrollBar* bar, int action) {
    const QRect c = ClientRect();
    const std::int64_t page = (bar == m_vBar ? c.height() : c.width()) - 32;
    std::int64_t pos = bar->value();
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
        pos -= 16;
        break;
    case QAbstractSlider::SliderSingleStepAdd:
        pos += 16;
        break;
    case QAbstractSlider::SliderPageStepSub:
        pos -= page;
        break;
    case QAbstractSlider::SliderPageStepAdd:
        pos += page;
        break;
    case QAbstractSlider::SliderMove:
        pos = bar->sliderPosition();
        break;
    case QAbstractSlider::SliderToMinimum:
        pos = 0;
        break;
    case QAbstractSlider::SliderToMaximum:
        pos = std::numeric_limits<int>::max();
        break;
    default:
        return;
    }
    bar->setSliderPosition(int(std::clamp<std::int64_t>(pos, bar->minimum(), bar->maximum())));
    update();
}

void CDigitDraw::wheelEvent(QWheelEvent* event) {
    QScrollBar* bar = m_vShown ? m_vBar : (m_hShown ? m_hBar : nullptr);
    if (bar) QApplication::sendEvent(bar, event);
    else QWidget::wheelEvent(event);
}

QString CDigitDraw::CellText(const DigitChannel& channel, std::size_t row) {
    // The longest finite double has 309 digits before the point, so sign, point and four decimals
    // make 315 characters, which fit.
    char buf[400];
    if (!channel.samples.empty()) {
        if (row >= channel.samples.size()) return QString();
        const auto r = std::to_chars(buf, buf + sizeof buf, channel.samples[row], std::chars_format::fixed,
                                     4);
        if (r.ec != std::errc()) return QString::asprintf("%.4f", channel.samples[row]);
        return QString::fromLatin1(buf, int(r.ptr - buf));
    }
    if (row >= channel.codes.size()) return QString();
    // "%4X": upper-case hexadecimal, right-aligned in four characters.
    const auto r = std::to_chars(buf + 8, buf + sizeof buf, channel.codes[row], 16);
    // The digits start eight characters into the buffer to leave room for padding in front: 0x2b
    // is written as 2b, becomes 2B and then gets two leading spaces.
    char* first = buf + 8;
    for (char* q = first; q < r.ptr; ++q)
        if (*q >= 'a' && *q <= 'f') *q = char(*q - 'a' + 'A');
    while (r.ptr - first < 4) *--first = ' ';
    return QString::fromLatin1(first, int(r.ptr - first));
}

void CDigitDraw::paintEvent(QPaintEvent*) {
    m_inPaint = true;
    std::int64_t rows = 0;
    std::int64_t visibleChannels = 0;
    for (const DigitChannel& ch : m_channels) {
        // Hidden channels count for the row total as well; only the column count looks at
        // visibility.
        rows = std::max<std::int64_t>(rows, std::int64_t(std::max(ch.samples.size(), ch.codes.size())));
        if (ch.visible) ++visibleChannels;
    }
    // The bars first: showing one changes the client area drawn below.
    UpdateScrollBars(rows, visibleChannels);
    const QRect c = ClientRect();

    QPainter p(this);
    if (m_hShown && m_vShown)
        p.fillRect(QRect(c.width(), c.height(), width() - c.width(), height() - c.height()),
                   palette().color(QPalette::Window));
    if (c.width() > 0 && c.height() > 0) {
        // Sunken one-pixel frame.
        const QColor shadow = palette().color(QPalette::Dark);
        const QColor light = palette().color(QPalette::Light);
        const int w = c.width();
        const int h = c.height();
        p.fillRect(QRect(c.left(), c.top(), w - 1, 1), shadow);
        p.fillRect(QRect(c.left(), c.top(), 1, h - 1), shadow);
        p.fillRect(QRect(c.left() + w - 1, c.top(), 1, h), light);
        p.fillRect(QRect(c.left(), c.top() + h - 1, w, 1), light);
    }
    const int tw = c.width() - 2;
    const int th = c.height() - 2;
    if (tw > 0 && th > 0) {
        CMemDCEx mem(&p, QRect(0, 0, tw, th), &m_table);
        DrawTable(mem.dc(), tw, th, rows);
        mem.Finish();
        if (mem.IsMemDC()) {
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.drawImage(QPoint(c.left() + 1, c.top() + 1), m_table, QRect(0, 0, tw, th));
        }
    }
    m_inPaint = false;
}

void CDigitDraw::DrawTable(QPainter& p, int width, int height, std::int64_t rows) {
    using namespace display_text;
    constexpr int cw = kCellWidth;
    constexpr int ch = kCellHeight;
    p.fillRect(QRect(0, 0, width, height), Qt::black);
    p.setBackgroundMode(Qt::TransparentMode);
    p.setFont(font());
    const QFontMetrics fm(font());
    const QColor indexColour = ColourFromRef(kIndexColour);

    p.setPen(indexColour);
    DrawText(p, fm, 0, 0, Left | Top, QStringLiteral("Index"));

    // Rows whose cell, counted from the scroll position, meets the picture;
    // they are drawn one under the other below the header row.
    const std::int64_t h = m_hBar->value();
    const std::int64_t v = m_vBar->value();
    // Vertical scrolling goes by whole rows: at position 20 the first row is 20 / 16 = 1, drawn
    // directly under the header. With a height of 100 the end is 135 / 16 = 8, so rows 1 to 7 are
    // in view.
    const std::int64_t firstRow = v / ch;
    const std::int64_t endRow = std::min<std::int64_t>(rows, (height + v + ch - 1) / ch);
    const std::int64_t rowsInView = std::max<std::int64_t>(0, endRow - firstRow);
    // Only cells that start above the picture's bottom can show anything.
    const std::int64_t drawnRows = std::min<std::int64_t>(rowsInView, (height - ch + ch - 1) / ch);

    for (std::int64_t k = 0; k < drawnRows; ++k)
        DrawText(p, fm, 0, ch + ch * int(k), Left | Top, QString::number(firstRow + k));

    if (width <= cw) return;
    p.save();
    // The clip keeps columns scrolled partly to the left from running over the Index column.
    p.setClipRect(QRect(cw, 0, width - cw, height));
    int c = 0;
    for (const DigitChannel& chan : m_channels) {
        if (!chan.visible) continue;
        // The counter takes in only visible channels, so hidden ones leave no gap. At scroll
        // position 100 the first column starts at -20 and is skipped, since it ends at 60; the
        // second starts at 60 and shows from 80 on.
        const std::int64_t left = cw - h + std::int64_t(cw) * c;
        ++c;
        if (left + cw <= cw || left >= width) continue;  // column out of sight
        const int x = int(left);
        const QColor colour = ColourFromRef(chan.colour);
        p.setPen(colour);
        p.drawText(CentredX(x, fm.horizontalAdvance(chan.name)), fm.ascent(), chan.name);
        const std::size_t length = chan.samples.empty() ? chan.codes.size() : chan.samples.size();
        for (std::int64_t k = 0; k < drawnRows; ++k) {
            const std::size_t row = std::size_t(firstRow + k);
            // Channels may differ in length; the cells below the end of a shorter one stay black.
            if (row >= length) break;
            const QString text = CellText(chan, row);
            p.drawText(CentredX(x, fm.horizontalAdvance(text)), ch + ch * int(k) + fm.ascent(), text);
        }
    }
    p.restore();
}

}  // namespace morvik
