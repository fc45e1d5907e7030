/*
 * Builds the host services as a list of owned objects in a fixed order. Two of them take app
 * callbacks: a second launch's arguments and working directory reach on_second_instance, and
 * shortcut events reach on_shortcut_event.
 */
#include <memory>
#include <vector>

#include "host/services/autostart_service.h"
#include "host/services/clipboard_service.h"
#include "host/services/dialog_service.h"
#include "host/services/fs_service.h"
#include "host/services/global_shortcut_service.h"
#include "host/services/http_service.h"
#include "host/services/opener_service.h"
#include "host/services/positioner_service.h"
#include "host/services/single_instance_service.h"
#include "app/app.h"
#include "app/hotkey.h"

namespace zavri {

std::vector<std::unique_ptr<host::Service>> make_services() {
  std::vector<std::unique_ptr<host::Service>> list;
  // The lambda takes the app, the argument list and the working directory, and forwards all three
  // unchanged to on_second_instance.
  list.push_back(std::make_unique<host::SingleInstanceService>(
      [](host::App& app, std::vector<std::string> args, std::string cwd) { on_second_instance(app, args, cwd); }));
  list.push_back(std::make_unique<host::OpenerService>());
  list.push_back(std::make_unique<host::HttpService>());
  list.push_back(std::make_unique<host::FsService>());
  list.push_back(std::make_unique<host::DialogService>());
  list.push_back(std::make_unique<host::AutostartService>());
  list.push_back(std::make_unique<host::ClipboardService>());
  list.push_back(std::make_unique<host::PositionerService>());
  list.push_back(std::make_unique<host::GlobalShortcutService>(on_shortcut_event));
  return list;
}

}  // namespace zavri
