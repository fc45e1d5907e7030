/*
 * Checks how a color-scheme setting from the desktop portal becomes a ColorScheme. A uint32 of 0,
 * 1 or 2 maps to no preference, dark or light, whether bare or inside one or two variant layers.
 * Any other number or type maps to no preference.
 */
#include "platform/desktop_appearance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

using platform::ColorScheme;

// Wraps the value in `variants` variant layers. ref_sink turns the floating reference into one the
// caller owns and must release with g_variant_unref.
GVariant* wrapped(GVariant* value, int variants) {
  for (int i = 0; i < variants; ++i) value = g_variant_new_variant(value);
  return g_variant_ref_sink(value);
}

TEST(DesktopAppearance, ColorSchemeOfAPortalValue) {
  struct Case {
    GVariant* value;
    int variants;
    ColorScheme want;
  };
  const Case cases[] = {
      {g_variant_new_uint32(0), 0, ColorScheme::NoPreference},
      {g_variant_new_uint32(1), 0, ColorScheme::PreferDark},
      {g_variant_new_uint32(2), 0, ColorScheme::PreferLight},
      {g_variant_new_uint32(1), 1, ColorScheme::PreferDark},  // the signal's value
      {g_variant_new_uint32(2), 2, ColorScheme::PreferLight},  // Read's answer, wrapped once more
      {g_variant_new_uint32(3), 1, ColorScheme::NoPreference},
      {g_variant_new_int32(1), 1, ColorScheme::NoPreference},
      {g_variant_new_string("dark"), 1, ColorScheme::NoPreference},
  };
  for (const Case& c : cases) {
    GVariant* value = wrapped(c.value, c.variants);
    gchar* shown = g_variant_print(value, TRUE);
    EXPECT_EQ(platform::color_scheme_of(value), c.want) << shown;
    g_free(shown);
    g_variant_unref(value);
  }
}

}  // namespace
