"""A patch larger than one block: make-installer splits the files into blocks
of at most 128 MiB in list order, a file larger than that becomes a block of
its own, each block's items follow one another and the items without data
come before all of them; the real installer, driven through its dialog,
unpacks every block once and writes the tree byte for byte."""
import os
import subprocess
import sys

import checks
import wine

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "dialog"))
import dialog_session as dialog  # noqa: E402
import build_support as support  # noqa: E402

MIB = 1 << 20
BLOCK_BYTES = 128 * MIB
# name: size in MiB; zero but for a stamp every 4 KiB, so 7-Zip packs them quickly and no two are alike.
LARGE_FILES = {"movies/a.bin": 45, "movies/b.bin": 45, "movies/big.bin": 130, "movies/c.bin": 45}
SMALL_FILES = {"data/readme.txt": "汉化补丁\n".encode("utf-8") * 1000, "data/empty.dat": b""}
FOLDERS = ["data", "movies", "extras/empty folder"]
REG_SZ = 1


def stamped(path, mib, stamp):
    page = bytearray(MIB)
    with open(path, "wb") as f:
        for k in range(mib):
            for at in range(0, MIB, 4096):
                page[at:at + 8] = stamp.to_bytes(4, "little") + ((k << 20) + at).to_bytes(4, "little")
            f.write(page)


def make_patch(root):
    os.makedirs(root)
    support.compile_pe('#include <windows.h>\nint WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d)\n'
                       '{ return MessageBoxA(0, "launcher", "patch", 0); }\n', os.path.join(root, support.LAUNCHER))
    for name in FOLDERS:
        os.makedirs(os.path.join(root, *name.split("/")), exist_ok=True)
    for name, data in SMALL_FILES.items():
        support.write_file(os.path.join(root, *name.split("/")), data)
    for stamp, (name, mib) in enumerate(sorted(LARGE_FILES.items())):
        stamped(os.path.join(root, *name.split("/")), mib, stamp)


def expected_blocks(files):
    """The blocks 7-Zip makes of the files with data, in list order: a block
    is closed before the file that would take it past the limit."""
    blocks, current, size = [], [], 0
    for name, length in files:
        if current and size + length > BLOCK_BYTES:
            blocks.append(current)
            current, size = [], 0
        current.append(name)
        size += length
    return blocks + ([current] if current else [])


def install(installer, target):
    def body(driver):
        driver.ask("reg", "clear")
        try:
            value = (dialog.folder_text(target).rstrip("\\") + "\0").encode("utf-16-le").hex()
            driver.ask("reg", "value", 1, REG_SZ, value)
            driver.start(installer)
            driver.click(dialog.IDOK)
            box = driver.box(timeout=600000)
            dialog.expect_box(box, dialog.SUCCESS_WITH_SHORTCUT, "information", what="success box")
            driver.answer(dialog.IDOK)
            checks.equal(driver.progress()[0], 1024, "progress after success")
            driver.click(dialog.IDCANCEL)
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")
    dialog.run_case("install through the dialog", body)
    link = os.path.join(dialog.desktop(), dialog.SHORTCUT)
    if os.path.exists(link):
        os.remove(link)


def main():
    work = support.fresh_folder(os.path.join(dialog.prefix_c(), "build-tests", "large"))
    patch, target = os.path.join(work, "patch"), os.path.join(work, "game")
    make_patch(patch)
    dialog.write_tree(target, {dialog.MARKER: b"\0\0\1\0marker"})
    installer = os.path.join(work, "setup.exe")

    with checks.case("make-installer"):
        result = support.make_installer(patch, installer)
        checks.equal(result.returncode, 0, "exit status (%s)" % result.stderr.strip()[-300:])
        if result.returncode != 0:
            checks.finish()

    with checks.case("blocks"):
        archive = os.path.join(work, "payload.7z")
        with open(archive, "wb") as f:
            f.write(support.payload_with_customary_signature(installer) or b"")
        listing = wine.seven_zip("l", "-slt", archive).stdout.split("\n----------\n", 1)[-1]
        items = [dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
                 for block in listing.split("\n\n") if block.startswith("Path = ")]
        with_data = [item for item in items if item.get("Block")]
        first_with_data = items.index(with_data[0]) if with_data else len(items)
        checks.equal([item["Path"] for item in items[first_with_data:] if not item.get("Block")], [],
                     "items without data after the first block's items")
        got, runs = {}, []
        for item in with_data:
            got.setdefault(item["Block"], []).append(item["Path"])
            if not runs or runs[-1] != item["Block"]:
                checks.ok(item["Block"] not in runs, "%s: block %s resumes after other items", item["Path"],
                          item["Block"])
                runs.append(item["Block"])
        others = sorted((item["Path"], int(item["Size"])) for item in with_data if item["Path"] != support.LAUNCHER)
        want = [[support.LAUNCHER]] + expected_blocks(others)
        checks.equal(sorted(got.values()), sorted(want), "files of each block")
        for names in got.values():
            size = sum(int(item["Size"]) for item in with_data if item["Path"] in names)
            checks.ok(size <= BLOCK_BYTES or len(names) == 1, "block of %r holds %d bytes", names, size)

    with checks.case("installed"):
        install(installer, target)
        want, unpacked = dialog.tree(patch), dialog.tree(target)
        unpacked.pop(dialog.MARKER, None)
        checks.equal(sorted(unpacked), sorted(want), "files written")
        checks.equal([name for name in FOLDERS if not os.path.isdir(os.path.join(target, *name.split("/")))], [],
                     "folders missing")
        for name in sorted(want):
            checks.equal(unpacked.get(name), want[name], name + ": bytes (SHA-256)")
    subprocess.run(["rm", "-rf", work], check=False)
    checks.finish()


main()
