#!/usr/bin/python3
# Three clients of the Korvex server in one process, each on a bus connection
# of its own and each holding one instance, written with Gio alone, none of
# our code. It records what each connection is sent, in the order it arrives
# there, while the first client (A) drives one run; the test that runs it
# judges the record.
#
#   A  starts the run; subscribes with interface and member only (no sender,
#      no path), as a careless billing program does.
#   B  sets its instance's responseMessagesEnabled, so it sees every report;
#      subscribes on its instance's path and the server's name.
#   C  keeps the defaults and subscribes like A.
#
# Modes (--mode):
#   auto    A calls Auto.
#   cancel  A calls Auto and Cancel at the first report of the validation step.
#   write   A calls Write.
#   denied  A calls Auto; at A's first report B calls Release, Set, Auto and
#           Cancel on A's instance, then Get, GetAll and Introspect on it.
# Once every connection has had its runEnded, each one reads runActive,
# asasLogin, interactive and debug of its own instance (a round trip: whatever
# the server sent before its answer has arrived by then), releases it and the
# script ends.
#
# Run it with /usr/bin/python3: Gio comes from Debian's python3-gi and
# gir1.2-glib-2.0, which another interpreter (a pyenv shim) does not see.
#
# Output, one JSON object per line, each with "conn" ("A", "B", "C") and "kind":
#   instance    "path", "unique": the connection's unique name
#   properties  "values": GetAll of its own instance, "types": their signatures
#   event       "path", "sender", "level", "class", "origin", "code", "file", "message"
#   changed     "path", "interface", "changed": {name: value}, "invalidated": [names]
#   runEnded    "path", "method", "errors", "warnings", "cancelled"
#   reply       "method", "error": the D-Bus error name or null, "message"
#   foreign     B's calls on A's instance: "call", "error", "message", "value"
#   after       "values": the properties read once the run has ended
#   released    "path"
# and a last {"kind": "done"}. Exit status: 0 when all of it happened, 1 for
# a call of the setup that failed (the reason on stderr), 2 when --limit
# seconds passed before every connection had its runEnded.

import argparse
import json
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "ch.belmor.Korvex"
FACTORY_PATH = "/ch/belmor/Korvex"
FACTORY = "ch.belmor.Korvex.Factory"
IKORVEX = "ch.belmor.Korvex.IKorvex"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
CHECKER_ORIGIN = 1
AFTER_RUN = ("runActive", "asasLogin", "interactive", "debug")


def emit(record):
    print(json.dumps(record, ensure_ascii=False), flush=True)


def error_of(error):
    """(D-Bus error name or None, message without Gio's prefix) of a failed call."""
    name = Gio.DBusError.get_remote_error(error)
    message = error.message
    if name and message.startswith("GDBus.Error:" + name + ": "):
        message = message[len("GDBus.Error:" + name + ": "):]
    return name, message


class Client:
    def __init__(self, peers, name, address):
        self.peers = peers
        self.name = name
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.path = None
        self.ended = 0

    def record(self, kind, **fields):
        emit(dict({"conn": self.name, "kind": kind}, **fields))

    def call(self, path, interface, method, args=None, reply=None):
        return self.connection.call_sync(BUS_NAME, path, interface, method, args,
                                         GLib.VariantType(reply) if reply else None,
                                         Gio.DBusCallFlags.NONE, -1, None)

    def get(self, path, name):
        return self.call(path, PROPERTIES, "Get", GLib.Variant("(ss)", (IKORVEX, name)), "(v)").unpack()[0]

    def set(self, path, name, value):
        self.call(path, PROPERTIES, "Set", GLib.Variant("(ssv)", (IKORVEX, name, value)))

    def get_all(self, path):
        """(values, signatures) of every property of the interface."""
        result = self.call(path, PROPERTIES, "GetAll", GLib.Variant("(s)", (IKORVEX,)), "(a{sv})")
        values, types = {}, {}
        table = result.get_child_value(0)
        for i in range(table.n_children()):
            entry = table.get_child_value(i)
            key = entry.get_child_value(0).get_string()
            boxed = entry.get_child_value(1).get_variant()
            values[key] = boxed.unpack()
            types[key] = boxed.get_type_string()
        return values, types

    def create(self):
        self.path = self.call(FACTORY_PATH, FACTORY, "CreateInstance", reply="(o)").unpack()[0]
        self.record("instance", path=self.path, unique=self.connection.get_unique_name())

    def subscribe(self, sender, path):
        for interface, member, handler in ((IKORVEX, "korvexEvent", self.on_event),
                                           (IKORVEX, "runEnded", self.on_run_ended),
                                           (PROPERTIES, "PropertiesChanged", self.on_changed)):
            self.connection.signal_subscribe(sender, interface, member, path, None, Gio.DBusSignalFlags.NONE,
                                             handler)

    def on_event(self, connection, sender, path, interface, signal, parameters):
        level, mclass, origin, code, file_name, message = parameters.unpack()
        self.record("event", path=path, sender=sender, level=level, **{"class": mclass}, origin=origin, code=code,
                    file=file_name, message=message)
        self.peers.on_event(self, origin)

    def on_run_ended(self, connection, sender, path, interface, signal, parameters):
        method, errors, warnings, cancelled = parameters.unpack()
        self.record("runEnded", path=path, sender=sender, method=method, errors=errors, warnings=warnings,
                    cancelled=cancelled)
        self.ended += 1
        self.peers.on_run_ended()

    def on_changed(self, connection, sender, path, interface, signal, parameters):
        changed_interface, changed, invalidated = parameters.unpack()
        self.record("changed", path=path, sender=sender, interface=changed_interface, changed=changed,
                    invalidated=invalidated)

    def start(self, method):
        def answered(connection, result):
            try:
                connection.call_finish(result)
                self.record("reply", method=method, error=None, message="")
            except GLib.Error as error:
                name, message = error_of(error)
                self.record("reply", method=method, error=name, message=message)

        self.connection.call(BUS_NAME, self.path, IKORVEX, method, None, None, Gio.DBusCallFlags.NONE, -1, None,
                             answered)

    def try_call(self, kind, what, function):
        """Records the outcome of a call that may fail; the run goes on either way."""
        try:
            value = function()
            self.record(kind, call=what, error=None, message="", value=value)
        except GLib.Error as error:
            name, message = error_of(error)
            self.record(kind, call=what, error=name, message=message, value=None)


class Peers:
    def __init__(self, mode, limit):
        self.mode = mode
        self.loop = GLib.MainLoop()
        self.status = 0
        self.intruded = False
        self.cancelled = False
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.a, self.b, self.c = (Client(self, name, address) for name in "ABC")
        self.clients = (self.a, self.b, self.c)
        self.timer = GLib.timeout_add_seconds(limit, self.on_timeout)

    def on_timeout(self):
        print("contract_peer: not every connection had its runEnded within the time limit", file=sys.stderr,
              flush=True)
        self.status = 2
        self.timer = None
        self.loop.quit()
        return GLib.SOURCE_REMOVE

    def run(self):
        for client in self.clients:
            client.create()
        owner = self.a.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            GLib.Variant("(s)", (BUS_NAME,)), GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1,
            None).unpack()[0]
        self.a.subscribe(None, None)
        self.b.subscribe(owner, self.b.path)
        self.c.subscribe(None, None)
        for client in self.clients:
            values, types = client.get_all(client.path)
            client.record("properties", values=values, types=types)
        self.b.set(self.b.path, "responseMessagesEnabled", GLib.Variant("b", True))
        self.a.start("Write" if self.mode == "write" else "Auto")
        self.loop.run()
        if self.status == 0:
            self.finish()
        return self.status

    def on_event(self, client, origin):
        if client is not self.a:
            return
        if self.mode == "cancel" and origin == CHECKER_ORIGIN and not self.cancelled:
            self.cancelled = True
            self.a.try_call("reply", "Cancel", lambda: self.a.call(self.a.path, IKORVEX, "Cancel"))
        if self.mode == "denied" and not self.intruded:
            self.intruded = True
            self.intrude()

    def intrude(self):
        b, target = self.b, self.a.path
        b.try_call("foreign", "Release", lambda: b.call(target, IKORVEX, "Release"))
        b.try_call("foreign", "Set interactive",
                   lambda: b.set(target, "interactive", GLib.Variant("b", True)))
        b.try_call("foreign", "Set debug", lambda: b.set(target, "debug", GLib.Variant("b", True)))
        b.try_call("foreign", "Auto", lambda: b.call(target, IKORVEX, "Auto"))
        b.try_call("foreign", "Cancel", lambda: b.call(target, IKORVEX, "Cancel"))
        b.try_call("foreign", "Get runActive", lambda: b.get(target, "runActive"))
        b.try_call("foreign", "GetAll", lambda: sorted(b.get_all(target)[0]))
        b.try_call("foreign", "Introspect",
                   lambda: len(b.call(target, INTROSPECTABLE, "Introspect", None, "(s)").unpack()[0]))

    def on_run_ended(self):
        if all(client.ended > 0 for client in self.clients) and self.loop.is_running():
            self.loop.quit()

    def finish(self):
        if self.timer is not None:
            GLib.source_remove(self.timer)
        try:
            for client in self.clients:
                client.record("after", values={name: client.get(client.path, name) for name in AFTER_RUN})
            for client in self.clients:
                client.call(client.path, IKORVEX, "Release")
                client.record("released", path=client.path)
        except GLib.Error as error:
            print("contract_peer: " + error.message, file=sys.stderr, flush=True)
            self.status = 1
            return
        emit({"kind": "done"})


def main():
    # Report texts are German or French: UTF-8 whatever the locale.
    sys.stdout.reconfigure(encoding="utf-8")
    parser = argparse.ArgumentParser(description="Three Gio clients of the Korvex server around one run.")
    parser.add_argument("--mode", choices=("auto", "cancel", "write", "denied"), default="auto")
    parser.add_argument("--limit", type=int, default=300, help="seconds the run may take (default 300)")
    options = parser.parse_args()
    try:
        return Peers(options.mode, options.limit).run()
    except GLib.Error as error:
        print("contract_peer: " + error.message, file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
