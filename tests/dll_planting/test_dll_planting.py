"""No DLL planted beside the installer or in its current folder runs.

An installer is usually started from a download folder, where a file named
like a system DLL may lie. The test finds every DLL the installer loads in a
full run (dialog, picture, music, folder picker, install, shortcut, exit):
those of its import table, and those it loads at run time as Wine reports
them (WINEDEBUG=+loaddll). For each one that Windows would not take from the
system folder anyway, a marker DLL that leaves a file behind when it runs is
planted beside the installer and in its current folder, and Wine is told to
prefer such files to its own (WINEDLLOVERRIDES=NAME=n,b), as Windows would.
A second full run must then succeed with none of the markers run.

Which DLLs Windows takes from the system folder whatever lies elsewhere: the
KnownDLLs, and the DLLs those import, which the documented search order
resolves with the known DLL. Wine's loader does not do the latter: it looks
for a KnownDLL's imports (kernelbase, ucrtbase, win32u, ...) by the ordinary
search order and would take a planted kernelbase.dll before the installer's
first instruction. So they are left out here; planting them would test Wine.

Wine differs once more where a system DLL's delayed import is resolved
(LdrResolveDelayLoadedAPI, e.g. uxtheme's msimg32): it searches the
process's start-up path, ignoring SetDefaultDllDirectories, where Windows'
resolver uses the default directories like any other load without a path of
its own. A marker that Wine's resolver loaded for a DLL of the system folder
is reported as such and not counted; any other load from the two folders is.

In the 64-bit prefix the installer, a 32-bit program, runs under WOW64: the
system folder it sees as C:\windows\system32 is SysWOW64, which holds the
32-bit DLLs, while System32 holds the 64-bit ones; the test reads the import
tables of the folder the installer's modules come from.

Only modules of the system folder are planted: the audio library that the
installer writes to %TEMP% and loads from there is no name a download folder
could shadow (what lies beside it is the presentation tests' matter).
"""
import os
import re
import shutil
import struct

import checks
import wine

HERE = os.path.join(wine.WIN32, "tests", "dll_planting")
DRIVER = os.path.join(HERE, "planting_driver.exe")
MARKER = os.path.join(HERE, "planting_marker.dll")
STUB = os.path.join(wine.WIN32, "app", "installer-stub.exe")
SHORTCUT_NAME = "《苇岚钟》简体中文版.lnk"
SUCCESS_TEXT = "汉化补丁安装成功！  桌面上已创建了进入汉化版游戏的快捷方式"

# Windows 10's KnownDLLs (the 32-bit list), with ntdll, which is always the system's.
KNOWN_DLLS = {
    "advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus", "imagehlp", "imm32",
    "kernel32", "msctf", "msvcrt", "normaliz", "nsi", "ole32", "oleaut32", "psapi", "rpcrt4", "sechost",
    "setupapi", "shcore", "shell32", "shlwapi", "user32", "wldap32", "ws2_32", "ntdll",
}
# Named by the installer but resolved through the manifest's side-by-side assembly.
SIDE_BY_SIDE = {"comctl32"}

LOADED = re.compile(r'^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded L"(.*?)" at ([0-9A-Fa-f]+): (\w+)')
DELAY_RESOLVER = re.compile(r'^([0-9a-f]+):([0-9a-f]+):trace:module:LdrResolveDelayLoadedAPI \(([0-9A-Fa-f]+),')
SEARCH = re.compile(r'^([0-9a-f]+):([0-9a-f]+):trace:module:load_dll looking for L"(.*?)" in (.*)$')
MODULE_LINE = re.compile(r'^([0-9a-f]+):([0-9a-f]+):trace:module:')


def module_name(path):
    base = path.replace("\\\\", "\\").split("\\")[-1].lower()
    return base[:-4] if base.endswith(".dll") else base


IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY = 1, 13


def pe_imports(path, directories=(IMPORT_DIRECTORY,)):
    """Names of the DLLs in a PE file's import (and, if asked, delay-import)
    tables, lower case, without .dll."""
    with open(path, "rb") as f:
        data = f.read()
    pe, = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        return []
    sections, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    magic, = struct.unpack_from("<H", data, pe + 24)
    data_directories = pe + 24 + (96 if magic == 0x10B else 112)
    table = pe + 24 + optional_size
    spans = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for vsize, vaddr, rawsize, rawptr in spans:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rva - vaddr + rawptr
        raise ValueError("RVA %x outside the sections of %s" % (rva, path))

    names = []
    for directory in directories:
        entry_size, name_field = (20, 12) if directory == IMPORT_DIRECTORY else (32, 4)
        rva, _ = struct.unpack_from("<II", data, data_directories + 8 * directory)
        if not rva:
            continue
        at = offset(rva)
        while data[at:at + entry_size] != b"\0" * entry_size:
            start = offset(struct.unpack_from("<I", data, at + name_field)[0])
            names.append(module_name(data[start:data.index(b"\0", start)].decode("ascii")))
            at += entry_size
    return names


IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64 = 0x14C, 0x8664


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe, = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<H", data, pe + 4)[0]


def system_folders():
    """(the 32-bit system folder the installer's system DLLs come from, the
    native System32) as Unix paths; the same folder in a 32-bit prefix."""
    windows = os.path.join(wine.prefix(), "drive_c", "windows")
    system32 = os.path.join(windows, "system32")
    return (os.path.join(windows, "syswow64") if wine.KIND == "win64" else system32), system32


def protected_by_windows(system32):
    """KnownDLLs and, transitively, the DLLs their import tables name. Only
    static imports: a delay-loaded DLL goes through the ordinary search."""
    protected, pending = set(), sorted(KNOWN_DLLS)
    while pending:
        name = pending.pop()
        if name in protected:
            continue
        protected.add(name)
        path = os.path.join(system32, name + ".dll")
        if os.path.exists(path):
            pending.extend(n for n in pe_imports(path) if n not in protected)
    return protected


def planted_file_name(name):
    return name if "." in name else name + ".dll"


def run_driver(arguments, overrides=(), cwd=None, trace="+pid,+loaddll"):
    """The driver under Wine with the loader's trace; (stdout lines, loaded modules, trace lines)."""
    extra = {"WINEDEBUG": trace}
    if overrides:
        extra["WINEDLLOVERRIDES"] = wine.environment()["WINEDLLOVERRIDES"] + ";" + ",".join(overrides) + "=n,b"
    done = wine.run(DRIVER if cwd is None else os.path.join(cwd, "probe.exe"), arguments, timeout=300,
                    extra_env=extra)
    out = done.stdout.decode("utf-8", "replace").splitlines()
    trace_lines = done.stderr.decode("utf-8", "replace").splitlines()
    log = [m.groups() for m in map(LOADED.match, trace_lines) if m]
    return out, log, trace_lines


def delay_importers(trace_lines, log):
    """DLL name (lower case) -> path of the module whose delayed import Wine's
    resolver loaded it for, from a +module trace."""
    bases = {(pid, base.lower()): path.replace("\\\\", "\\") for pid, path, base, _ in log}
    pending, importers = {}, {}
    for line in trace_lines:
        m = DELAY_RESOLVER.match(line)
        if m:
            pending[m.group(1, 2)] = m.group(3).lower()
            continue
        m = SEARCH.match(line)
        if m and m.group(1, 2) in pending:
            base = pending.pop(m.group(1, 2))
            name = m.group(3).replace("\\\\", "\\").split("\\")[-1].lower()
            importers[name] = bases.get((m.group(1), base), "base " + base)
            continue
        m = MODULE_LINE.match(line)
        if m:
            pending.pop(m.group(1, 2), None)
    return importers


def installer_modules(log, installer_path):
    """(path, native or builtin) of every module the installer's process loaded."""
    wanted = installer_path.lower()
    pids = {pid for pid, path, _, _ in log if path.replace("\\\\", "\\").lower() == wanted}
    return [(path.replace("\\\\", "\\"), kind) for pid, path, _, kind in log if pid in pids]


def check_full_run(out, what):
    checks.equal(out, ["dialog", "folder picker", "outcome " + SUCCESS_TEXT, "exit 0"], what + ": driver steps")


def remove_shortcut(existed):
    desktop = os.path.join(wine.prefix(), "drive_c", "users")
    for user in os.listdir(desktop):
        link = os.path.join(desktop, user, "Desktop", SHORTCUT_NAME)
        if os.path.exists(link) and link not in existed:
            os.remove(link)


def existing_shortcuts():
    desktop = os.path.join(wine.prefix(), "drive_c", "users")
    return {os.path.join(desktop, u, "Desktop", SHORTCUT_NAME) for u in os.listdir(desktop)
            if os.path.exists(os.path.join(desktop, u, "Desktop", SHORTCUT_NAME))}


def markers_run(*folders):
    return sorted(os.path.join(os.path.basename(f), n) for f in folders for n in os.listdir(f) if n.endswith(".ran"))


def main():
    root = os.path.join(wine.BUILD, "scratch", "dll_planting")
    shutil.rmtree(root, ignore_errors=True)
    downloads, current, target, payload = (os.path.join(root, d) for d in ("downloads", "current", "target", "payload"))
    for folder in (downloads, current, target, payload):
        os.makedirs(folder)
    open(os.path.join(target, "nukarome.ico"), "wb").close()
    with open(os.path.join(payload, "readme.txt"), "wb") as f:
        f.write(b"dll planting\n")
    # The launcher the shortcut names: no shortcut is made to one that is not there.
    with open(os.path.join(payload, "PernoctaliumCHS.exe"), "wb") as f:
        f.write(b"MZ launcher\n")
    archive = os.path.join(root, "payload.7z")
    done = wine.seven_zip("a", "-bd", archive, "readme.txt", "PernoctaliumCHS.exe", cwd=payload)
    if done.returncode != 0:
        raise RuntimeError("7zz failed: " + done.stdout + done.stderr)
    installer = os.path.join(downloads, "setup.exe")
    packed = wine.pack(STUB, archive, installer)
    if packed.returncode != 0:
        raise RuntimeError("installer-pack failed: " + packed.stderr)
    system32, native = system_folders()
    protected = protected_by_windows(system32)
    arguments = [wine.windows_path(installer), wine.windows_path(current), wine.windows_path(target) + "\\"]
    shortcuts_before = existing_shortcuts()

    with checks.case("system folders"):
        # Machine of kernel32 in System32, and in SysWOW64 where there is one.
        got = [pe_machine(os.path.join(native, "kernel32.dll"))]
        wow64 = os.path.join(wine.prefix(), "drive_c", "windows", "syswow64", "kernel32.dll")
        if os.path.exists(wow64):
            got.append(pe_machine(wow64))
        want = [IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386] if wine.KIND == "win64" \
            else [IMAGE_FILE_MACHINE_I386]
        checks.equal(["0x%X" % m for m in got], ["0x%X" % m for m in want], "kernel32 in System32, SysWOW64")

    with checks.case("import table"):
        imports = pe_imports(installer, (IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY))
        print("imports: " + " ".join(imports))
        checks.ok(len(imports) > 0, "no imports read")
        for name in imports:
            checks.ok(name in KNOWN_DLLS or name in SIDE_BY_SIDE, "%s is imported but neither a KnownDLL "
                      "nor a side-by-side assembly", name)

    with checks.case("what the installer loads"):
        out, log, _ = run_driver(arguments)
        check_full_run(out, "unplanted run")
        remove_shortcut(shortcuts_before)
        modules = installer_modules(log, wine.windows_path(installer))
        system_modules = {module_name(p) for p, _ in modules if p.lower().startswith("c:\\windows\\")}
        for name in SIDE_BY_SIDE:
            checks.ok(any(module_name(p) == name and "\\winsxs\\" in p.lower() for p, _ in modules),
                      "%s not loaded from the side-by-side store: %r", name, [p for p, _ in modules])
        # The common controls are planted too: a dependency of shell32 here,
        # but the installer asks for them by name.
        to_plant = sorted(((system_modules | set(imports)) - protected) | (SIDE_BY_SIDE & system_modules))
        print("loaded: " + " ".join(sorted(system_modules)))
        # What the installer loaded as C:\windows\system32 are the 32-bit DLLs
        # of the folder whose import tables are read.
        for name in sorted(system_modules):
            path = os.path.join(system32, planted_file_name(name))
            if os.path.exists(path):
                checks.equal("0x%X" % pe_machine(path), "0x%X" % IMAGE_FILE_MACHINE_I386,
                             "machine of %s in %s" % (planted_file_name(name), os.path.basename(system32)))
        print("planted: " + " ".join(to_plant))
        # The run must have loaded code at run time, not only the import table.
        checks.ok(len(to_plant) > len(SIDE_BY_SIDE), "only %r to plant", to_plant)

    for folder in (downloads, current):
        for name in to_plant:
            shutil.copyfile(MARKER, os.path.join(folder, planted_file_name(name)))

    with checks.case("planting works on an unguarded program"):
        # A program that loads a DLL by name with the ordinary search, from the
        # same folder and with the same overrides, takes the planted file.
        probe_name = next((n for n in to_plant if n not in SIDE_BY_SIDE and "." not in n), to_plant[0])
        shutil.copyfile(DRIVER, os.path.join(downloads, "probe.exe"))
        run_driver(["--load", planted_file_name(probe_name)], to_plant, cwd=downloads)
        checks.equal(markers_run(downloads, current), [os.path.join("downloads", planted_file_name(probe_name) + ".ran")],
                     "markers run by the probe")
        for marker in markers_run(downloads, current):
            os.remove(os.path.join(root, marker))
        os.remove(os.path.join(downloads, "probe.exe"))

    with checks.case("planted"):
        out, log, trace_lines = run_driver(arguments, to_plant, trace="+pid,+loaddll,+module")
        check_full_run(out, "planted run")
        remove_shortcut(shortcuts_before)
        importers = delay_importers(trace_lines, log)
        folders = (wine.windows_path(downloads).lower() + "\\", wine.windows_path(current).lower() + "\\")
        modules = installer_modules(log, wine.windows_path(installer))
        from_planted = [p for p, _ in modules if p.lower().startswith(folders) and p != wine.windows_path(installer)]
        ran = markers_run(downloads, current)
        counted = []
        # Each planted DLL that was loaded (the trace) or ran (its marker), once.
        for path in sorted(set(from_planted) | {wine.windows_path(os.path.join(root, r[:-len(".ran")])) for r in ran}):
            name = path.split("\\")[-1].lower()
            importer = importers.get(name, "")
            if importer.lower().startswith("c:\\windows\\"):
                print("Wine's delay-load resolver took %s for %s (Windows would search the system folder)"
                      % (path, importer))
            else:
                counted.append(path)
        checks.equal(counted, [], "planted DLLs loaded or run")
    checks.finish()


main()
