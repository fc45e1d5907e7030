#include "platform/registry.h"

#include "platform/files.h"

#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {


// A value name becomes a file name, so it must be one plain path component.
bool valid_value_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

constexpr const char* kGroup = "Desktop Entry";
// The Run value's data exactly as it was set (Exec holds the quoted form).
constexpr const char* kDataKey = "X-ZAVRI-RunValue";

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  gchar* data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> bytes(data, data + len);
  g_free(data);
  return bytes;
}

std::optional<std::string> write_file(const std::string& path, const void* data, std::size_t size) {
  GError* error = nullptr;
  if (g_file_set_contents(path.c_str(), static_cast<const gchar*>(data), static_cast<gssize>(size), &error))
    return std::nullopt;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

class XdgKey : public RegistryKey {
 public:
  enum class Kind { Run, Approved };
  XdgKey(Kind kind, std::string dir, RegAccess access) : kind_(kind), dir_(std::move(dir)), access_(access) {}

  std::optional<std::string> set_string(std::string_view name, std::string_view data) override {
    if (auto err = check_write(name)) return err;
    if (kind_ != Kind::Run) return os_error_text(EOPNOTSUPP);
    return write_entry(std::string(name), std::string(data), approval_allows_start(read_file(approved(name))));
  }

  std::optional<std::string> set_binary(std::string_view name, std::span<const std::uint8_t> data) override {
    if (auto err = check_write(name)) return err;
    if (kind_ != Kind::Approved) return os_error_text(EOPNOTSUPP);
    if (auto err = write_file(approved(name), data.data(), data.size())) return err;
    return sync_entry(name);
  }

  std::optional<std::string> delete_value(std::string_view name) override {
    if (auto err = check_write(name)) return err;
    if (::unlink((kind_ == Kind::Run ? entry(name) : approved(name)).c_str()) < 0) return os_error_text(errno);
    return kind_ == Kind::Approved ? sync_entry(name) : std::nullopt;
  }

  std::optional<std::string> read_string(std::string_view name) override {
    if (kind_ != Kind::Run || !valid_value_name(name)) return std::nullopt;
    GKeyFile* kf = g_key_file_new();
    std::optional<std::string> out;
    if (g_key_file_load_from_file(kf, entry(name).c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
      if (gchar* v = g_key_file_get_string(kf, kGroup, kDataKey, nullptr)) {
        out = v;
        g_free(v);
      }
    }
    g_key_file_free(kf);
    return out;
  }

  std::optional<std::vector<std::uint8_t>> read_bytes(std::string_view name) override {
    if (!valid_value_name(name)) return std::nullopt;
    if (kind_ == Kind::Approved) return read_file(approved(name));
    auto s = read_string(name);
    if (!s) return std::nullopt;
    return std::vector<std::uint8_t>(s->begin(), s->end());
  }

 private:
  std::string entry(std::string_view name) const { return dir_ + "/" + std::string(name) + ".desktop"; }
  std::string approved(std::string_view name) const { return dir_ + "/" + std::string(name) + ".approved"; }

  std::optional<std::string> check_write(std::string_view name) const {
    if (access_ != RegAccess::SetValue) return os_error_text(EACCES);
    if (!valid_value_name(name)) return os_error_text(EINVAL);
    return std::nullopt;
  }

  std::optional<std::string> write_entry(const std::string& name, const std::string& data, bool allowed) {
    GKeyFile* kf = g_key_file_new();
    g_key_file_set_string(kf, kGroup, "Type", "Application");
    g_key_file_set_string(kf, kGroup, "Name", name.c_str());
    g_key_file_set_string(kf, kGroup, "Exec", XdgRegistry::exec_line(data).c_str());
    g_key_file_set_string(kf, kGroup, kDataKey, data.c_str());
    g_key_file_set_boolean(kf, kGroup, "X-GNOME-Autostart-enabled", allowed);
    g_key_file_set_boolean(kf, kGroup, "Hidden", !allowed);
    gsize len = 0;
    gchar* text = g_key_file_to_data(kf, &len, nullptr);
    auto err = write_file(entry(name), text, len);
    g_free(text);
    g_key_file_free(kf);
    return err;
  }

  // Makes an existing entry follow its approval bytes; no entry, nothing to do.
  std::optional<std::string> sync_entry(std::string_view name) {
    auto data = XdgKey(Kind::Run, dir_, RegAccess::Read).read_string(name);
    if (!data) return std::nullopt;
    return write_entry(std::string(name), *data, approval_allows_start(read_file(approved(name))));
  }

  Kind kind_;
  std::string dir_;
  RegAccess access_;
};

class MemoryKey : public RegistryKey {
 public:
  using Values = std::map<std::string, MemoryRegistry::Value, std::less<>>;
  MemoryKey(Values& values, RegAccess access) : values_(values), access_(access) {}

  std::optional<std::string> set_string(std::string_view name, std::string_view data) override {
    if (access_ != RegAccess::SetValue) return os_error_text(EACCES);
    values_[std::string(name)] = {RegType::String, {data.begin(), data.end()}};
    return std::nullopt;
  }
  std::optional<std::string> set_binary(std::string_view name, std::span<const std::uint8_t> data) override {
    if (access_ != RegAccess::SetValue) return os_error_text(EACCES);
    values_[std::string(name)] = {RegType::Binary, {data.begin(), data.end()}};
    return std::nullopt;
  }
  std::optional<std::string> delete_value(std::string_view name) override {
    if (access_ != RegAccess::SetValue) return os_error_text(EACCES);
    auto it = values_.find(name);
    if (it == values_.end()) return os_error_text(ENOENT);
    values_.erase(it);
    return std::nullopt;
  }
  std::optional<std::string> read_string(std::string_view name) override {
    auto it = values_.find(name);
    if (it == values_.end() || (it->second.type != RegType::String && it->second.type != RegType::ExpandString))
      return std::nullopt;
    return std::string(it->second.data.begin(), it->second.data.end());
  }
  std::optional<std::vector<std::uint8_t>> read_bytes(std::string_view name) override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second.data;
  }

 private:
  Values& values_;
  RegAccess access_;
};

}  // namespace

bool approval_allows_start(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes || bytes->size() < 8) return true;
  for (std::size_t i = bytes->size() - 8; i < bytes->size(); ++i)
    if ((*bytes)[i] != 0) return false;
  return true;
}

std::string XdgRegistry::exec_line(std::string_view run_data) {
  // The data is the unquoted program path and one blank (no arguments follow), so the path is the
  // single argument of Exec, quoted when it holds a reserved character.
  std::string arg(run_data);
  while (!arg.empty() && arg.back() == ' ') arg.pop_back();
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.empty() || arg.find_first_of(reserved) != std::string::npos) {
    quoted.push_back('"');
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    quoted = arg;
  }
  std::string out;
  for (char c : quoted) {
    out.push_back(c);
    if (c == '%') out.push_back('%');  // a literal percent sign is not a field code
  }
  return out;
}

std::unique_ptr<RegistryKey> XdgRegistry::open(std::string_view path, RegAccess access, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<RegistryKey> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  XdgKey::Kind kind;
  if (path == kRunKey)
    kind = XdgKey::Kind::Run;
  else if (path == kStartupApprovedRunKey)
    kind = XdgKey::Kind::Approved;
  else
    return fail(os_error_text(ENOENT));

  std::string config = config_home_;
  if (config.empty()) {
    const char* env = std::getenv("XDG_CONFIG_HOME");
    if (env && env[0] == '/')
      config = env;
    else if (const char* home = g_get_home_dir(); home && home[0] == '/')
      config = std::string(home) + "/.config";
    else
      return fail(os_error_text(ENOENT));
  }
  std::string dir = config + "/autostart";
  // Like the Run key, the folder always exists to a reader; a writer creates it.
  if (access == RegAccess::SetValue && g_mkdir_with_parents(dir.c_str(), 0700) < 0) return fail(os_error_text(errno));
  return std::make_unique<XdgKey>(kind, std::move(dir), access);
}

std::unique_ptr<RegistryKey> MemoryRegistry::open(std::string_view path, RegAccess access, std::string* error) {
  auto it = keys.find(path);
  if (it == keys.end()) {
    if (error) *error = os_error_text(ENOENT);
    return nullptr;
  }
  return std::make_unique<MemoryKey>(it->second, access);
}

std::optional<std::string> executable_path() {
  gchar* target = g_file_read_link("/proc/self/exe", nullptr);
  if (!target) return std::nullopt;
  std::string path = target;
  g_free(target);
  return path;
}

}  // namespace platform
