#!/usr/bin/python3
"""Reads the running application's controls from the accessibility bus (AT-SPI), the way
a screen reader does, and presses one by its name.

atspi_names.py PID

Finds the application whose process is PID on the desktop, then checks that every
control that takes the keyboard focus is announced by a name, that the window's
title-bar buttons and the sign-in form's fields and toggles carry the names a user
hears, and that the "Sign In" switch found by its name can be pressed through the bus
(the form then reads "Welcome back"). Exits 0 when all holds, 1 with what failed.
"""
import sys
import time

import pyatspi

TIMEOUT = 60.0


def find_app(pid):
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.3)
    return None


def controls(node, out, depth=0):
    """(role, name, focusable, node) for every showing node below `node`."""
    try:
        role = node.getRoleName()
        name = node.name or ""
        states = node.getState()
        showing = states.contains(pyatspi.STATE_SHOWING)
        focusable = states.contains(pyatspi.STATE_FOCUSABLE)
        count = node.childCount
    except Exception:
        return out
    if depth > 0 and not showing:
        return out
    out.append((role, name, focusable, node))
    for i in range(count):
        child = node.getChildAtIndex(i)
        if child is not None:
            controls(child, out, depth + 1)
    return out


def wait_for(app, predicate):
    deadline = time.time() + TIMEOUT
    found = []
    while time.time() < deadline:
        found = controls(app, [])
        if predicate(found):
            return found, True
        time.sleep(0.3)
    return found, False


def named(found, role, name):
    return [n for (r, nm, _, n) in found if r == role and nm == name]


def main():
    pid = int(sys.argv[1])
    app = find_app(pid)
    if app is None:
        print("the application did not appear on the accessibility bus")
        return 1
    failures = []

    # The first screen the application shows a new user: its fields and buttons.
    wanted = [("push button", "Minimise"), ("push button", "Close"), ("text", "Email"),
              ("password text", "Password"), ("push button", "Show password")]
    found, ok = wait_for(app, lambda f: all(named(f, r, n) for (r, n) in wanted))
    for (role, name) in wanted:
        if not named(found, role, name):
            failures.append("no %s named %r" % (role, name))
    unnamed = [r for (r, nm, focusable, _) in found if focusable and not nm.strip()]
    if unnamed:
        failures.append("focusable controls without a name: %s" % ", ".join(unnamed))

    # A control found by its name is pressed through the bus, as a screen reader does.
    switch = named(found, "push button", "Sign In")
    if not switch:
        failures.append("no push button named 'Sign In'")
    else:
        action = switch[0].queryAction()
        index = next((i for i in range(action.nActions) if action.getName(i) in ("Press", "press", "click")), 0)
        action.doAction(index)
        found, ok = wait_for(app, lambda f: any(nm == "Welcome back" for (_, nm, _, _) in f))
        if not ok:
            failures.append("pressing 'Sign In' through the bus did not show the sign-in form")
        elif not named(found, "push button", "Show password"):
            failures.append("the sign-in form's show-password toggle has no name")

    for (role, name, focusable, _) in found:
        print("%s %r%s" % (role, name, " focusable" if focusable else ""))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("all controls announced by name")
    return 0


if __name__ == "__main__":
    sys.exit(main())
