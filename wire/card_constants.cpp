// Prints the card model (card_model.h) as one JSON object, so that copies of
// it in other languages (the Python package's) can be checked against it.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "wire/card_model.h"

int main() {
    using nlohmann::json;
    const dq4410::wire::CardModel& card = dq4410::wire::kCard;
    // Starts as an explicit array, so a table without rows would still print as [] and not as
    // null.
    json aiRanges = json::array();
    for (const dq4410::wire::AIRange& r : card.aiRanges)
        aiRanges.push_back({{"code", r.code},
                            {"range_bits", r.rangeBits},
                            {"min_volts", r.lower},
                            {"max_volts", r.upper},
                            {"label", r.label},
                            {"morvik_label", r.morvikLabel},
                            {"short_label", r.shortLabel}});
    json aoRanges = json::array();
    // The AO rows carry no code of their own: the index is the code, so code 3 prints -5 to 5 V.
    // Reordering kAORanges therefore changes the output's meaning.
    for (unsigned code = 0; code < card.aoRanges.size(); ++code)
        aoRanges.push_back({{"code", code},
                            {"min_volts", card.aoRanges[code].lower},
                            {"max_volts", card.aoRanges[code].upper}});
    // The key names are what a checking program looks up, so renaming one breaks its comparison.
    // nlohmann::json sorts object keys, so the order here does not show in the output.
    const json out = {
        {"model", card.model},
        {"ai_channels", card.aiChannels},
        {"ai_code_bits", card.aiCodeBits},
        {"base_clock_hz", card.baseClock},
        {"max_aggregate_rate", card.maxAggregateRate},
        {"fifo_samples", card.fifoSamples},
        {"ai_ranges", aiRanges},
        {"ao_channels", card.aoChannels},
        {"ao_code_bits", card.aoCodeBits},
        {"ao_ranges", aoRanges},
        {"digital_inputs", card.digitalInputs},
        {"digital_outputs", card.digitalOutputs},
    };
    // The short labels hold a ± sign, which dump writes as plain UTF-8, not as an escape.
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
}
