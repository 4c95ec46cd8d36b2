"""The folder the dialog proposes: its own folder, or the game's folder from
the first registry key that opens, under the rules for "exe_dir"."""
import os

import checks
import wine
from dialog_session import *


root = fixture_root("proposals")
installer, _ = make_installer(root, "setup", small_payload())
own = folder_text(root)
game = make_target(root, "游戏 A", marker=False)
other = make_target(root, "game B", marker=False)
missing = os.path.join(root, "not there")


def folder_of_length(units):
    """An existing folder under root whose Windows path has exactly `units`
    characters (no trailing backslash), made of nested parts."""
    base = wine_path(root) + "\\long"
    parts, left = [], units - len(base)
    while left > 0:
        # A backslash and up to 100 letters; never leave a lone backslash.
        take = min(left, 101)
        if left - take == 1:
            take -= 1
        parts.append("x" * (take - 1))
        left -= take
    path = os.path.join(root, "long", *parts)
    os.makedirs(path, exist_ok=True)
    assert len(wine_path(path)) == units, (len(wine_path(path)), units)
    return path


# 259 characters and the terminating NUL fill the 520 bytes the query is
# offered; the backslash still fits. 260 characters no longer fit the query.
longest = folder_of_length(259)
too_long = folder_of_length(260)
a_file = os.path.join(root, "a file.txt")
with open(a_file, "wb") as f:
    f.write(b"not a folder")


# name, registry values {key number: value bytes or None for a key without
# "exe_dir"}, the proposal expected.
CASES = [
    ("no key", {}, own),
    ("first key, folder without backslash", {1: registry_text(wine_path(game))}, folder_text(game)),
    ("first key, folder with backslash", {1: registry_text(folder_text(game))}, folder_text(game)),
    ("second key only", {2: registry_text(wine_path(other))}, folder_text(other)),
    ("both keys: only the first is read", {1: registry_text(wine_path(game)), 2: registry_text(wine_path(other))}, folder_text(game)),
    ("first key without exe_dir, second with it", {1: None, 2: registry_text(wine_path(other))}, own),
    ("folder that does not exist", {1: registry_text(wine_path(missing))}, own),
    ("a file", {1: registry_text(wine_path(a_file))}, own),
    ("empty value", {1: registry_text("")}, own),
    ("C:\\ keeps one backslash", {1: registry_text("C:\\")}, "C:\\"),
    ("259 characters get their backslash", {1: registry_text(wine_path(longest))}, folder_text(longest)),
    ("value longer than 520 bytes", {1: registry_text(wine_path(too_long))}, own),
]


def proposed_case(write_entries, want):
    """The folder proposed once write_entries(driver) has filled the
    cleared registry."""
    def body(driver):
        try:
            driver.ask("reg", "clear")
            write_entries(driver)
            driver.start(installer)
            checks.equal(driver.text(IDC_PATH), want, "proposed folder")
            driver.click(IDCANCEL)
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")
    return body


def proposal_case(values, want):
    def write_entries(driver):
        for number, value in values.items():
            if value is None:
                driver.ask("reg", "key", number)
            else:
                driver.ask("reg", "value", number, REG_SZ, value)
    return proposed_case(write_entries, want)


# The game's first key, as reg.exe names it.
FIRST_KEY = "HKLM\\SOFTWARE\\ZELKOVANTIS\\\u5078\u5050\u50a0\u5094\u5082\u5061\u5074"
REG32 = "C:\\windows\\syswow64\\reg.exe"


def reg(program, *args):
    done = wine.run(program, list(args), extra_env=environment())
    checks.equal(done.returncode, 0, "%s %s exit code (%s)" % (program, args[0], done.stderr.decode(errors="replace").strip()))
    # Console output to a pipe is in the OEM code page: 936 with the Chinese locale.
    return done.stdout.decode("gbk", "replace")


def views_case(view32, view64, want):
    """64-bit Windows: a 32-bit game installer's entry lands in the 32-bit
    view (WOW6432Node), which the 32-bit installer reads; the 64-bit view
    is another key of the same name."""
    def write_entries(driver):
        if view32:
            reg(REG32, "add", FIRST_KEY, "/v", "exe_dir", "/d", wine_path(view32), "/f")
            shown = reg("reg", "query", FIRST_KEY.replace("ZELKOVANTIS", "WOW6432Node\\ZELKOVANTIS"), "/v", "exe_dir")
            checks.ok(wine_path(view32) in shown, "WOW6432Node entry read by the 64-bit reg: %r", shown)
        if view64:
            reg("reg", "add", FIRST_KEY, "/v", "exe_dir", "/d", wine_path(view64), "/f", "/reg:64")
    return proposed_case(write_entries, want)


for name, values, want in CASES:
    run_case(name, proposal_case(values, want))
if wine.KIND == "win64":
    run_case("32-bit view by the 32-bit reg, another folder in the 64-bit view", views_case(game, other, folder_text(game)))
    run_case("only the 64-bit view names a folder", views_case(None, game, own))
checks.finish()
