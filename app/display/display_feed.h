// How the AI window and the replay window hand their display data to the two
// controls: the one set-up of the 16 channel records, the visibility of the
// acquired channels, the fixed scale and one channel's newest block.
#pragma once

#include <cstddef>

#include "display_model.h"

namespace morvik {

class CDigitDraw;
class CDrawWave;

// 16 channel records in both controls, named "CH%d" and coloured from
// kChannelColours. The waveform starts with one 0.0 sample per channel
// (visible), the fixed range +-10 V without auto range and the blank caption
// " " in 0x1000FF; numeric channels start visible when `tableVisible`.
void SetUpDisplayControls(CDrawWave& wave, CDigitDraw& digit, bool tableVisible);

// Exactly the model's acquired channels visible in both controls.
void ShowAcquiredChannels(const DisplayModel& model, CDrawWave& wave, CDigitDraw& digit);

// The waveform's fixed vertical range := the model's scale.
void ApplyScale(const DisplayModel& model, CDrawWave& wave);

// Hands one channel's block from the model to the control of its form (the
// waveform for Wave, the numeric control's volts or codes otherwise) without
// copying it; the model is left without that block.
void FeedChannel(DisplayModel& model, std::size_t channel, DisplayForm form, CDrawWave& wave,
                 CDigitDraw& digit);

}  // namespace morvik
