#pragma once
#include <functional>

typedef struct _GVariant GVariant;

namespace platform {

// The desktop's colour scheme as the settings portal publishes it (org.freedesktop.appearance
// color-scheme: 0 no preference, 1 prefer dark, 2 prefer light).
enum class ColorScheme { NoPreference, PreferDark, PreferLight };

// The scheme in a portal's value: a uint32, as is or wrapped in variants (the portal's Read answers
// with one variant more than its signal). Anything else is no preference.
ColorScheme color_scheme_of(GVariant* value);

// Follows the settings portal on the session bus: calls on_change on the calling thread's main
// context with the scheme read at start and again after every change. Where no bus or no portal
// answers, nothing is ever called. Follows for the life of the process.
void follow_color_scheme(std::function<void(ColorScheme)> on_change);

}  // namespace platform
