// The AO panel: per channel a range, a trackbar and an edit for the value in
// whole millivolts, an output button and a periodic (500 ms) output.
#pragma once

#include <cstdint>

#include <QTimer>
#include <QWidget>

#include "shell/doc_template.h"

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

inline constexpr int kAoChannels = 4;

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
    void OutputChannel(int channel);

private:
    void LoadSettings();
    void SaveSettings();
    void OnValueEdited(int channel);
    void OnTrackbarMoved(int channel);
    void OnRangeChosen(int channel);
    void OnPeriodicClicked(int channel);
    void OnTimer(int id);
    void SetTrackbarRange(int channel);
    void SetTrackbarPos(int channel, int position);
    CMorvikApp* App() const;

    AoChannelSettings m_channelSettings[kAoChannels];
    int32_t m_inTimer = 0;
    bool m_bSaved = false;

    QGroupBox* m_groups[kAoChannels];
    QComboBox* m_ranges[kAoChannels];
    QSlider* m_trackbars[kAoChannels];
    QLineEdit* m_values[kAoChannels];
    QPushButton* m_outputs[kAoChannels];
    QCheckBox* m_periodic[kAoChannels];
    QTimer m_timers[kAoChannels];
};

class CAOFrame : public CMDIChildWndEx {
    Q_OBJECT
public:
    using CMDIChildWndEx::CMDIChildWndEx;
    static CAOFrame* Create(CDocument* document);
};

}  // namespace morvik
