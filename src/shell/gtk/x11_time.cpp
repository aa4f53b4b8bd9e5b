/*
 * Returns the X server's time for a window, or GDK_CURRENT_TIME when the window is null or not on
 * X11.
 */
#include "shell/gtk/x11_time.h"

#include <gdk/gdkx.h>

namespace parvelin::shell::gtkutil {

guint32 ServerTime(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(window);
}

}  // namespace parvelin::shell::gtkutil
