#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/assets.h"
#include "host/authority.h"

namespace host {

// Description of a window the host creates when its event loop is ready. Sizes are logical pixels.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // served from the page assets
  std::string title;
  double width = 800.0;
  double height = 600.0;
  bool create = true;
  bool center = false;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// Everything the host needs that is fixed when the program is built.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  // 16x16 RGBA, straight alpha, rows top to bottom (1,024 bytes); refers to compiled-in bytes.
  std::span<const std::uint8_t> default_icon;
  unsigned default_icon_width = 0;
  unsigned default_icon_height = 0;
  AssetTable assets;
  std::shared_ptr<const Authority> authority;
};

// The compiled-in page assets (generated at build time).
AssetTable embedded_assets();

// Assembles the application context around the page-asset table (generated at build time).
AppContext build_app_context(AssetTable assets);

}  // namespace host
