// The persisted analog-input settings, the fixed label tables through which
// their coded fields are shown and chosen, and the one-line summary.
#pragma once

#include <cstdint>
#include <span>

#include <QString>

#include "res/resource_strings.h"

class QSettings;

namespace morvik {

struct AcquisitionSettings {
    uint32_t FirstCh = 0;
    uint32_t LastCh = 3;
    int32_t Range = 1;
    int32_t Terminal = 0;
    int32_t SingleRead = 0;     // kept and written back; nothing uses it
    double ReadTimeout = 10.0;  // seconds, stored as text
    int32_t ClockSource = 0;
    uint32_t Rate = 10000;   // per channel, Hz
    int32_t SampleMode = 1;  // 0 single block, 1 continuous
    uint32_t PerChSample = 10000;
    int32_t IsTrigEx = 0;
    int32_t TrigMode = 1;  // 1 edge, 2 level, other: no trigger
    int32_t TrigAreaSrc = 0;
    int32_t TrigSource = 0;
    int32_t TrigEdge = 0;
    int32_t TrigLevel = 1;
    // What a run does when the library reports lost samples (-20045): 0 it
    // ends with the library's message; 1 it goes on, and the gap is marked
    // in the status bar and in the recording's gap file. Key "GoOnAfterGap".
    int32_t GoOnAfterGap = 0;
};

// Reads / writes the sixteen keys under section "DQ4410" of `profile`, in the
// fixed key order, then GoOnAfterGap. Nothing is range-checked when loaded.
void LoadAcquisitionSettings(AcquisitionSettings& settings, QSettings& profile);
void SaveAcquisitionSettings(const AcquisitionSettings& settings, QSettings& profile);

// One row of a label table: the stored value and the text the user sees.
struct LabelRow {
    int32_t value;
    const char* label;  // UTF-8
};
using LabelTable = std::span<const LabelRow>;

LabelTable AiRangeTable();
LabelTable TerminalTable();
LabelTable ClockTable();
LabelTable SampleModeTable();
LabelTable TrigSourceTable();
LabelTable EdgeTable();
LabelTable LevelTable();

// Row index of the first row holding `value`, or -1.
int FindRow(LabelTable table, int32_t value);
// The label of `value`; a value without a row shows as its decimal number.
QString LabelOf(LabelTable table, int32_t value);

// "%.2f Hz" / "%.2f KHz" / "%.2f MHz" of a per-channel rate.
QString RateText(uint32_t rate);

// The summary line shown in the AI window's setup bar.
QString BuildSettingsSummary(const AcquisitionSettings& settings);

// Samples in one block buffer; the dialog keeps channels x points below it.
inline constexpr uint32_t kBlockSampleLimit = 100000;

}  // namespace morvik
