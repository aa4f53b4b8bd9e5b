// Small helpers for GLib, GTK and WebKit code: owning handles for C objects, connecting C
// callbacks without C casts, and running work on the main loop from any thread.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>

namespace parvelin::shell::gtkutil {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GStr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErr = std::unique_ptr<GError, GErrorFree>;

// Connect connects a plain function (or a captureless lambda turned into one) to a signal.
template <class Fn>
gulong Connect(gpointer instance, const char* signal, Fn* fn, gpointer data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(fn), data, nullptr,
                               GConnectFlags{});
}

// As casts a GObject-derived pointer to another type of the same object (the GTK_* macros
// without their C casts).
template <class T>
T* As(gpointer p) {
  return static_cast<T*>(p);
}

// RunOnMain runs fn on the thread of the default main context: at once when called there, else
// from the main loop soon after.
void RunOnMain(std::function<void()> fn);

}  // namespace parvelin::shell::gtkutil
