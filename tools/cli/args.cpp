/*
 * Turns the text of command-line values into checked numbers, codes and enum values. The strict
 * number parsers at the top report by bool and let nothing follow the number. The validators use
 * them to test an option's text and return a message, empty when the text passes, while the public
 * Parse functions and CheckRate throw UsageError. ParseAiRange differs in comparing the text with
 * names built from the card model.
 */
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "card.h"
#include "messages.h"
#include "recording_info.h"
#include "wire/card_model.h"
#include "wire/protocol.h"

namespace dq4410cli {

namespace {

// A leading sign is refused first because strtoul accepts "-5" and wraps it to a huge positive
// value. *value may be written even when the result is false, so test the result before using it.
bool ParseUnsigned(const std::string& text, unsigned long* value, int base = 10) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoul sets errno on overflow but never clears it, so an old error would make a good number
    // fail.
    errno = 0;
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

bool ParseUnsigned(const std::string& text, unsigned long long* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// strtod also reads "inf" and "nan"; isfinite turns both down, so callers compare only finite
// numbers.
bool ParseDouble(const std::string& text, double* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(*value);
}

}  // namespace

CLI::Validator PositiveSeconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double v = 0;
            if (ParseDouble(text, &v) && v > 0) return {};
            return Format(_("'%s': give a number of seconds above 0, e.g. 10 or 0.5"), text.c_str());
        },
        "");
}

CLI::Validator WholeNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            unsigned long long v = 0;
            // The digit test alone would pass an empty text, where there is nothing to find;
            // ParseUnsigned rejects that and values too large for the type. ParseUnsigned alone
            // would take " 5", as strtoull skips leading blanks.
            if (text.find_first_not_of("0123456789") == std::string::npos && ParseUnsigned(text, &v))
                return {};
            return Format(_("'%s': give a whole number, 0 or more, e.g. 100"), text.c_str());
        },
        "");
}

CLI::Validator WholeNumberIn(unsigned first, unsigned last) {
    // The limits are captured by value because the validator runs after this function has
    // returned.
    return CLI::Validator(
        [first, last](std::string& text) -> std::string {
            unsigned long v = 0;
            if (text.find_first_not_of("0123456789") == std::string::npos && ParseUnsigned(text, &v) &&
                v >= first && v <= last)
                return {};
            return Format(_("'%s': give a whole number %u..%u"), text.c_str(), first, last);
        },
        "");
}

CLI::Validator FiniteNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double v = 0;
            if (ParseDouble(text, &v)) return {};
            return Format(_("'%s': give a number, e.g. 2.5 or -1"), text.c_str());
        },
        "");
}

CLI::Validator FileName() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (!text.empty()) return {};
            return _(
                "an empty file name: give a FILE (or leave the option out where stdout is the default)");
        },
        "");
}

ChannelSpan ParseChannels(const std::string& text) {
    ChannelSpan span;
    const size_t dash = text.find('-');
    unsigned long a = 0, b = 0;
    // A single channel sets both ends: "3" gives a = b = 3, while "0-3" gives 0 and 3, a count()
    // of 4. The first dash splits the text, so "-3" and "5-" leave an empty half and "1-2-3"
    // leaves "2-3", which ParseUnsigned rejects.
    bool ok = dash == std::string::npos
                  ? ParseUnsigned(text, &a) && (b = a, true)
                  : ParseUnsigned(text.substr(0, dash), &a) && ParseUnsigned(text.substr(dash + 1), &b);
    const unsigned channels = dq4410::wire::kCard.aiChannels;
    // The limits are tested on the unsigned long values, before the casts below could cut a large
    // number down to a valid one. Refusing b < a keeps count() from wrapping around.
    if (!ok || a >= channels || b >= channels || b < a)
        throw UsageError(Format(_("channels '%s': give one channel (0..15) or a span FIRST-LAST, e.g. 0-3"),
                                text.c_str()));
    span.first = unsigned(a);
    span.last = unsigned(b);
    return span;
}

double ParseRate(const std::string& text) {
    std::string number = text;
    double scale = 1.0;
    if (!number.empty() && (number.back() == 'k' || number.back() == 'K')) scale = 1e3;
    // Only a capital M means millions; "1m" keeps its letter and fails in ParseDouble. "2.5k"
    // becomes 2.5 * 1000 = 2500, and "k" alone is empty after the pop and fails too.
    if (!number.empty() && number.back() == 'M') scale = 1e6;
    if (scale != 1.0) number.pop_back();
    double v = 0;
    if (!ParseDouble(number, &v) || !(v > 0))
        throw UsageError(Format(_("rate '%s': give samples per second per channel, e.g. 10000 or 10k"),
                                text.c_str()));
    return v * scale;
}

std::string GroupDigits(double value) {
    char text[64];
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else std::snprintf(text, sizeof text, "%.6g", value);
    std::string s = text;
    // %.6g can switch to an exponent, as 1234567.5 gives "1.23457e+06"; such a text is returned
    // ungrouped.
    if (s.find_first_of("e") != std::string::npos) return s;
    const size_t point = std::min(s.find('.'), s.size());
    const size_t start = s[0] == '-' ? 1 : 0;
    // A space before each group of three digits left of the point (built
    // anew rather than inserted in place, which GCC 12 warns about wrongly).
    std::string grouped;
    for (size_t i = 0; i < s.size(); ++i) {
        // point - i counts the digits from here to the point: in "15625" it is 3 at i = 2, giving
        // "15 625". i > start keeps a space from leading the number or following the minus sign,
        // as in "-123".
        if (i > start && i < point && (point - i) % 3 == 0) grouped += ' ';
        grouped += s[i];
    }
    return grouped;
}

void CheckRate(double rate, unsigned channels) {
    constexpr double kMaxAggregate = dq4410::wire::kCard.maxAggregateRate,
                     kBaseClock = dq4410::wire::kCard.baseClock;
    constexpr double kDividerSpan = dq4410::wire::kMaxDivider + 1;
    const std::string forChannels = Format(channels == 1 ? _(" for %u channel") : _(" for %u channels"),
                                           channels);
    // The limit is on the sum over the channels: four at 62500 Hz make exactly 250 000 and pass,
    // at 62501 Hz they fail.
    if (rate * channels > kMaxAggregate)
        throw UsageError(Format(_("rate %s Hz%s: the card takes at most 250 000 samples/s in all: %s Hz%s"),
                                GroupDigits(rate).c_str(), forChannels.c_str(),
                                GroupDigits(kMaxAggregate / channels).c_str(), forChannels.c_str()));
    // Equality is refused because the divider would then be kMaxDivider + 1, one more than the
    // largest allowed.
    if (rate * channels <= kBaseClock / kDividerSpan)
        throw UsageError(Format(_("rate %s Hz%s: the card's clock goes down to 0.00932 samples/s in all"),
                                GroupDigits(rate).c_str(), forChannels.c_str()));
}

Trigger ParseTrigger(const std::string& text) {
    if (text == "none") return Trigger::None;
    if (text == "rising") return Trigger::Rising;
    if (text == "falling") return Trigger::Falling;
    if (text == "high") return Trigger::High;
    if (text == "low") return Trigger::Low;
    throw UsageError(Format(_("trigger '%s': none, rising, falling (an edge starts the acquisition), "
                              "high or low (it runs while the line is so)"),
                            text.c_str()));
}

namespace {

// Volts as the range names write them: shortest form, "10", "2.5", "-5".
std::string VoltsName(double volts) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, volts);
    return std::string(buf, r.ptr);
}

// Every name of a range: LOW:HIGH, HIGH alone for a range symmetric about
// 0 V, LOW-HIGH for one from 0 V, and the library's code as rN.
std::vector<std::string> RangeNames(const dq4410::wire::AIRange& r) {
    const std::string low = VoltsName(r.lower), high = VoltsName(r.upper);
    std::vector<std::string> names = {low + ":" + high, "r" + std::to_string(r.code)};
    if (r.lower == -r.upper) names.push_back(high);
    if (dq4410::wire::StartsAtZero(r)) names.push_back(low + "-" + high);
    return names;
}

}  // namespace

unsigned ParseAiRange(const std::string& text) {
    std::string t = text;
    // The sign in front and one V behind are dropped, so "±10V" and "+-10" both become "10", a
    // name RangeNames gives to -10..10 V.
    for (const std::string& sign : {std::string("±"), std::string("+-")})
        if (t.compare(0, sign.size(), sign) == 0) t = t.substr(sign.size());
    if (t.size() > 1 && (t.back() == 'V' || t.back() == 'v')) t.pop_back();
    for (const dq4410::wire::AIRange& r : dq4410::wire::kCard.aiRanges)
        for (const std::string& name : RangeNames(r))
            if (t == name) return r.code;
    throw UsageError(Format(_("range '%s': one of 10 (±10 V), 5 (±5 V), 2.5 (±2.5 V), 0:10 (0..10 V)"),
                            text.c_str()));
}

std::string AiRangeLabel(unsigned code) { return formats::RangeLabel(code); }

void ParseVoltRange(const std::string& text, double* min, double* max) {
    const size_t colon = text.find(':');
    // A failure can leave one or both outputs written, so they must not be used after a throw.
    // Equal ends are refused as well.
    if (colon == std::string::npos || !ParseDouble(text.substr(0, colon), min) ||
        !ParseDouble(text.substr(colon + 1), max) || !(*min < *max))
        throw UsageError(Format(_("range '%s': give MIN:MAX in volts with MIN < MAX, e.g. -10:10"),
                                text.c_str()));
}

unsigned ParseMask(const std::string& text) {
    unsigned long v = 0;
    bool ok;
    // The prefix is cut off and the rest parsed in its base: "0b1010" gives 10, while "0x" alone
    // leaves an empty text and fails. Without a prefix the base is 10 even after a leading zero,
    // so "010" is ten.
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) ok = ParseUnsigned(text.substr(2), &v, 16);
    else if (text.rfind("0b", 0) == 0 || text.rfind("0B", 0) == 0)
        ok = ParseUnsigned(text.substr(2), &v, 2);
    else ok = ParseUnsigned(text, &v);
    if (!ok || v > 0xFFFF)
        throw UsageError(Format(_("mask '%s': give 16 bits as a number, e.g. 0x00FF, 255 or 0b1010"),
                                text.c_str()));
    return unsigned(v);
}

unsigned ParseTerminal(const std::string& text) {
    if (text == "se") return 0;
    if (text == "diff") return 1;
    throw UsageError(Format(_("terminal '%s': se (single-ended) or diff (differential)"), text.c_str()));
}

}  // namespace dq4410cli
