#include "trigger_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "card.h"
#include "dq4410_capture.h"
#include "messages.h"
#include "wire/card_model.h"

namespace dq4410cli {

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        const size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

bool ParseNumber(std::string text, const char* unit, double* value) {
    const std::string u = unit;
    if (!u.empty() && text.size() > u.size() && text.compare(text.size() - u.size(), u.size(), u) == 0)
        text.resize(text.size() - u.size());
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(*value);
}

[[noreturn]] void BadWhen(const std::string& text) {
    throw UsageError(
        Format(_("--when '%s': give aiC:rising|falling:LEVEL[:hyst=H] or "
                 "aiC:entering|leaving:LOW:HIGH[:hyst=H] in volts, e.g. ai3:rising:2.5V:hyst=0.05"),
               text.c_str()));
}

}  // namespace

void AddTriggerOptions(CLI::App* sub, TriggerOptions& o) {
    sub->add_option("--when", o.when,
                    _("Software trigger on an acquired channel: aiC:rising|falling:LEVEL[:hyst=H] or "
                      "aiC:entering|leaving:LOW:HIGH[:hyst=H], volts (e.g. ai3:rising:2.5V)"));
    sub->add_option("--pre", o.pre, _("With --when: what to keep before the trigger: 200ms, 0.5s or scans"))
        ->capture_default_str();
    sub->add_option("--post", o.post,
                    _("With --when: what to keep from the trigger on: 800ms, 1s or scans (needed)"));
    sub->add_option("--repeat", o.repeat,
                    _("With --when: captures to make, each re-armed after the last (0: until Ctrl-C)"))
        ->capture_default_str();
}

WhenSpec ParseWhen(const std::string& text) {
    WhenSpec w;
    w.text = text;
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() < 3) BadWhen(text);
    const std::string& ch = parts[0];
    if (ch.size() < 3 || ch.compare(0, 2, "ai") != 0 ||
        ch.find_first_not_of("0123456789", 2) != std::string::npos || ch.size() > 4)
        BadWhen(text);
    w.channel = unsigned(std::stoul(ch.substr(2)));
    if (w.channel >= dq4410::wire::kCard.aiChannels) BadWhen(text);
    const std::string& slope = parts[1];
    const bool window = slope == "entering" || slope == "leaving";
    if (slope == "rising") w.slope = DQ4410_TRIG_RISING;
    else if (slope == "falling") w.slope = DQ4410_TRIG_FALLING;
    else if (slope == "entering") w.slope = DQ4410_TRIG_ENTERING;
    else if (slope == "leaving") w.slope = DQ4410_TRIG_LEAVING;
    else BadWhen(text);
    size_t next = 2;
    auto volts = [&](double* v) {
        if (next >= parts.size() || !(ParseNumber(parts[next], "V", v) || ParseNumber(parts[next], "", v)))
            BadWhen(text);
        ++next;
    };
    volts(&w.level);
    if (window) volts(&w.levelHigh);
    for (; next < parts.size(); ++next) {
        const std::string& p = parts[next];
        if (p.compare(0, 5, "hyst=") != 0) BadWhen(text);
        const std::string h = p.substr(5);
        if (!(ParseNumber(h, "V", &w.hysteresis) || ParseNumber(h, "", &w.hysteresis)) || w.hysteresis < 0)
            BadWhen(text);
    }
    if (window && !(w.level < w.levelHigh))
        throw UsageError(Format(_("--when '%s': the window's low edge must lie below its high edge"),
                                text.c_str()));
    return w;
}

uint32_t ParseScanSpan(const std::string& text, double rate, const char* option) {
    double v = 0;
    double seconds = -1;
    if (ParseNumber(text, "ms", &v) && text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0)
        seconds = v / 1e3;
    else if (ParseNumber(text, "us", &v) && text.size() > 2 && text.compare(text.size() - 2, 2, "us") == 0)
        seconds = v / 1e6;
    else if (text.size() > 1 && text.back() == 's' && ParseNumber(text, "s", &v)) seconds = v;
    if (seconds >= 0) return uint32_t(std::min(std::llround(seconds * rate), 0xFFFFFFFFll));
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 9)
        return uint32_t(std::stoul(text));
    throw UsageError(Format(_("%s '%s': give a time (200ms, 0.8s, 500us) or a whole number of scans"),
                            option, text.c_str()));
}

std::string NumberedPath(const std::string& path, unsigned number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%03u", number);
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
        (slash != std::string::npos && dot == slash + 1))
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace dq4410cli
