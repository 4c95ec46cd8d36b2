"""The payload as 7-Zip lists it, checked against the patch folder and the
arrangement the installer unpacks best."""
import subprocess

from make_installer.console import refuse
from make_installer.limits import BLOCK_BYTES
from make_installer.run import finish, start


def list_archive(archive):
    process = start(["7zz", "l", "-slt", "-sccUTF-8", archive], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT)
    output = process.stdout.read().decode("utf-8", "surrogateescape")
    process.stdout.close()
    finish(process)
    items, entry = [], None
    body = output.split("\n----------\n", 1)[-1]
    for line in body.splitlines():
        if line.startswith("Path = "):
            entry = {"Path": line[7:]}
            items.append(entry)
        elif entry is not None and " = " in line:
            key, value = line.split(" = ", 1)
            entry[key] = value
        elif entry is not None and line.endswith(" ="):
            entry[line[:-2]] = ""
    return items


def check_payload(root, archive, files, directories, executable_set, stored_set):
    """The archive holds exactly the folder's entries, in the arrangement the
    installer unpacks best; anything else is a fault of this script."""
    items = list_archive(archive)
    archive = f"the payload of {root}"
    sizes = dict(files)
    got = sorted(item["Path"] for item in items)
    want = sorted(list(sizes) + directories)
    if got != want:
        refuse(archive, f"7-Zip stored {len(got)} items for {len(want)} entries of the patch folder")
    runs = []
    for item in items:
        name, method, block = item["Path"], item.get("Method", ""), item.get("Block", "")
        has_data = sizes.get(name, 0) > 0
        if not has_data:
            ok = method == "" and block == ""
        elif name in executable_set:
            ok = method.startswith("BCJ2 LZMA2:") and method.count(" LZMA:") == 2
        elif name in stored_set:
            ok = method == "Copy"
        else:
            ok = method.startswith("LZMA2:") and " " not in method
        if not ok:
            refuse(archive, f"7-Zip stored '{name}' with method '{method}', not as planned")
        if not runs or runs[-1] != block:
            if block and block in runs:
                refuse(archive, f"the items of block {block} are not together ('{name}'); "
                                f"the installer would unpack it twice")
            runs.append(block)
    block_bytes, block_files = {}, {}
    for item in items:
        block = item.get("Block", "")
        if block:
            block_bytes[block] = block_bytes.get(block, 0) + sizes.get(item["Path"], 0)
            block_files[block] = block_files.get(block, 0) + 1
    for block, total in block_bytes.items():
        if total > BLOCK_BYTES and block_files[block] > 1:
            refuse(archive, f"7-Zip made block {block} of {total} bytes from {block_files[block]} files, "
                            f"above the limit of {BLOCK_BYTES}")
