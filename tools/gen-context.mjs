#!/usr/bin/env node
// Turns manifest/, icons/ and the built page (dist/) into the generated C++ behind build_app_context:
//   page_assets.S    every page file, Brotli-compressed, included as read-only data
//   app_context.cpp  embedded_assets(), build_app_context() with the resolved permission table
//   deployment.cpp   deployment() from TRANSLATE_ENDPOINT, OCR_ENDPOINT, OCR_API_KEY
// Usage: node tools/gen-context.mjs --root <repo> --out <build>/generated [--dist <built page>]
//                                   [--settings <deployment settings file>]
// (--dist overrides the configured page folder, so that each build can carry its own page; without
// --settings the deployment settings come from the environment.)
// The deployment settings are secrets: they go into deployment.cpp only and are never printed.

import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import crypto from "node:crypto";
import { SETTINGS, SettingsError, backendDomain, readSettings } from "./deployment-settings.mjs";

class BuildError extends Error {}
const fail = (message) => {
  throw new BuildError(message);
};

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    if ((key === "--root" || key === "--out" || key === "--dist" || key === "--settings") && i + 1 < argv.length)
      args[key.slice(2)] = argv[++i];
    else fail(`unknown argument ${JSON.stringify(key)}`);
  }
  if (!args.root || !args.out) fail("usage: gen-context.mjs --root <repo> --out <dir>");
  return { root: path.resolve(args.root), out: path.resolve(args.out), dist: args.dist, settings: args.settings };
}

function readJson(file) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch (e) {
    fail(`cannot read ${file}: ${e.message}`);
  }
  try {
    return JSON.parse(text);
  } catch (e) {
    fail(`${file}: ${e.message}`);
  }
}

// Writes only when the content changed, so that unchanged outputs do not trigger recompiles.
function writeIfChanged(file, content, mode) {
  const buf = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
  try {
    if (fs.readFileSync(file).equals(buf)) return;
  } catch {
    // missing: write it
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, buf, mode === undefined ? undefined : { mode });
  if (mode !== undefined) fs.chmodSync(file, mode);
}

// A C++ string literal of any bytes: printable ASCII stays, everything else becomes a 3-digit octal escape.
function cstr(value) {
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(String(value), "utf8");
  let s = '"';
  for (const b of bytes) {
    if (b === 0x5c) s += "\\\\";
    else if (b === 0x22) s += '\\"';
    else if (b >= 0x20 && b < 0x7f) s += String.fromCharCode(b);
    else s += "\\" + b.toString(8).padStart(3, "0");
  }
  return s + '"';
}

// An assembler string for .incbin: only backslash and quote need escaping.
const asmStr = (s) => '"' + s.replace(/[\\"]/g, (c) => "\\" + c) + '"';

// --- configuration --------------------------------------------------------------------------------

// Window-description keys that WindowConfig holds, with their field names and kinds.
const WINDOW_FIELDS = {
  label: ["label", "string"],
  url: ["url", "string"],
  title: ["title", "string"],
  width: ["width", "number"],
  height: ["height", "number"],
  create: ["create", "boolean"],
  center: ["center", "boolean"],
  transparent: ["transparent", "boolean"],
  decorations: ["decorations", "boolean"],
  alwaysOnTop: ["always_on_top", "boolean"],
  skipTaskbar: ["skip_taskbar", "boolean"],
  visible: ["visible", "boolean"],
  focus: ["focus", "boolean"],
  focusable: ["focusable", "boolean"],
  resizable: ["resizable", "boolean"],
  maximizable: ["maximizable", "boolean"],
  minimizable: ["minimizable", "boolean"],
  closable: ["closable", "boolean"],
  fullscreen: ["fullscreen", "boolean"],
  maximized: ["maximized", "boolean"],
  shadow: ["shadow", "boolean"],
  dragDropEnabled: ["drag_drop_enabled", "boolean"],
  alwaysOnBottom: ["always_on_bottom", "boolean"],
  visibleOnAllWorkspaces: ["visible_on_all_workspaces", "boolean"],
  contentProtected: ["content_protected", "boolean"],
  incognito: ["incognito", "boolean"],
  zoomHotkeysEnabled: ["zoom_hotkeys_enabled", "boolean"],
};
// Keys a window description may state that this host has no setting for (their values are its defaults).
const WINDOW_RECORDED = new Set([
  "useHttpsScheme", "theme", "backgroundColor", "devtools", "hiddenTitle", "acceptFirstMouse",
  "browserExtensionsEnabled", "disableInputAccessoryView", "generalAutofillEnabled", "allowLinkPreview",
  "titleBarStyle", "scrollBarStyle",
]);

function parseVersion(text, where) {
  const m = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/.exec(String(text));
  if (!m) fail(`${where}: version ${JSON.stringify(text)} is not of the form major.minor.patch`);
  return m.slice(1, 4).map(Number);
}

function requireString(obj, key, where) {
  if (typeof obj?.[key] !== "string" || obj[key] === "") fail(`${where}: "${key}" must be a non-empty text`);
  return obj[key];
}

function loadConfig(root) {
  const manifestDir = path.join(root, "manifest");
  const file = path.join(manifestDir, "app.json");
  const cfg = readJson(file);
  const where = "manifest/app.json";
  const product = requireString(cfg, "productName", where);
  const version = requireString(cfg, "version", where);
  parseVersion(version, where);
  const identifier = requireString(cfg, "identifier", where);
  const devUrl = requireString(cfg.build, "devUrl", `${where} build`);
  try {
    new URL(devUrl);
  } catch {
    fail(`${where}: build.devUrl is not a URL`);
  }
  const frontendDist = requireString(cfg.build, "frontendDist", `${where} build`);
  if (cfg.app?.security?.csp !== null && cfg.app?.security?.csp !== undefined)
    fail(`${where}: a content-security policy is not supported by this host`);

  const windows = cfg.app?.windows;
  if (!Array.isArray(windows) || windows.length === 0) fail(`${where}: app.windows must list the windows`);
  const windowConfigs = windows.map((w, i) => {
    const wWhere = `${where} app.windows[${i}]`;
    for (const key of Object.keys(w))
      if (!(key in WINDOW_FIELDS) && !WINDOW_RECORDED.has(key)) fail(`${wWhere}: unknown key "${key}"`);
    const fields = {};
    for (const [key, [field, kind]] of Object.entries(WINDOW_FIELDS)) {
      if (typeof w[key] !== kind) fail(`${wWhere}: "${key}" must be a ${kind}`);
      fields[field] = w[key];
    }
    return fields;
  });

  const icons = cfg.bundle?.icon;
  if (!Array.isArray(icons) || icons.some((p) => typeof p !== "string"))
    fail(`${where}: bundle.icon must be a list of file names`);
  for (const icon of icons)
    if (!fs.existsSync(path.join(root, icon))) fail(`${where}: bundle icon ${icon} does not exist`);

  const iconCfg = cfg.defaultWindowIcon ?? {};
  const iconFile = requireString(iconCfg, "file", `${where} defaultWindowIcon`);
  const { width, height } = iconCfg;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || height <= 0)
    fail(`${where}: defaultWindowIcon width and height must be positive whole numbers`);
  let pixels;
  try {
    pixels = fs.readFileSync(path.join(root, iconFile));
  } catch (e) {
    fail(`${where}: cannot read the default window icon: ${e.message}`);
  }
  if (pixels.length !== width * height * 4)
    fail(`${iconFile}: ${pixels.length} bytes, expected ${width * height * 4} (RGBA ${width}x${height})`);

  const pkg = cfg.package ?? {};
  const pkgWhere = `${where} package`;
  const packageInfo = {
    name: requireString(pkg, "name", pkgWhere),
    version: parseVersion(requireString(pkg, "version", pkgWhere), pkgWhere),
    authors: requireString(pkg, "authors", pkgWhere),
    description: requireString(pkg, "description", pkgWhere),
    packageName: requireString(pkg, "packageName", pkgWhere),
  };

  return {
    product, version, identifier, devUrl, frontendDist, icons, windows: windowConfigs,
    icon: { pixels, width, height }, packageInfo,
    distDir: path.resolve(manifestDir, frontendDist),
  };
}

// --- page assets ----------------------------------------------------------------------------------

function walk(dir, rel = "") {
  const out = [];
  for (const ent of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const r = rel ? `${rel}/${ent.name}` : ent.name;
    if (ent.isDirectory()) out.push(...walk(dir, r));
    else if (ent.isFile()) out.push(r);
  }
  return out;
}

function buildAssets(distDir, out) {
  if (!fs.existsSync(path.join(distDir, "index.html"))) fail(`${distDir}/index.html is missing: build the page first`);
  const files = walk(distDir).sort();
  // The script module is the one the HTML document loads; the chunks it imports are served beside it.
  const html = fs.readFileSync(path.join(distDir, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="\/(assets\/[^"/]+\.js)"/g)].map((m) => m[1]);
  if (scripts.length !== 1 || !files.includes(scripts[0]))
    fail(`expected index.html to load one script module under ${distDir}/assets, found ${scripts.length}`);
  const assets = files.map((rel, index) => {
    const bytes = fs.readFileSync(path.join(distDir, rel));
    const compressed = zlib.brotliCompressSync(bytes, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    });
    const brFile = path.join(out, "assets", rel + ".br");
    writeIfChanged(brFile, compressed);
    return { key: "/" + rel, symbol: `zavri_asset_${index}`, brFile, size: bytes.length, compressed: compressed.length };
  });
  const script = fs.readFileSync(path.join(distDir, scripts[0]));
  const scriptHash = `'sha256-${crypto.createHash("sha256").update(script).digest("base64")}'`;
  return { assets, scriptHash };
}

function pageAssetsAsm(assets) {
  let s = "/* Generated by tools/gen-context.mjs: the page files, Brotli-compressed. Do not edit. */\n";
  s += "\t.section .rodata\n";
  for (const a of assets) {
    s += `\n/* ${a.key.replace(/\*\//g, "* /")} */\n`;
    s += `\t.globl ${a.symbol}\n\t.type ${a.symbol}, @object\n\t.balign 16\n`;
    s += `${a.symbol}:\n\t.incbin ${asmStr(a.brFile)}\n${a.symbol}_end:\n`;
    s += `\t.size ${a.symbol}, ${a.symbol}_end - ${a.symbol}\n`;
    s += `\t.globl ${a.symbol}_size\n\t.type ${a.symbol}_size, @object\n\t.balign 8\n`;
    s += `${a.symbol}_size:\n\t.quad ${a.symbol}_end - ${a.symbol}\n\t.size ${a.symbol}_size, 8\n`;
  }
  s += '\n\t.section .note.GNU-stack,"",@progbits\n';
  return s;
}

// --- permissions ----------------------------------------------------------------------------------

// Replaces ${NAME} placeholders in every text of a scope value.
function substitute(value, vars, where) {
  if (typeof value === "string")
    return value.replace(/\$\{([A-Z_]+)\}/g, (_, name) => {
      if (!(name in vars)) fail(`${where}: unknown placeholder \${${name}}`);
      return vars[name];
    });
  if (Array.isArray(value)) return value.map((v) => substitute(v, vars, where));
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v, vars, where)]));
  return value;
}

// Scope objects with their placeholders filled in. An object naming a setting that is empty is left
// out: "https://*.${BACKEND_DOMAIN}/*" without a domain would read "https://*./*", which is no scope.
function substituteScopes(list, vars, where) {
  const empty = Object.keys(vars).filter((k) => vars[k] === "");
  return list
    .filter((obj) => !empty.some((k) => JSON.stringify(obj).includes("${" + k + "}")))
    .map((obj) => substitute(obj, vars, where));
}

function checkScopeList(list, where) {
  if (list === undefined) return [];
  if (!Array.isArray(list) || list.some((o) => !o || typeof o !== "object" || Array.isArray(o)))
    fail(`${where}: scope entries must be objects`);
  return list;
}

// Resolves the grants of manifest/capabilities/*.json against manifest/catalogue.json.
function resolvePermissions(catalogue, capabilities, vars) {
  const allowed = new Map(); // operation name -> [entry]
  const denied = new Map();
  const commandScopes = []; // scope id = index + 1
  const globalScopes = new Map(); // service -> { allow, deny }
  const seenGlobal = new Set();

  // The permissions a grant identifier stands for (sets expanded), each with its service.
  function expand(id, from, where, stack = []) {
    const colon = id.indexOf(":");
    const service = colon >= 0 ? id.slice(0, colon) : from;
    const name = colon >= 0 ? id.slice(colon + 1) : id;
    if (!service) fail(`${where}: permission "${id}" must name its service ("<service>:<permission>")`);
    const full = `${service}:${name}`;
    if (stack.includes(full)) fail(`${where}: permission set "${full}" contains itself`);
    const entry = catalogue[service];
    const set = entry?.sets?.[name];
    const perm = entry?.permissions?.[name];
    if (set) return set.flatMap((member) => expand(member, service, where, [...stack, full]));
    if (perm) return [{ service, name: full, perm }];
    fail(`${where}: unknown permission "${full}"`);
  }

  const addEntry = (map, op, entry) => {
    if (!map.has(op)) map.set(op, []);
    map.get(op).push(entry);
  };

  for (const { file, cap } of capabilities) {
    const where = file;
    if (!Array.isArray(cap.windows) || cap.windows.some((w) => typeof w !== "string" || !w))
      fail(`${where}: "windows" must list window label patterns`);
    const webviews = cap.webviews ?? [];
    if (!Array.isArray(webviews) || webviews.some((w) => typeof w !== "string" || !w))
      fail(`${where}: "webviews" must list web-view label patterns`);
    if (cap.local !== true) fail(`${where}: only grants to the program's own (local) pages are supported`);
    if (!Array.isArray(cap.permissions)) fail(`${where}: "permissions" must be a list`);

    for (const grant of cap.permissions) {
      const id = typeof grant === "string" ? grant : grant?.identifier;
      if (typeof id !== "string") fail(`${where}: a grant must be a permission name or an object with "identifier"`);
      const perms = expand(id, "", where);
      const grantScope =
        typeof grant === "object"
          ? {
              allow: substituteScopes(checkScopeList(grant.allow, `${where} ${id}`), vars, where),
              deny: substituteScopes(checkScopeList(grant.deny, `${where} ${id}`), vars, where),
            }
          : null;

      // One entry per operation and grant, however many of the grant's permissions name it.
      const allowOps = [];
      const denyOps = [];
      for (const { service, name, perm } of perms) {
        const ops = [...(perm.allow ?? []), ...(perm.deny ?? [])];
        if (ops.some((op) => typeof op !== "string" || !op)) fail(`catalogue ${name}: operations must be names`);
        if (perm.scope) {
          if (ops.length) fail(`catalogue ${name}: a permission holds either operations or a scope, not both`);
          const g = globalScopes.get(service) ?? { allow: [], deny: [] };
          for (const kind of ["allow", "deny"])
            for (const obj of checkScopeList(perm.scope[kind], `catalogue ${name}`)) {
              const key = `${service}\0${kind}\0${JSON.stringify(obj)}`;
              if (seenGlobal.has(key)) continue;
              seenGlobal.add(key);
              g[kind].push(obj);
            }
          globalScopes.set(service, g);
        }
        for (const op of perm.allow ?? []) {
          const full = `plugin:${service}|${op}`;
          if (!allowOps.includes(full)) allowOps.push(full);
        }
        for (const op of perm.deny ?? []) {
          const full = `plugin:${service}|${op}`;
          if (!denyOps.includes(full)) denyOps.push(full);
        }
      }
      if (grantScope && allowOps.length === 0) fail(`${where}: ${id} grants no operation to attach its scope to`);

      for (const op of allowOps) {
        let scopeId = null;
        if (grantScope) {
          commandScopes.push({ op, ...grantScope });
          scopeId = commandScopes.length;
        }
        addEntry(allowed, op, { windows: cap.windows, webviews, scopeId });
      }
      for (const op of denyOps) addEntry(denied, op, { windows: cap.windows, webviews, scopeId: null });
    }
  }

  const sorted = (map) => new Map([...map.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  return { allowed: sorted(allowed), denied: sorted(denied), commandScopes, globalScopes };
}

function loadPermissions(root, vars) {
  const catalogue = readJson(path.join(root, "manifest", "catalogue.json"));
  const capDir = path.join(root, "manifest", "capabilities");
  const files = fs.existsSync(capDir) ? fs.readdirSync(capDir).filter((f) => f.endsWith(".json")).sort() : [];
  if (files.length === 0) fail("manifest/capabilities holds no grants");
  const capabilities = files.map((f) => ({
    file: `manifest/capabilities/${f}`,
    cap: readJson(path.join(capDir, f)),
  }));
  return resolvePermissions(catalogue, capabilities, vars);
}

// --- deployment -----------------------------------------------------------------------------------

function loadSettings(file) {
  if (file) return readSettings(file);
  return Object.fromEntries(SETTINGS.map((n) => [n, process.env[n] ?? ""]));
}

// --- C++ output -----------------------------------------------------------------------------------

const cppList = (items) => `{${items.map(cstr).join(", ")}}`;
const cppJson = (obj) => `host::Json::parse(${cstr(JSON.stringify(obj))})`;
const cppScopeSet = ({ allow, deny }) =>
  `host::ScopeSet{{${allow.map(cppJson).join(", ")}}, {${deny.map(cppJson).join(", ")}}}`;

function appContextCpp(cfg, page, perms) {
  const L = [];
  L.push("// Generated by tools/gen-context.mjs from manifest/, icons/ and the built page. Do not edit.");
  L.push("#include <cstddef>", "#include <cstdint>", "#include <memory>", "#include <optional>", "#include <utility>", "");
  L.push('#include "host/acl.h"', '#include "host/context.h"', "");
  L.push('extern "C" {');
  for (const a of page.assets)
    L.push(`extern const std::uint8_t ${a.symbol}[];`, `extern const std::size_t ${a.symbol}_size;`);
  L.push("}", "", "namespace {", "");
  const px = cfg.icon.pixels;
  L.push(`// ${cfg.icon.width}x${cfg.icon.height} RGBA, straight alpha, rows top to bottom.`);
  L.push(`constexpr std::uint8_t kDefaultIcon[${px.length}] = {`);
  for (let i = 0; i < px.length; i += 16) L.push("    " + [...px.subarray(i, i + 16)].join(", ") + ",");
  L.push("};", "");

  L.push("host::PermissionTable permission_table() {", "  host::PermissionTable t;");
  const entryCpp = (e) =>
    `host::GrantEntry{${cppList(e.windows)}, ${cppList(e.webviews)}, ${e.scopeId === null ? "std::nullopt" : e.scopeId + "u"}}`;
  for (const [kind, map] of [["allowed", perms.allowed], ["denied", perms.denied]])
    for (const [op, entries] of map)
      for (const e of entries) L.push(`  t.${kind}[${cstr(op)}].push_back(${entryCpp(e)});`);
  perms.commandScopes.forEach((s, i) => L.push(`  t.command_scopes[${i + 1}u] = ${cppScopeSet(s)};  // ${s.op.replace(/[^\x20-\x7e]/g, "?")}`));
  for (const [service, s] of perms.globalScopes) L.push(`  t.global_scopes[${cstr(service)}] = ${cppScopeSet(s)};`);
  L.push("  return t;", "}", "", "}  // namespace", "", "namespace host {", "");

  L.push("AssetTable embedded_assets() {");
  L.push("  static const Asset kAssets[] = {");
  for (const a of page.assets) L.push(`      {${cstr(a.key)}, ${a.symbol}, ${a.symbol}_size, ${a.size}},`);
  L.push("  };");
  L.push(`  return AssetTable(kAssets, ${cstr(page.scriptHash)});`, "}", "");

  L.push("AppContext build_app_context(AssetTable assets) {", "  AppContext c;");
  L.push(`  c.product_name = ${cstr(cfg.product)};`);
  L.push(`  c.version = ${cstr(cfg.version)};`);
  L.push(`  c.identifier = ${cstr(cfg.identifier)};`);
  L.push(`  c.dev_url = ${cstr(cfg.devUrl)};`);
  L.push(`  c.frontend_dist = ${cstr(cfg.frontendDist)};`);
  L.push(`  c.bundle_icons = ${cppList(cfg.icons)};`);
  const p = cfg.packageInfo;
  L.push(`  c.package.name = ${cstr(p.name)};`);
  L.push(`  c.package.version = Version{${p.version.map((n) => n + "u").join(", ")}};`);
  L.push(`  c.package.authors = ${cstr(p.authors)};`);
  L.push(`  c.package.description = ${cstr(p.description)};`);
  L.push(`  c.package.crate_name = ${cstr(p.packageName)};`);
  for (const w of cfg.windows) {
    L.push("  {", "    WindowConfig w;");
    for (const [field, value] of Object.entries(w)) {
      const v = typeof value === "string" ? cstr(value) : typeof value === "number" ? (Number.isInteger(value) ? value.toFixed(1) : String(value)) : String(value);
      L.push(`    w.${field} = ${v};`);
    }
    L.push("    c.windows.push_back(std::move(w));", "  }");
  }
  L.push("  c.default_icon = kDefaultIcon;");
  L.push(`  c.default_icon_width = ${cfg.icon.width};`);
  L.push(`  c.default_icon_height = ${cfg.icon.height};`);
  L.push("  c.assets = std::move(assets);");
  L.push("  c.authority = std::make_shared<const Acl>(permission_table());");
  L.push("  return c;", "}", "", "}  // namespace host", "");
  return L.join("\n");
}

function deploymentCpp(env, domain) {
  return [
    "// Generated by tools/gen-context.mjs from the build's deployment settings. Do not edit or publish.",
    '#include "host/deployment.h"',
    "",
    "namespace host {",
    "",
    "const Deployment& deployment() {",
    "  static const Deployment d{",
    `      ${cstr(env.TRANSLATE_ENDPOINT ?? "")},`,
    `      ${cstr(domain)},`,
    `      ${cstr(env.OCR_ENDPOINT ?? "")},`,
    `      ${cstr(env.OCR_API_KEY ?? "")},`,
    "  };",
    "  return d;",
    "}",
    "",
    "}  // namespace host",
    "",
  ].join("\n");
}

function main() {
  const { root, out, dist, settings: settingsFile } = parseArgs(process.argv.slice(2));
  const cfg = loadConfig(root);
  const settings = loadSettings(settingsFile);
  const domain = backendDomain(settings.TRANSLATE_ENDPOINT ?? "");
  const perms = loadPermissions(root, { BACKEND_DOMAIN: domain });
  fs.mkdirSync(out, { recursive: true });
  const page = buildAssets(dist ? path.resolve(dist) : cfg.distDir, out);
  writeIfChanged(path.join(out, "page_assets.S"), pageAssetsAsm(page.assets));
  writeIfChanged(path.join(out, "app_context.cpp"), appContextCpp(cfg, page, perms));
  writeIfChanged(path.join(out, "deployment.cpp"), deploymentCpp(settings, domain), 0o600);
  const entries = [...perms.allowed.values()].reduce((n, e) => n + e.length, 0);
  console.log(
    `gen-context: ${page.assets.length} page files, ${perms.allowed.size} operations, ${entries} grant entries, ` +
      `${perms.commandScopes.length} command scopes`,
  );
}

try {
  main();
} catch (e) {
  if (!(e instanceof BuildError) && !(e instanceof SettingsError)) throw e;
  console.error(`gen-context: ${e.message}`);
  process.exit(1);
}
