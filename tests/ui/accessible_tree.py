#!/usr/bin/python3
"""Reads the window's accessible tree through AT-SPI, as a screen reader does, and drives it
the same way: checks every field's name and label, presses Send, waits for the outcome's alert
and closes it, then presses OK.
    accessible_tree.py APP_NAME DUMP_FILE
Exits 0 when all holds, 1 with the reasons otherwise."""

import sys
import time

import pyatspi

APP, DUMP = sys.argv[1], sys.argv[2]

# name -> (role, the label that stands for it, or None)
FIELDS = {
    "File to send": (pyatspi.ROLE_LABEL, "File to send"),
    "Bytes sent": (pyatspi.ROLE_LABEL, "Sending"),
    "Total bytes": (pyatspi.ROLE_LABEL, "Total"),
    "Packets": (pyatspi.ROLE_LABEL, "Packets"),
    "Retry": (pyatspi.ROLE_LABEL, "Retry"),
    "Last received byte": (pyatspi.ROLE_LABEL, "Ack"),
    "Elapsed time": (pyatspi.ROLE_LABEL, "Elapsed time"),
    "Expected time": (pyatspi.ROLE_LABEL, "Expected time"),
    "Last status": (pyatspi.ROLE_LABEL, "Last status"),
    "Progress": (pyatspi.ROLE_PROGRESS_BAR, None),
}
BUTTONS = ["OK", "Send program to IRD", "Receive program from IRD", "Open", "Cancel"]
OUTCOME = "Download end successfully."
# What the figures read once the host's image (3000 bytes, 3 packets) has gone.
FINAL_VALUES = {"Packets": "3", "Bytes sent": "3000", "Total bytes": "3000", "Retry": "0"}

failures = []


def fail(text):
    failures.append(text)
    print("accessible_tree: " + text, file=sys.stderr)


def walk(node, depth=0, out=None):
    if out is None:
        out = []
    try:
        out.append((depth, node))
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1, out)
    except Exception as e:  # a node that went away while it was read
        fail("reading the tree: %s" % e)
    return out


def describe(node):
    labels = [t.name for r in node.getRelationSet()
              if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
              for t in (r.getTarget(i) for i in range(r.getNTargets()))]
    text = "%s %r" % (node.getRoleName(), node.name)
    if node.description:
        text += " description=%r" % node.description
    if labels:
        text += " labelled-by=%r" % labels
    return text


def find_app(timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == APP and app.childCount > 0:
                return app
        time.sleep(0.2)
    return None


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = predicate()
        if found is not None:
            return found
        time.sleep(0.1)
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            return action.doAction(i)
    return action.doAction(0)


app = find_app(30)
if app is None:
    print("accessible_tree: %s never appeared on the accessibility bus" % APP, file=sys.stderr)
    sys.exit(1)

frame = app.getChildAtIndex(0)
nodes = walk(frame)
with open(DUMP, "w") as dump:
    dump.write("The window's accessible tree, as AT-SPI gives it:\n")
    for depth, node in nodes:
        dump.write("  " * depth + describe(node) + "\n")

by_name = {}
for _, node in nodes:
    by_name.setdefault(node.name, []).append(node)

for name, (role, label) in FIELDS.items():
    found = [n for n in by_name.get(name, []) if n.getRole() == role]
    if not found:
        fail("no field named %r" % name)
        continue
    if label is not None:
        # A field may share its name with its own label ("Packets"): the field is the one
        # labelled.
        labels = [t.name for n in found for r in n.getRelationSet()
                  if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
                  for t in (r.getTarget(i) for i in range(r.getNTargets()))]
        if label not in labels:
            fail("%r is labelled by %r, not %r" % (name, labels, label))

combos = [n for _, n in nodes if n.getRole() == pyatspi.ROLE_COMBO_BOX]
if len(combos) != 1:
    fail("%d combo boxes" % len(combos))
else:
    labels = [t.name for r in combos[0].getRelationSet()
              if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
              for t in (r.getTarget(i) for i in range(r.getNTargets()))]
    if "Port" not in labels:
        fail("the port field is labelled by %r" % labels)
    if not any(n.name == "Port" for _, n in walk(combos[0]) if n is not combos[0]):
        fail("the port field's text box is not named Port")

buttons = {n.name: n for _, n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON}
for name in BUTTONS:
    if name not in buttons:
        fail("no button %r" % name)

if "Send program to IRD" in buttons:
    press(buttons["Send program to IRD"])

    def outcome_alert():
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is None:
                continue
            for _, node in walk(window):
                if node.getRole() == pyatspi.ROLE_ALERT:
                    texts = [n.name for _, n in walk(node)] + [node.description]
                    if any(OUTCOME in t for t in texts):
                        return node
        return None

    alert = wait_for(outcome_alert, 30)
    if alert is None:
        fail("no alert announced %r" % OUTCOME)
    else:
        with open(DUMP, "a") as dump:
            dump.write("\nThe outcome, announced as an alert:\n")
            for depth, node in walk(alert):
                dump.write("  " * depth + describe(node) + "\n")
        ok = [n for _, n in walk(alert) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        if ok:
            press(ok[0])
        status = wait_for(lambda: next((n for n in by_name.get("Last status", [])
                                        if n.description == OUTCOME), None), 10)
        if status is None:
            fail("the status field's value is not %r" % OUTCOME)
        else:
            with open(DUMP, "a") as dump:
                dump.write("\nAfterwards: " + describe(status) + "\n")
                for name in ("Packets", "Bytes sent", "Total bytes", "Retry"):
                    for n in by_name.get(name, []):
                        dump.write("  " + describe(n) + "\n")
            # The field, not its label of the same name, carries the value.
            for name, value in FINAL_VALUES.items():
                values = [n.description for n in by_name.get(name, [])
                          if n.getRole() == pyatspi.ROLE_LABEL and n.description]
                if values != [value]:
                    fail("%r reads %r at the end, not %r" % (name, values, value))

if "OK" in buttons:
    press(buttons["OK"])

sys.exit(1 if failures else 0)
