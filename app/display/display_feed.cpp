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

void FeedChannel(const DisplayModel& model, std::size_t channel, DisplayForm form, CDrawWave& wave,
                 CDigitDraw& digit) {
    switch (form) {
    case DisplayForm::Wave:
        wave.SetChannelSamples(channel, model.Volts(channel));
        break;
    case DisplayForm::Volts:
        digit.SetChannelVolts(channel, model.Volts(channel));
        break;
    case DisplayForm::Hex:
        digit.SetChannelCodes(channel, model.Codes(channel));
        break;
    }
}

}  // namespace morvik
