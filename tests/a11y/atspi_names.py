#!/usr/bin/python3
"""Uses the running application through the accessibility bus (AT-SPI) only, the way a
screen reader or voice control does: reads what each view and dialog announces and
presses its controls by their names.

atspi_names.py PID

The environment names the account (HALVEX_A11Y_EMAIL, HALVEX_A11Y_PASSWORD), the token's
PIN (HALVEX_A11Y_PIN), the host program (HALVEX_HOST_BIN, with the linked host's
HALVEX_HOST_CREDENTIALS), the back end (HALVEX_A11Y_SERVER, where its e-mailed codes are
read), a document for the host to send (HALVEX_A11Y_DOCUMENT) and the file where the
stand-in file opener notes what it was asked to open (HALVEX_A11Y_OPENED). Opens every
view and dialog through the bus: the sign-up form and its e-mail code (left unconfirmed),
the sign-in form, the password reset through its three steps with the code the back end
sent (the new password then signs in), the getting-started guide, overview, the token's
details, certificates with a certificate's details and its link codes, the registration
of the second certificate (its PIN typed through the bus), hosts with a host's actions,
sign requests from the host (rejected; with a document, viewed; rejected with the host's
suspension, its question first cancelled), activity with a row's details, profile,
settings and about, and signs out. In each it fails on:
  - a shown control without a name;
  - a control that takes the focus but is announced as a panel or frame;
  - a status the bus reads otherwise than it shows (the token check's result; an activity
    row read with its cells cut short); labels are compared with the text they show where
    the bus carries that text;
  - a checkable control whose toggle through the bus does not reach the system: "Suspend
    host" toggled through the bus makes the host's next request refused (exit 4), toggled
    again lets it through; "Block local apps" likewise for a desktop application; "Start
    at login" toggled through the bus writes and removes the start-up entry;
  - "View" pressed through the bus opening anything but the document the host sent;
  - the focus on the title bar after a dialog or page closed, or elsewhere than on the
    control that opened a question cancelled, or on the sign-in form's first field after
    signing out.
Exits 0 when all holds, 1 with what failed.
"""
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pyatspi

TIMEOUT = 30.0

# Roles of controls a user operates: each must be announced by a name.
CONTROL_ROLES = {
    "push button", "toggle button", "check box", "radio button", "text", "password text", "entry",
    "combo box", "link", "menu item", "check menu item", "page tab", "spin button", "slider",
}
ELLIPSIS = "\u2026"
# Direction marks a label puts around a text from outside and the break points of a long
# number: the bus keeps them or leaves them out, and neither is read.
ISOLATES = dict.fromkeys(map(ord, "\u2066\u2067\u2068\u2069\u200b"))

failures = []
last_app = [None]
# How deep the title bar's buttons sit in the tree; a dialog's own "Close" sits deeper.
title_depth = [None]


def fail(message):
    if message not in failures:
        failures.append(message)
        print("FAIL " + message, flush=True)


class Node:
    def __init__(self, acc, role, name, states, depth):
        self.acc, self.role, self.name, self.states, self.depth = acc, role, name, states, depth

    def has(self, state):
        return self.states.contains(state)


def walk(node, out, depth=0):
    """Every showing node below `node`."""
    try:
        role = node.getRoleName()
        name = node.name or ""
        states = node.getState()
        count = node.childCount
    except Exception:
        return out
    if depth > 0 and not states.contains(pyatspi.STATE_SHOWING):
        return out
    out.append(Node(node, role, name, states, depth))
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            child = None
        if child is not None:
            walk(child, out, depth + 1)
    return out


class App:
    def __init__(self, acc):
        self.acc = acc

    def nodes(self):
        return walk(self.acc, [])

    def wait(self, predicate, what, timeout=TIMEOUT, quiet=False):
        deadline = time.time() + timeout
        found = []
        while time.time() < deadline:
            found = self.nodes()
            result = predicate(found)
            if result:
                return result
            time.sleep(0.25)
        if not quiet:
            fail("timed out waiting for " + what)
        return None

    def find(self, role, name, timeout=TIMEOUT, quiet=False, prefix=False):
        def match(found):
            hits = [n for n in found if (role is None or n.role in role.split("|"))
                    and (n.name.startswith(name) if prefix else n.name == name) and not on_title_bar(n)]
            return hits[-1] if hits else None
        return self.wait(match, "%s %r" % (role or "control", name), timeout, quiet)

    def first(self, test, what, timeout=TIMEOUT, quiet=False):
        """The first shown node for which test(node) holds."""
        return self.wait(lambda found: next((n for n in found if test(n)), None), what, timeout, quiet)

    def press(self, role, name, prefix=False):
        node = self.find(role, name, prefix=prefix)
        if node is None:
            return False
        return do_action(node, ("press", "click", "toggle", "activate"))

    def type_into(self, role, name, text):
        node = self.find(role, name)
        if node is None:
            return False
        try:
            editable = node.acc.queryEditableText()
        except NotImplementedError:
            fail("%s %r cannot be written through the bus" % (role, name))
            return False
        editable.setTextContents(text)
        return True

    def focused(self):
        for n in self.nodes():
            if n.has(pyatspi.STATE_FOCUSED):
                return n
        return None


def do_action(node, wanted):
    try:
        action = node.acc.queryAction()
    except NotImplementedError:
        fail("%s %r has no action on the bus" % (node.role, node.name))
        return False
    names = [action.getName(i).lower() for i in range(action.nActions)]
    for w in wanted:
        if w in names:
            return action.doAction(names.index(w))
    fail("%s %r offers none of %s (has %s)" % (node.role, node.name, wanted, names))
    return False


def label_text(node):
    try:
        text = node.acc.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, -1)


def sweep(app, view):
    """Checks every shown node of the application as it is now; `view` says where."""
    found = app.nodes()
    for n in found:
        if (n.role in CONTROL_ROLES or n.has(pyatspi.STATE_FOCUSABLE)) and not n.name.strip():
            fail("%s: a %s without a name" % (view, n.role))
        if n.has(pyatspi.STATE_FOCUSABLE) and n.role in ("frame", "panel", "image", "unknown"):
            # Reached by Tab but not announced as something to operate (a clickable card
            # shown as a frame): a screen reader cannot tell it apart from the page.
            fail("%s: %r takes the focus but is a %s" % (view, n.name, n.role))
        if n.has(pyatspi.STATE_CHECKABLE):
            try:
                action = n.acc.queryAction()
                names = [action.getName(i).lower() for i in range(action.nActions)]
            except NotImplementedError:
                names = []
            if not any(a in names for a in ("toggle", "press", "click")):
                fail("%s: checkable %s %r cannot be toggled through the bus" % (view, n.role, n.name))
        # A label the keyboard reaches acts as a control and is named for what it does.
        if n.role == "label" and not n.has(pyatspi.STATE_FOCUSABLE):
            shown = label_text(n)
            if shown is None:
                continue
            name = n.name.translate(ISOLATES)
            shown = shown.translate(ISOLATES)
            elided = shown.endswith(ELLIPSIS) and name.startswith(shown[:-1])
            if shown and name != shown and not elided:
                fail("%s: a label shows %r but the bus reads %r" % (view, shown, n.name))
    return found


def host(*args, timeout=60):
    cmd = [os.environ["HALVEX_HOST_BIN"]] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def find_app(pid):
    deadline = time.time() + 60
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            acc = desktop.getChildAtIndex(i)
            try:
                if acc is not None and acc.get_process_id() == pid:
                    return App(acc)
            except Exception:
                pass
        time.sleep(0.3)
    return None


def on_title_bar(node):
    return node.depth == title_depth[0] and node.name in ("Minimise", "Close")


def focus_not_on_title_bar(app, after):
    """After a dialog or page closed, the focus is back in the view, not on the window's
    own buttons."""
    time.sleep(0.5)
    node = app.focused()
    if node is not None and on_title_bar(node):
        fail("after %s the focus went to the title bar's %r" % (after, node.name))
    return node


def close_dialog(app, after, name="Close"):
    if app.press("push button", name):
        focus_not_on_title_bar(app, after)


def main():
    pid = int(sys.argv[1])
    app = find_app(pid)
    if app is None:
        print("the application did not appear on the accessibility bus")
        return 1
    last_app[0] = app

    # ---- sign-in screen: a new user's first start shows sign-up
    minimise = app.first(lambda n: n.role == "push button" and n.name == "Minimise", "the title bar")
    if minimise is None:
        return report()
    title_depth[0] = minimise.depth
    if app.find("text", "Email") is None:
        return report()
    sweep(app, "sign-up form")
    signup_code(app)
    if not app.find("label", "Welcome back", timeout=5, quiet=True):
        app.press("push button", "Sign In")
    if not app.find("label", "Welcome back"):
        fail("pressing 'Sign In' through the bus did not show the sign-in form")
        return report()
    sweep(app, "sign-in form")
    if not app.find("push button", "Show password", quiet=True):
        fail("the sign-in form's show-password toggle has no name")
    password = reset_password(app) or os.environ["HALVEX_A11Y_PASSWORD"]
    app.type_into("text", "Email", os.environ["HALVEX_A11Y_EMAIL"])
    app.type_into("password text|text", "Password", password)
    signed_in = [n for n in app.nodes() if n.role == "push button" and n.name == "Sign In"]
    # The form's own button comes before the link that switches to sign-up.
    if signed_in:
        do_action(signed_in[0], ("press", "click"))
    if app.find("push button", "Overview", timeout=45) is None:
        return report()

    # ---- the getting-started guide greets the first sign-in
    if app.find("push button", "Skip for now", timeout=15):
        sweep(app, "guide")
        app.press("push button", "Skip for now")
        focus_not_on_title_bar(app, "closing the guide")

    views(app)
    sign_out(app)
    return report()


def dev_code(email, purpose):
    """The code the back end e-mailed, read where the development back end keeps it."""
    query = urllib.parse.urlencode({"email": email, "purpose": purpose})
    deadline = time.time() + 15
    while time.time() < deadline:
        with urllib.request.urlopen(os.environ["HALVEX_A11Y_SERVER"] + "/dev/codes?" + query, timeout=10) as answer:
            body = json.load(answer)
        if body.get("ok") and body.get("code"):
            return body["code"]
        time.sleep(0.25)
    fail("the back end sent no %s code to %s" % (purpose, email))
    return None


def signup_code(app):
    """A new account from the sign-up form: the e-mail confirmation's dialog is read, then
    left with "Cancel", which goes back to the sign-in form with a message."""
    app.type_into("text", "Full name", "New Reader")
    app.type_into("text", "Email", "new.reader@halvex.test")
    app.type_into("password text", "Password", "Newcomer-" + "7" * 6)
    if not app.press("push button", "Create account"):
        return
    if not app.find("text", "6-digit code", timeout=45):
        return
    app.find("label", "A 6-digit code has been sent to", prefix=True, timeout=5)
    sweep(app, "sign-up code")
    if not app.find("push button", "Resend in", prefix=True, timeout=5, quiet=True):
        fail("sign-up code: the resend button does not read its countdown")
    # A short code is refused with a message, the dialog stays.
    app.type_into("text", "6-digit code", "12")
    app.press("push button", "Verify email")
    if app.find("notification", "Enter the 6-digit code from the email.", timeout=10):
        sweep(app, "sign-up code: a short code")
    app.press("push button", "Cancel")
    if app.find("notification", "Email not verified yet.", prefix=True, timeout=15):
        sweep(app, "sign-in form after an unconfirmed sign-up")
    focus_not_on_title_bar(app, "cancelling the sign-up code")


def reset_password(app):
    """The password reset from the sign-in form, through its three steps, with the code
    the back end sent; returns the new password, or None when it was not changed."""
    email = os.environ["HALVEX_A11Y_EMAIL"]
    if not app.press("push button", "Forgot password?"):
        return None
    if not app.find("text", "Email address"):
        return None
    sweep(app, "password reset: the address")
    app.type_into("text", "Email address", email)
    app.press("push button", "Send code")
    if not app.find("text", "6-digit code", timeout=45):
        return None
    app.find("label", "If an account exists for", prefix=True, timeout=5)
    sweep(app, "password reset: the code")
    code = dev_code(email, "reset")
    if code is None:
        return None
    app.type_into("text", "6-digit code", code)
    app.press("push button", "Verify code")
    if not app.find("password text", "New password", timeout=45):
        return None
    sweep(app, "password reset: the new password")
    # The eye shows both fields as text.
    app.press("push button", "Show password")
    if app.find("text", "New password", timeout=10) is None or app.find("text", "Confirm new password", timeout=5) is None:
        return None
    if not app.find("push button", "Hide password", timeout=5, quiet=True):
        fail("password reset: the eye pressed through the bus is not named 'Hide password'")
    sweep(app, "password reset: the new password shown")
    password = "Changed-" + "".join(reversed(os.environ["HALVEX_A11Y_PASSWORD"]))
    app.type_into("text", "New password", password)
    app.type_into("text", "Confirm new password", password)
    app.press("push button", "Change password")
    if not app.find("notification", "Password changed. Sign in with your new password.", timeout=45):
        return None
    sweep(app, "sign-in form after the password was changed")
    focus_not_on_title_bar(app, "changing the password")
    return password


def views(app):
    # ---- overview
    time.sleep(1.0)
    sweep(app, "overview")

    # ---- the token's details from the token chip
    chip = app.first(lambda n: n.role == "push button" and n.name.endswith("show token details"), "the token chip")
    if chip is not None:
        do_action(chip, ("press", "click"))
        time.sleep(1.0)
        sweep(app, "token details")
        close_dialog(app, "closing the token details")

    # ---- certificates: details with link codes, registration of the second certificate
    app.press("push button", "Certificates")
    card = app.first(lambda n: n.role == "push button" and ", show details" in n.name, "a certificate card")
    time.sleep(1.0)
    sweep(app, "certificates")
    if card is not None:
        do_action(card, ("press", "click"))
        if app.find("push button", "Close"):
            app.first(lambda n: n.name in ("Copy link code", "Generate a link code"), "the link code section")
            sweep(app, "certificate details")
            if app.find("push button", "Generate a link code", quiet=True, timeout=1):
                app.press("push button", "Generate a link code")
            if app.find("push button", "Copy link code"):
                sweep(app, "certificate details with a link code")
            close_dialog(app, "closing the certificate details")
    if app.press("push button", "Register"):
        register = app.first(lambda n: n.role == "push button" and n.name.endswith(", register"),
                             "an unregistered certificate to register")
        sweep(app, "registration: the certificates to choose from")
        if register is not None:
            do_action(register, ("press", "click"))
            if app.find("password text", "Token PIN"):
                sweep(app, "registration: the PIN")
                # Registered with the token's PIN typed through the bus: the outcome and
                # the host link code are read too.
                app.type_into("password text", "Token PIN", os.environ["HALVEX_A11Y_PIN"])
                app.press("push button", "Register")
                if app.find("label", "Certificate registered", timeout=60):
                    sweep(app, "registration: registered")
        close_dialog(app, "closing the registration")

    # ---- hosts: the host's actions, its switches pressed through the bus
    app.press("push button", "Hosts")
    hostcard = app.wait(lambda f: next((n for n in f if n.role == "push button" and "Front Desk" in n.name), None),
                        "the host card")
    sweep(app, "hosts")
    if hostcard is not None:
        do_action(hostcard, ("press", "click"))
        suspend = app.find("toggle button|push button|check box", "Suspend host")
        sweep(app, "host actions")
        if suspend is not None:
            switches(app)
        # The removal's question, answered "Cancel": the focus goes back to "Remove host".
        if app.press("push button", "Remove host"):
            if app.find("push button", "Cancel"):
                sweep(app, "host removal question")
                app.press("push button", "Cancel")
                node = focus_not_on_title_bar(app, "cancelling the host's removal")
                if node is None or node.name != "Remove host":
                    fail("after cancelling the host's removal the focus is on %r, not 'Remove host'"
                         % (node.name if node else None))
        close_dialog(app, "closing the host's actions")

    # ---- a sign request from the host: the dialog, rejected through the bus
    sign = subprocess.Popen([os.environ["HALVEX_HOST_BIN"], "sign", "--website", "https://portal.example.test",
                             "--hash", "ab" * 32], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        if app.find("password text", "PIN", timeout=45):
            sweep(app, "sign request")
            if app.press("push button", "Reject"):
                sign.wait(30)
                if sign.returncode != 3:
                    fail("a sign request rejected through the bus ended the host with %s, not 3" % sign.returncode)
            focus_not_on_title_bar(app, "rejecting a sign request")
    finally:
        if sign.poll() is None:
            sign.kill()
            sign.wait()
    document(app)
    reject_and_suspend(app)

    # ---- activity with a row's details
    app.press("push button", "Activity")
    app.press("push button", "Refresh")
    row = app.first(lambda n: n.role == "push button" and "portal.example" in n.name.lower(), "an activity row")
    sweep(app, "activity")
    if row is not None and ELLIPSIS + "," in row.name:
        fail("activity: a row reads its cells cut short: %r" % row.name)
    if row is not None:
        do_action(row, ("press", "click"))
        if app.find("push button", "Close"):
            sweep(app, "activity details")
            close_dialog(app, "closing the activity details")
    if app.press("push button", "Custom range") and app.find("push button", "Apply"):
        sweep(app, "activity: custom date range")
        app.press("push button", "Cancel")
        focus_not_on_title_bar(app, "cancelling the date range")

    # ---- the account menu's pages and dialogs
    for item, marker, where in (("My Profile", ("push button", "Edit Profile"), "profile"),
                                ("Settings", ("push button", "Check again"), "settings"),
                                ("About", None, "about"),
                                ("Getting started", None, "guide")):
        app.press("push button", "Account menu")
        if not app.press("push button", item, prefix=True):
            continue
        if marker is not None:
            app.find(*marker)
        time.sleep(1.0)
        sweep(app, where)
        if where == "settings":
            settings(app)
        if where == "profile" and app.press("push button", "Edit Profile"):
            if app.find("text", "Full name"):
                sweep(app, "profile: editing")
        back = [n for n in app.nodes() if n.role == "push button" and not on_title_bar(n)
                and n.name in ("Back", "Close", "Skip for now", "Got it")]
        if back:
            do_action(back[0], ("press", "click"))
            focus_not_on_title_bar(app, "closing " + where)


def sign_request(*args):
    """A sign request from the host, running until answered."""
    return subprocess.Popen([os.environ["HALVEX_HOST_BIN"], "sign"] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def answered(sign, expected, what):
    try:
        out, _ = sign.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        sign.kill()
        out, _ = sign.communicate()
    if sign.returncode != expected:
        fail("%s ended the host with %s, not %s\n%s" % (what, sign.returncode, expected, out))


def document(app):
    """A request sent with its document: "View" pressed through the bus fetches it and
    opens the very file the host sent; the dialog says so, and that the hash to sign is
    the document's digest."""
    path = os.environ["HALVEX_A11Y_DOCUMENT"]
    sign = sign_request("--file", path, "--document", path, "--website", "https://portal.example.test")
    try:
        if not app.find("push button", "View", timeout=45):
            return
        app.find("label", "The host captured this document. Review it before approving.", timeout=5)
        sweep(app, "sign request with a document")
        app.press("push button", "View")
        if app.find("label", "Document opened", prefix=True, timeout=45):
            app.find("label", "The hash to sign is this document's digest", timeout=10)
            sweep(app, "sign request: the document opened")
            opened = os.environ["HALVEX_A11Y_OPENED"]
            deadline = time.time() + 10
            while time.time() < deadline and not os.path.exists(opened):
                time.sleep(0.2)
            shown = open(opened).read().split() if os.path.exists(opened) else []
            local = urllib.parse.unquote(urllib.parse.urlparse(shown[-1]).path) if shown else ""
            if not local or not os.path.exists(local) or open(local, "rb").read() != open(path, "rb").read():
                fail("'View' pressed through the bus opened %r, not the host's document" % (shown[-1:] or None))
        if app.press("push button", "Reject"):
            answered(sign, 3, "a sign request with a document rejected through the bus")
            focus_not_on_title_bar(app, "rejecting a sign request with a document")
    finally:
        if sign.poll() is None:
            sign.kill()
            sign.wait()


def reject_and_suspend(app):
    """"Reject and suspend host": its question answered "Cancel" puts the focus back on
    the button; answered "Reject and suspend", the request is rejected and the host's next
    one refused. Last of the sign requests: the host stays suspended."""
    sign = sign_request("--website", "https://portal.example.test", "--hash", "cd" * 32)
    try:
        if not app.find("password text", "PIN", timeout=45):
            return
        if not app.press("push button", "Reject and suspend host"):
            return
        if not app.find("push button", "Reject and suspend"):
            return
        app.find("label", "Suspend \u201cFront Desk", prefix=True, timeout=5)
        sweep(app, "reject and suspend: the question")
        app.press("push button", "Cancel")
        node = focus_not_on_title_bar(app, "cancelling the host's suspension")
        if node is None or node.name != "Reject and suspend host":
            fail("after cancelling the host's suspension the focus is on %r, not 'Reject and suspend host'"
                 % (node.name if node else None))
        app.press("push button", "Reject and suspend host")
        if not app.press("push button", "Reject and suspend"):
            return
        answered(sign, 3, "a sign request rejected with its host's suspension through the bus")
        if app.find("notification", "Host suspended:", prefix=True, timeout=30):
            sweep(app, "reject and suspend: done")
        focus_not_on_title_bar(app, "rejecting a request and suspending its host")
        answer = host("sign", "--website", "https://portal.example.test", "--hash", "ce" * 32, "--timeout", "5")
        if answer.returncode != 4:
            fail("after 'Reject and suspend' the host's next request ended with %s, not 4 (refused)\n%s"
                 % (answer.returncode, answer.stdout))
    finally:
        if sign.poll() is None:
            sign.kill()
            sign.wait()


def sign_out(app):
    """Sign Out from the account menu: back on the sign-in form, read as at the start, the
    focus in its first field."""
    app.press("push button", "Account menu")
    if not app.press("push button", "Sign Out"):
        return
    if not app.find("label", "Welcome back", timeout=45):
        return
    app.find("text", "Email")
    sweep(app, "sign-in form after signing out")
    deadline = time.time() + 10
    node = None
    while time.time() < deadline:
        node = focus_not_on_title_bar(app, "signing out")
        if node is not None and node.name == "Email":
            break
    if node is None or node.name != "Email":
        fail("after signing out the focus is on %r, not the 'Email' field" % (node.name if node else None))


# The host's switches: the line each shows when on and off, and a request of the host's
# that the switch refuses when on.
SWITCHES = [
    ("Suspend host", "Signing is paused for this host", "Temporarily stop all signing",
     ["--website", "https://portal.example.test"]),
    ("Block local apps", "Only web signers allowed", "Allow desktop apps (Adobe, etc.)", ["--app", "Word"]),
]


def switches(app):
    """The host's switches toggled through the bus reach the back end, as clicks do: on,
    the host's request is refused (exit 4); off again, it is taken."""
    for number, (name, on_line, off_line, request) in enumerate(SWITCHES):
        for turn, line in (("on", on_line), ("off", off_line)):
            app.press("toggle button|push button|check box", name)
            # The dialog says so once the back end took it; the host's request shows it
            # either way.
            app.find("label", line, timeout=10)
            time.sleep(1.0)
            digest = ("%02x" % (0xc0 + 2 * number + (turn == "off"))) * 32
            answer = host("sign", *request, "--hash", digest, "--timeout", "5" if turn == "on" else "2")
            if turn == "on" and answer.returncode != 4:
                fail("%r on through the bus: the host's request ended with %s, not 4 (refused)\n%s"
                     % (name, answer.returncode, answer.stdout))
            if turn == "off" and (answer.returncode == 4 or "SESSION " not in answer.stdout):
                fail("%r off through the bus: the host's request was not taken (exit %s)\n%s"
                     % (name, answer.returncode, answer.stdout))
            # A request taken reached the application: its dialog is closed again.
            if turn == "off" and app.find("password text", "PIN", timeout=10, quiet=True):
                app.press("push button", "Reject")
                time.sleep(1.0)


def settings(app):
    """"Start at login" toggled through the bus starts and stops the application with the
    session; the token check's result is read as shown."""
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    entry = os.path.join(config, "autostart", "halvex-user.desktop")
    box = app.find("check box", "Start Halvex User when I sign in to this computer")
    if box is not None:
        was = os.path.exists(entry)
        for _ in range(2):  # on, then back off
            do_action(box, ("toggle", "press", "click"))
            deadline = time.time() + 10
            while time.time() < deadline and os.path.exists(entry) == was:
                time.sleep(0.2)
            now = os.path.exists(entry)
            if now == was:
                fail("settings: 'Start at login' toggled through the bus left the start-up entry %s"
                     % ("in place" if was else "missing"))
                break
            was = now

    app.press("push button", "Check again")
    result = app.first(lambda n: n.role == "label" and n.name.startswith("Found \u201c"),
                       "the token check's result on the bus, as shown")
    if result is not None and not result.name.startswith("Found \u201cHalvex Token 1\u201d with 2 signing certificates"):
        fail("settings: the check result reads %r" % result.name)


def report():
    if failures and last_app[0] is not None:
        print("--- on the bus at the end")
        for n in last_app[0].nodes():
            if n.name or n.role in CONTROL_ROLES:
                print("%s%s %r%s" % ("  " * n.depth, n.role, n.name, " focused" if n.has(pyatspi.STATE_FOCUSED) else ""))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("every view and dialog announced by name and worked through the bus")
    return 0


if __name__ == "__main__":
    sys.exit(main())
