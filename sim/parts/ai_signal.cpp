/*
 * Turns signal texts into waveforms and voltages into converter codes. parse() fills an AISignal
 * from a colon-separated text, describe() writes one back, and volts_at() evaluates it for a time,
 * channel and scan. No state is kept between samples, so the same arguments give the same voltage
 * again. VoltsToCode() then maps a voltage into the code span of an AI range.
 */
#include "ai_signal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wire/card_model.h"

namespace dq4410::sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Keeps empty fields and returns at least one, so the caller may use the first without a check:
// "dc:" gives "dc" and an empty string.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : s) {
        if (ch == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    parts.push_back(cur);
    return parts;
}

bool Number(const std::string& s, double* v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole text must be a number: "5V" stops before the end, "1e400" sets errno and "inf" is
    // not finite. errno is cleared above because strtod does not reset it.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(d)) return false;
    *v = d;
    return true;
}

uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

std::string AISignal::parse(const std::string& text, AISignal* out) {
    // Filled locally and copied out only on success, so a rejected text leaves the caller's signal
    // as it was.
    AISignal s;
    const std::vector<std::string> f = Split(text, ':');
    const std::string& kind = f[0];
    if (kind == "counter" && f.size() == 1) {
        s.kind = Kind::Counter;
    } else if (kind.size() == 3 && kind.compare(0, 2, "ao") == 0 && f.size() == 1) {
        if (kind[2] < '0' || unsigned(kind[2] - '0') >= wire::kCard.aoChannels)
            return "ao channel must be 0..3";
        s.kind = Kind::Ao;
        s.aoChannel = kind[2] - '0';
    } else if (kind == "dc") {
        if (f.size() != 2 || !Number(f[1], &s.volts)) return "expected dc:<volts>";
        s.kind = Kind::Dc;
    } else if (kind == "noise") {
        if (f.size() != 2 || !Number(f[1], &s.amplitude) || s.amplitude < 0)
            return "expected noise:<amplitude>";
        s.kind = Kind::Noise;
    } else if (kind == "sine" || kind == "square" || kind == "triangle") {
        if (f.size() < 3 || f.size() > 4 || !Number(f[1], &s.hz) || !Number(f[2], &s.amplitude) ||
            (f.size() == 4 && !Number(f[3], &s.offset)) || s.hz < 0)
            return "expected " + kind + ":<hz>:<amplitude>[:<offset>]";
        s.kind = kind == "sine" ? Kind::Sine : kind == "square" ? Kind::Square : Kind::Triangle;
    } else {
        return "unknown signal '" + text + "' (dc, sine, square, triangle, noise, counter, ao<k>)";
    }
    *out = s;
    return {};
}

std::string AISignal::describe() const {
    char buf[96];
    switch (kind) {
    case Kind::Dc:
        std::snprintf(buf, sizeof buf, "dc:%g", volts);
        break;
    case Kind::Sine:
    case Kind::Square:
    case Kind::Triangle:
        // The offset is written even when it was not given, so "sine:5:4" reads back as
        // "sine:5:4:0". %g keeps six significant digits.
        std::snprintf(buf, sizeof buf, "%s:%g:%g:%g",
                      kind == Kind::Sine     ? "sine"
                      : kind == Kind::Square ? "square"
                                             : "triangle",
                      hz, amplitude, offset);
        break;
    case Kind::Noise:
        std::snprintf(buf, sizeof buf, "noise:%g", amplitude);
        break;
    case Kind::Counter:
        return "counter";
    case Kind::Ao:
        std::snprintf(buf, sizeof buf, "ao%d", aoChannel);
        break;
    }
    return buf;
}

double AISignal::volts_at(double t, unsigned channel, uint64_t scan) const {
    switch (kind) {
    case Kind::Dc:
        return volts;
    case Kind::Sine:
        return offset + amplitude * std::sin(kTwoPi * hz * t);
    case Kind::Square: {
        const double ph = hz * t - std::floor(hz * t);
        return offset + (ph < 0.5 ? amplitude : -amplitude);
    }
    case Kind::Triangle: {
        const double ph = hz * t - std::floor(hz * t);
        // Starts each period at the bottom: phase 0 gives offset - amplitude, 0.25 gives offset
        // and 0.5 gives offset + amplitude.
        return offset + amplitude * (1.0 - 4.0 * std::fabs(ph - 0.5));
    }
    case Kind::Noise: {
        // Times 16 keeps the inputs of channels 0..15 apart from scan to scan. The top 53 bits of
        // the hash fit a double exactly, so u lies in 0..1 without reaching 1, and the result runs
        // from -amplitude up to just below +amplitude.
        const uint64_t r = Mix(scan * 16 + channel);
        const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
        return amplitude * (2.0 * u - 1.0);
    }
    default:
        return 0.0;
    }
}

AISignal DefaultSignal(unsigned channel) {
    // Needs one text per AI channel: a missing entry would be a null pointer turned into a
    // std::string.
    static const char* const kDefaults[wire::kCard.aiChannels] = {
        "sine:5:4",     "square:2:3",  "triangle:3:4.5",   "sine:50:2:1",
        "noise:0.5",    "sine:1:4.5",  "triangle:10:2:-1", "square:10:1:2",
        "sine:20:3",    "dc:2.5",      "sine:100:1",       "triangle:0.5:4",
        "square:0.5:4", "sine:2:1:-3", "noise:2",          "dc:-1.25",
    };
    AISignal s;
    AISignal::parse(kDefaults[channel % wire::kCard.aiChannels], &s);
    return s;
}

uint16_t VoltsToCode(unsigned range, double volts) {
    const wire::AIRange* r = wire::FindAIRange(range);
    if (r == nullptr) return 0;
    const double top = double(wire::kAICodeMax);
    const double code = std::nearbyint((volts - r->lower) / wire::Span(*r) * top);
    // Written as a negation so that NaN also ends here instead of reaching the integer cast.
    if (!(code > 0)) return 0;
    if (code > top) return uint16_t(wire::kAICodeMax);
    return static_cast<uint16_t>(code);
}

}  // namespace dq4410::sim
