/*
 * Decides whether a page call may run and which scopes come with it, then checks file paths and
 * URLs against those scopes. Acl::check refuses a call on any matching deny grant. Otherwise it
 * gathers the command scopes of every matching allow grant, plus the service's global scopes for
 * "plugin:" operations. fs_scope_path and opener_url_allowed share one deny-before-allow glob
 * test.
 */
#include "host/acl.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace host {

namespace {

// Caps the symbolic links that one normalize_path call follows; the 41st link fails the call,
// which also ends a link loop.
constexpr int kMaxLinks = 40;

bool glob_at(std::string_view p, std::string_view t, bool literal_separator) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      std::size_t stars = 0;
      while (stars < p.size() && p[stars] == '*') ++stars;
      std::string_view rest = p.substr(stars);
      bool crosses = stars >= 2 || !literal_separator;
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(rest, t.substr(i), literal_separator)) return true;
        // This is checked after trying position i, so a single star may end just before a slash
        // but never covers one.
        if (i < t.size() && !crosses && t[i] == '/') return false;
      }
      return false;
    }
    if (t.empty()) return false;
    if (c == '?') {
      if (literal_separator && t.front() == '/') return false;
    } else {
      // A trailing backslash has nothing to escape, so it matches a literal backslash.
      if (c == '\\' && p.size() > 1) {
        p.remove_prefix(1);
        c = p.front();
      }
      if (t.front() != c) return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

// Pushes the components of a path so that the first one is popped first.
void push_components(std::vector<std::string>& pending, std::string_view path) {
  // A leading slash yields an empty first component, and doubled or trailing slashes yield empty
  // ones too; normalize_path skips them.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string join_components(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

// readlink neither adds a terminator nor reports truncation, so a result that fills the buffer is
// read again with twice the room.
std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string glob_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not expanded again.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Whether any {key: glob} object of the list matches the text; `expand` turns a pattern into the glob
// to use, or nothing when the pattern cannot apply.
template <typename Expand>
bool any_matches(const std::vector<Json>& list, const char* key, std::string_view text, bool literal_separator,
                 Expand expand) {
  for (const Json& obj : list) {
    if (!obj.is_object()) continue;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::optional<std::string> pattern = expand(it->template get<std::string>());
    if (pattern && glob_match(*pattern, text, literal_separator)) return true;
  }
  return false;
}

template <typename Expand>
bool scopes_allow(const CallScopes& scopes, const char* key, std::string_view text, bool literal_separator,
                  Expand expand) {
  // A deny from either scope set wins; with no allow object at all, nothing is allowed.
  if (any_matches(scopes.command.deny, key, text, literal_separator, expand) ||
      any_matches(scopes.global.deny, key, text, literal_separator, expand))
    return false;
  return any_matches(scopes.command.allow, key, text, literal_separator, expand) ||
         any_matches(scopes.global.allow, key, text, literal_separator, expand);
}

}  // namespace

std::size_t PermissionTable::allowed_entry_count() const {
  std::size_t n = 0;
  for (const auto& [name, entries] : allowed) n += entries.size();
  return n;
}

std::optional<CallScopes> Acl::check(std::string_view operation, const Caller& caller) const {
  auto entry_matches = [&](const GrantEntry& e) {
    // Grants apply only to local callers, and labels are matched with "*" free to cross slashes.
    if (caller.origin != Origin::Local) return false;
    for (const std::string& w : e.webviews)
      if (glob_match(w, caller.webview_label, false)) return true;
    for (const std::string& w : e.windows)
      if (glob_match(w, caller.window_label, false)) return true;
    return false;
  };

  if (auto denied = table_.denied.find(operation); denied != table_.denied.end())
    for (const GrantEntry& e : denied->second)
      if (entry_matches(e)) return std::nullopt;

  auto allowed = table_.allowed.find(operation);
  if (allowed == table_.allowed.end()) return std::nullopt;
  CallScopes scopes;
  bool any = false;
  for (const GrantEntry& e : allowed->second) {
    if (!entry_matches(e)) continue;
    any = true;
    // A grant without a scope still permits the call, and a scope id missing from the table adds
    // nothing.
    if (!e.scope_id) continue;
    if (auto s = table_.command_scopes.find(*e.scope_id); s != table_.command_scopes.end()) {
      scopes.command.allow.insert(scopes.command.allow.end(), s->second.allow.begin(), s->second.allow.end());
      scopes.command.deny.insert(scopes.command.deny.end(), s->second.deny.begin(), s->second.deny.end());
    }
  }
  if (!any) return std::nullopt;

  constexpr std::string_view prefix = "plugin:";
  if (operation.substr(0, prefix.size()) == prefix) {
    std::string_view rest = operation.substr(prefix.size());
    // For "plugin:fs|read", the global scopes of "fs" are added; without a '|', the whole rest is
    // taken as the service name.
    std::string_view service = rest.substr(0, rest.find('|'));
    if (auto g = table_.global_scopes.find(service); g != table_.global_scopes.end()) scopes.global = g->second;
  }
  return scopes;
}

bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator) {
  return glob_at(pattern, text, literal_separator);
}

std::string downloads_dir() {
  // An unset or empty XDG entry falls back to the home folder.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return std::string(g_get_home_dir()) + "/Downloads";
}

std::optional<std::string> normalize_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> pending;
  push_components(pending, path);
  std::vector<std::string> out;
  int links = 0;
  // Components are popped in path order, and a followed link pushes its target's components in
  // front of the rest. For "/a/l/c" with l linking to "../b", out becomes [a, l], then [a] with
  // "..", "b", "c" pending, and the result is "/b/c".
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
    std::string current = join_components(out);
    struct stat st;
    // lstat, not stat, is used so that the link itself is seen and followed one component at a
    // time.
    if (lstat(current.c_str(), &st) != 0) {
      // Not there (yet): the rest is resolved by name. A name too long is left to the operation,
      // which answers the system's own error for it.
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) continue;
      // Any other failure, such as a folder without search permission, refuses the path.
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    std::optional<std::string> target = read_link(current);
    if (!target || target->empty()) return std::nullopt;
    out.pop_back();
    // An absolute target restarts from the root; a relative one resolves against the link's
    // folder.
    if (target->front() == '/') out.clear();
    push_components(pending, *target);
  }
  return join_components(out);
}

std::optional<std::string> fs_scope_path(std::string_view path, const CallScopes& scopes,
                                         std::string_view downloads, std::string* error) {
  std::optional<std::string> target = normalize_path(path);
  // The Downloads folder is normalised like the target, so a linked Downloads folder still matches
  // the target's resolved path.
  std::optional<std::string> folder = normalize_path(downloads);
  auto expand = [&](const std::string& pattern) -> std::optional<std::string> {
    if (pattern.find("$DOWNLOAD") == std::string::npos) return pattern;
    // Without a known Downloads folder, "$DOWNLOAD/**" must not turn into "/**".
    if (!folder) return std::nullopt;
    return replace_all(pattern, "$DOWNLOAD", glob_escape(*folder));
  };
  // The normalised path is returned, so the caller operates on exactly the path that was checked,
  // with "*" kept from crossing slashes.
  if (target && scopes_allow(scopes, "path", *target, true, expand)) return target;
  if (error) *error = "forbidden path: " + std::string(path);
  return std::nullopt;
}

bool opener_url_allowed(std::string_view url, const CallScopes& scopes) {
  return scopes_allow(scopes, "url", url, false,
                      [](const std::string& pattern) -> std::optional<std::string> { return pattern; });
}

}  // namespace host
