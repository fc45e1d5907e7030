// Host service operations the pop-up page uses, one wrapper per operation. Each rejects with the
// host's error text, like `invoke`.
import { invoke } from "./core";

/** The host's directory number for the user's Downloads folder (path and fs operations). */
export const DOWNLOAD_DIR = 7;

export function hideWindow(label: string): Promise<void> {
  return invoke("plugin:window|hide", { label });
}

export function autostartIsEnabled(): Promise<boolean> {
  return invoke<boolean>("plugin:autostart|is_enabled", {});
}

export function autostartEnable(): Promise<void> {
  return invoke("plugin:autostart|enable", {});
}

export function autostartDisable(): Promise<void> {
  return invoke("plugin:autostart|disable", {});
}

export function writeClipboardText(text: string): Promise<void> {
  return invoke("plugin:clipboard-manager|write_text", { text });
}

export interface FileFilter {
  name: string;
  /** Extensions without the dot. */
  extensions: string[];
}

/** The system's open-file dialog for one file: its path, or null when cancelled. */
export function openFileDialog(filter: FileFilter): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", {
    options: { multiple: false, filters: [filter] },
  });
}

export function resolveDownloadDir(): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory: DOWNLOAD_DIR });
}

export function joinPath(paths: string[]): Promise<string> {
  return invoke<string>("plugin:path|join", { paths });
}

/** Writes `data` (Base64 of the bytes) as `name` inside the Downloads folder. */
export function writeDownloadFile(name: string, data: string): Promise<void> {
  return invoke("plugin:fs|write_file", { path: name, data, options: { baseDir: DOWNLOAD_DIR } });
}

/** Opens the file manager at the file's folder with the file selected. */
export function revealItemInDir(path: string): Promise<void> {
  return invoke("plugin:opener|reveal_item_in_dir", { paths: [path] });
}
