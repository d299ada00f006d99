#include "res/number_text.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <limits>
#include <string>

namespace morvik {

namespace {

// Skips leading white space; returns the index of the first other character.
std::size_t SkipBlanks(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

}  // namespace

int32_t ParseInt32(const QString& text) {
    const std::string s = text.toStdString();
    std::size_t i = SkipBlanks(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int64_t value = 0;
    bool saturated = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        if (!saturated) {
            value = value * 10 + (s[i] - '0');
            if (value > int64_t{1} << 32) saturated = true;
        }
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

double ParseDouble(const QString& text) {
    // strtod with the "C" locale, so the decimal point is '.' whatever the
    // user's locale says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string s = text.toStdString();
    return strtod_l(s.c_str(), nullptr, cLocale);
}

QString FormatFixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace morvik
