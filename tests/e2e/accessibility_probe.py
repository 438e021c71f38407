#!/usr/bin/python3
# Reads Tombolix's accessibility tree over AT-SPI, as a screen reader does, and checks that every control
# and list has a name, that the skip buttons say what they do, that the tray's hidden pop-up is nowhere in
# the tree, that the selection dialog's lists are named, and that its folder tree reads as its folders
# alone (no header), row by row as the user moves in it.
# Usage: accessibility_probe.py (on the session bus and display the program runs on, in the folder the
# program runs in, which has at least two subfolders)
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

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


def rows(tree):
    return [tree.getChildAtIndex(i) for i in range(tree.childCount)]


def row_names(tree):
    return [row.name for row in rows(tree)]


def check_rows(tree, expected, what):
    """The tree's children are its rows, in order, each a folder's name, and nothing else (no header)."""
    found = rows(tree)
    for i, row in enumerate(found):
        if row is None:
            fail(f"{what}: the folder tree has no child at {i}")
            return False
        if row.getRoleName() not in ("tree item", "table cell"):
            fail(f"{what}: the folder tree holds a {row.getRoleName()} {row.name!r}")
        if row.getIndexInParent() != i or row.parent != tree:
            fail(f"{what}: the folder tree's row {row.name!r} at {i} says it is at {row.getIndexInParent()}")
    if [row.name for row in found] != expected:
        fail(f"{what}: the folder tree reads {[row.name for row in found]}, not {expected}")
        return False
    # Read as a table, as screen readers also do: one column, no header over it, the same rows.
    table = tree.queryTable()
    if (table.nRows, table.nColumns) != (len(expected), 1):
        fail(f"{what}: the folder tree is a table of {table.nRows} x {table.nColumns}")
    if table.getColumnHeader(0) is not None:
        fail(f"{what}: the folder tree's column has a header {table.getColumnHeader(0).name!r}")
    for i, name in enumerate(expected):
        cell = table.getAccessibleAt(i, 0)
        if cell is None or cell.name != name or table.getRowAtIndex(i) != i:
            fail(f"{what}: the folder tree's cell at row {i} is not {name!r}")
    return True


def wait_for(condition, tries=100):
    for _ in range(tries):
        if condition():
            return True
        time.sleep(0.1)
    return False


def pump_until(condition, tries=100):
    """Lets the events the program sends reach the listeners until condition() holds."""
    context = GLib.MainContext.default()
    for _ in range(tries):
        while context.iteration(False):
            pass
        if condition():
            return True
        time.sleep(0.1)
    return False


def check_folder_tree(tree):
    # The program runs in a folder of the test's own: its way down from the root, then its subfolders.
    shown = [p for p in os.getcwd().split("/") if p]
    subfolders = sorted((entry.name for entry in os.scandir(".") if entry.is_dir()), key=str.casefold)
    if len(subfolders) < 2:
        fail("the test's folder needs two subfolders")
        return
    if not check_rows(tree, ["/"] + shown + subfolders, "on opening"):
        return
    current = tree.getChildAtIndex(len(shown))
    if not current.getState().contains(pyatspi.STATE_SELECTED):
        fail(f"the current folder {current.name!r} is not the selected row")

    # Focus moves row by row as the user walks the tree with the keys, and the screen reader is told
    # of the row the user is on: the row below the current folder is its first subfolder.
    focused = []

    def on_focus(event):
        if event.detail1 == 1:
            focused.append((event.source.getRoleName(), event.source.name))

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    if not pump_until(lambda: ("tree", "Directory Listing") in focused):
        fail(f"Tab did not take the focus to the folder tree: {focused}")
    subprocess.run(["xdotool", "key", "Down"], check=True)
    if not pump_until(lambda: any(role != "tree" for role, _ in focused)):
        fail("a move in the folder tree told no row")
    else:
        rows_told = [name for role, name in focused if role != "tree"]
        if rows_told[-1] != subfolders[0]:
            fail(f"Down from {current.name!r} was told as {rows_told[-1]!r}, not {subfolders[0]!r}")
    pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    row = tree.getChildAtIndex(len(shown) + 1)
    if row is None or not row.getState().contains(pyatspi.STATE_FOCUSED):
        fail("the row the user moved to is not the focused one")

    # A press on a row opens that folder, as Enter does; the tree then reads the new folder's way down.
    last = tree.getChildAtIndex(tree.childCount - 1)
    last.queryAction().doAction(0)
    if not wait_for(lambda: row_names(tree) == ["/"] + shown + [subfolders[-1]]):
        fail(f"pressing {subfolders[-1]!r} left the folder tree reading {row_names(tree)}")
    check_rows(tree, ["/"] + shown + [subfolders[-1]], f"in {subfolders[-1]!r}")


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
            check_folder_tree(tree)
        check_named(dialog, "selection dialog")

if failures:
    sys.exit(1)
print("ok: every control and list is named; the tray's pop-up is not in the tree")
