/*
 * Carries out open, reveal and trash on files through GIO and the session D-Bus. Each path becomes
 * a GFile or a GIO-built file URI first. GObj, GErr, GStr and the GVariant deleter hold each GLib
 * object, error and string in a unique_ptr, so it is released on every return. RevealPath tries
 * the file manager's ShowItems and otherwise opens the parent folder through LaunchDefault.
 */
#include "platform/file_actions.h"

#include <gio/gio.h>

#include <memory>

namespace parvelin::platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectUnref>;
using GErr = std::unique_ptr<GError, GErrorFree>;
using GStr = std::unique_ptr<gchar, GFree>;

// FileUri is the file: URI of path, escaped by GIO (a relative path is taken from the working
// folder).
std::string FileUri(const std::string& path) {
  GObj<GFile> file(g_file_new_for_path(path.c_str()));
  GStr uri(g_file_get_uri(file.get()));
  // An empty string means GIO gave no URI; OpenPath and RevealPath test for it.
  return uri ? std::string(uri.get()) : std::string();
}

Status LaunchDefault(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    GErr err(raw);
    // The fixed text is used when GIO reports failure without an error.
    return Error(err ? err->message : "could not open the file");
  }
  return Ok();
}

// ShowItems asks the session's file manager to show uri selected; false when no file manager
// answered.
bool ShowItems(const std::string& uri) {
  GError* raw = nullptr;
  GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // Wrapping raw at once frees any error, though only the connection's presence is checked.
  GErr bus_err(raw);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  raw = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
  GErr call_err(raw);
  // Any reply counts as shown; its contents are not read.
  return reply != nullptr;
}

}  // namespace

Status OpenPath(const std::string& path) {
  std::string uri = FileUri(path);
  if (uri.empty()) return Error("could not open the file");
  return LaunchDefault(uri);
}

void RevealPath(const std::string& path) {
  std::string uri = FileUri(path);
  if (uri.empty() || ShowItems(uri)) return;
  GObj<GFile> file(g_file_new_for_path(path.c_str()));
  GObj<GFile> parent(g_file_get_parent(file.get()));
  // A root path has no parent, so nothing is opened for it.
  if (!parent) return;
  GStr folder(g_file_get_uri(parent.get()));
  if (folder) (void)LaunchDefault(folder.get());
}

Status TrashPath(const std::string& path) {
  GObj<GFile> file(g_file_new_for_path(path.c_str()));
  GError* raw = nullptr;
  if (!g_file_trash(file.get(), nullptr, &raw)) {
    GErr err(raw);
    return Error(err ? err->message : "could not move the file to the trash");
  }
  return Ok();
}

}  // namespace parvelin::platform
