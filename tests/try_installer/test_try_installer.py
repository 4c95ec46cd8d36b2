"""scripts/try-installer without a display, as an author runs it on a build
machine: a built installer (signed afterwards with osslsigncode) starts in a
fresh prefix of the script's own, under a private Xvfb; the dialog comes up
and is photographed, Install unpacks the patch into the game folder that
holds the marker file, and the message after Install is photographed too.
The same signed installer cut short shows its size error box, and nothing is
installed. Work folder and screenshot paths hold spaces and CJK characters."""
import hashlib
import os
import shutil
import subprocess
import sys

import wine
from checks import case, equal, finish, ok

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "build"))
import signing_support as signing  # noqa: E402

SCRIPT = os.path.join(wine.SOURCE, "scripts", "try-installer")
STUB = os.path.join(wine.WIN32, "app", "installer-stub.exe")
WORK = os.path.join(wine.BUILD, "scratch", "try installer 试装")
FILES = {"PernoctaliumCHS.exe": b"MZ launcher\n" * 50,
         "data/文本/第一章.txt": "汉化文本\n".encode("utf-8") * 200}
# The screen of the private Xvfb, and the fewest colours a painted dialog
# shows (its picture is a photograph; an empty screen has one).
SCREEN = "1024x768"
PAINTED_COLOURS = 1000


def picture(path):
    """(WIDTHxHEIGHT, colours) of a PNG as ImageMagick reads it, or None."""
    if not os.path.isfile(path):
        return None
    done = subprocess.run(["identify", "-format", "%m %wx%h %k", path], capture_output=True, text=True)
    kind, size, colours = (done.stdout.split() + ["?", "?", "0"])[:3]
    return kind, size, int(colours) if colours.isdigit() else 0


def try_installer(installer, screenshot):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WINEPREFIX", "WAYLAND_DISPLAY")}
    return subprocess.run([SCRIPT, "--screenshot", screenshot, "--work", os.path.join(WORK, "work"), installer],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", env=env,
                          timeout=600)


def game_files():
    game = os.path.join(WORK, "work", "wineprefix", "drive_c", "Games", "Pernoctalium")
    found = {}
    for folder, _, names in os.walk(game):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, game).replace(os.sep, "/")] = hashlib.sha256(f.read()).hexdigest()[:16]
    return found


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    source = os.path.join(WORK, "patch")
    for name, data in FILES.items():
        os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
        with open(os.path.join(source, name), "wb") as f:
            f.write(data)
    archive = os.path.join(WORK, "patch.7z")
    made = wine.seven_zip("a", "-t7z", "-m0=LZMA2", archive, ".", cwd=source)
    packed = wine.pack(STUB, archive, os.path.join(WORK, "unsigned.exe"))
    keys = signing.make_keys(os.path.join(WORK, "keys"))
    installer = os.path.join(WORK, "我的 setup.exe")
    status, text = signing.sign(os.path.join(WORK, "unsigned.exe"), installer, keys["no-password.p12"])
    if not (equal(made.returncode, 0, "7zz exit status") and equal(packed.returncode, 0, "installer-pack exit status")
            and equal(status, 0, "osslsigncode sign exit status (%s)" % text[-200:])):
        finish()
    game = {}
    for name in os.listdir(os.path.join(wine.SOURCE, "demo", "game")):
        with open(os.path.join(wine.SOURCE, "demo", "game", name), "rb") as f:
            game[name] = hashlib.sha256(f.read()).hexdigest()[:16]
    want = dict(game, **{name: hashlib.sha256(data).hexdigest()[:16] for name, data in FILES.items()})

    with case("a signed installer, installed"):
        screenshot = os.path.join(WORK, "截图 one", "dialog.png")
        done = try_installer(installer, screenshot)
        print(done.stdout)
        equal(done.returncode, 0, "exit status")
        equal(picture(screenshot)[:2] if picture(screenshot) else None, ("PNG", SCREEN), "dialog screenshot")
        ok(picture(screenshot) and picture(screenshot)[2] >= PAINTED_COLOURS, "colours in the dialog's screenshot: "
           "%r, want at least %d", picture(screenshot), PAINTED_COLOURS)
        after = screenshot[:-4] + "-after-install.png"
        equal(picture(after)[:2] if picture(after) else None, ("PNG", SCREEN), "screenshot after Install")
        ok("screenshot of the dialog: " + screenshot in done.stdout, "the dialog's screenshot is not named")
        equal(game_files(), want, "the game folder's files (SHA-256) after the install")
        ok("  data/文本/第一章.txt" in done.stdout, "the files installed are not listed")

    with case("the signed installer cut short: the size error"):
        with open(installer, "rb") as f:
            data = f.read()
        cut = os.path.join(WORK, "cut short.exe")
        with open(cut, "wb") as f:
            f.write(data[:-100])
        screenshot = os.path.join(WORK, "截图 two", "dialog.png")
        done = try_installer(cut, screenshot)
        print(done.stdout)
        equal(done.returncode, 0, "exit status")
        equal(picture(screenshot)[:2] if picture(screenshot) else None, ("PNG", SCREEN), "dialog screenshot")
        ok(os.path.isfile(screenshot[:-4] + "-after-install.png"), "no screenshot of the size error box")
        equal(game_files(), game, "the game folder's files (SHA-256): the game's own only")
        ok("nothing was installed" in done.stdout, "the script does not say that nothing was installed")

    with case("a file that is no installer"):
        done = try_installer(os.path.join(WORK, "no such.exe"), os.path.join(WORK, "x.png"))
        equal((done.returncode, done.stdout.strip()), (1, "try-installer: %s: no such file" %
                                                       os.path.join(WORK, "no such.exe")), "exit status and message")
    shutil.rmtree(os.path.join(WORK, "work", "wineprefix"), ignore_errors=True)
    finish()


main()
