// The AO panel: per channel a range, a trackbar and an edit for the value in
// whole millivolts, an output button and a periodic (500 ms) output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QTimer>
#include <QWidget>

#include "panels/card_worker.h"
#include "shell/doc_template.h"
#include "wire/card_model.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSlider;

namespace morvik {

struct AoChannelSettings {
    int32_t rangeCode = 0;
    double rangeMax = 10.8;
    double rangeMin = -10.8;
    double outputVolts = 0.0;  // whole millivolts
};

struct AoRange {
    double rangeMax;
    double rangeMin;
};
// The limits of an AO range code; any code outside 0..5 gives ±10.8 V.
AoRange AoRangeLimits(int32_t rangeCode);

inline constexpr int kAoChannels = int(dq4410::wire::kCard.aoChannels);

// The card failed and is not there again (unplugged): %1 its index.
inline constexpr const char kMsgAoCardGone[] = "采集卡 %1 已断开，没有输出。请重新连接采集卡";

// Text in a value edit that is no number within the channel's range; %1 the
// channel, %2 the text, %3 and %4 the range's ends.
inline constexpr const char kMsgAoValueRefused[] =
    "AO%1 的输出值“%2”无效，没有输出。请输入 %3 到 %4 之间的电压值（伏）";

class CAODoc : public CDocument {
    Q_OBJECT
};

class CAOFormView : public QWidget, public CView {
    Q_OBJECT
public:
    explicit CAOFormView(QWidget* parent = nullptr);
    ~CAOFormView() override;
    void OnInitialUpdate() override;

    const AoChannelSettings& ChannelSettings(int channel) const { return m_channelSettings[channel]; }
    // Outputs the channel's value. The card is told on the panel's card
    // thread; failures are shown on the window thread once it has answered,
    // then `done` runs (also when nothing was output).
    void OutputChannel(int channel, std::function<void()> done = {});
    // No card call queued or under way (for tests).
    bool CardIdle() const { return m_worker.Idle(); }

private:
    void LoadSettings();
    void SaveSettings();
    void OnValueEdited(int channel);
    void OnValueFinished(int channel);
    // The message that the edit's text is no value of the channel's range.
    void RefuseValue(int channel);
    // A range change or a stored value: the value is brought into the range.
    void ClampValueIntoRange(int channel);
    void OnOutputClicked(int channel);
    void OnTrackbarMoved(int channel);
    void OnRangeChosen(int channel);
    void OnPeriodicClicked(int channel);
    void OnTimer(int id);
    void SetTrackbarRange(int channel);
    void SetTrackbarPos(int channel, int position);
    void AcceptValue(int channel);
    CMorvikApp* App() const;

    AoChannelSettings m_channelSettings[kAoChannels];
    // The edit's text is a value in the channel's range (outputVolts is it).
    bool m_valueValid[kAoChannels] = {true, true, true, true};
    // The value last accepted (output, finished editing, set by the
    // trackbar or a range), in mV: where the value and the trackbar stand
    // while the text is no value.
    int m_acceptedMillivolts[kAoChannels] = {0, 0, 0, 0};
    bool m_bRefusing = false;       // a refusal's box is open
    bool m_bReturnPressed = false;  // the editing finishing now ended with Enter
    int32_t m_inTimer = 0;
    bool m_bSaved = false;

    QGroupBox* m_groups[kAoChannels];
    QComboBox* m_ranges[kAoChannels];
    QSlider* m_trackbars[kAoChannels];
    QLineEdit* m_values[kAoChannels];
    QPushButton* m_outputs[kAoChannels];
    QCheckBox* m_periodic[kAoChannels];
    QTimer m_timers[kAoChannels];
    // The output of each channel still to be made: presses and ticks that
    // come while it waits for the card only change the values it will use.
    std::shared_ptr<CPendingValue<AoChannelSettings>> m_pending[kAoChannels];
    // Last member: destroyed first, so its thread has ended before the rest.
    CCardWorker m_worker;
};

class CAOFrame : public CMDIChildWndEx {
    Q_OBJECT
public:
    using CMDIChildWndEx::CMDIChildWndEx;
    static CAOFrame* Create(CDocument* document);
};

}  // namespace morvik
