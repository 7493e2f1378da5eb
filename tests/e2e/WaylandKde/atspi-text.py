# Prints what an application shows in its first editable text through the accessibility bus:
# "active=<0|1>" (whether its window is the active one) on the first line, then the text.
# Usage: python3 atspi-text.py APPLICATION-NAME
import sys

import pyatspi


def editable(accessible, depth=0):
    if accessible is None or depth > 40:
        return None
    try:
        if accessible.getState().contains(pyatspi.STATE_EDITABLE) and accessible.queryText():
            return accessible
    except NotImplementedError:
        pass
    for index in range(accessible.childCount):
        found = editable(accessible.getChildAtIndex(index), depth + 1)
        if found is not None:
            return found
    return None


desktop = pyatspi.Registry.getDesktop(0)
for application in desktop:
    if application is None or application.name != sys.argv[1]:
        continue
    active = any(window.getState().contains(pyatspi.STATE_ACTIVE) for window in application if window)
    field = editable(application)
    if field is None:
        continue
    text = field.queryText()
    print("active=%d" % int(active))
    sys.stdout.write(text.getText(0, text.characterCount))
    sys.exit(0)
sys.exit(1)
