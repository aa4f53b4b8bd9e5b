#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/json.h"
#include "frontend/files.h"
#include "shell/gtk/glib_util.h"
#include "shell/gtk/x11_time.h"
#include "shell/tasks.h"

namespace parvelin::shell {

using gtkutil::As;
using gtkutil::Connect;
using gtkutil::GErr;
using gtkutil::GObj;
using gtkutil::GStr;
using gtkutil::RunOnMain;
using nlohmann::json;

namespace {

constexpr const char* kStartURI = "app://app/index.html";
constexpr const char* kHandlerName = "pv";
constexpr const char* kUriList = "text/uri-list";

std::string Dump(const json& j) { return DumpLossy(j); }

int ClampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN / 2, INT_MAX / 2));
}

// ---- The "app" URI scheme: the page's files from the program. ----

void ServeApp(WebKitURISchemeRequest* request, gpointer /*data*/) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const frontend::File* file = frontend::Find(path);
  if (file == nullptr) {
    GErr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  GObj<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr));
  GObj<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->bytes.size())));
  std::string type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- JavaScript calls into the page. ----

using JSDone = std::function<void(JSCValue*)>;

// CallPage runs `body` as the body of an async function in the page with `args` (an a{sv}
// dictionary whose keys become local variables); done, when set, gets the result (nullptr when
// the call failed).
void CallPage(WebKitWebView* view, const char* body, GVariant* args, JSDone done) {
  auto box = std::make_unique<JSDone>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<JSDone> fn(static_cast<JSDone*>(p));
        GError* raw = nullptr;
        GObj<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            As<WebKitWebView>(source), result, &raw));
        GErr err(raw);
        if (*fn) (*fn)(value.get());
      },
      box.release());
}

GVariant* Dict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [k, v] : entries) g_variant_builder_add(&b, "{sv}", k, v);
  return g_variant_builder_end(&b);
}

// TimeOfToken is the time stamp at the end of an X11 activation token ("..._TIME1234"), or
// GDK_CURRENT_TIME.
guint32 TimeOfToken(const std::string& token) {
  size_t at = token.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  return static_cast<guint32>(std::strtoul(token.c_str() + at + 5, nullptr, 10));
}

bool OffersUriList(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* l = gdk_drag_context_list_targets(ctx); l != nullptr; l = l->next) {
    if (static_cast<GdkAtom>(l->data) == uri_list) return true;
  }
  return false;
}

// IsDesktopFileDrag: files dragged in from outside (a drag inside the page has a source widget
// and stays WebKit's).
bool IsDesktopFileDrag(GdkDragContext* ctx) {
  return gtk_drag_get_source_widget(ctx) == nullptr && OffersUriList(ctx);
}

}  // namespace

// PendingDrop is a desktop drop under way: the target is read from the page when the drop
// happens and the paths arrive later with the drag data; the files go out once both are known.
struct PendingDrop {
  std::optional<json> attributes;  // null when dropped beside every target
  std::optional<json> paths;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  WindowSettings settings;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Kept for the life of the window (automation talks to the context).
  GObj<WebKitWebsiteDataManager> data_manager;
  GObj<WebKitWebContext> context;
  GObj<WebKitUserContentManager> content;
  std::shared_ptr<PendingDrop> pending_drop;  // between drag-drop and drag-data-received
  guint leave_source = 0;                     // the page's drag end, scheduled by drag-leave
  std::map<std::string, GObj<NotifyNotification>> notifications;  // by held file id
  // The activation token of the notification last clicked; ShowWindow uses it up.
  std::string activation_token;
  Tasks tasks;
  // Notifications are sent one at a time off the main loop: the D-Bus call waits for the
  // notification service, which may be slow to answer.
  Tasks notifier{1};

  // ---- Page calls. ----

  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    json msg;
    if (jsc_value_is_string(value)) {
      GStr text(jsc_value_to_string(value));
      msg = json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
    }
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    std::string name = msg["name"].get<std::string>();
    json args = msg.value("args", json::array());
    webkit_script_message_reply_ref(reply);
    // The answer is made in the message's own JavaScript context. (A context of our own would
    // start JavaScriptCore's remote inspector in this process and break automation.)
    auto* js = As<JSCContext>(g_object_ref(jsc_value_get_context(value)));
    impl->tasks.Post([impl, reply, js, name = std::move(name), args = std::move(args)] {
      const CallHandler& call = impl->self->call_;
      Result<std::string> r = call ? call(name, args) : Result<std::string>(Error("no service"));
      std::string answer = r ? "{\"result\":" + *r + "}" : Dump({{"error", r.error().Text()}});
      RunOnMain([reply, js, answer = std::move(answer)] {
        GObj<JSCContext> context(js);
        GObj<JSCValue> v(jsc_value_new_string(context.get(), answer.c_str()));
        webkit_script_message_reply_return_value(reply, v.get());
        webkit_script_message_reply_unref(reply);
      });
    });
    return TRUE;
  }

  // ---- Desktop file drags. ----

  // The page hears of a desktop drag on each motion (dragOver marks the target and tells the
  // page the drag is in) and when it ends: drag-leave schedules the end, since GTK sends it just
  // before drag-drop, whose target must still be read from the page as it was.
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                               gpointer data) {
    if (!IsDesktopFileDrag(ctx)) return FALSE;
    auto* impl = static_cast<Impl*>(data);
    impl->CancelLeave();
    g_object_ref(ctx);
    CallPage(impl->view, "return window.__pvNative ? window.__pvNative.dragOver(x, y) : false;",
             Dict({{"x", g_variant_new_int32(x)}, {"y", g_variant_new_int32(y)}}),
             [ctx, time](JSCValue* hit) {
               bool on_target = hit != nullptr && jsc_value_to_boolean(hit);
               gdk_drag_status(ctx, on_target ? GDK_ACTION_COPY : GdkDragAction{}, time);
               g_object_unref(ctx);
             });
    return TRUE;
  }

  static void OnDragLeave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    if (!IsDesktopFileDrag(ctx)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    auto* impl = static_cast<Impl*>(data);
    impl->CancelLeave();
    impl->leave_source = g_idle_add(
        +[](gpointer d) -> gboolean {
          auto* self = static_cast<Impl*>(d);
          self->leave_source = 0;
          CallPage(self->view, "if (window.__pvNative) window.__pvNative.dragLeave();", nullptr,
                   {});
          return G_SOURCE_REMOVE;
        },
        impl);
  }

  void CancelLeave() {
    if (leave_source != 0) g_source_remove(leave_source);
    leave_source = 0;
  }

  static gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                             gpointer data) {
    if (!IsDesktopFileDrag(ctx)) return FALSE;
    auto* impl = static_cast<Impl*>(data);
    impl->CancelLeave();
    auto drop = std::make_shared<PendingDrop>();
    impl->pending_drop = drop;
    // The target under the pointer now, before the data arrives: a snapshot drawn meanwhile may
    // put another row at this point.
    CallPage(impl->view, "return window.__pvNative ? window.__pvNative.dropTarget(x, y) : null;",
             Dict({{"x", g_variant_new_int32(x)}, {"y", g_variant_new_int32(y)}}),
             [impl, drop](JSCValue* record) {
               json attributes;  // null: not dropped on a target
               if (record != nullptr && jsc_value_is_string(record)) {
                 GStr text(jsc_value_to_string(record));
                 json r = json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
                 if (r.is_object()) attributes = r.value("attributes", json());
               }
               drop->attributes = std::move(attributes);
               impl->Deliver(*drop);
             });
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
  }

  static void OnDragDataReceived(GtkWidget* widget, GdkDragContext* ctx, gint, gint,
                                 GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->pending_drop) return;  // WebKit asked for this data itself
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::shared_ptr<PendingDrop> drop = std::move(impl->pending_drop);
    impl->pending_drop.reset();
    json paths = json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u != nullptr; ++u) {
        GStr path(g_filename_from_uri(*u, nullptr, nullptr));  // file: URIs only
        if (path) paths.push_back(std::string(path.get()));
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    drop->paths = std::move(paths);
    impl->Deliver(*drop);
  }

  // Deliver hands a drop to the drop handler once its target and its paths are both known.
  void Deliver(PendingDrop& drop) {
    if (!drop.attributes || !drop.paths || drop.paths->empty()) return;
    const DropHandler& handler = self->drop_;
    if (!handler) return;
    tasks.Post([&handler, paths = *drop.paths, attributes = *drop.attributes] {
      handler(paths, attributes);
    });
    drop.paths.reset();  // once
  }

  // ---- Navigation, menus, automation. ----

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        As<WebKitNavigationPolicyDecision>(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page's own documents, and the empty document that automation starts from.
    if (uri != nullptr &&
        (g_str_has_prefix(uri, "app://app/") || g_str_equal(uri, "about:blank"))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // OnContextMenu: the page's runtime decides where WebKit's own menu may open (text fields,
  // the pairing code, error lines); what is left of it here is editing and copying only.
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
          break;
        default:
          drop.push_back(item);
      }
    }
    for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // OnWindowMessage: the page asks to move the window with the pointer (a press on its header).
  static void OnWindowMessage(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(impl->window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(As<GtkWindow>(impl->window), 1, x, y, gtk_get_current_event_time());
  }

  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
    GtkShell::Impl* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Parvelin");
    webkit_application_info_set_version(info, 0, 0, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    Connect(
        session, "create-web-view",
        +[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
          return static_cast<Impl*>(d)->view;
        },
        impl);
  }

  // ---- Notifications. ----

  static void OnNotificationAction(NotifyNotification* n, char* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::map<std::string, std::string> user_data;
    if (auto* id = static_cast<const char*>(g_object_get_data(As<GObject>(n), "pv-file-id"))) {
      user_data["fileId"] = id;
    }
    const ResponseHandler& response = impl->self->response_;
    if (!response) return;
    // A click that opens the window carries the desktop's permission to take the focus.
    if (const char* token = notify_notification_get_activation_token(n)) {
      impl->activation_token = token;
    }
    impl->tasks.Post([&response, action = std::string(action != nullptr ? action : ""), user_data] {
      response(action, user_data);
    });
  }

  static void OnNotificationClosed(NotifyNotification* n, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (auto it = impl->notifications.begin(); it != impl->notifications.end(); ++it) {
      if (it->second.get() == n) {
        impl->notifications.erase(it);  // drops the last reference: n goes after this handler
        return;
      }
    }
  }

  void ShowNotification(const Notification& note) {
    NotifyNotification* n =
        notify_notification_new(note.title.c_str(), note.body.c_str(), "parvelin");
    std::string file_id;
    if (auto it = note.user_data.find("fileId"); it != note.user_data.end()) file_id = it->second;
    g_object_set_data_full(As<GObject>(n), "pv-file-id", g_strdup(file_id.c_str()), g_free);
    notify_notification_set_app_name(n, "Parvelin");
    // A click on the body: "default" is the freedesktop action id of that click.
    notify_notification_add_action(n, "default", "Open Parvelin", &Impl::OnNotificationAction, this,
                                   nullptr);
    if (!note.category.empty()) {
      notify_notification_set_category(n, note.category.c_str());
      notify_notification_add_action(n, "ACCEPT", "Accept", &Impl::OnNotificationAction, this,
                                     nullptr);
      notify_notification_add_action(n, "DENY", "Deny", &Impl::OnNotificationAction, this, nullptr);
    }
    Connect(n, "closed", &Impl::OnNotificationClosed, this);
    std::string key = note.id.empty() ? std::to_string(reinterpret_cast<uintptr_t>(n)) : note.id;
    notifications[key] = GObj<NotifyNotification>(n);
    // Sent off the main loop; the worker holds its own reference meanwhile.
    notifier.Post([this, n = As<NotifyNotification>(g_object_ref(n)), key] {
      GError* raw = nullptr;
      bool shown = notify_notification_show(n, &raw);
      GErr err(raw);  // ignored: the held file stays visible in the page
      RunOnMain([this, n, key, shown] {
        auto it = notifications.find(key);
        if (!shown && it != notifications.end() && it->second.get() == n) notifications.erase(it);
        g_object_unref(n);
      });
    });
  }

  // ---- Window. ----

  Status Build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = As<GtkWindow>(window);
    gtk_window_set_title(win, settings.title.c_str());
    gtk_window_set_default_size(win, settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (settings.position.centred) {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    } else {
      gtk_window_move(win, ClampInt(settings.position.x), ClampInt(settings.position.y));
    }
    SetIcon(win);

    GObj<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window { background-color: #FAF9F5; }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   As<GtkStyleProvider>(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // The web context: the app scheme, separate website data when asked, automation.
    if (!settings.data_dir.empty()) {
      std::string cache = settings.data_dir + "/cache";
      data_manager.reset(As<WebKitWebsiteDataManager>(
          g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                       settings.data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
    }
    context.reset(data_manager
                      ? webkit_web_context_new_with_website_data_manager(data_manager.get())
                      : webkit_web_context_new());
    webkit_web_context_register_uri_scheme(context.get(), "app", &ServeApp, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    if (settings.automation) {
      webkit_web_context_set_automation_allowed(context.get(), TRUE);
      Connect(context.get(), "automation-started", &Impl::OnAutomationStarted, this);
    }

    content.reset(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           kHandlerName, nullptr);
    Connect(content.get(), "script-message-with-reply-received::pv", &Impl::OnScriptMessage, this);
    webkit_user_content_manager_register_script_message_handler(content.get(), "pvWindow");
    Connect(content.get(), "script-message-received::pvWindow", &Impl::OnWindowMessage, this);

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings,
                                                                settings.console ? TRUE : FALSE);

    view = As<WebKitWebView>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                          "user-content-manager", content.get(), "settings",
                                          web_settings, "is-controlled-by-automation",
                                          settings.automation ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);
    GdkRGBA paper{0xFA / 255.0, 0xF9 / 255.0, 0xF5 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &paper);
    webkit_web_view_set_zoom_level(view, 1.0);

    GtkWidget* view_widget = As<GtkWidget>(view);
    Connect(view, "decide-policy", &Impl::OnDecidePolicy, this);
    Connect(view, "context-menu", &Impl::OnContextMenu, this);
    Connect(view_widget, "drag-motion", &Impl::OnDragMotion, this);
    Connect(view_widget, "drag-leave", &Impl::OnDragLeave, this);
    Connect(view_widget, "drag-drop", &Impl::OnDragDrop, this);
    Connect(view_widget, "drag-data-received", &Impl::OnDragDataReceived, this);
    // Zoom stays at 100%: Ctrl with the wheel scrolls instead.
    Connect(
        view_widget, "scroll-event",
        +[](GtkWidget*, GdkEventScroll* ev, gpointer) -> gboolean {
          return (ev->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
        },
        nullptr);
    Connect(
        view, "close", +[](WebKitWebView*, gpointer w) { gtk_widget_destroy(As<GtkWidget>(w)); },
        window);
    gtk_container_add(As<GtkContainer>(window), view_widget);
    Connect(
        window, "destroy", +[](GtkWidget*, gpointer) { gtk_main_quit(); }, nullptr);

    webkit_web_view_load_uri(view, kStartURI);
    return Ok();
  }

  void SetIcon(GtkWindow* win) {
    if (settings.icon_png.empty()) return;
    GObj<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool ok = gdk_pixbuf_loader_write(loader.get(), settings.icon_png.data(),
                                      settings.icon_png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (icon != nullptr) {
      gtk_window_set_icon(win, icon);
      gtk_window_set_default_icon(icon);
    }
  }
};

GtkShell::GtkShell(Key) : impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkShell::~GtkShell() { notify_uninit(); }

Result<std::unique_ptr<GtkShell>> GtkShell::Create(int* argc, char*** argv,
                                                   const WindowSettings& settings) {
  g_set_prgname("parvelin");
  g_set_application_name("Parvelin");
  if (!gtk_init_check(argc, argv)) return Error("cannot open the display");
  // The notification service: libnotify needs no authorisation; a failure here leaves
  // notifications off and the held files visible in the page.
  notify_init("Parvelin");
  auto shell = std::make_unique<GtkShell>(Key{});
  shell->impl_->settings = settings;
  PV_TRY(shell->impl_->Build());
  return shell;
}

void GtkShell::Push(std::string_view name, std::string data_json) {
  RunOnMain([impl = impl_.get(), name = std::string(name), data = std::move(data_json)] {
    CallPage(impl->view, "if (window.__pvNative) window.__pvNative.emit(name, JSON.parse(data));",
             Dict({{"name", g_variant_new_string(name.c_str())},
                   {"data", g_variant_new_string(data.c_str())}}),
             {});
  });
}

void GtkShell::ShowWindow() {
  RunOnMain([impl = impl_.get()] {
    GtkWindow* win = As<GtkWindow>(impl->window);
    gtk_widget_show(impl->window);
    std::string token = std::move(impl->activation_token);
    impl->activation_token.clear();
    if (!token.empty()) {
      // The startup id is the activation token; on X11 its "_TIME" part is the time of the
      // click, which lets the window manager give the window the focus.
      gtk_window_set_startup_id(win, token.c_str());
      gtk_window_present_with_time(win, TimeOfToken(token));
      return;
    }
    guint32 time = gtk_get_current_event_time();
    if (time == GDK_CURRENT_TIME) time = gtkutil::ServerTime(gtk_widget_get_window(impl->window));
    gtk_window_present_with_time(win, time);
  });
}

void GtkShell::SetClipboard(std::string text) {
  RunOnMain([text = std::move(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  });
}

void GtkShell::Notify(Notification n) {
  RunOnMain([impl = impl_.get(), n = std::move(n)] { impl->ShowNotification(n); });
}

Status GtkShell::Run() {
  if (impl_->settings.minimized) gtk_window_iconify(As<GtkWindow>(impl_->window));
  gtk_widget_show_all(impl_->window);
  gtk_main();
  return Ok();
}

}  // namespace parvelin::shell
