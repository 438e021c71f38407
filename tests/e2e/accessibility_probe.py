#!/usr/bin/python3
# Reads Tombolix's accessibility tree over AT-SPI, as a screen reader does, and checks that every control
# and list has a name, that the skip buttons say what they do, that the tray's hidden pop-up is nowhere in
# the tree, and that the selection dialog's lists are named.
# Usage: accessibility_probe.py (on the session bus and display the program runs on)
import sys
import time

import pyatspi

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def application(name, tries=150):
    for _ in range(tries):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.1)
    return None


def nodes(root, depth=0):
    """Every accessible under root, with its parent chain's roles."""
    if root is None or depth > 16:
        return
    yield root
    for i in range(root.childCount):
        yield from nodes(root.getChildAtIndex(i), depth + 1)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find(root, role, name=None):
    for node in nodes(root):
        if node.getRoleName() == role and (name is None or node.name == name):
            return node
    return None


NAMED_ROLES = {"push button", "slider", "list", "tree", "combo box", "check box", "menu item"}


def check_named(window, what):
    for node in nodes(window):
        role = node.getRoleName()
        # A drop-down's own list of choices is part of the drop-down, named by it.
        if role == "list" and node.parent is not None and node.parent.getRoleName() == "combo box":
            continue
        if role in NAMED_ROLES and not node.name:
            fail(f"{what}: a {role} has no name")


app = application("Tombolix")
if app is None:
    print("FAIL: Tombolix never appeared on the accessibility bus")
    sys.exit(1)
main = find(app, "frame", "Tombolix")
if main is None:
    print("FAIL: no main window in the tree")
    sys.exit(1)

for name in ["Start", "Reshuffle", "Previous", "Next"]:
    if find(main, "push button", name) is None:
        fail(f"no push button named {name!r} in the main window")
for bad in ["<-  Prev", "Next ->"]:
    if find(main, "push button", bad) is not None:
        fail(f"a skip button is named by its caption {bad!r}")
bar = find(main, "filler", "Now Playing")
if bar is None:
    fail("no now-playing bar in the main window")
else:
    for role, name in [("push button", "Pause"), ("slider", "Position"), ("slider", "Volume"),
                       ("label", "Song"), ("label", "Position and length")]:
        if find(bar, role, name) is None:
            fail(f"the now-playing bar has no {role} named {name!r}")
check_named(main, "main window")

menubar = find(main, "menu bar")
if menubar is None:
    fail("no menu bar")
else:
    titles = [menubar.getChildAtIndex(i).name for i in range(menubar.childCount)]
    if titles != ["File", "Options", "Device", "Help"]:
        fail(f"the menu bar holds {titles}")
for node in nodes(app):
    if node.name in ("SysTrayPopup", "Restore Tombolix", "Exit Tombolix"):
        fail(f"the tray's pop-up is in the tree: {node.getRoleName()} {node.name!r}")

select = find(main, "menu item", "Select Files...")
if select is None:
    fail("no Select Files... item")
else:
    select.queryAction().doAction(0)
    dialog = None
    for _ in range(100):
        dialog = find(application("Tombolix"), "dialog", "Select Files")
        if dialog is not None and showing(dialog):
            break
        time.sleep(0.1)
    if dialog is None:
        fail("the selection dialog did not open")
    else:
        for role, name in [("list", "File Listing"), ("tree", "Directory Listing"), ("list", "Selected Files")]:
            if find(dialog, role, name) is None:
                fail(f"the selection dialog has no {role} named {name!r}")
        tree = find(dialog, "tree", "Directory Listing")
        if tree is not None:
            for node in nodes(tree):
                if node.getRoleName() == "table column header" and node.name != "Directory Listing":
                    fail(f"the folder tree's column is announced as {node.name!r}")
        check_named(dialog, "selection dialog")

if failures:
    sys.exit(1)
print("ok: every control and list is named; the tray's pop-up is not in the tree")
