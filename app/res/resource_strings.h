// String resources of Morvik, addressed by number as the menus and dialogs are.
#pragma once

#include <QString>

namespace morvik {

// The text of string resource `id`, or an empty string for an unknown id.
QString LoadResString(int id);

// The program's product word; every named object and registry key uses it.
inline constexpr const char kProductWord[] = "DQ4410";

// The settings section of the AI settings and of the AO panel's values.
inline constexpr const char kSettingsSection[] = "DQ4410";

}  // namespace morvik
