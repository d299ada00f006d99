// The live display's edge trigger, as on a bench oscilloscope: where in a
// new block the chosen channel crosses the level in the chosen direction,
// so that the window shown starts at the same phase of a periodic signal
// every time. It only chooses what is shown; the blocks themselves (and the
// recording) are untouched.
#pragma once

#include <cstdint>
#include <optional>

#include "display_model.h"
#include "scope_source.h"

namespace morvik {

enum class TriggerSlope : int { Rising = 0, Falling = 1 };
// Auto: a block without an edge is shown as it comes (the display never
// stops); Normal: only blocks with an edge are shown; Single: the first
// block with an edge is shown and then the display holds until re-armed.
enum class TriggerMode : int { Auto = 0, Normal = 1, Single = 2 };

struct ScopeTrigger {
    bool enabled = false;
    std::uint32_t channel = 0;  // channel number among the source's
    double level = 0.0;         // volts
    TriggerSlope slope = TriggerSlope::Rising;
    double preTrigger = 0.5;  // where the edge sits in the window, fraction of its width
    TriggerMode mode = TriggerMode::Auto;

    friend bool operator==(const ScopeTrigger&, const ScopeTrigger&) = default;
};

// The hysteresis of the edge search: the signal must have been this far on
// the other side of the level (a fraction of the range's span) before a
// crossing counts, so noise around the level gives no false edges.
constexpr double kTriggerHysteresis = 0.01;

// The first scan t in [from, to) at which the channel reaches the level in
// the trigger's direction (the scan before lay on the other side, having
// come from beyond the hysteresis since `from`). None when the channel is
// not in the source, the range has no volts or no edge lies there.
std::optional<std::uint64_t> FindTriggerEdge(IScopeSource& source, const ScopeTrigger& trigger,
                                             LsbToVoltFn convert, std::uint64_t from, std::uint64_t to);

// Where a window of `span` scans starts so that an edge of the trigger sits
// at its pre-trigger place: the first edge with room before and after it in
// a source of `length` scans. None without such an edge.
std::optional<std::uint64_t> TriggeredWindowStart(IScopeSource& source, const ScopeTrigger& trigger,
                                                  LsbToVoltFn convert, std::uint64_t span);

// Scans of a window of `span` before its edge.
std::uint64_t PreTriggerScans(const ScopeTrigger& trigger, std::uint64_t span);

}  // namespace morvik
