"""The patch folder: its walk in a fixed order, and the rules and limits
of Windows file names and paths."""
import os
import stat

from make_installer.console import PROGRAM, refuse, say, shown, warn
from make_installer.limits import FILE_LIMIT_BYTES

# The dialog hands the worker a folder of at most this many UTF-16 units,
# and the worker builds folder + name + terminator in a buffer of PATH_UNITS.
TARGET_FOLDER_UNITS = 260
PATH_UNITS = 1040
NAME_UNITS_MAX = PATH_UNITS - TARGET_FOLDER_UNITS - 1

# Without long-path support Windows opens no path longer than 259 units
# (MAX_PATH less its terminator) and creates no folder longer than 247 (room
# left for an 8.3 name). The user's game folder, with its trailing backslash,
# takes up to about 100 units (C:\Program Files (x86)\<maker>\<game>\), and
# the patch's paths get what is left. Longer paths are still installed where
# the folder is short, so they draw a warning, not a refusal.
GAME_FOLDER_UNITS = 100
FILE_WARN_UNITS = 259 - GAME_FOLDER_UNITS
FOLDER_WARN_UNITS = 247 - GAME_FOLDER_UNITS

# Characters Windows does not allow in a file name, besides 0x00-0x1F.
WINDOWS_FORBIDDEN = set('<>:"|?*\\')
WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | \
    {f"{d}{n}" for d in ("COM", "LPT") for n in list("0123456789\u00b9\u00b2\u00b3")}
# Problems with the patch folder's entries listed in one run, at most this
# many; the count says how many there are in all.
PROBLEMS_SHOWN = 100


def utf16_units(text):
    # A byte that is not UTF-8 (a refused name) counts as one unit.
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def windows_upper(name):
    # Windows compares names with a one-to-one upper-case table.
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def name_problem(component):
    """Why one level of a path cannot be a Windows file name, or None."""
    try:
        component.encode("utf-8")
    except UnicodeEncodeError:
        return "the name is not valid UTF-8, so it has no UTF-16 form to store"
    for c in component:
        if ord(c) < 0x20:
            return f"the name holds the control character 0x{ord(c):02X}, which Windows does not allow"
        if c in WINDOWS_FORBIDDEN:
            return f"the name holds '{c}', which Windows does not allow"
    if component.endswith((" ", ".")):
        return "the name ends with a space or a dot, which Windows drops"
    base = component.split(".", 1)[0].rstrip(" ")
    if windows_upper(base) in WINDOWS_DEVICES:
        return f"'{base}' is a Windows device name"
    return None


def entry_problems(relative, name, seen):
    """Why the entry name in the folder relative cannot be installed as it
    is (none, one or several reasons); seen maps the folder's names so far
    as Windows compares them."""
    path_rel = f"{relative}/{name}" if relative else name
    problems = []
    problem = name_problem(name)
    if problem:
        problems.append(problem)
    if not relative and name.startswith(" "):
        problems.append("the name begins with a space, which 7-Zip's file list drops")
    key = windows_upper(name)
    if key in seen:
        problems.append(f"differs from '{shown(seen[key])}' only in letter case, and Windows sees one name")
    seen.setdefault(key, name)
    units = utf16_units(path_rel)
    if units > NAME_UNITS_MAX:
        problems.append(f"the path is {units} UTF-16 units long; at most {NAME_UNITS_MAX} fit after a "
                        f"{TARGET_FOLDER_UNITS}-character target folder")
    return problems


def scan_patch_folder(root):
    """Sorted relative paths ('/' between levels) of files and directories.
    Every entry that cannot be installed is named, all of them in one run
    (as a compiler lists its errors), before the run ends."""
    if not os.path.lexists(root):
        refuse(root, "the patch folder does not exist")
    if not os.path.isdir(root):
        refuse(root, "is not a folder")
    files, directories, problems = [], [], []
    pending = [""]
    while pending:
        relative = pending.pop()
        folder = os.path.join(root, relative) if relative else root
        try:
            names = sorted(os.listdir(folder))
        except OSError as e:
            problems.append((folder, f"cannot be listed: {e.strerror}"))
            continue
        seen = {}
        for name in names:
            path_rel = f"{relative}/{name}" if relative else name
            full = os.path.join(root, path_rel)
            problems.extend((full, problem) for problem in entry_problems(relative, name, seen))
            units = utf16_units(path_rel)
            info = os.lstat(full)
            if stat.S_ISDIR(info.st_mode) and units > FOLDER_WARN_UNITS:
                warn(f"{shown(full)}: the folder's path is {units} UTF-16 units long; under a game folder of "
                     f"{GAME_FOLDER_UNITS} units Windows without long-path support cannot create it "
                     f"(247 units at most)")
            elif not stat.S_ISDIR(info.st_mode) and units > FILE_WARN_UNITS:
                warn(f"{shown(full)}: the path is {units} UTF-16 units long; under a game folder of "
                     f"{GAME_FOLDER_UNITS} units Windows without long-path support cannot open it "
                     f"(259 units at most)")
            if stat.S_ISLNK(info.st_mode):
                problems.append((full, "is a symbolic link; put the file itself in the patch folder"))
            elif stat.S_ISDIR(info.st_mode):
                directories.append(path_rel)
                pending.append(path_rel)
            elif stat.S_ISREG(info.st_mode):
                if not os.access(full, os.R_OK):
                    problems.append((full, "cannot be read"))
                elif info.st_size > FILE_LIMIT_BYTES:
                    problems.append((full, f"is {info.st_size} bytes; the installer holds each file in memory "
                                           f"whole, and at most {FILE_LIMIT_BYTES} bytes "
                                           f"({FILE_LIMIT_BYTES >> 20} MiB) fit"))
                else:
                    files.append((path_rel, info.st_size))
            else:
                problems.append((full, "is not a regular file or folder"))
    if problems:
        refuse_all(root, problems)
    if not files:
        refuse(root, "the patch folder holds no files")
    files.sort()
    directories.sort()
    return files, directories


def refuse_all(root, problems):
    """Ends the run with one line per problem, in the folder's order, and
    below several of them one line with their count."""
    problems.sort(key=lambda problem: problem[0])
    if len(problems) == 1:
        refuse(*problems[0])
    for path, reason in problems[:PROBLEMS_SHOWN]:
        say(f"{PROGRAM}: {shown(path)}: {reason}")
    more = f" ({PROBLEMS_SHOWN} shown)" if len(problems) > PROBLEMS_SHOWN else ""
    refuse(root, f"{len(problems)} problems with the patch folder's entries{more}; nothing was built")
