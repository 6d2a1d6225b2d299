#!/usr/bin/python3
# Runs Auto on the Korvex Ordiva server and waits for its end: a complete
# client of the server's D-Bus interface, for billing software to copy.
#
#   auto_and_wait.py [--input-dir DIR] [--work-dir DIR] [--output-dir DIR]
#                    [--with-responses]
#
# It creates an automation object, sets the directories given (the others
# keep the server's settings), starts Auto, prints each report of the run as
# one line and waits for the run's runEnded signal. Ctrl-C (or SIGTERM) asks
# the run to stop between two files and still waits for its end.
#
# Output, one line per report, fields separated by tabs:
#   LEVEL  ORIGIN  CLASS  CODE  FILE  MESSAGE
#   e.g. "info<TAB>send<TAB>2<TAB>2<TAB>rechnung-0001.xml<TAB>Datei erfolgreich kopiert"
# and at the end one line "ended<TAB>Auto<TAB>ERRORS errors<TAB>WARNINGS warnings[<TAB>cancelled]".
# Failures go to standard error.
#
# Exit status:
#   0  the run ended without error reports
#   1  the run ended with error reports (level error or fatal)
#   2  the run was cancelled, or a call failed (another run is active, a
#      directory was refused, the server is not there or left during the run)
#
# Run it with /usr/bin/python3 on Debian: Gio comes from the packages
# python3-gi and gir1.2-glib-2.0. The whole exchange happens on one bus
# connection: the server releases an object when the connection that made it
# goes, and sends the object's signals to that connection only.
# docs/dbus-api.md describes every member used here.

import argparse
import os
import signal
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

LEVELS = {0: "debug", 1: "info", 2: "warning", 3: "error", 4: "fatal"}
ORIGINS = {0: "read", 1: "check", 2: "anonymize", 3: "encrypt", 4: "send",
           5: "gate", 6: "gate-check", 7: "download", 8: "write"}


def one_line(text):
    # A report text may hold line breaks or tabs; the output keeps one line per report.
    return " ".join(text.split())


class AutoRun:
    def __init__(self, connection):
        self.connection = connection
        self.loop = GLib.MainLoop()
        self.path = None
        self.server = None
        self.answered = False  # Auto has answered: the next runEnded is this run's
        self.stop_asked = False
        self.status = 2

    def call(self, path, interface, method, args=None, reply=None):
        return self.connection.call_sync(
            BUS_NAME, path, interface, method, args,
            GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, -1, None)

    def set_property(self, name, value):
        self.call(self.path, PROPERTIES, "Set", GLib.Variant("(ssv)", (IKORVEX, name, value)))

    def run(self, directories, with_responses):
        # The bus starts the server if it is not running yet.
        self.path = self.call(FACTORY_PATH, FACTORY, "CreateInstance", reply="(o)").unpack()[0]
        self.server = self.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            GLib.Variant("(s)", (BUS_NAME,)), GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1,
            None).unpack()[0]

        # Subscribed before the run starts, so that no report is missed.
        self.connection.signal_subscribe(self.server, IKORVEX, "korvexEvent", self.path, None,
                                         Gio.DBusSignalFlags.NONE, self.on_report)
        self.connection.signal_subscribe(self.server, IKORVEX, "runEnded", self.path, None,
                                         Gio.DBusSignalFlags.NONE, self.on_run_ended)
        self.connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", "/org/freedesktop/DBus", BUS_NAME,
                                         Gio.DBusSignalFlags.NONE, self.on_owner_changed)

        for name, directory in directories.items():
            if directory:
                # The server takes absolute directories only.
                self.set_property(name, GLib.Variant("s", os.path.abspath(directory)))
        if with_responses:
            self.set_property("responseMessagesEnabled", GLib.Variant("b", True))

        # Python's handlers, not GLib's: PyGObject's main loop quits on
        # Ctrl-C unless Python's SIGINT handler has been replaced.
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *_: GLib.idle_add(self.on_stop_asked))

        # Asynchronous: the reports and the answer arrive in the order the
        # server sent them, and a runEnded before the answer is an earlier run's.
        self.connection.call(BUS_NAME, self.path, IKORVEX, "Auto", None, None,
                             Gio.DBusCallFlags.NONE, -1, None, self.on_auto_answered)
        self.loop.run()

        if self.server is not None:
            try:
                self.call(self.path, IKORVEX, "Release")
            except GLib.Error:
                pass  # closing the connection releases it too
        return self.status

    def on_auto_answered(self, connection, result):
        try:
            connection.call_finish(result)
        except GLib.Error as error:
            print("auto_and_wait: Auto: " + error.message, file=sys.stderr)
            self.loop.quit()
            return
        self.answered = True
        if self.stop_asked:
            # A Cancel made before the run started does not reach it.
            self.cancel()

    def on_report(self, connection, sender, path, interface, name, parameters):
        level, mclass, origin, code, file_name, message = parameters.unpack()
        print("\t".join([LEVELS.get(level, str(level)), ORIGINS.get(origin, str(origin)),
                         str(mclass), str(code), one_line(file_name), one_line(message)]),
              flush=True)

    def on_run_ended(self, connection, sender, path, interface, name, parameters):
        if not self.answered:
            return
        method, errors, warnings, cancelled = parameters.unpack()
        line = ["ended", method, "%d errors" % errors, "%d warnings" % warnings]
        if cancelled:
            line.append("cancelled")
        print("\t".join(line), flush=True)
        self.status = 2 if cancelled else (1 if errors > 0 else 0)
        self.loop.quit()

    def on_owner_changed(self, connection, sender, path, interface, name, parameters):
        _, old_owner, _ = parameters.unpack()
        if old_owner == self.server:
            print("auto_and_wait: the server left before the run ended", file=sys.stderr)
            self.server = None
            self.loop.quit()

    def on_stop_asked(self):
        self.stop_asked = True
        if self.answered:
            self.cancel()
        return GLib.SOURCE_REMOVE

    def cancel(self):
        # Cancel stops the active run between two files; its runEnded follows.
        print("auto_and_wait: cancelling the run", file=sys.stderr, flush=True)
        try:
            self.call(self.path, IKORVEX, "Cancel")
        except GLib.Error as error:
            print("auto_and_wait: Cancel: " + error.message, file=sys.stderr, flush=True)


def main():
    # Report texts are German or French: UTF-8 whatever the locale.
    sys.stdout.reconfigure(encoding="utf-8")
    parser = argparse.ArgumentParser(description="Runs Auto on the Korvex Ordiva server and waits for its end.")
    parser.add_argument("--input-dir", help="the invoice directory (inputDirectory)")
    parser.add_argument("--work-dir", help="the work area (workDirectory)")
    parser.add_argument("--output-dir", help="where responses are delivered (outputDirectory)")
    parser.add_argument("--with-responses", action="store_true",
                        help="also print the reports of the response download")
    options = parser.parse_args()
    directories = {"inputDirectory": options.input_dir, "workDirectory": options.work_dir,
                   "outputDirectory": options.output_dir}
    try:
        connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        return AutoRun(connection).run(directories, options.with_responses)
    except GLib.Error as error:
        print("auto_and_wait: " + error.message, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
