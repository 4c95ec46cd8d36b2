"""Shared pieces of the build command's tests: running scripts/make-installer,
laying out patch folders, small real PE files from the mingw compiler, and
taking the payload back out of a finished installer."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile

import steps
import wine

MAKE_INSTALLER = os.path.join(wine.SOURCE, "scripts", "make-installer")
STAGE_DEMO = os.path.join(wine.SOURCE, "demo", "stage")
# Build folders of make-installer for the tests, kept between runs.
BUILD_ROOT = os.path.join(wine.BUILD, "build-tests", "installers")
PACKAGE_SIGNATURE = bytes.fromhex("7a37bcaf271c")
CUSTOMARY_SIGNATURE = bytes.fromhex("377abcaf271c")
LAUNCHER = "PernoctaliumCHS.exe"


def make_installer(patch, output, *options, build_root=BUILD_ROOT, wrapper=(), env=None, cwd=None):
    return subprocess.run([*wrapper, MAKE_INSTALLER, *options, "--build-root", build_root, patch, output],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)


def copy_make_installer(clone):
    """make-installer as a clone in the folder clone holds it: the script and
    its package, readable and runnable by any user whatever this clone's
    modes; gives the script's path."""
    os.makedirs(os.path.join(clone, "scripts"), exist_ok=True)
    script = shutil.copyfile(MAKE_INSTALLER, os.path.join(clone, "scripts", "make-installer"))
    os.chmod(script, 0o755)
    package = shutil.copytree(os.path.join(wine.SOURCE, "make_installer"), os.path.join(clone, "make_installer"),
                              ignore=shutil.ignore_patterns("__pycache__"), dirs_exist_ok=True)
    os.chmod(os.path.join(clone, "scripts"), 0o755)
    os.chmod(package, 0o755)
    for name in os.listdir(package):
        # Files only: a __pycache__ that an earlier run of the copy left there
        # stays a folder its owner can enter and remove.
        if os.path.isfile(os.path.join(package, name)):
            os.chmod(os.path.join(package, name), 0o644)
    return script


def read_only_folder():
    """An empty folder nobody can write into, root included (a read-only
    mount for root, who ignores modes); remove it with release_folder()."""
    folder = tempfile.mkdtemp(prefix="make-installer-read-only.")
    if os.geteuid() == 0:
        steps.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", folder])
    else:
        os.chmod(folder, 0o555)
    steps.require_unwritable(folder, "a read-only tmpfs" if os.geteuid() == 0 else "chmod 555")
    return folder


def release_folder(folder):
    if os.geteuid() == 0:
        subprocess.run(["umount", folder], check=False)
    os.chmod(folder, 0o755)
    os.rmdir(folder)


def write_error(folder):
    """The reason the system gives for a file that cannot be created in folder."""
    try:
        with open(os.path.join(folder, "probe"), "wb"):
            pass
    except OSError as e:
        return e.strerror
    os.remove(os.path.join(folder, "probe"))
    return None


def published_lines(stdout):
    """{'path', 'size', 'md5', 'sha256'} from the lines make-installer prints."""
    found = {}
    lines = stdout.strip().splitlines()
    if lines:
        found["path"] = lines[0]
    for line in lines[1:]:
        m = re.fullmatch(r"size: (\d+) bytes", line)
        if m:
            found["size"] = int(m.group(1))
        m = re.fullmatch(r"MD5: ([0-9a-f]{32})", line)
        if m:
            found["md5"] = m.group(1)
        m = re.fullmatch(r"SHA-256: ([0-9a-f]{64})", line)
        if m:
            found["sha256"] = m.group(1)
    return found


def file_facts(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"path": path, "size": len(data), "md5": hashlib.md5(data).hexdigest(),
            "sha256": hashlib.sha256(data).hexdigest()}


def payload_offset(image):
    """End of the last section's raw data, by the entry's place in the table."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional = struct.unpack_from("<H", image, pe + 0x14)[0]
    last = pe + 0x18 + optional + 40 * (sections - 1)
    raw_size, raw_pointer = struct.unpack_from("<II", image, last + 0x10)
    return raw_pointer + raw_size


def payload_with_customary_signature(installer):
    """The payload as a stand-alone 7z file, or None when it does not start
    with the installer's own signature."""
    with open(installer, "rb") as f:
        image = f.read()
    payload = image[payload_offset(image):]
    if payload[:6] != PACKAGE_SIGNATURE:
        return None
    return CUSTOMARY_SIGNATURE + payload[6:]


def compile_pe(source_text, output, shared=False):
    """A small real 32-bit PE file made by the mingw compiler."""
    work = output + ".build"
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "source.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write(source_text)
    built = os.path.join(work, "out.bin")
    flags = ["-shared"] if shared else ["-mwindows"]
    subprocess.run(["i686-w64-mingw32-gcc", "-O2", "-s", *flags, source, "-o", built], check=True)
    shutil.copyfile(built, output)
    shutil.rmtree(work)


def write_file(path, data, mtime_ns=None, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def fresh_folder(path):
    if os.path.exists(path):
        subprocess.run(["chmod", "-R", "u+rwX", path], check=False)
        shutil.rmtree(path)
    os.makedirs(path)
    return path
