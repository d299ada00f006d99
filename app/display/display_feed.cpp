/*
 * Sets up the two display controls and passes the model's data on to them. SetUpDisplayControls
 * has to run first, since the numeric control ignores channels it has no record for. The other
 * functions hand over the model's state at the time of the call, so they are needed again after it
 * changes, and none of them calls update() on a control.
 */
#include "display_feed.h"

#include "digitdraw.h"
#include "drawwave.h"

namespace morvik {

void SetUpDisplayControls(CDrawWave& wave, CDigitDraw& digit, bool tableVisible) {
    wave.SetChannelCount(kDisplayChannels);
    wave.SetFixedRange(10.0, -10.0);
    wave.SetAutoRange(false);
    wave.SetCaption(QStringLiteral(" "), 0x1000FF);
    digit.SetChannelCount(kDisplayChannels);
    static const std::vector<double> kOneZero{0.0};
    for (std::size_t i = 0; i < kDisplayChannels; ++i) {
        const QString name = QString::asprintf("CH%d", int(i));
        wave.SetChannelLook(i, name, kChannelColours[i]);
        wave.SetChannelVisible(i, true);
        wave.SetChannelSamples(i, kOneZero);
        digit.SetChannelLook(i, name, kChannelColours[i]);
        digit.SetChannelVisible(i, tableVisible);
    }
}

void ShowAcquiredChannels(const DisplayModel& model, CDrawWave& wave, CDigitDraw& digit) {
    for (std::size_t i = 0; i < kDisplayChannels; ++i) {
        wave.SetChannelVisible(i, model.IsAcquired(i));
        digit.SetChannelVisible(i, model.IsAcquired(i));
    }
}

void ApplyScale(const DisplayModel& model, CDrawWave& wave) {
    wave.SetFixedRange(model.Scale().top, model.Scale().bottom);
}

void FeedChannel(DisplayModel& model, std::size_t channel, DisplayForm form, CDrawWave& wave,
                 CDigitDraw& digit) {
    // Three swaps: the block goes to the control, and the control's previous
    // buffer comes back to the model to be filled next time.
    if (form == DisplayForm::Hex) {
        std::vector<std::uint32_t> block;
        model.SwapCodes(channel, block);
        digit.SwapChannelCodes(channel, block);
        // The model drops the old codes but keeps their memory, so a next block that fits needs no
        // new allocation.
        model.SwapCodes(channel, block);
        return;
    }
    std::vector<double> block;
    model.SwapVolts(channel, block);
    // Wave and Volts share the model's volts; the form only picks the control that gets them.
    if (form == DisplayForm::Wave) wave.SwapChannelSamples(channel, block);
    else digit.SwapChannelVolts(channel, block);
    model.SwapVolts(channel, block);
}

}  // namespace morvik
