"""The resources of a packed installer file, read back with icoutils' wrestool
and decoded here independently of the build's own scripts: the resource
table (types, names, languages, nothing else), the icon images (24-bit DIBs
with their AND masks, none PNG), the dialog template field by field, and the
manifest's fields."""
import os
import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET

import checks
import wine

STUB = os.path.join(wine.WIN32, "app", "installer-stub.exe")
CHINESE_PRC = 2052
RT_ICON, RT_MENU, RT_DIALOG, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 4, 5, 6, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# (type, name) of every resource the file must have, and no others.
RESOURCES = {
    ("BIN", "103"), ("BIN", "104"), ("BIN", "105"),
    (str(RT_ICON), "1"), (str(RT_ICON), "2"), (str(RT_ICON), "3"), (str(RT_ICON), "4"),
    (str(RT_DIALOG), "102"), (str(RT_GROUP_ICON), "101"), (str(RT_MANIFEST), "1"),
}
# RT_ICON name: side in pixels.
ICON_SIDES = {1: 16, 2: 32, 3: 48, 4: 256}

# The dialog template.
CAPTION = "《苇岚钟》全线汉化补丁(V1.2013.12.23)安装程序"
DIALOG = {"version": 1, "signature": 0xFFFF, "help": 0, "exstyle": 0, "style": 0x10CA0AC0, "items": 9,
          "rect": (0, 0, 351, 270), "menu": 0, "class": 0, "caption": CAPTION,
          "font": (9, 0, 0, 1, "宋体")}
BUTTON, EDIT, STATIC = "#0080", "#0081", "#0082"
# id, class, text, style, extended style, x, y, width, height; help ids all 0.
CONTROLS = [
    (1003, STATIC, "", 0x50000008, 0, 7, 7, 337, 190),
    (-1, STATIC, "汉化补丁要安装在原版游戏安装的位置，请确认下面的安装路径：", 0x50020000, 0, 7, 201, 337, 8),
    (1000, EDIT, "", 0x50000880, 0x00020000, 7, 213, 303, 12),
    (1001, BUTTON, "更改(&C)", 0x50010000, 0, 311, 213, 33, 13),
    (1002, "msctls_progress32", "Progress1", 0x50000001, 0, 7, 229, 337, 11),
    (1006, BUTTON, "创建桌面快捷方式", 0x50010003, 0, 7, 249, 83, 14),
    (1007, STATIC, "--- Предварительна проект ---", 0x50020201, 0, 93, 249, 131, 14),
    (1, BUTTON, "安装(&S)", 0x50010001, 0, 232, 249, 50, 14),
    (2, BUTTON, "退出(&X)", 0x50010000, 0, 294, 249, 50, 14),
]

ASM = "{urn:schemas-microsoft-com:asm.v1}"
OWN_IDENTITY = {"name": " ", "version": "1.0.0.0", "processorArchitecture": "X86", "type": "win32"}
COMMON_CONTROLS = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                   "processorArchitecture": "X86", "publicKeyToken": "6595b64144ccf1df", "language": "*"}


def packed_installer():
    """The stub with a tiny payload, as a user would get it."""
    root = os.path.join(wine.BUILD, "scratch", "resources")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "payload"))
    with open(os.path.join(root, "payload", "readme.txt"), "wb") as f:
        f.write(b"resources test\n")
    done = wine.seven_zip("a", "-bd", os.path.join(root, "payload.7z"), "readme.txt", cwd=os.path.join(root, "payload"))
    if done.returncode != 0:
        raise RuntimeError("7zz failed: " + done.stdout + done.stderr)
    installer = os.path.join(root, "setup.exe")
    packed = wine.pack(STUB, os.path.join(root, "payload.7z"), installer)
    if packed.returncode != 0:
        raise RuntimeError("installer-pack failed: " + packed.stderr)
    return installer


def resource_table(exe):
    out = subprocess.run(["wrestool", "-l", exe], stdout=subprocess.PIPE, text=True, check=True).stdout
    table = []
    for line in out.splitlines():
        m = re.match(r"--type=(?:'([^']*)'|(\d+)) --name=(?:'([^']*)'|(\d+)) --language=(\d+)", line)
        if m:
            table.append((m.group(1) or m.group(2), m.group(3) or m.group(4), int(m.group(5))))
    return table


def raw_resource(exe, rtype, name):
    return subprocess.run(["wrestool", "-x", "-R", "--type=%s" % rtype, "--name=%s" % name, exe],
                          stdout=subprocess.PIPE, check=True).stdout


def check_table(exe):
    table = resource_table(exe)
    checks.equal(sorted((t, n) for t, n, _ in table), sorted(RESOURCES), "resources (type, name)")
    for rtype, name, language in table:
        checks.equal(language, CHINESE_PRC, "language of %s/%s" % (rtype, name))
    types = {t for t, _, _ in table}
    for absent, what in ((RT_VERSION, "version resource"), (RT_STRING, "string table"), (RT_MENU, "menu")):
        checks.ok(str(absent) not in types, "%s present: types %s", what, sorted(types))
    for name in ("103", "104", "105"):
        checks.ok(len(raw_resource(exe, "BIN", name)) > 0, "BIN %s is empty", name)


def check_icons(exe):
    group = raw_resource(exe, RT_GROUP_ICON, 101)
    reserved, kind, count = struct.unpack_from("<HHH", group)
    checks.equal((reserved, kind, count), (0, 1, 4), "group header (reserved, type, count)")
    for i in range(count):
        width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        side = ICON_SIDES.get(icon_id, -1)
        with checks.case("icon %d" % icon_id):
            checks.equal((width or 256, height or 256), (side, side), "group entry size")
            checks.equal((colours, planes, bits), (0, 1, 24), "group entry colours, planes, bits")
            image = raw_resource(exe, RT_ICON, icon_id)
            checks.equal(size, len(image), "group entry byte count")
            checks.ok(not image.startswith(PNG_SIGNATURE), "image is PNG-compressed")
            header = struct.unpack_from("<IiiHHI", image)
            checks.equal(header, (40, side, 2 * side, 1, 24, 0),
                         "BITMAPINFOHEADER (size, width, twice the height, planes, bits, compression)")
            xor_bytes = ((side * 3 + 3) & ~3) * side
            and_bytes = ((side + 31) // 32) * 4 * side
            checks.equal(len(image), 40 + xor_bytes + and_bytes, "bytes: header, 24-bit rows, AND mask")
            pixels = image[40:40 + xor_bytes]
            mask = image[40 + xor_bytes:]
            # A real picture: several colours, and the AND mask leaves most of it drawn.
            colours_used = {pixels[j:j + 3] for j in range(0, len(pixels) - 2, 3)}
            checks.ok(len(colours_used) > 8, "only %d distinct colours", len(colours_used))
            transparent = sum(bin(b).count("1") for b in mask)
            checks.ok(0 < transparent < side * side // 4, "%d of %d pixels transparent", transparent, side * side)


def text_at(data, at):
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def sz_or_ord(data, at):
    """A template field: 0 (none), 0xFFFF and an ordinal ("#hhhh"), or text."""
    first, = struct.unpack_from("<H", data, at)
    if first == 0:
        return 0, at + 2
    if first == 0xFFFF:
        return "#%04X" % struct.unpack_from("<H", data, at + 2)[0], at + 4
    return text_at(data, at)


def decode_dialog(data):
    version, signature, help_id, exstyle, style, items, x, y, cx, cy = struct.unpack_from("<HHIIIHhhhh", data)
    at = 26
    menu, at = sz_or_ord(data, at)
    window_class, at = sz_or_ord(data, at)
    caption, at = text_at(data, at)
    points, weight, italic, charset = struct.unpack_from("<HHBB", data, at)
    face, at = text_at(data, at + 6)
    dialog = {"version": version, "signature": signature, "help": help_id, "exstyle": exstyle, "style": style,
              "items": items, "rect": (x, y, cx, cy), "menu": menu, "class": window_class, "caption": caption,
              "font": (points, weight, italic, charset, face)}
    controls = []
    for _ in range(items):
        at = (at + 3) & ~3
        help_id, exstyle, style, x, y, cx, cy, cid = struct.unpack_from("<IIIhhhhi", data, at)
        control_class, at = sz_or_ord(data, at + 24)
        title, at = sz_or_ord(data, at)
        extra, = struct.unpack_from("<H", data, at)
        at += 2 + extra
        controls.append({"help": help_id, "row": (cid, control_class, "" if title == 0 else title, style, exstyle,
                                                  x, y, cx, cy)})
    return dialog, controls, at


def check_dialog(exe):
    data = raw_resource(exe, RT_DIALOG, 102)
    dialog, controls, end = decode_dialog(data)
    for field, want in DIALOG.items():
        checks.equal(dialog[field], want, "dialog " + field)
    checks.equal(len(controls), len(CONTROLS), "number of controls")
    names = ("id", "class", "text", "style", "extended style", "x", "y", "width", "height")
    for got, want in zip(controls, CONTROLS):
        with checks.case("control %d" % want[0]):
            checks.equal(got["help"], 0, "help id")
            for name, g, w in zip(names, got["row"], want):
                checks.equal("%08X" % (g & 0xFFFFFFFF) if "style" in name else g,
                             "%08X" % (w & 0xFFFFFFFF) if "style" in name else w, name)
    checks.equal(end, len(data), "template ends with the last control")


def check_manifest(exe):
    data = raw_resource(exe, RT_MANIFEST, 1)
    checks.ok(data.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'),
              "declaration: %r", data[:60])
    root = ET.fromstring(data)
    checks.equal(root.tag, ASM + "assembly", "root element")
    children = [child.tag for child in root]
    checks.equal(children, [ASM + "assemblyIdentity", ASM + "dependency"], "elements of the assembly")
    own = root.find(ASM + "assemblyIdentity")
    checks.equal(own.attrib if own is not None else None, OWN_IDENTITY, "own assembly identity")
    dependencies = root.findall(ASM + "dependency/" + ASM + "dependentAssembly/" + ASM + "assemblyIdentity")
    checks.equal([d.attrib for d in dependencies], [COMMON_CONTROLS], "dependencies")
    # Nothing else anywhere: no execution level, DPI awareness or compatibility.
    everything = [element.tag.split("}")[-1] for element in root.iter()]
    checks.equal(everything, ["assembly", "assemblyIdentity", "dependency", "dependentAssembly", "assemblyIdentity"],
                 "every element")


def main():
    installer = packed_installer()
    with checks.case("resource table"):
        check_table(installer)
    with checks.case("icons"):
        check_icons(installer)
    with checks.case("dialog template"):
        check_dialog(installer)
    with checks.case("manifest"):
        check_manifest(installer)
    checks.finish()


main()
