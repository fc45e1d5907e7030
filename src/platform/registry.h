#pragma once
// The current user's registry, as far as launch at login needs it. On Linux the Run key is the XDG
// autostart folder ($XDG_CONFIG_HOME/autostart, one "<value name>.desktop" entry per value) and the
// StartupApproved Run key keeps each value's raw bytes beside it in "<value name>.approved"; an entry
// whose approval bytes say "disabled" is also marked Hidden so that the desktop does not start it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedRunKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

enum class RegAccess { Read, SetValue };
enum class RegType { String, ExpandString, Binary, Other };

// An open key. Setters and delete answer the error text on failure.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual std::optional<std::string> set_string(std::string_view name, std::string_view data) = 0;  // REG_SZ
  virtual std::optional<std::string> set_binary(std::string_view name, std::span<const std::uint8_t> data) = 0;
  virtual std::optional<std::string> delete_value(std::string_view name) = 0;
  // The data of a REG_SZ or REG_EXPAND_SZ value; nullopt when missing, of another type or unreadable.
  virtual std::optional<std::string> read_string(std::string_view name) = 0;
  // The raw data, whatever the type; nullopt when missing or unreadable.
  virtual std::optional<std::vector<std::uint8_t>> read_bytes(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens a key of the current user; nullptr with *error set when it cannot be opened.
  virtual std::unique_ptr<RegistryKey> open(std::string_view path, RegAccess access, std::string* error) = 0;
};

// Whether approval bytes let the entry start: missing or shorter than 8 bytes, or the last 8 all zero.
bool approval_allows_start(const std::optional<std::vector<std::uint8_t>>& bytes);

// The Linux registry over the XDG autostart folder.
class XdgRegistry : public Registry {
 public:
  // config_home empty: $XDG_CONFIG_HOME (when absolute), else ~/.config, looked up at each open.
  explicit XdgRegistry(std::string config_home = {}) : config_home_(std::move(config_home)) {}
  std::unique_ptr<RegistryKey> open(std::string_view path, RegAccess access, std::string* error) override;

  // How a Run value's data becomes the entry's Exec line (desktop-entry quoting and escaping).
  static std::string exec_line(std::string_view run_data);

 private:
  std::string config_home_;
};

// An in-memory registry for tests: a key exists while it is in `keys`.
class MemoryRegistry : public Registry {
 public:
  struct Value {
    RegType type;
    std::vector<std::uint8_t> data;
  };
  std::map<std::string, std::map<std::string, Value, std::less<>>, std::less<>> keys;

  std::unique_ptr<RegistryKey> open(std::string_view path, RegAccess access, std::string* error) override;
};

// The running program's full path (/proc/self/exe), or nullopt.
std::optional<std::string> executable_path();

}  // namespace platform
