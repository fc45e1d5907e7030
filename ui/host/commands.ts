// The program's own commands. Each rejects with the command's error text.
import { invoke } from "./core";

/** Replaces the global hotkey by `accelerator`. */
export function setHotkey(accelerator: string): Promise<void> {
  return invoke("set_hotkey", { accelerator });
}

export function readTextFile(path: string): Promise<string> {
  return invoke<string>("read_text_file", { path });
}

/** The text recognised in the image file. */
export function ocrImage(path: string): Promise<string> {
  return invoke<string>("ocr_image", { path });
}
