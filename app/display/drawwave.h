// CDrawWave: the oscilloscope-like waveform control.
//
// Up to 16 channels of values in volts as coloured polylines over a black plot,
// with a frame, vertical labels, a sample-index axis, a legend, a caption and
// four measurement cursors (vertical X0, X1 and horizontal Y0, Y1) that the
// user drags with the left mouse button.
//
// How a host uses it (the AI window's display view and the replay window):
//   - create it as a child widget (objectName "22" in the AI window), or put it
//     in the place of a dialog placeholder with ReplacePlaceholder (replay: "1033");
//   - resize m_channels to 16 records (index = channel number), set name
//     ("CH%d"), colour (kChannelColours[i]) and visible;
//   - whenever new data arrive: replace `samples`, resize `points` to the same
//     count, clear `statsValid`; then call update() (the control paints only on
//     paint requests);
//   - set m_fixedMax / m_fixedMin / m_autoRange, m_caption / m_captionColour,
//     m_displayLength (0xFFFFFFFF = all samples; never 0), then update();
//   - on its own timer read GetDisplayLength(), GetChannelStats() and the
//     readouts of the last paint: m_cursorX0/X1/Y0/Y1 (fractions of the plot),
//     m_plotRect, m_pointsInView, m_shownMax, m_shownMin. The sample index under
//     cursor X is floor(fraction * m_pointsInView + 0.5); the value under
//     cursor Y is (m_shownMax - m_shownMin) * (1 - fraction) + m_shownMin.
// All of this happens on the GUI thread; a host that changes channel data from
// another thread must hold m_lock while doing so.
#pragma once

#include "display_types.h"

#include <QCursor>
#include <QImage>
#include <QPen>
#include <QPoint>
#include <QRecursiveMutex>
#include <QRegion>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class QPainter;

namespace morvik {

// One channel of the waveform control.
struct WaveChannel {
    std::vector<double> samples;  // values in volts, oldest first
    std::vector<QPoint> points;   // drawing scratch, as many as samples; rewritten at every paint
    COLORREF colour = 0;          // wave, legend square and legend text
    QString name;                 // legend text ("CH%d")
    bool visible = false;         // drawn, listed in the legend, counted for ranges and lengths
    bool statsValid = false;      // the three values below are current
    double peakToPeak = 0.0;      // maximum - minimum
    double maximum = 0.0;         // largest shown sample
    double minimum = 0.0;         // smallest shown sample
};

class CDrawWave : public QWidget {
    Q_OBJECT

public:
    static constexpr std::uint32_t kAllSamples = 0xFFFFFFFFu;

    explicit CDrawWave(QWidget* parent = nullptr);
    ~CDrawWave() override;

    // m_displayLength unless it means "all"; then the largest `points` count among
    // visible channels (0 when none is visible).
    std::uint32_t GetDisplayLength() const;

    // Peak-to-peak, maximum and minimum of a channel's shown samples (the first
    // m_displayLength), cached in the channel record until its data change. Each
    // output may be null. Returns 1, or 0 when `channel` is outside m_channels or
    // the channel has no samples. The channel need not be visible.
    int GetChannelStats(int channel, double* peakToPeak = nullptr, double* maximum = nullptr,
                        double* minimum = nullptr);

    // Which cursor line a client point is on, measured across the line only:
    // 1 X0, 2 X1, 3 Y0, 4 Y1, 0 none (checked in that order).
    int HitTestCursor(const QPoint& point) const;

    std::uint32_t m_displayLength = kAllSamples;  // samples shown per channel
    DisplayRect m_plotRect;                       // inner plot rectangle of the last paint
    std::deque<WaveChannel> m_channels;           // index = channel number
    double m_fixedMax = 0.0;                      // vertical range when m_autoRange is off
    double m_fixedMin = 0.0;
    bool m_autoRange = true;                      // vertical range follows the data
    QString m_caption = QStringLiteral("名称");   // drawn at the left edge
    COLORREF m_captionColour = 0xFFFFFF;
    std::uint32_t m_pointsInView = 0;             // sample positions across the plot, last paint
    double m_cursorX0 = 0.2;                      // fractions of the plot width from the left
    double m_cursorX1 = 0.8;
    double m_cursorY0 = 0.2;                      // fractions of the plot height from the top
    double m_cursorY1 = 0.8;
    std::optional<QCursor> m_savedCursor;         // pointer shape to restore off a cursor line
    std::array<QPen, 4> m_cursorPens;             // X0, X1, Y0, Y1
    bool m_dragging = false;
    int m_dragTarget = 0;                         // 1 X0, 2 X1, 3 Y0, 4 Y1, 0 none
    double m_shownMax = 0.0;                      // drawing range of the last paint
    double m_shownMin = 0.0;
    QRecursiveMutex m_lock;                       // held while painting

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void Compose(QPainter& target);
    void DrawWaves(QPainter& p, const DisplayRect& plot, double top, double bottom);
    void DrawAxis(QPainter& p, const DisplayRect& client, const DisplayRect& plot);
    void DrawLabels(QPainter& p, const DisplayRect& plot, const DisplayRect& labels,
                    double labelMax, double labelMin);
    void DrawCursor(QPainter& p, int which) const;
    void XorCursor(QImage& img, int which) const;
    double& CursorFraction(int which);
    double CursorFraction(int which) const;
    QRect CursorLineRect(int which) const;

    QImage m_frame;          // the last composed picture, also used for cursor drags
    QRegion m_xorPending;    // window parts changed only by cursor drags since the last paint
    bool m_frameValid = false;
    bool m_savedCursorWasSet = false;  // m_savedCursor was set on this widget, not inherited
    std::vector<std::size_t> m_statsLength;  // shown length each channel's cache was made for
    std::vector<QPoint> m_shiftedPoints;     // one channel's points in window coordinates
    QFont m_axisFont;
    QFont m_legendFont;
};

}  // namespace morvik
