#pragma once
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"

namespace zavri {

// The program's entry: runs the application and never returns.
[[noreturn]] void process_entry();
[[noreturn]] void run_app();

// The set-up step, run once right after `main` has been created.
std::optional<std::string> setup_app(host::App& app);

// Keeps `main` alive: a close request hides it instead.
void on_main_window_event(host::Window& main, host::WindowEvent& event);

// A second start of the program handed over to this one.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The tray icon with its one-item menu (the first set-up step).
std::optional<std::string> build_tray(host::App& app);
void on_tray_icon_click();
void on_tray_menu_event(host::App& app, const std::string& id);

// The host services, in the order in which they are registered and started.
std::vector<std::unique_ptr<host::Service>> make_services();

// The path to name when the HTTP service cannot start: the per-user data folder unless it is a folder
// this process can write in, else the cookie file inside it.
std::string data_path_at_fault(const std::string& data_dir);

// Builds the application context on a thread with an 8 MiB stack and waits for it.
host::AppContext build_context_on_big_stack();

}  // namespace zavri
