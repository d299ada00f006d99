// CDrawWave: the oscilloscope-like waveform control.
//
// Up to 16 channels of values in volts as coloured polylines over a black plot,
// with a frame, vertical labels, a sample-index axis, a legend, a caption and
// four measurement cursors (vertical X0, X1 and horizontal Y0, Y1) that the
// user drags with the left mouse button.
//
// How a host uses it (the AI window's display view and the replay window; both
// do their set-up through display_feed.h):
//   - create it as a child widget (objectName "22" in the AI window), or put it
//     in the place of a dialog placeholder with ReplacePlaceholder (replay: "1033");
//   - SetChannelCount(16) (index = channel number), then SetChannelLook ("CH%d",
//     kChannelColours[i]) and SetChannelVisible per channel;
//   - whenever new data arrive: SetChannelSamples, which also sizes the drawing
//     points and drops the cached statistics; then call update() (the control
//     paints only on paint requests);
//   - the paint parameters: SetFixedRange, SetAutoRange, SetCaption,
//     SetDisplayLength (kAllSamples = all samples; never 0), then update();
//   - on its own timer read GetDisplayLength(), GetChannelStats() and
//     Readouts(): the cursor fractions and what the last paint used (plot
//     rectangle, points in view, vertical range). The sample index under
//     cursor X is floor(fraction * pointsInView + 0.5); the value under
//     cursor Y is (shownMax - shownMin) * (1 - fraction) + shownMin.
// All of this happens on the GUI thread; a host that changes channel data from
// another thread must hold Lock() while doing so.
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
class TestDrawWave;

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

// What the control leaves for its host's measurements: the cursor positions
// (moved by drags) and the geometry and range of the last paint.
struct WaveReadouts {
    double cursorX0 = 0.2;  // fractions of the plot width from the left
    double cursorX1 = 0.8;
    double cursorY0 = 0.2;  // fractions of the plot height from the top
    double cursorY1 = 0.8;
    DisplayRect plotRect;            // inner plot rectangle
    std::uint32_t pointsInView = 0;  // sample positions across the plot
    double shownMax = 0.0;           // drawing range (with the margin of automatic range)
    double shownMin = 0.0;
};

// What the time axis reads. The default (origin 0, one sample per point, in
// samples) is the plain sample-index axis; a zoomed view, a view of a
// recording far from its start or a decimated one label their true position,
// in samples or in seconds.
struct AxisMapping {
    double origin = 0.0;           // sample index of the first point
    double samplesPerPoint = 1.0;  // > 1 when each point stands for several samples
    double rate = 0.0;             // samples per second per channel; 0 = unknown
    bool seconds = false;          // label in seconds (needs a rate) instead of sample indexes

    bool IsPlain() const { return origin == 0.0 && samplesPerPoint == 1.0 && !seconds; }
    friend bool operator==(const AxisMapping&, const AxisMapping&) = default;
};

// The scope trigger's marks, drawn only while a trigger is on: a triangle on
// the plot's top edge where the trigger scan lies and one on its right edge
// at the trigger level.
struct TriggerMarker {
    bool shown = false;
    double position = 0.0;  // fraction of the plot width
    double level = 0.0;     // volts
    bool armed = true;      // false: drawn hollow (waiting, or a single shot taken)
};

class CDrawWave : public QWidget {
    Q_OBJECT

public:
    static constexpr std::uint32_t kAllSamples = 0xFFFFFFFFu;
    enum CursorLine { kCursorX0 = 1, kCursorX1, kCursorY0, kCursorY1 };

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

    // The channel records, index = channel number.
    const std::deque<WaveChannel>& Channels() const { return m_channels; }
    // The list becomes `count` default records (invisible, no samples).
    void SetChannelCount(std::size_t count);
    // Legend text and colour of a channel. Calls for a channel outside the
    // list are ignored here and below.
    void SetChannelLook(std::size_t channel, const QString& name, COLORREF colour);
    void SetChannelVisible(std::size_t channel, bool visible);
    // Replaces a channel's samples (volts, oldest first); its drawing points
    // follow the count and its statistics are computed anew when next asked.
    void SetChannelSamples(std::size_t channel, const std::vector<double>& samples);
    // The same without copying: the channel takes `samples` and hands its
    // previous samples back in it.
    void SwapChannelSamples(std::size_t channel, std::vector<double>& samples);

    // Vertical range used while automatic range is off.
    void SetFixedRange(double top, double bottom);
    double FixedMax() const { return m_fixedMax; }
    double FixedMin() const { return m_fixedMin; }
    void SetAutoRange(bool on) { m_autoRange = on; }
    bool AutoRange() const { return m_autoRange; }
    // Text drawn at the left edge of the labels, and its colour.
    void SetCaption(const QString& text, COLORREF colour);
    const QString& Caption() const { return m_caption; }
    COLORREF CaptionColour() const { return m_captionColour; }
    // Samples shown per channel from the first; kAllSamples for all.
    void SetDisplayLength(std::uint32_t length) { m_displayLength = length; }
    std::uint32_t DisplayLength() const { return m_displayLength; }
    // Places a cursor line (a fraction of the plot); shown from the next paint.
    void SetCursor(CursorLine which, double fraction);

    // What the time axis labels; the default gives the sample-index axis.
    void SetAxis(const AxisMapping& axis) { m_axis = axis; }
    const AxisMapping& Axis() const { return m_axis; }
    // Tick values of the last paint in axis units (samples or seconds).
    const std::vector<double>& AxisTicks() const { return m_axisTicks; }
    // Label texts of the last paint's ticks and their boxes (client pixels).
    const std::vector<QString>& AxisLabels() const { return m_axisLabels; }
    const std::vector<QRect>& AxisLabelBoxes() const { return m_axisLabelBoxes; }

    // Places where samples were lost, as fractions of the plot width: each
    // is drawn as a red line over the waves (none by default).
    void SetGapMarks(std::vector<double> fractions) { m_gapMarks = std::move(fractions); }
    const std::vector<double>& GapMarks() const { return m_gapMarks; }
    static constexpr COLORREF kGapMarkColour = 0x0000FF;

    const WaveReadouts& Readouts() const { return m_readouts; }

    // The trigger marks from the next paint (none by default).
    void SetTriggerMarker(const TriggerMarker& marker) { m_trigger = marker; }
    const TriggerMarker& Trigger() const { return m_trigger; }

    // Held while painting.
    QRecursiveMutex& Lock() { return m_lock; }

signals:
    // The wheel turned over the plot: `steps` notches (positive = away from
    // the user = zoom in) with the pointer at `fraction` of the plot width.
    void ZoomRequested(double fraction, double steps);
    // A left drag on the plot away from the cursor lines moved by `fraction`
    // of the plot width since the last report (positive = to the right).
    void PanRequested(double fraction);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    friend class ::TestDrawWave;  // checks the drag state and the drawing points

    void Compose(QPainter& target);
    void DrawWaves(QPainter& p, const DisplayRect& plot, double top, double bottom);
    void DrawAxis(QPainter& p, const DisplayRect& client, const DisplayRect& plot);
    void DrawMappedAxis(QPainter& p, const DisplayRect& client, const DisplayRect& plot);
    void DrawGapMarks(QPainter& p, const DisplayRect& plot);
    void DrawLabels(QPainter& p, const DisplayRect& plot, const DisplayRect& labels, double labelMax,
                    double labelMin);
    void DrawCursor(QPainter& p, int which) const;
    void DrawTriggerMarker(QPainter& p, const DisplayRect& plot) const;
    void XorCursor(QImage& img, int which) const;
    double& CursorFraction(int which);
    double CursorFraction(int which) const;
    QRect CursorLineRect(int which) const;

    std::uint32_t m_displayLength = kAllSamples;  // samples shown per channel
    std::deque<WaveChannel> m_channels;           // index = channel number
    double m_fixedMax = 0.0;                      // vertical range when m_autoRange is off
    double m_fixedMin = 0.0;
    bool m_autoRange = true;                     // vertical range follows the data
    QString m_caption = QStringLiteral("名称");  // drawn at the left edge
    COLORREF m_captionColour = 0xFFFFFF;
    WaveReadouts m_readouts;
    std::optional<QCursor> m_savedCursor;  // pointer shape to restore off a cursor line
    std::array<QPen, 4> m_cursorPens;      // X0, X1, Y0, Y1
    bool m_dragging = false;
    int m_dragTarget = 0;    // 1 X0, 2 X1, 3 Y0, 4 Y1, 0 none
    bool m_panning = false;  // a left drag on the plot moves the view
    int m_panLastX = 0;
    AxisMapping m_axis;
    TriggerMarker m_trigger;
    std::vector<double> m_axisTicks;
    std::vector<QString> m_axisLabels;
    std::vector<QRect> m_axisLabelBoxes;
    std::vector<double> m_gapMarks;
    QRecursiveMutex m_lock;  // held while painting

    QImage m_frame;        // the last composed picture, also used for cursor drags
    QRegion m_xorPending;  // window parts changed only by cursor drags since the last paint
    bool m_frameValid = false;
    bool m_savedCursorWasSet = false;        // m_savedCursor was set on this widget, not inherited
    std::vector<std::size_t> m_statsLength;  // shown length each channel's cache was made for
    std::vector<QPoint> m_shiftedPoints;     // one channel's points in window coordinates
    QFont m_axisFont;
    QFont m_legendFont;
};

}  // namespace morvik
