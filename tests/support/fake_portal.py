"""A desktop portal of the test's own on a private session bus: the Settings interface of
org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop.

    fake_portal.py <bus address> <answer|silent> [namespace/key=type:value ...]

Initial values are given as namespace/key=u:1 (uint32) or =s:text (string). "silent" never
answers ReadOne (the call stays pending until the caller gives up). Once the name is owned it
prints "ready". Commands on standard input, one per line, each answered "ok" once done:
    set <namespace> <key> <type:value>   store the value and emit SettingChanged
    quit
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"


def typed(text):
    kind, _, value = text.partition(":")
    if kind == "u":
        return dbus.UInt32(int(value))
    if kind == "i":
        return dbus.Int32(int(value))
    return dbus.String(value)


class Settings(dbus.service.Object):
    def __init__(self, bus, silent, values):
        super().__init__(bus, PATH)
        self.silent = silent
        self.values = values
        self.held = []  # the calls a silent portal never answers

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v", async_callbacks=("reply", "fail"))
    def ReadOne(self, namespace, key, reply, fail):
        if self.silent:
            self.held.append((reply, fail))
            return
        if (namespace, key) not in self.values:
            fail(dbus.exceptions.DBusException("Requested setting not found", name="org.freedesktop.portal.Error.NotFound"))
            return
        reply(self.values[(namespace, key)])

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    address, mode = sys.argv[1], sys.argv[2]
    values = {}
    for item in sys.argv[3:]:
        name, _, value = item.partition("=")
        namespace, _, key = name.rpartition("/")
        values[(namespace, key)] = typed(value)

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    portal = Settings(bus, mode == "silent", values)
    owned = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        words = line.split()
        if not words or words[0] == "quit":
            loop.quit()
            return False
        if words[0] == "set" and len(words) == 4:
            value = typed(words[3])
            portal.values[(words[1], words[2])] = value
            portal.SettingChanged(words[1], words[2], value)
            bus.flush()
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del owned


if __name__ == "__main__":
    main()
