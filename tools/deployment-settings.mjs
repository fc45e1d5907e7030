#!/usr/bin/env node
// The build's deployment settings (the translation endpoint and access token, the OCR endpoint and key)
// live in one file of the build folder, private to the user, and nowhere else: not in the CMake cache,
// not in build.ninja, not on a command line.
//
//   node tools/deployment-settings.mjs save <file>
//       merges the settings present in the environment into <file> (created 0600), checks them, and
//       prints nothing of their values
//   node tools/deployment-settings.mjs run <file> -- <command> [args...]
//       runs the command with the settings of <file> in its environment

import fs from "node:fs";
import path from "node:path";
import net from "node:net";
import url from "node:url";
import { spawnSync } from "node:child_process";

export const SETTINGS = ["TRANSLATE_ENDPOINT", "SUPABASE_ANON_KEY", "OCR_ENDPOINT", "OCR_API_KEY"];
const PSL_FILE = "/usr/share/publicsuffix/public_suffix_list.dat";

export class SettingsError extends Error {}

// Common public suffixes, for machines without the public suffix list.
const COMMON_SUFFIXES = `
com net org edu gov mil int info biz name pro mobi app dev io co ai me tv cc us uk eu de fr nl be ch at
it es pt se no dk fi is ie pl cz sk hu ro bg gr ru ua by kz cn jp kr tw hk sg in id my th vn ph au nz
ca mx br ar cl pe za ng eg tr il ae sa ir
co.uk org.uk ac.uk gov.uk me.uk ltd.uk plc.uk net.uk
com.au net.au org.au edu.au gov.au co.nz org.nz net.nz co.jp ne.jp or.jp ac.jp go.jp co.kr or.kr
com.cn net.cn org.cn gov.cn edu.cn com.hk org.hk com.tw org.tw com.sg com.my co.in net.in org.in
co.id com.br net.br org.br com.mx com.ar co.za com.tr co.il com.ua com.ru
`.split(/\s+/).filter(Boolean);

let suffixRules = null;

// The ICANN section of the public suffix list: the suffixes under which anyone may register a name.
// Suffixes that companies run for their customers (the list's private section) are not refused.
function loadSuffixRules() {
  if (suffixRules) return suffixRules;
  const rules = { exact: new Set(), wildcard: new Set(), exception: new Set() };
  let text = null;
  try {
    text = fs.readFileSync(PSL_FILE, "utf8");
  } catch {
    // fall back to the common suffixes
  }
  const lines = text ? text.split("\n") : COMMON_SUFFIXES;
  let icann = !text;
  for (const raw of lines) {
    const line = raw.trim();
    if (line.includes("===BEGIN ICANN DOMAINS===")) icann = true;
    if (line.includes("===END ICANN DOMAINS===")) icann = false;
    if (!icann || !line || line.startsWith("//")) continue;
    const rule = line.split(/\s/)[0];
    if (rule.startsWith("!")) rules.exception.add(url.domainToASCII(rule.slice(1)));
    else if (rule.startsWith("*.")) rules.wildcard.add(url.domainToASCII(rule.slice(2)));
    else rules.exact.add(url.domainToASCII(rule));
  }
  suffixRules = rules;
  return rules;
}

export function isPublicSuffix(domain) {
  const rules = loadSuffixRules();
  if (rules.exception.has(domain)) return false;
  if (rules.exact.has(domain)) return true;
  const dot = domain.indexOf(".");
  return dot > 0 && rules.wildcard.has(domain.slice(dot + 1));
}

// The back-end's domain: the translation endpoint's host without its first label. The page may reach
// every HTTPS host under it, so it must be a domain of the back-end's own, not a suffix that anyone can
// register under, nor part of an address.
export function backendDomain(endpoint) {
  if (!endpoint) return "";
  let parsed;
  try {
    parsed = new URL(endpoint);
  } catch {
    throw new SettingsError("TRANSLATE_ENDPOINT is not a URL");
  }
  const host = parsed.hostname;
  if (host.startsWith("[") || net.isIP(host))
    throw new SettingsError(
      "TRANSLATE_ENDPOINT names its host by an IP address; the page's scope is made from the endpoint's " +
        "domain, so give the host by name (<function host>.<back-end domain>)",
    );
  const domain = host.split(".").slice(1).join(".");
  const refuse = (why) => {
    throw new SettingsError(
      `TRANSLATE_ENDPOINT's domain "${domain}" ${why}: the page's scope "https://*.${domain}/*" would ` +
        "grant sites that are not the back-end's. Give an endpoint whose host is one label in front of " +
        "the back-end's own domain",
    );
  };
  if (!domain) refuse("is empty (the host has a single label)");
  if (!domain.includes(".") && domain !== "localhost") refuse("is a top-level domain");
  if (isPublicSuffix(domain)) refuse("is a public suffix");
  return domain;
}

export function readSettings(file) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch (e) {
    if (e.code === "ENOENT") return {};
    throw new SettingsError(`cannot read ${file}: ${e.code ?? e.message}`);
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new SettingsError(`${file} is not a settings file`);
  }
  const out = {};
  for (const name of SETTINGS) if (typeof data?.[name] === "string") out[name] = data[name];
  return out;
}

// Written to a private temporary file first, so that the settings are never readable by others.
function writePrivate(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const tmp = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(tmp, "wx", 0o600);
  try {
    fs.fchmodSync(fd, 0o600);
    fs.writeSync(fd, text);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, file);
}

export function saveSettings(file, env) {
  const settings = { ...Object.fromEntries(SETTINGS.map((n) => [n, ""])), ...readSettings(file) };
  for (const name of SETTINGS) if (typeof env[name] === "string") settings[name] = env[name];
  backendDomain(settings.TRANSLATE_ENDPOINT);
  const text = JSON.stringify(settings, null, 2) + "\n";
  let old = null;
  try {
    old = fs.readFileSync(file, "utf8");
  } catch {
    // none yet
  }
  // Unchanged settings leave the file alone, so that nothing that depends on it is rebuilt.
  if (old !== text) writePrivate(file, text);
  else fs.chmodSync(file, 0o600);
  return settings;
}

function main(argv) {
  const [verb, file, ...rest] = argv;
  if (verb === "save" && file && rest.length === 0) {
    saveSettings(file, process.env);
    return 0;
  }
  if (verb === "run" && file && rest[0] === "--" && rest.length > 1) {
    const env = { ...process.env, ...readSettings(file) };
    const r = spawnSync(rest[1], rest.slice(2), { stdio: "inherit", env });
    if (r.error) throw new SettingsError(`cannot run ${rest[1]}: ${r.error.message}`);
    return r.status ?? 1;
  }
  throw new SettingsError("usage: deployment-settings.mjs save <file> | run <file> -- <command> [args...]");
}

if (process.argv[1] && path.resolve(process.argv[1]) === url.fileURLToPath(import.meta.url)) {
  try {
    process.exit(main(process.argv.slice(2)));
  } catch (e) {
    if (!(e instanceof SettingsError)) throw e;
    console.error(`deployment settings: ${e.message}`);
    process.exit(1);
  }
}
