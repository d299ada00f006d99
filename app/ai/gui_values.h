// Display choices of the AI window kept in the section "QL_Gui" of the
// instance's settings key.
#pragma once

#include <QSettings>

namespace morvik {

inline constexpr const char* kGuiSection = "QL_Gui";
inline constexpr const char* kKeyViewDrawMode = "ViewDrawMode";
inline constexpr const char* kKeyLsbDrawMode = "LsbDrawMode";
inline constexpr const char* kKeyWaveSelIndex = "AI_WAVE_Sel_Index";
// The time axis of the waveform in seconds (1) or in samples (0, the default).
inline constexpr const char* kKeyAxisSeconds = "AxisSeconds";

// A missing or non-numeric value reads as the default.
int ReadGuiInt(QSettings& settings, const char* key, int defaultValue);
void WriteGuiInt(QSettings& settings, const char* key, int value);

}  // namespace morvik
