#!/usr/bin/env python3
"""Prints the shown controls of one application in the accessibility tree.

Usage: accessible_controls.py PID
One line per shown push button or text field: its role, a tab and its accessible name.
Exits 2 when the application does not appear in the tree within a few seconds.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 5000
ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TEXT, Atspi.Role.ENTRY}


def find_application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def main():
    pid = int(sys.argv[1])
    app = None
    deadline = time.monotonic() + 10
    while app is None and time.monotonic() < deadline:
        app = find_application(pid)
        if app is None:
            time.sleep(0.1)
    if app is None:
        return 2
    stack, seen = [app], 0
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        states = node.get_state_set()
        if node.get_role() in ROLES and states.contains(Atspi.StateType.VISIBLE):
            print(f"{node.get_role_name()}\t{node.get_name()}")
        for index in reversed(range(node.get_child_count())):
            child = node.get_child_at_index(index)
            if child is not None:
                stack.append(child)
    return 0


if __name__ == "__main__":
    sys.exit(main())
