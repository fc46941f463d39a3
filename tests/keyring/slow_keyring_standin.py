#!/usr/bin/python3
"""A stand-in for a keyring service that answers late.

It takes the Secret Service's bus name on the bus it is given and answers every method
call addressed to it with an error, but only after a delay: the behaviour of a keyring
that first asks the user to create or unlock it. Used to check that a late answer,
arriving after the application stopped waiting, is ignored safely.

    slow_keyring_standin.py DELAY_SECONDS
"""
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

delay_ms = int(float(sys.argv[1]) * 1000)
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
bus.request_name("org.freedesktop.secrets")


def answer_later(message):
    reply = dbus.lowlevel.ErrorMessage(message, "org.freedesktop.DBus.Error.Failed", "the keyring was not unlocked")

    def send():
        bus.send_message(reply)
        return False

    GLib.timeout_add(delay_ms, send)


def on_message(connection, message):
    if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    if message.get_interface() == "org.freedesktop.DBus":
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    answer_later(message)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


bus.add_message_filter(on_message)
print("ready", flush=True)
GLib.MainLoop().run()
