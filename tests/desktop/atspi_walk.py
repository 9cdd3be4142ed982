#!/usr/bin/python3
# Kivo as a screen reader meets it: walks the accessible tree of the running kivo-desktop on the
# session's AT-SPI bus (the window's own, and the page's from WebKit's web process inside it),
# and checks by role and name what Orca would read: the side bar, the connection's state, the
# Connect button, the region picker (a combo box, collapsed, showing the region; opened, its list
# with the chosen region selected) and a Settings switch with its state. Then it presses Connect
# through AT-SPI's action interface, as an assistive technology does, and waits for the state and
# the button to change. Prints "atspi <what>" lines; exits 1 with the reason at the first fault.
# Usage: atspi_walk.py SECONDS (how long the app may take to appear and to connect)
import sys
import time

import pyatspi

LIMIT = float(sys.argv[1]) if len(sys.argv) > 1 else 60


def say(*parts):
    print("atspi", *parts, flush=True)


def fail(reason):
    print(f"atspi failed: {reason}", flush=True)
    sys.exit(1)


def role(node):
    return node.getRoleName()


def name(node):
    return (node.name or "").strip()


def text(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount).replace("\ufffc", "").strip()
    except NotImplementedError:
        return ""


def states(node):
    return node.getState()


def walk(node, depth=0):
    """Every node below `node`, the page's included (a web view's child lives in another process)."""
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def kivo_apps():
    desktop = pyatspi.Registry.getDesktop(0)
    return [app for app in desktop if app is not None and "kivo" in (app.name or "").lower()]


def find(test, what, seconds=LIMIT):
    """The first node of Kivo's tree for which `test` holds, waiting up to `seconds` for it."""
    end = time.monotonic() + seconds
    while True:
        apps = kivo_apps()
        for app in apps:
            for node in walk(app):
                try:
                    if test(node):
                        return node
                except Exception:
                    continue
        if time.monotonic() > end:
            shown = sorted({f"{role(n)} \"{name(n)}\"" for app in apps for n in walk(app) if name(n)})[:80]
            fail(f"no {what} in the accessible tree of {[a.name for a in apps] or 'no Kivo application'}; it holds: {'; '.join(shown)}")
        time.sleep(0.25)


def is_role(node, *roles):
    return role(node) in roles


def press(node, label):
    """Runs the node's default action as an assistive technology does."""
    try:
        action = node.queryAction()
    except NotImplementedError:
        fail(f"{label} has no action interface")
    names = [action.getName(i) for i in range(action.nActions)]
    if not names:
        fail(f"{label} offers no action")
    index = next((i for i, n in enumerate(names) if n in ("press", "click", "activate", "jump")), 0)
    if not action.doAction(index):
        fail(f"{label}'s action {names[index]!r} was refused")
    say("pressed", f'"{label}"', f"({names[index]})")


BUTTON = ("push button", "button")
HEADING = ("heading",)


def button_named(label):
    return lambda n: is_role(n, *BUTTON) and name(n) == label


def heading_is(label):
    return lambda n: is_role(n, *HEADING) and (name(n) == label or text(n) == label)


def main():
    # The window, and the page's tree inside it.
    apps = None
    end = time.monotonic() + LIMIT
    while not apps:
        apps = kivo_apps()
        if not apps and time.monotonic() > end:
            names = [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None]
            fail(f"kivo-desktop is not on the AT-SPI bus; the desktop lists {names}")
        time.sleep(0.25)
    say("application", f'"{apps[0].name}"')
    frame = find(lambda n: is_role(n, "frame") and name(n) == "Kivo", 'frame "Kivo"')
    say("found", role(frame), f'"{name(frame)}"')

    nav = find(lambda n: is_role(n, "landmark", "navigation") and name(n) == "Main" or (name(n) == "Main" and "nav" in role(n)), 'navigation "Main"')
    say("found", role(nav), f'"{name(nav)}"')
    state = find(heading_is("Not connected"), 'heading "Not connected"')
    say("found", role(state), f'"{name(state) or text(state)}"')
    connect = find(button_named("Connect"), 'button "Connect"')
    say("found", role(connect), f'"{name(connect)}"', "enabled" if states(connect).contains(pyatspi.STATE_ENABLED) else "disabled")
    # The button turns enabled once the routing presets are in.
    find(lambda n: button_named("Connect")(n) and states(n).contains(pyatspi.STATE_ENABLED), 'enabled button "Connect"')

    # Settings, through the side bar: the region picker and a switch.
    press(find(lambda n: button_named("Settings")(n), 'button "Settings"'), "Settings")
    picker = find(lambda n: is_role(n, "combo box") and name(n) == "Exit region", 'combo box "Exit region"')
    st = states(picker)
    value = text(picker) or "".join(text(c) for c in walk(picker) if c is not picker)
    say("found", role(picker), f'"{name(picker)}"', f'value "{value}"', "expanded" if st.contains(pyatspi.STATE_EXPANDED) else "collapsed")
    if st.contains(pyatspi.STATE_EXPANDED):
        fail("the region picker says it is expanded while its list is closed")
    if value != "United States (us)":
        fail(f'the region picker shows "{value}", not "United States (us)"')
    press(picker, "Exit region")
    find(lambda n: n is not None and is_role(n, "combo box") and name(n) == "Exit region" and states(n).contains(pyatspi.STATE_EXPANDED), "the region picker expanded")
    chosen = find(lambda n: is_role(n, "list item", "option") and name(n) == "United States (us)" and states(n).contains(pyatspi.STATE_SELECTED), 'the selected option "United States (us)"')
    say("found", role(chosen), f'"{name(chosen)}"', "selected")
    press(find(lambda n: is_role(n, "combo box") and name(n) == "Exit region", 'combo box "Exit region"'), "Exit region")
    find(lambda n: is_role(n, "combo box") and name(n) == "Exit region" and not states(n).contains(pyatspi.STATE_EXPANDED), "the region picker collapsed again")
    switch = find(lambda n: name(n) == "Reconnect after a drop" and is_role(n, "toggle button", "switch", "check box"), 'switch "Reconnect after a drop"')
    on = states(switch).contains(pyatspi.STATE_CHECKED) or states(switch).contains(pyatspi.STATE_PRESSED)
    say("found", role(switch), f'"{name(switch)}"', "on" if on else "off")
    if not on:
        fail('the switch "Reconnect after a drop" is on by default but reads off')

    # Home again, and Connect pressed as an assistive technology presses it.
    press(find(button_named("Home"), 'button "Home"'), "Home")
    press(find(lambda n: button_named("Connect")(n) and states(n).contains(pyatspi.STATE_ENABLED), 'enabled button "Connect"'), "Connect")
    state = find(heading_is("Connected"), 'heading "Connected"')
    say("found", role(state), f'"{name(state) or text(state)}"')
    disconnect = find(button_named("Disconnect"), 'button "Disconnect"')
    say("found", role(disconnect), f'"{name(disconnect)}"')
    say("ok")


if __name__ == "__main__":
    main()
