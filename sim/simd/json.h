// The card's one-line state object: nlohmann's ordered JSON, so keys come out
// in the order they are added.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace dq4410::sim {

using Json = nlohmann::ordered_json;

// A measured quantity (volts, rates) to ten significant digits: a whole
// number stays an integer ("5", not "5.0"), anything not finite is null.
inline Json jsonNumber(double v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    const double shown = std::strtod(buf, nullptr);
    if (shown == std::trunc(shown) && std::fabs(shown) < 1e10) return static_cast<int64_t>(shown);
    return shown;
}

// One line, no spaces; bytes that are not UTF-8 come out as U+FFFD instead of
// failing the whole answer.
inline std::string jsonLine(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dq4410::sim
