// The software trigger's options of read and record: --when, --pre, --post,
// --repeat.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace dq4410cli {

struct TriggerOptions {
    std::string when;  // empty: no software trigger
    std::string pre = "0";
    std::string post;
    unsigned repeat = 1;  // captures; 0: until Ctrl-C
};

void AddTriggerOptions(CLI::App* sub, TriggerOptions& o);

// "ai3:rising:2.5V[:hyst=0.05]", "ai3:falling:-1V", "ai0:entering:1V:2V[:hyst=0.1]",
// "ai0:leaving:1V:2V".
struct WhenSpec {
    unsigned channel = 0;
    uint32_t slope = 0;  // DQ4410_TRIG_*
    double level = 0, levelHigh = 0, hysteresis = 0;
    std::string text;  // as given
};
WhenSpec ParseWhen(const std::string& text);

// A length before or after the trigger: "200ms", "0.8s", "500us" (at the
// acquisition's rate) or a whole number of scans ("2000").
uint32_t ParseScanSpan(const std::string& text, double rate, const char* option);

// "run.dat" -> "run-003.dat" (number 3 of a repeated capture); a name without
// an extension gets the number at its end.
std::string NumberedPath(const std::string& path, unsigned number);

}  // namespace dq4410cli
