#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/authority.h"
#include "host/invoke.h"

namespace host {

// One grant of an operation. Grants are for the program's own (local) pages only; the call must come
// from a window whose label matches one window pattern or a web view whose label matches one web-view
// pattern.
struct GrantEntry {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<unsigned> scope_id;  // command scope of this grant, if any
};

// The resolved permission table, generated from manifest/ at build time.
struct PermissionTable {
  using Entries = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
  Entries allowed;  // by operation name ("plugin:<svc>|<op>"), ordered by name
  Entries denied;
  std::map<unsigned, ScopeSet> command_scopes;                   // by scope id
  std::map<std::string, ScopeSet, std::less<>> global_scopes;  // by service name

  std::size_t allowed_entry_count() const;
};

// The runtime permission check. Immutable after construction, so concurrent checks need no lock.
class Acl final : public Authority {
 public:
  explicit Acl(PermissionTable table) : table_(std::move(table)) {}
  std::optional<CallScopes> check(std::string_view operation, const Caller& caller) const override;
  const PermissionTable& table() const { return table_; }

 private:
  PermissionTable table_;
};

// Glob match: "*" any run of characters, "**" any run including "/", "?" one character, "\" takes the
// next character literally. With literal_separator, "*" and "?" do not match "/".
bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator);

// The user's Downloads folder (XDG download directory, else ~/Downloads).
std::string downloads_dir();

// An absolute path with "." and ".." resolved and symbolic links followed for the part that exists
// (the rest is resolved by name). nullopt for a relative path, a link loop or an unreadable folder.
std::optional<std::string> normalize_path(std::string_view path);

// Applies the fs scopes ({"path": glob}, "$DOWNLOAD" = the Downloads folder) to a target path. Returns
// the normalised path to operate on, or nullopt with *error = "forbidden path: " + path.
std::optional<std::string> fs_scope_path(std::string_view path, const CallScopes& scopes,
                                         std::string_view downloads, std::string* error);

// Whether the opener's scopes ({"url": glob}) allow opening this URL.
bool opener_url_allowed(std::string_view url, const CallScopes& scopes);

}  // namespace host
