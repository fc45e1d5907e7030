"""A desktop settings portal of the tests' own: serves org.freedesktop.appearance color-scheme on the
session bus. Run with Debian's python3 (python3-dbus, python3-gi).

    fake_portal.py SCHEME

Prints "ready" once it owns its name. Each line read from standard input is a new colour scheme
(0 no preference, 1 prefer dark, 2 prefer light), announced with SettingChanged.
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.portal.Settings"
NAMESPACE, KEY = "org.freedesktop.appearance", "color-scheme"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme: int):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    def _value(self, namespace, key):
        if (namespace, key) != (NAMESPACE, KEY):
            raise dbus.exceptions.DBusException("Requested setting not found",
                                                name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme)

    # Like the real portal's older method, Read answers the value wrapped in one more variant.
    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        return dbus.UInt32(self._value(namespace, key), variant_level=2)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self._value(namespace, key)

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    settings = Settings(bus, int(sys.argv[1]))
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)  # noqa: F841 (kept while we run)

    def on_line(source, _condition):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        settings.scheme = int(line)
        settings.SettingChanged(NAMESPACE, KEY, dbus.UInt32(settings.scheme, variant_level=1))
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
