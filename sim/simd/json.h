// A one-line JSON object, built key by key in insertion order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace dq4410::sim {

class Json {
public:
    Json& add(std::string_view key, bool v) { return addRaw(key, v ? "true" : "false"); }
    Json& add(std::string_view key, int v) { return addRaw(key, std::to_string(v)); }
    Json& add(std::string_view key, unsigned v) { return addRaw(key, std::to_string(v)); }
    Json& add(std::string_view key, long v) { return addRaw(key, std::to_string(v)); }
    Json& add(std::string_view key, unsigned long v) { return addRaw(key, std::to_string(v)); }
    Json& add(std::string_view key, long long v) { return addRaw(key, std::to_string(v)); }
    Json& add(std::string_view key, unsigned long long v) { return addRaw(key, std::to_string(v)); }
    Json& add(std::string_view key, double v) { return addRaw(key, number(v)); }
    Json& add(std::string_view key, std::string_view v) { return addRaw(key, quote(v)); }
    Json& add(std::string_view key, const char* v) { return addRaw(key, quote(v)); }
    Json& add(std::string_view key, const std::string& v) { return addRaw(key, quote(v)); }
    // A value that is already JSON text (an array, a nested object).
    Json& addRaw(std::string_view key, std::string_view raw) {
        if (!m_body.empty()) m_body += ',';
        m_body += quote(key);
        m_body += ':';
        m_body += raw;
        return *this;
    }
    std::string str() const { return "{" + m_body + "}"; }

    static std::string number(double v) {
        if (!std::isfinite(v)) return "null";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.10g", v);
        return buf;
    }
    static std::string quote(std::string_view s) {
        std::string out = "\"";
        for (char c : s) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
            }
        }
        return out + "\"";
    }
    // [a,b,...] of numbers, booleans or already-quoted texts.
    template <class T>
    static std::string array(const std::vector<T>& values) {
        std::string out = "[";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out += ',';
            if constexpr (std::is_same_v<T, std::string>) {
                out += values[i];
            } else if constexpr (std::is_same_v<T, bool>) {
                out += values[i] ? "true" : "false";
            } else if constexpr (std::is_floating_point_v<T>) {
                out += number(values[i]);
            } else {
                out += std::to_string(values[i]);
            }
        }
        return out + "]";
    }

private:
    std::string m_body;
};

}  // namespace dq4410::sim
