// The X server's clock, for giving a window the focus on behalf of a user's action (window
// managers refuse the focus to a request without a recent time). Kept apart from the rest of the
// window's code: Xlib's headers define macros (Status, None, Bool) that clash with ours.
#pragma once

#include <gdk/gdk.h>

namespace parvelin::shell::gtkutil {

// ServerTime is the X server's current time for the window, or GDK_CURRENT_TIME when the
// window is not on X11.
guint32 ServerTime(GdkWindow* window);

}  // namespace parvelin::shell::gtkutil
