#!/usr/bin/python3
"""The real window under Xvfb, driven like a person would drive it.

Run inside its own X display and session bus (CTest does this):
    xvfb-run -a dbus-run-session -- /usr/bin/python3 window_test.py --app ... --relay ...
        --drag-source ... --out DIR

Ann is the window (parvelin --automation, driven through WebKitWebDriver), Bob a headless
instance, both on a local relay. A fake desktop on the session bus records notifications and
file-manager requests and answers notifications with "ACCEPT" or "DENY". Screenshots go to
--out. Every wait has a deadline; nothing is skipped."""
import argparse
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import dbus

ARGS = None
WAIT = 60


def wait_for(what, fn, timeout=WAIT, step=0.1):
    """Polls fn until it gives a true value; fails the test after the deadline."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
        except Exception as e:  # noqa: BLE001 - a probe that fails just means "not yet"
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def read(path):
    with open(path) as f:
        return f.read()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Relay:
    def __init__(self, binary, data):
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--data", data],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise RuntimeError(f"relay did not start: {line!r}")
        self.url = "http://" + line[len("listening on "):]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Headless:
    """parvelin --headless: JSON lines in and out."""

    def __init__(self, app, env):
        self.proc = subprocess.Popen([app, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.answers = {}
        self.events = []
        self.cv = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.cv:
                if "event" in msg:
                    self.events.append(msg)
                else:
                    self.answers[msg.get("id")] = msg
                self.cv.notify_all()

    def send(self, msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()

    def call(self, method, *args):
        with self.cv:
            cid = self.next_id
            self.next_id += 1
        self.send({"id": cid, "call": method, "args": list(args)})
        with self.cv:
            if not self.cv.wait_for(lambda: cid in self.answers, WAIT):
                raise AssertionError(f"{method}: no answer")
            answer = self.answers.pop(cid)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def wait_event(self, name, pred=lambda d: True):
        def find():
            for e in self.events:
                if e["event"] == name and pred(e.get("data")):
                    return e
            return None
        with self.cv:
            if not self.cv.wait_for(lambda: find() is not None, WAIT):
                raise AssertionError(f"no {name} event")
            return find()["data"] if "data" in find() else True

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(20)


class WebDriver:
    """The window, started by WebKitWebDriver with --automation."""

    def __init__(self, app, env):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("WebKitWebDriver", lambda: self._req("GET", "/status"))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": app, "args": ["--automation"]}}}}
        self.session = self._req("POST", "/session", caps)["value"]["sessionId"]

    def _req(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(r, timeout=WAIT) as f:
            return json.loads(f.read())

    def js(self, script, *args):
        return self._req("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": list(args)})["value"]

    def js_async(self, script, *args):
        """Runs script with `done` bound to the callback that gives the result."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self._req("POST", f"/session/{self.session}/execute/async",
                         {"script": body, "args": list(args)})["value"]

    def call(self, member, *args):
        """Calls window.parvelin[member](...args) and gives its result (or raises its error)."""
        out = self.js_async(
            "window.parvelin[arguments[0]](...arguments[1]).then("
            "r => done({ok: r === undefined ? null : r}), e => done({err: String(e.message)}));",
            member, list(args))
        if "err" in out:
            raise AssertionError(f"{member}: {out['err']}")
        return out["ok"]

    def click(self, xpath):
        """Clicks the element at xpath as WebDriver does (pointer down and up at its centre)."""
        found = self._req("POST", f"/session/{self.session}/element",
                          {"using": "xpath", "value": xpath})["value"]
        element = next(iter(found.values()))
        self._req("POST", f"/session/{self.session}/element/{element}/click", {})

    def screenshot(self, path):
        """Takes the window as the X server shows it (a person's view)."""
        geo = window_geometry("Parvelin")
        subprocess.run(["/usr/bin/import", "-window", "root", "-crop",
                        f"{geo['WIDTH']}x{geo['HEIGHT']}+{geo['X']}+{geo['Y']}", "+repage", path],
                       check=True, timeout=WAIT)

    def close(self):
        try:
            self._req("DELETE", f"/session/{self.session}")
        finally:
            self.driver.terminate()
            self.driver.wait(10)


class FakeDesktop:
    def __init__(self, script, log):
        self.log = log
        open(log, "w").close()
        self.proc = subprocess.Popen(["/usr/bin/python3", script, log], stdout=subprocess.PIPE,
                                     text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("fake desktop did not start")
        self.obj = dbus.SessionBus().get_object("org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications")

    def records(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_record(self, what, pred):
        return wait_for(what, lambda: next((r for r in self.records() if pred(r)), None))

    def invoke(self, nid, action):
        self.obj.Invoke(dbus.UInt32(nid), action, dbus_interface="org.parvelin.FakeDesktop")

    def activate(self, nid, token):
        """A click on the notification's body that carries an activation token."""
        self.obj.Activate(dbus.UInt32(nid), token, dbus_interface="org.parvelin.FakeDesktop")

    def set_delay(self, seconds):
        self.obj.SetDelay(dbus.Double(seconds), dbus_interface="org.parvelin.FakeDesktop")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def user_times(name):
    """The _NET_WM_USER_TIME values of the windows with that name and of their user-time windows
    (which one GTK writes depends on the window manager)."""
    windows = []
    for wid in xdotool("search", "--name", f"^{name}$").split():
        windows.append(wid)
        out = subprocess.run(["xprop", "-id", wid, "_NET_WM_USER_TIME_WINDOW"],
                             capture_output=True, text=True).stdout
        if "window id #" in out:
            windows.append(out.split("#")[1].split(",")[0].strip())
    times = []
    for w in windows:
        out = subprocess.run(["xprop", "-id", w, "_NET_WM_USER_TIME"], capture_output=True,
                             text=True).stdout
        if "=" in out:
            times.append(int(out.split("=")[1]))
    return times


def window_geometry(name):
    wid = wait_for(f"window {name}", lambda: xdotool("search", "--onlyvisible", "--name",
                                                     f"^{name}$").split()[0])
    geo = {}
    for line in xdotool("getwindowgeometry", "--shell", wid).splitlines():
        k, _, v = line.partition("=")
        geo[k] = int(v)
    return geo


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pv-window-")
        os.makedirs(ARGS.out, exist_ok=True)
        cls.relay = Relay(ARGS.relay, os.path.join(cls.tmp, "relay"))
        cls.desktop = FakeDesktop(os.path.join(os.path.dirname(__file__), "fake_desktop.py"),
                                  os.path.join(cls.tmp, "desktop.log"))

        def env_for(who, extra):
            d = os.path.join(cls.tmp, who)
            os.makedirs(os.path.join(d, "downloads"), exist_ok=True)
            env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=os.path.join(d, "config"),
                       XDG_DATA_HOME=os.path.join(d, "data"),
                       PARVELIN_CONFIG_FILE=os.path.join(d, "config.json"),
                       PARVELIN_PREFS_FILE=os.path.join(d, "prefs.json"),
                       PARVELIN_DOWNLOAD_DIR=os.path.join(d, "downloads"),
                       PARVELIN_SERVER=cls.relay.url, WEBKIT_DISABLE_DMABUF_RENDERER="1")
            env.update(extra)
            return env

        cls.ann_downloads = os.path.join(cls.tmp, "ann", "downloads")
        cls.bob_downloads = os.path.join(cls.tmp, "bob", "downloads")
        cls.ann = WebDriver(ARGS.app, env_for("ann", {"PARVELIN_WINDOW_X": "20",
                                                      "PARVELIN_WINDOW_Y": "30"}))
        cls.bob = Headless(ARGS.app, env_for("bob", {}))

    @classmethod
    def tearDownClass(cls):
        for close in (lambda: cls.ann.close(), lambda: cls.bob.close(),
                      lambda: cls.desktop.stop(), lambda: cls.relay.stop()):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - tear down the rest regardless
                print("teardown:", e, file=sys.stderr)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def visible(self, element_id):
        return self.ann.js("const e = document.getElementById(arguments[0]);"
                           "return !!e && !e.hidden && e.getClientRects().length > 0;",
                           element_id)

    def test_1_window_shows_the_registration_view(self):
        wait_for("the registration view", lambda: self.visible("view-register"))
        self.assertEqual(self.ann.js("return document.title"), "Parvelin")
        self.assertEqual(self.ann.js("return location.href"), "app://app/index.html")
        self.assertFalse(self.visible("view-main"))
        self.assertTrue(self.visible("reg-server-row"))  # PARVELIN_SERVER is set: not packaged
        self.assertEqual(self.ann.js("return document.getElementById('reg-server').value"),
                         self.relay.url)
        geo = window_geometry("Parvelin")
        self.assertEqual((geo["X"], geo["Y"], geo["WIDTH"], geo["HEIGHT"]), (20, 30, 400, 600))
        time.sleep(0.5)  # fonts settle
        self.ann.screenshot(os.path.join(ARGS.out, "registration.png"))

    def test_2_registering_through_the_page(self):
        wait_for("the registration view", lambda: self.visible("view-register"))
        self.ann.js("document.getElementById('reg-name').value = 'Ann';"
                    "document.getElementById('reg-go').click();")
        wait_for("the main view", lambda: self.visible("view-main"))
        state = self.ann.call("getState")
        self.assertTrue(state["registered"])
        self.assertEqual(state["me"]["name"], "Ann")
        self.ann.screenshot(os.path.join(ARGS.out, "main.png"))

    def pair(self):
        if getattr(WindowTest, "paired", None):
            return WindowTest.paired
        self.bob.call("Register", self.relay.url, "Bob")
        code = self.ann.call("createPairing")["code"]
        ann_for_bob = self.bob.call("JoinPairing", code)
        row = wait_for("Bob's row", lambda: self.ann.js(
            "const r = document.querySelector('#friend-list li[data-drop-kind=\"friend\"]');"
            "return r ? r.getAttribute('data-drop-id') : null;"))
        WindowTest.paired = (ann_for_bob["id"], row)
        return WindowTest.paired

    def drag_files_onto(self, selector, paths, probe=None, after_drop=None, delay_ms=0):
        """Drags paths from a drag-source window onto the element with xdotool. probe runs while
        the files hover over the element, after_drop right after the release (the drag source
        hands the data over delay_ms later). Gives whether the element was marked as the drop
        target, and what probe and after_drop gave."""
        rect = self.ann.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                           "return [r.x, r.y, r.width, r.height];", selector)
        geo = window_geometry("Parvelin")
        tx = geo["X"] + int(rect[0] + rect[2] / 2)
        ty = geo["Y"] + int(rect[1] + rect[3] / 2)
        env = dict(os.environ)
        if delay_ms:
            env["PV_DRAG_DELAY_MS"] = str(delay_ms)
        src = subprocess.Popen([ARGS.drag_source, "700", "100", *paths], stdout=subprocess.PIPE,
                               text=True, env=env)
        self.addCleanup(src.stdout.close)
        try:
            self.assertEqual(src.stdout.readline().strip(), "ready")
            time.sleep(0.3)
            sx, sy = 760, 160
            xdotool("mousemove", sx, sy)
            time.sleep(0.2)
            xdotool("mousedown", 1)
            steps = 25
            for i in range(1, steps + 1):
                xdotool("mousemove", sx + (tx - sx) * i // steps, sy + (ty - sy) * i // steps)
                time.sleep(0.04)
            time.sleep(0.4)
            hot = self.ann.js("return !!document.querySelector('.file-drop-target-active')")
            seen = probe() if probe else None
            xdotool("mouseup", 1)
            done = after_drop() if after_drop else None
            time.sleep(0.5 + delay_ms / 1000)
            return hot, seen, done
        finally:
            src.terminate()
            src.wait(10)

    def test_3_files_dragged_onto_a_friend_reach_them(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        self.pair()
        files = []
        for name, text in (("dropped one.txt", "first"), ("it's & two.txt", "second")):
            path = os.path.join(self.tmp, name)
            with open(path, "w") as f:
                f.write(text)
            files.append(path)
        hot, _, _ = self.drag_files_onto('#friend-list li[data-drop-kind="friend"]', files)
        self.assertTrue(hot, "the row under the drag was not marked as the drop target")
        self.assertFalse(self.ann.js(
            "return !!document.querySelector('.file-drop-target-active')"))
        for name, text in (("dropped one.txt", "first"), ("it's & two.txt", "second")):
            note = self.bob.wait_event(
                "notify", lambda d, n=name: d["title"] == f"Ann wants to send you {n}")
            self.bob.send({"notification": {"action": "ACCEPT", "userData": note["userData"]}})
            path = os.path.join(self.bob_downloads, name)
            wait_for(f"{name} at Bob's", lambda p=path: os.path.exists(p))
            wait_for(f"{name} complete", lambda p=path, t=text: read(p) == t)

    def bob_sends(self, name, text):
        ann_id, _ = self.pair()
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        self.bob.send({"drop": {"paths": [path], "attributes": {
            "data-drop-kind": "friend", "data-drop-id": ann_id}}})

    def test_4_notifications_go_to_the_desktop_and_answer_back(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        ann_id, bob_id = self.pair()
        bob_sends = self.bob_sends

        # No policy yet: a plain notification, no buttons but the click on its body.
        bob_sends("first.txt", "1")
        rec = self.desktop.wait_record("the first-time notification",
                                       lambda r: r.get("title") == "Bob wants to send you first.txt")
        self.assertEqual(rec["body"], "Open Parvelin: always accept, ask every time, or deny.")
        self.assertEqual(rec["category"], "")
        self.assertNotIn("ACCEPT", rec["actions"])

        # "Ask every time": Accept and Deny.
        self.ann.call("setPolicy", bob_id, "ask")
        bob_sends("second.txt", "2")
        rec = self.desktop.wait_record("the ask notification",
                                       lambda r: r.get("title") == "Bob sent second.txt")
        self.assertEqual(rec["body"], "Accept or deny in Parvelin.")
        self.assertEqual(rec["category"], "pv-decide")
        acts = rec["actions"]
        self.assertEqual(dict(zip(acts[::2], acts[1::2]))["ACCEPT"], "Accept")
        self.assertEqual(dict(zip(acts[::2], acts[1::2]))["DENY"], "Deny")
        self.desktop.invoke(rec["id"], "ACCEPT")
        path = os.path.join(self.ann_downloads, "second.txt")
        wait_for("second.txt accepted", lambda: os.path.exists(path) and read(path) == "2")

        bob_sends("third.txt", "3")
        rec = self.desktop.wait_record("the third notification",
                                       lambda r: r.get("title") == "Bob sent third.txt")

        def row(name):
            for r in self.ann.call("getState")["transfers"]:
                if r["name"] == name and r["kind"] == "down":
                    return r
            return None
        wait_for("third.txt held", lambda: (row("third.txt") or {}).get("status") == "sealed")
        self.desktop.invoke(rec["id"], "DENY")
        wait_for("third.txt denied", lambda: row("third.txt") is None)
        self.assertFalse(os.path.exists(os.path.join(self.ann_downloads, "third.txt")))

        # Reveal asks the file manager to show the received file.
        self.ann.call("reveal", path)
        uri = "file://" + urllib.request.pathname2url(path)
        self.desktop.wait_record("ShowItems", lambda r: r.get("kind") == "show-items"
                                 and r["uris"] == [uri])
        self.ann.screenshot(os.path.join(ARGS.out, "received.png"))

    def test_5_the_settings_switch_opens_parvelin_at_login(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        entry = os.path.join(self.tmp, "ann", "config", "autostart", "parvelin.desktop")
        switch = "//label[span[text()='Open Parvelin when I log in']]/input"

        def open_settings():
            self.ann.js("document.getElementById('settings-open').click()")
            wait_for("the startup switch", lambda: self.ann.js(
                "return !!document.evaluate(arguments[0], document, null, 9, null)"
                ".singleNodeValue", switch))
            return self.ann.js("return document.evaluate(arguments[0], document, null, 9, null)"
                               ".singleNodeValue.checked", switch)

        def close_settings():
            self.ann.js("document.getElementById('settings-close').click()")

        self.assertFalse(os.path.exists(entry))
        self.assertFalse(open_settings())
        self.assertEqual(self.ann.js(
            "return [...document.querySelectorAll('#settings-body .set-note')].length"), 0)
        self.ann.click(switch)
        wait_for("the autostart entry", lambda: os.path.exists(entry))
        self.assertIn(f"\nExec={ARGS.app} --autostart\n", read(entry))
        self.ann.screenshot(os.path.join(ARGS.out, "settings.png"))
        close_settings()

        # Opened again, the switch shows the entry; switched off, the entry goes.
        self.assertTrue(open_settings())
        self.ann.click(switch)
        wait_for("the autostart entry removed", lambda: not os.path.exists(entry))
        close_settings()
        self.assertFalse(open_settings())
        close_settings()

    def test_6_started_at_login_the_window_opens_minimised(self):
        d = os.path.join(self.tmp, "cara")
        os.makedirs(os.path.join(d, "downloads"), exist_ok=True)
        env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=os.path.join(d, "config"),
                   XDG_DATA_HOME=os.path.join(d, "data"),
                   PARVELIN_DOWNLOAD_DIR=os.path.join(d, "downloads"),
                   PARVELIN_SERVER=self.relay.url, WEBKIT_DISABLE_DMABUF_RENDERER="1")
        proc = subprocess.Popen([ARGS.app, "--autostart"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            def iconic():
                # Of GTK's windows of that process named Parvelin, the main window carries the
                # hints once it is shown.
                for wid in xdotool("search", "--pid", proc.pid, "--name", "^Parvelin$").split():
                    out = subprocess.run(["xprop", "-id", wid, "WM_HINTS", "_NET_WM_STATE"],
                                         check=True, capture_output=True, text=True,
                                         timeout=WAIT).stdout
                    if "Initial state is Iconic" in out and "_NET_WM_STATE_HIDDEN" in out:
                        return True
                return False
            # Without a window manager under Xvfb the request is all there is to see: the window
            # asks to start iconic (minimised), which a desktop's window manager honours.
            wait_for("the window of parvelin --autostart asking to start minimised", iconic,
                     timeout=20)
        finally:
            proc.terminate()
            proc.wait(20)


    def test_5_a_desktop_drag_shows_on_the_page(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        _, bob_id = self.pair()
        path = os.path.join(self.tmp, "hover.txt")
        with open(path, "w") as f:
            f.write("hover")
        page_state = ("return {hint: document.getElementById('hint').textContent,"
                      " dragging: document.body.classList.contains('dragging'),"
                      " name: document.querySelector("
                      "  '#friend-list li[data-drop-kind=\"friend\"] .name').textContent};")

        def probe():
            # A change while the files hover waits for the drag to end.
            self.ann.call("setAlias", bob_id, "Bobby")
            time.sleep(0.5)
            return self.ann.js(page_state)
        # Dropped beside every target: nothing is sent, and the page draws what it held back.
        _, during, _ = self.drag_files_onto("#hint", [path], probe=probe)
        self.assertEqual(during, {"hint": "Drop it on a friend or group.", "dragging": True,
                                  "name": "Bob"})
        after = wait_for("the page after the drag", lambda: (lambda s: s if s["name"] == "Bobby"
                                                             else None)(self.ann.js(page_state)),
                         timeout=2)
        self.assertEqual(after, {"hint": "Drop a file on a friend or group to send it.",
                                 "dragging": False, "name": "Bobby"})
        self.ann.call("clearAlias", bob_id)
        wait_for("the name back", lambda: self.ann.js(page_state)["name"] == "Bob")
        self.assertFalse(any(r["name"] == "hover.txt" for r in self.ann.call("getState")["transfers"]))

    def test_6_files_go_to_the_row_under_the_drop_point(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        _, bob_id = self.pair()
        self.ann.call("addTag", bob_id, "work")
        wait_for("the group row", lambda: self.ann.js(
            "return !!document.querySelector('#friend-list li.group[data-drop-name=\"work\"]')"))
        path = os.path.join(self.tmp, "to bob.txt")
        with open(path, "w") as f:
            f.write("to bob")
        bob_row = '#friend-list li[data-drop-kind="friend"]'
        center = self.ann.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                             "return [r.x + r.width / 2, r.y + r.height / 2];", bob_row)

        def regroup():
            # Between the drop and the data, a change reorders the list: the group goes, and
            # what sits at the drop point now is no longer Bob's row.
            self.ann.call("removeTag", bob_id, "work")
            return wait_for("the list without the group", lambda: self.ann.js(
                "if (document.querySelector('#friend-list li.group')) return null;"
                "const at = document.elementFromPoint(arguments[0], arguments[1]);"
                "const row = at && at.closest('li');"
                "return row ? row.getAttribute('data-drop-kind') || 'row' : 'none';",
                center[0], center[1]), timeout=1.5)
        _, _, now_under = self.drag_files_onto(bob_row, [path], after_drop=regroup, delay_ms=2500)
        self.assertNotEqual(now_under, "friend")

        def sent():
            for r in self.ann.call("getState")["transfers"]:
                if r["kind"] == "up" and r["name"] == "to bob.txt":
                    return r
            return None
        self.assertEqual(wait_for("the sent row", sent, timeout=15)["peer"], "Bob")

    def test_7_clicking_a_notification_focuses_the_window(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        _, bob_id = self.pair()
        self.ann.call("setPolicy", bob_id, "ask")
        self.bob_sends("focus.txt", "f")
        rec = self.desktop.wait_record("the notification",
                                       lambda r: r.get("title") == "Bob sent focus.txt")
        # The click happens after whatever the window saw last; its time travels in the token.
        stamp = max(user_times("Parvelin"), default=0) + 5000
        self.desktop.activate(rec["id"], f"pv-test_TIME{stamp}")
        wait_for("the click's time on the window",
                 lambda: (lambda t: stamp in t or ValueError(t))(user_times("Parvelin")))

    def test_8_a_slow_notification_service_holds_up_nothing(self):
        wait_for("the main view", lambda: self.visible("view-main"))
        _, bob_id = self.pair()
        self.ann.call("setPolicy", bob_id, "ask")
        self.desktop.set_delay(4)
        try:
            self.bob_sends("slow.txt", "s")
            self.desktop.wait_record("the notification",
                                     lambda r: r.get("title") == "Bob sent slow.txt")
            start = time.monotonic()
            self.ann.call("getState")
            self.assertLess(time.monotonic() - start, 1.5)
        finally:
            self.desktop.set_delay(0)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--relay", required=True)
    p.add_argument("--drag-source", required=True)
    p.add_argument("--out", required=True)
    ARGS, rest = p.parse_known_args()
    for tool in ("WebKitWebDriver", "xdotool", "xprop"):
        if shutil.which(tool) is None:
            sys.exit(f"window_test: {tool} is missing (scripts/setup installs it)")
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("window_test: run inside xvfb-run and dbus-run-session")
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
