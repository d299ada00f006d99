// CDigitDraw: the numeric display control.
//
// Shows the same channel data as the waveform control as a table: one column
// per visible channel (80 x 16 pixel cells), one row per sample, a fixed
// "Index" column on the left and a fixed header row of channel names on top.
// A column shows its channel's `samples` in volts ("%.4f") or, when those are
// empty, its raw `codes` in hexadecimal ("%4X"). It scrolls both ways with its
// own scroll bars, whose ranges every paint recomputes from the data.
//
// How a host uses it (the AI window's display view, objectName "23"; the
// replay window, in place of its dialog control "1043" via ReplacePlaceholder):
//   - SetChannelCount(16) (index = channel number), then SetChannelLook
//     ("CH%d", kChannelColours[i]) and SetChannelVisible per channel;
//   - for new data SetChannelVolts (volts mode) or SetChannelCodes
//     (hexadecimal mode) per channel, each of which empties the other array;
//     then call update().
#pragma once

#include "display_types.h"

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <vector>

class QScrollBar;
class TestDigitDraw;

namespace morvik {

// One channel of the numeric control.
struct DigitChannel {
    std::vector<double> samples;       // values in volts; shown when not empty
    std::vector<std::uint32_t> codes;  // raw codes; shown when samples is empty
    COLORREF colour = 0;               // header and numbers
    bool visible = false;              // the channel has a column
    QString name;                      // column header ("CH%d")
};

class CDigitDraw : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCellWidth = 80;
    static constexpr int kCellHeight = 16;

    explicit CDigitDraw(QWidget* parent = nullptr);
    ~CDigitDraw() override;

    // The channel records, index = channel number.
    const std::deque<DigitChannel>& Channels() const { return m_channels; }
    // The list becomes `count` default records (invisible, empty).
    void SetChannelCount(std::size_t count);
    // Column header and colour of a channel. Calls for a channel outside the
    // list are ignored here and below.
    void SetChannelLook(std::size_t channel, const QString& name, COLORREF colour);
    void SetChannelVisible(std::size_t channel, bool visible);
    // A channel's values in volts ("%.4f"); its codes are emptied.
    void SetChannelVolts(std::size_t channel, const std::vector<double>& volts);
    // A channel's raw codes ("%4X"); its volts are emptied.
    void SetChannelCodes(std::size_t channel, const std::vector<std::uint32_t>& codes);
    // The same two without copying: the channel takes the array and hands its
    // previous one of that kind back in it.
    void SwapChannelVolts(std::size_t channel, std::vector<double>& volts);
    void SwapChannelCodes(std::size_t channel, std::vector<std::uint32_t>& codes);

    // The window's own scroll bars (positions in pixels).
    QScrollBar* horizontalScrollBar() const { return m_hBar; }
    QScrollBar* verticalScrollBar() const { return m_vBar; }
    // Shows or hides the bars until the next paint decides again from the data.
    void ShowScrollBars(bool horizontal, bool vertical);
    // The client area: the widget without the scroll bars shown.
    QRect ClientRect() const;

    // The text of a data cell: "%.4f" of samples[row] or "%4X" of codes[row].
    static QString CellText(const DigitChannel& channel, std::size_t row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    friend class ::TestDigitDraw;  // builds odd channel records directly

    void UpdateScrollBars(std::int64_t rows, std::int64_t visibleChannels);
    void PlaceScrollBars();
    void OnScrollAction(QScrollBar* bar, int action);
    void DrawTable(QPainter& p, int width, int height, std::int64_t rows);

    std::deque<DigitChannel> m_channels;  // index = channel number
    QScrollBar* m_hBar;
    QScrollBar* m_vBar;
    bool m_hShown = false;
    bool m_vShown = false;
    bool m_inPaint = false;
    QImage m_table;  // the memory picture, kept between paints
};

}  // namespace morvik
