#!/usr/bin/python3
"""A fake desktop on the session bus for the window tests: org.freedesktop.Notifications (records
every Notify call and emits ActionInvoked / NotificationClosed when the test asks) and
org.freedesktop.FileManager1 (records ShowItems). Each record is one JSON line in the log file.
The test drives it through org.parvelin.FakeDesktop: Invoke(id, action), Activate(id, token) (a
click on the body that carries an activation token) and SetDelay(seconds) (Notify answers that
late from then on, as a slow notification service would; the call is recorded when it comes).

    fake_desktop.py LOG
Run it with Debian's /usr/bin/python3 (python3-dbus) inside the session bus of the test."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NOTIFY_IFACE = "org.freedesktop.Notifications"
FM_IFACE = "org.freedesktop.FileManager1"
TEST_IFACE = "org.parvelin.FakeDesktop"


class Desktop(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.next_id = 0
        self.delay = 0.0

    def record(self, entry):
        with open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    @dbus.service.method(NOTIFY_IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method(NOTIFY_IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "parvelin-tests", "1.0", "1.2")

    @dbus.service.method(NOTIFY_IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout,
               reply, error):
        self.next_id += 1
        nid = self.next_id
        self.record({"kind": "notify", "id": nid, "app": str(app_name),
                     "title": str(summary), "body": str(body),
                     "actions": [str(a) for a in actions],
                     "category": str(hints.get("category", ""))})
        if self.delay <= 0:
            reply(dbus.UInt32(nid))
            return

        def late():
            reply(dbus.UInt32(nid))
            return False
        GLib.timeout_add(int(self.delay * 1000), late)

    @dbus.service.method(NOTIFY_IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NOTIFY_IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(NOTIFY_IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NOTIFY_IFACE, signature="us")
    def ActivationToken(self, nid, token):
        pass

    @dbus.service.method(TEST_IFACE, in_signature="us", out_signature="")
    def Invoke(self, nid, action):
        self.ActionInvoked(nid, action)
        self.NotificationClosed(nid, 2)

    @dbus.service.method(TEST_IFACE, in_signature="us", out_signature="")
    def Activate(self, nid, token):
        self.ActivationToken(nid, token)
        self.ActionInvoked(nid, "default")
        self.NotificationClosed(nid, 2)

    @dbus.service.method(TEST_IFACE, in_signature="d", out_signature="")
    def SetDelay(self, seconds):
        self.delay = float(seconds)


class FileManager(dbus.service.Object):
    def __init__(self, bus, desktop):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.desktop = desktop

    @dbus.service.method(FM_IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self.desktop.record({"kind": "show-items", "uris": [str(u) for u in uris]})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    desktop = Desktop(bus, sys.argv[1])
    FileManager(bus, desktop)
    names = [dbus.service.BusName(n, bus) for n in (NOTIFY_IFACE, FM_IFACE, TEST_IFACE)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names


if __name__ == "__main__":
    main()
