#include "recording_meta.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "card.h"

namespace dq4410cli {

std::string JsonObject::Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& value) {
    return Raw(key, Quote(value));
}

JsonObject& JsonObject::Number(const std::string& key, double value) {
    char text[40];
    if (!std::isfinite(value)) return Raw(key, "null");
    std::snprintf(text, sizeof text, "%.10g", value);
    return Raw(key, text);
}

JsonObject& JsonObject::Integer(const std::string& key, int64_t value) {
    return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
    m_fields.push_back(Quote(key) + ": " + json);
    return *this;
}

std::string JsonObject::str() const {
    std::string out = "{";
    for (size_t i = 0; i < m_fields.size(); ++i) out += (i ? ", " : "") + m_fields[i];
    return out + "}";
}

void WriteRecordingMetadata(const std::string& recording, const std::string& json) {
    const std::string path = recording + ".json";
    const std::string temp = path + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) throw LibraryError(DQ4410_ERR_FILE_CREATE, path + ": " + std::strerror(errno));
    const bool written = std::fputs(json.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        std::remove(temp.c_str());
        throw LibraryError(DQ4410_ERR_FILE_CREATE, path + ": " + std::strerror(e));
    }
}

double WallNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + tv.tv_usec * 1e-6;
}

std::string IsoTime(double epochSeconds) {
    const time_t whole = time_t(std::floor(epochSeconds));
    const long micro = std::lround((epochSeconds - std::floor(epochSeconds)) * 1e6) % 1000000;
    tm local{};
    localtime_r(&whole, &local);
    char date[40], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[96];
    std::snprintf(text, sizeof text, "%s.%06ld%s", date, micro, zone);
    return text;
}

}  // namespace dq4410cli
