/*
 * Reads and writes single integers in one settings section, closing the group after each access so
 * that the caller's QSettings stays at its own level.
 */
#include "ai/gui_values.h"

namespace morvik {

int ReadGuiInt(QSettings& settings, const char* key, int defaultValue) {
    settings.beginGroup(QLatin1String(kGuiSection));
    const QVariant v = settings.value(QLatin1String(key));
    settings.endGroup();
    if (!v.isValid()) return defaultValue;
    bool ok = false;
    // Parsed as text, so surrounding blanks are tolerated.
    const int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : defaultValue;
}

void WriteGuiInt(QSettings& settings, const char* key, int value) {
    settings.beginGroup(QLatin1String(kGuiSection));
    settings.setValue(QLatin1String(key), value);
    settings.endGroup();
}

}  // namespace morvik
