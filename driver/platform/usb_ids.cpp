#include "platform/usb_ids.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#ifndef DQ4410_USB_IDS_BUILTIN
#define DQ4410_USB_IDS_BUILTIN ""
#endif

namespace dq4410::platform {

namespace {

bool parseHex16(std::string_view s, uint16_t* out) {
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = v * 16 + d;
    }
    *out = uint16_t(v);
    return true;
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<UsbId> parseUsbIds(std::string_view text, std::vector<std::string>* bad) {
    std::vector<UsbId> ids;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && std::string_view(", \t\r\n#").find(text[end]) == std::string_view::npos)
            ++end;
        const std::string_view entry = text.substr(i, end - i);
        i = end;
        const size_t colon = entry.find(':');
        UsbId id{};
        if (colon != std::string_view::npos && parseHex16(entry.substr(0, colon), &id.vendor) &&
            parseHex16(entry.substr(colon + 1), &id.product)) {
            bool known = false;
            for (const UsbId& have : ids) known = known || have == id;
            if (!known) ids.push_back(id);
        } else if (bad) {
            bad->emplace_back(entry);
        }
    }
    return ids;
}

std::vector<UsbId> chooseUsbIds(const UsbIdSources& sources, std::vector<std::string>* bad) {
    for (const std::string* text : {&sources.environment, &sources.file, &sources.builtIn}) {
        std::vector<std::string> rejected;
        std::vector<UsbId> ids = parseUsbIds(*text, &rejected);
        if (bad) bad->insert(bad->end(), rejected.begin(), rejected.end());
        if (!ids.empty() || !rejected.empty()) return ids;
    }
    return {};
}

std::vector<UsbId> cardUsbIds() {
    UsbIdSources sources;
    if (const char* env = std::getenv("DQ4410_USB_IDS")) sources.environment = env;
    if (sources.environment.empty()) sources.file = readFile(kUsbIdsFile);
    sources.builtIn = DQ4410_USB_IDS_BUILTIN;
    std::vector<std::string> bad;
    std::vector<UsbId> ids = chooseUsbIds(sources, &bad);
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& entry : bad) {
        if (reported.insert(entry).second)
            std::fprintf(
                stderr,
                "DQ4410: ignoring USB card ID '%s' (expected vendor:product in hex, e.g. 1234:4410)\n",
                entry.c_str());
    }
    return ids;
}

}  // namespace dq4410::platform
