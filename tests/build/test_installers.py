"""The build command end to end, on one patch folder (argument: demo or
patch-shaped): make-installer builds the installer; its payload, taken back
out of the file, holds the folder in the released arrangement (read by 7-Zip
and by an independent header reader); the real installer, driven through its
dialog under Wine, unpacks a tree identical to the folder in bytes, last-write
times and attributes."""
import hashlib
import os
import subprocess
import sys

import checks
import wine

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "dialog"))
sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "package"))
import dialog_session as dialog  # noqa: E402
import worker_support  # noqa: E402
import build_support as support  # noqa: E402
import sevenzip_header as sz  # noqa: E402

FILE_ATTRIBUTE_DIRECTORY = 0x10
REG_SZ = 1

# 100-ns ticks between 1601-01-01 and 1970-01-01.
EPOCH_TICKS = 116444736000000000

MESSAGE_BOX_SOURCE = r"""
#include <windows.h>
int WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d)
{ (void)a; (void)b; (void)c; (void)d; MessageBoxA(0, "%s", "patch", 0); return 0; }
"""
DLL_SOURCE = r"""
#include <windows.h>
__declspec(dllexport) int %s(int x) { return x * %d; }
BOOL WINAPI DllMain(HINSTANCE a, DWORD b, LPVOID c) { (void)a; (void)b; (void)c; return TRUE; }
"""


def ticks(seconds, extra_100ns=0):
    """Nanoseconds since 1970 for a time given in seconds plus 100-ns ticks."""
    return seconds * 1_000_000_000 + extra_100ns * 100


# Files of random bytes above the trial's size: stored in the Copy block,
# whatever their names say.
STORED = ("bgm/主题曲.ogg", "image/cg/cg01.png", "script/packed.txt")


def build_patch_shaped(root, work):
    """A folder shaped like a real patch. Returns the names of the files that
    are PE images by content (the ones 7-Zip must put in the BCJ2 block)."""
    executables = []

    def pe(name, source, shared=False, when=None):
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        support.compile_pe(source, path, shared)
        os.utime(path, ns=(when, when))
        executables.append(name)

    pe(support.LAUNCHER, MESSAGE_BOX_SOURCE % "launcher", when=ticks(1387800000, 1234567))
    pe("plugin/汉化引擎.dll", DLL_SOURCE % ("Translate", 3), shared=True, when=ticks(1300000000, 1))
    pe("plugin/ogg.dll", DLL_SOURCE % ("Decode", 5), shared=True, when=ticks(1200000000, 9999999))
    # A PE image whose name says nothing about it, and a ".exe" that is text.
    pe("data/movie.dat", MESSAGE_BOX_SOURCE % "opening movie player", when=ticks(1250000000, 5))
    support.write_file(os.path.join(root, "tools", "readme.exe"), b"not a program, only text\r\n" * 20,
                       ticks(1100000000, 42))
    # A file that starts like a DOS program but has no PE header.
    support.write_file(os.path.join(root, "tools", "dos.com"), b"MZ" + bytes(62) + b"no PE here" * 10,
                       ticks(1100000001))
    origin = hashlib.sha256(b"patch-shaped").digest()
    noise = b"".join(hashlib.sha256(origin + k.to_bytes(4, "little")).digest() for k in range(75000))
    files = {
        "script/第一章/scene001.ks": "【苇岚】「钟声响了。」\r\n".encode("utf-8") * 400,
        "script/第一章/scene002.ks": "*start\r\n@jump target=*scene003\r\n".encode("utf-8") * 100,
        "script/第二章/終章.ks": "【旁白】夜已深了。\r\n".encode("utf-8") * 200,
        "script/system.tjs": b"var version = \"1.2013.12.23\";\n",
        "bgm/主题曲.ogg": noise[:2_000_000],
        "image/cg/cg01.png": b"\x89PNG\r\n\x1a\n" + noise[2_000_000:2_100_000],
        "image/ui/按钮.bmp": b"BM" + bytes(range(256)) * 40,
        "voice/sys/voice 0001.wav": b"RIFF" + noise[:30000],
        # Random bytes under a text name, text under a media name, and two
        # files of random bytes that repeat each other (packed, not stored,
        # so that the block finds the repeat).
        "script/packed.txt": noise[2_100_000:2_180_000],
        "bgm/credits.ogg": "【旁白】夜已深了。\r\n".encode("utf-8") * 6000,
        "voice/twin/a.bin": noise[2_180_000:2_280_000],
        "voice/twin/b.bin": noise[2_180_000:2_280_000],
        "说明 (请先阅读).txt": "汉化补丁说明\r\n".encode("utf-8"),
        "save/空文件.sav": b"",
        "config/readonly.ini": b"[font]\r\nface=SimSun\r\n",
    }
    for k, (name, data) in enumerate(sorted(files.items())):
        mode = 0o444 if name == "config/readonly.ini" else 0o644
        support.write_file(os.path.join(root, *name.split("/")), data, ticks(1387000000 + 3600 * k, 100 * k + 7),
                           mode)
    os.makedirs(os.path.join(root, "save", "slots", "空"))
    for folder, _, _ in sorted(os.walk(root), reverse=True):
        os.utime(folder, ns=(ticks(1380000000), ticks(1380000000)))
    return executables


def tree_listing(folder):
    """tree_info's view of a folder under Wine: {name: (attributes, FILETIME, size)}."""
    return worker_support.tree_info(folder)


def check_published(result, output):
    facts = support.file_facts(output)
    printed = support.published_lines(result.stdout)
    for key in ("path", "size", "md5", "sha256"):
        checks.equal(printed.get(key), facts[key], "printed " + key)


def check_payload_with_seven_zip(archive_path, executables, items):
    listing = wine.seven_zip("l", "-slt", archive_path)
    checks.equal(listing.returncode, 0, "7zz l exit status")
    blocks = 3 if any(facts["kind"] == "stored" for facts in items.values()) else 2
    checks.ok("\nBlocks = %d\n" % blocks in listing.stdout, "7zz l: want 'Blocks = %d' in the archive's properties",
              blocks)
    methods = {}
    entry = None
    for line in listing.stdout.split("\n----------\n", 1)[-1].splitlines():
        if line.startswith("Path = "):
            entry = line[7:]
        elif line.startswith("Method =") and entry is not None:
            methods[entry] = line[len("Method ="):].strip()
    for name, facts in items.items():
        method = methods.get(name)
        if facts["kind"] == "exe":
            ok = method is not None and method.startswith("BCJ2 LZMA2:") and method.count(" LZMA:") == 2
            want = "BCJ2 LZMA2:... LZMA:... LZMA:..."
        elif facts["kind"] == "file":
            ok = method is not None and method.startswith("LZMA2:") and " " not in method
            want = "LZMA2:..."
        elif facts["kind"] == "stored":
            ok, want = method == "Copy", "Copy"
        else:
            ok, want = method == "", "(none)"
        checks.ok(ok, "7zz l: %s has method %r, want %s", name, method, want)
    checks.equal(len(methods), len(items), "7zz l: number of items")


def check_payload_structure(archive, items):
    """The arrangement the installer's decoder accepts and unpacks best."""
    header = archive["encoded_header"]
    checks.ok(header is not None, "the header is encoded (packed)")
    if header:
        checks.equal([c["name"] for c in header["coders"]], ["LZMA"], "header's coders")
    folders = archive["folders"]
    shapes = [[c["name"] for c in f["coders"]] for f in folders]
    stored = any(facts["kind"] == "stored" for facts in items.values())
    checks.equal(sorted(shapes, key=lambda shape: (len(shape), shape)),
                 [["Copy"]] * stored + [["LZMA2"], ["LZMA", "LZMA", "LZMA2", "BCJ2"]], "blocks' coders")
    for folder in folders:
        if len(folder["coders"]) == 4:
            checks.equal(folder["bind_pairs"], [(5, 0), (4, 1), (3, 2)], "BCJ2 block's bindings")
            checks.equal(folder["packed"], [2, 6, 1, 0], "BCJ2 block's packed streams")
    bcj2_block = next((k for k, shape in enumerate(shapes) if len(shape) == 4), None)
    lzma2_block = next((k for k, shape in enumerate(shapes) if shape == ["LZMA2"]), None)
    copy_block = next((k for k, shape in enumerate(shapes) if shape == ["Copy"]), None)
    checks.equal(sorted(p for p in archive["file_properties"] if p in (sz.K_CTIME, sz.K_ATIME)), [],
                 "creation or access times stored")
    runs = []
    stored = {}
    for item in archive["files"]:
        name = item["name"]
        stored[name] = item
        want = items.get(name)
        if not checks.ok(want is not None, "item %r is not in the patch folder", name):
            continue
        if not runs or runs[-1] != item["block"]:
            checks.ok(item["block"] is None or item["block"] not in runs,
                      "%s: block %r resumes after other items; it would be unpacked twice", name, item["block"])
            runs.append(item["block"])
        want_block = {"exe": bcj2_block, "file": lzma2_block, "stored": copy_block}.get(want["kind"])
        checks.equal(item["block"], want_block, name + ": block")
        checks.equal(item["has_stream"], want["kind"] in ("exe", "file", "stored"), name + ": has data")
        checks.equal(item["empty_file"], want["kind"] == "empty", name + ": empty-file property")
        checks.equal(item.get("mtime"), want["mtime"], name + ": stored last-write time")
        attributes = item.get("attributes")
        checks.ok(attributes is not None, "%s: no attributes stored", name)
        if attributes is not None:
            low = attributes & 0x7FFF if attributes & 0x8000 else attributes
            checks.equal(low & 0xFF, want["attributes"], name + ": stored attributes")
    checks.equal(sorted(stored), sorted(items), "item names")


def expected_items(folder, executables, stored=()):
    """What the archive must hold: every entry with its kind, time, attributes."""
    items = {}
    for parent, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(parent, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            info = os.stat(path)
            if os.path.isdir(path):
                kind, attributes = "dir", FILE_ATTRIBUTE_DIRECTORY
            else:
                kind = "exe" if rel in executables else "stored" if rel in stored else \
                    ("empty" if info.st_size == 0 else "file")
                attributes = 0x20 | (0 if info.st_mode & 0o200 else 0x01)
            items[rel] = {"kind": kind, "mtime": info.st_mtime_ns // 100 + EPOCH_TICKS, "attributes": attributes}
    return items


def install_through_dialog(installer, target):
    """Starts the installer with the game's registry entry naming target,
    presses Install and reads the outcome; returns the success box's text."""
    outcome = {}

    def body(driver):
        folder = dialog.folder_text(target)
        driver.ask("reg", "clear")
        try:
            value = (folder.rstrip("\\") + "\0").encode("utf-16-le").hex()
            driver.ask("reg", "value", 1, REG_SZ, value)
            driver.start(installer)
            checks.equal(driver.text(dialog.IDC_PATH), folder, "proposed folder")
            driver.click(dialog.IDOK)
            box = driver.box(timeout=120000)
            outcome["text"] = box["text"]
            dialog.expect_box(box, dialog.SUCCESS_WITH_SHORTCUT, "information", what="success box")
            driver.answer(dialog.IDOK)
            checks.equal(driver.text(dialog.IDOK), dialog.DONE_TEXT, "Install button after success")
            checks.equal(driver.progress()[0], 1024, "progress after success")
            driver.click(dialog.IDCANCEL)
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")

    dialog.run_case("install through the dialog", body)
    link = os.path.join(dialog.desktop(), dialog.SHORTCUT)
    checks.ok(os.path.exists(link), "no desktop shortcut %s", link)
    if os.path.exists(link):
        os.remove(link)
    return outcome


def compare_trees(patch, target, game_files):
    source = tree_listing(patch)
    unpacked = tree_listing(target)
    for name in game_files:
        unpacked.pop(name, None)
    checks.ok(len(source) > 0, "tree_info listed nothing in the patch folder")
    for name in sorted(set(source) | set(unpacked)):
        want, got = source.get(name), unpacked.get(name)
        if not checks.ok(got is not None and want is not None, "%s: in patch %s, unpacked %s", name,
                         want is not None, got is not None):
            continue
        if want[0] & FILE_ATTRIBUTE_DIRECTORY:
            checks.equal(got[0], want[0], name + ": folder attributes")
        else:
            checks.equal(got, want, name + ": (attributes, last-write time, size)")
    want_hashes, got_hashes = dialog.tree(patch), dialog.tree(target)
    for name in game_files:
        got_hashes.pop(name, None)
    for name in sorted(want_hashes):
        checks.equal(got_hashes.get(name), want_hashes[name], name + ": bytes (SHA-256)")


def main():
    which = sys.argv[1]
    work = support.fresh_folder(os.path.join(dialog.prefix_c(), "build-tests", which))
    patch = os.path.join(work, "patch")
    target = os.path.join(work, "game")
    if which == "demo":
        built = os.path.join(wine.WIN32, "demo", support.LAUNCHER)
        launcher = ["--launcher", built] if os.path.exists(built) else []
        subprocess.run([support.STAGE_DEMO, "--patch", patch, *launcher, "--game", target], check=True)
        executables = [support.LAUNCHER]
    else:
        os.makedirs(patch)
        executables = build_patch_shaped(patch, work)
        os.makedirs(target)
        with open(os.path.join(target, dialog.MARKER), "wb") as f:
            f.write(b"\0\0\1\0marker")
    game_files = sorted(os.listdir(target))
    installer = os.path.join(work, "setup.exe")

    with checks.case(which + ": make-installer"):
        result = support.make_installer(patch, installer)
        checks.equal(result.returncode, 0, "exit status")
        if result.returncode != 0:
            print(result.stderr)
            checks.finish()
        check_published(result, installer)
        checks.equal(result.stderr.count("warning"), 0, "warnings (the launcher is there)")

    items = expected_items(patch, executables, () if which == "demo" else STORED)
    with checks.case(which + ": payload"):
        payload = support.payload_with_customary_signature(installer)
        checks.ok(payload is not None, "the payload does not start with 7A 37 BC AF 27 1C")
        if payload is not None:
            archive_path = os.path.join(work, "payload.7z")
            with open(archive_path, "wb") as f:
                f.write(payload)
            check_payload_with_seven_zip(archive_path, executables, items)
            check_payload_structure(sz.read_archive(payload), items)

    with checks.case(which + ": installed through the dialog"):
        install_through_dialog(installer, target)
        compare_trees(patch, target, game_files)
    subprocess.run(["chmod", "-R", "u+w", work], check=False)
    checks.finish()


main()
