"""The ids of resource_ids.h, read from the header itself: the code, the
resource script and the generated template share one list."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resource_ids.h")


def read_ids(path=HEADER):
    found = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*#define\s+(\w+)\s+\(?(-?\d+)\)?\s*$", line)
            if m:
                found[m.group(1)] = int(m.group(2))
    return found


ids = read_ids()
