// parvelin: the desktop application's entry and composition root. It reads the environment,
// builds the Agent, the App service the page calls, the shell (the GTK window, or with
// --headless the JSON-lines shell on stdin and stdout) and the emitter that carries the agent's
// notices to the page and to system notifications, routes dropped files to the agent, starts
// the agent and runs the shell's event loop until the window closes (or the input ends).
//
//   parvelin               the window
//   parvelin --headless    no window: JSON lines (see shell/headless/headless_shell.h)
//   parvelin --automation  the window, drivable by WebKitWebDriver
//   parvelin --autostart   the window, opened minimised (the login's autostart entry runs this)
//   parvelin --version     the version
// PARVELIN_DEBUG=1 copies the page's console messages to the standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "parvelin/version.h"
#include "service/app.h"
#include "service/dispatch.h"
#include "shell/drop.h"
#include "shell/emitter.h"
#include "shell/environment.h"
#include "shell/headless/headless_shell.h"
#include "shell/notifications.h"
#ifdef PV_WITH_GTK
#include "shell/gtk/gtk_shell.h"

// The application icon, a 256 px PNG carried in the program (generated at build time).
extern const unsigned char pv_app_icon[];
extern const std::size_t pv_app_icon_size;
#endif

namespace parvelin {
namespace {

[[noreturn]] void Fatal(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "parvelin: %s\n", text.c_str());
  std::_Exit(1);
}

// Exit ends the process at once: the agent is never stopped; its threads (a poll cycle, an
// upload) end with the process, and every file it writes is replaced atomically.
[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

struct Flags {
  bool headless = false;
  bool automation = false;
  bool autostart = false;
};

// TakeFlags removes this program's own flags from argv (the rest stays for GTK).
Result<Flags> TakeFlags(int* argc, char** argv) {
  Flags flags;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      flags.headless = true;
    } else if (arg == "--automation") {
      flags.automation = true;
    } else if (arg == "--autostart") {
      flags.autostart = true;
    } else if (arg == "--version") {
      std::puts("parvelin " PV_VERSION);
      Exit(0);
    } else if (arg == "--help" || arg == "-h") {
      std::puts("usage: parvelin [--headless | --automation | --autostart | --version]");
      Exit(0);
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
#ifndef PV_WITH_GTK
  if (!flags.headless) return Error("built without the window: run parvelin --headless");
#endif
  return flags;
}

#ifdef PV_WITH_GTK
// WebDataDir is where the window's local storage lives: beside an overridden config.json, so
// that instances with their own configuration keep their own page memory; else
// $XDG_DATA_HOME/parvelin/webview (or ~/.local/share/parvelin/webview).
std::string WebDataDir() {
  const char* config = std::getenv("PARVELIN_CONFIG_FILE");
  if (config != nullptr && *config != '\0') {
    std::string c = config;
    auto slash = c.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : c.substr(0, slash)) + "/webview";
  }
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/parvelin/webview";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/parvelin/webview";
  return {};
}
#endif

}  // namespace

int Main(int argc, char** argv) {
  auto flags = TakeFlags(&argc, argv);
  if (!flags) Fatal(flags.error().Text());

  // 1. The emitter, empty until the window exists.
  auto em = std::make_shared<shell::emitter>();

  // 2. The download folder and the relay URL.
  std::string download_dir = shell::downloadDir();
  shell::Server server = shell::server(PV_DEFAULT_SERVER);

  // 3. The agent: preferences, configuration, held files, upload and download workers.
  std::shared_ptr<agent::Agent> ag =
      agent::Agent::New(download_dir, server.prefill, server.packaged, em);
  agent::Agent* agent = ag.get();

  // 4. The App service; its clipboard hook reaches the shell once that exists.
  std::unique_ptr<shell::Shell> sh;
  service::App app{ag, [&sh](const std::string& text) {
                     if (sh) sh->SetClipboard(text);
                   },
                   [](int64_t) {}};

  // 5-8. The notification service, the page's files, the application and its main window.
  if (flags->headless) {
    sh = std::make_unique<shell::HeadlessShell>(std::cin, std::cout);
  } else {
#ifdef PV_WITH_GTK
    shell::WindowSettings ws;
    ws.position = shell::windowPosition();
    ws.automation = flags->automation;
    ws.minimized = flags->autostart;
    const char* debug = std::getenv("PARVELIN_DEBUG");
    ws.console = debug != nullptr && *debug != '\0' && std::strcmp(debug, "0") != 0;
    ws.data_dir = WebDataDir();
    ws.icon_png = {pv_app_icon, pv_app_icon_size};
    auto gtk = shell::GtkShell::Create(&argc, &argv, ws);
    if (!gtk) Fatal(gtk.error().Text());
    sh = std::move(*gtk);
#endif
  }
  sh->SetCallHandler([&app](std::string_view name, const nlohmann::json& args) {
    return service::Call(app, name, args);
  });

  // 9. Files dropped on a friend or a group row.
  sh->SetDropHandler([agent](const nlohmann::json& paths, const nlohmann::json& attributes) {
    shell::RouteDrop(*agent, paths, attributes);
  });

  // 10. Notifications: the response handler, then the real notifier.
  em->notify = [](const std::string&, const std::string&, const std::string&, bool) {};
  shell::Shell* window = sh.get();
  sh->SetResponseHandler([agent, window](const std::string& action,
                                         const std::map<std::string, std::string>& user_data) {
    shell::HandleResponse(*agent, *window, action, user_data);
  });
  em->notify = shell::makeNotifier(*window);

  // 11. The emitter's window, snapshot and notification switch.
  em->win = window;
  em->state = [agent] { return agent->State(); };
  em->notifyOn = [agent] { return agent->GetNotify(); };

  // 12. From here on the poll loop runs and changes flow to the page.
  agent->Start();

  // 13. The event loop.
  Status st = sh->Run();
  if (!st) Fatal(st.error().Text());
  Exit(0);
}

}  // namespace parvelin

int main(int argc, char** argv) { return parvelin::Main(argc, argv); }
