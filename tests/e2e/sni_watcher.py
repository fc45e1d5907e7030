"""A StatusNotifierWatcher for the end-to-end tests: owns org.kde.StatusNotifierWatcher on the
session bus, keeps the items that register (as "<bus name><object path>") and drops each one
whose bus name goes away. It also says that a host is registered, as a panel's watcher does."""

import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items: dict[str, int] = {}  # item -> id of the watch on its bus name


def emit(bus, signal, item):
    bus.emit_signal(None, PATH, NAME, signal, GLib.Variant("(s)", (item,)))


def on_call(bus, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An object path alone names an item on the caller's own connection.
        if service.startswith("/"):
            name, obj = sender, service
        else:
            name, obj = service, "/StatusNotifierItem"
        item = name + obj
        if item not in items:
            items[item] = Gio.bus_watch_name_on_connection(
                bus, name, Gio.BusNameWatcherFlags.NONE, None,
                lambda b, n, item=item: drop(b, item))
            emit(bus, "StatusNotifierItemRegistered", item)
    invocation.return_value(None)


def drop(bus, item):
    watch = items.pop(item, None)
    if watch is not None:
        Gio.bus_unwatch_name(watch)
        emit(bus, "StatusNotifierItemUnregistered", item)


def on_property(bus, sender, path, iface, prop):
    return {
        "RegisteredStatusNotifierItems": GLib.Variant("as", sorted(items)),
        "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
        "ProtocolVersion": GLib.Variant("i", 0),
    }[prop]


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, on_call, on_property, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, None,
                                   lambda *_: (print(f"{NAME} lost", file=sys.stderr), loop.quit()))
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
