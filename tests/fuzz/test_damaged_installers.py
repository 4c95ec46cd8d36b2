"""Damaged installers: real 7zz payloads cut short at many offsets, with bits
flipped in the start header, in the next header (its CRCs renewed, so the
reader parses the damage) and in the packed streams, garbage, and hand-made
headers with huge sizes and positions, plus the committed regression
payloads. Every one runs through the extraction worker under Wine (the
worker host), and a subset through the real installer driven through its
windows. Each must end with one outcome message, a decoder result from the
installer's list or the size error; no crash, no hang, nothing written
outside the target folder, no temporary file left; Exit then ends the
installer with 0. The counts per outcome are printed.

  test_damaged_installers.py [--host WORKER_HOST.exe] [--no-dialog | --dialog-only]

--host runs the battery over another build's worker host (an unpatched
decoder, say) to see what the patches change. The suite runs it in two
tests: --no-dialog, every case through the worker host, which shows no
window and so runs beside the tests that drive one; --dialog-only, the
chosen cases, each through the worker host for the outcome to expect, and
then through the real installer."""
import collections
import importlib.machinery
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

import checks
import steps
import wine
from checks import case, equal, ok

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "package"))
sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "dialog"))
import worker_support as ws  # noqa: E402
mr = importlib.machinery.SourceFileLoader("make_regressions",
                                          os.path.join(wine.SOURCE, "fuzz", "make-regressions")).load_module()

# The decoder results that may reach the user (besides the size error).
INSTALLER_RESULTS = {0, 1, 2, 3, 4, 6, 8, 9, 11, 16, 17}
# Cases of each kind run through the real installer as well.
DIALOG_EVERY = 11
DIALOG_ONLY = "--dialog-only" in sys.argv
ROOT = ws.scratch("damaged-dialog" if DIALOG_ONLY else "damaged")
TIME = 1387756800 * 10**9


def seven_zip_payload(name, switches, entries):
    source = os.path.join(ROOT, name + "-source")
    ws.make_tree(source, entries)
    archive = ws.seven_zip(os.path.join(ROOT, name + ".7z"), source, switches, [e[0] for e in entries])
    data = open(archive, "rb").read()
    return ws.PACKAGE + data[6:]


def bases():
    code = bytes([0x55, 0x8B, 0xEC, 0xE8, 0x10, 0, 0, 0, 0xE9, 0x20, 1, 0, 0]) * 300
    text = b"patch text, line after line\n" * 200
    entries = [("a.txt", text, 0o644, TIME), ("sub/b.dat", bytes(range(256)) * 20, 0o644, TIME),
               ("sub/deeper/c.txt", text[:999], 0o644, TIME), ("empty.txt", b"", 0o644, TIME)]
    exe_entries = [("game.exe", code, 0o755, TIME), ("readme.txt", text[:500], 0o644, TIME)]
    return {
        "lzma2, encoded header": seven_zip_payload("lzma2", ["-m0=LZMA2", "-mf=off"], entries),
        "bcj2, plain header": seven_zip_payload("bcj2", ["-m0=BCJ2", "-m1=LZMA2", "-m2=LZMA", "-m3=LZMA",
                                                         "-mb0s0:1", "-mb0s1:2", "-mb0s2:3", "-mhc=off"], exe_entries),
        "copy, plain header": seven_zip_payload("copy", ["-m0=Copy", "-mhc=off"], entries),
    }


def renew_crcs(payload):
    """Recomputes the next header's CRC and the start header's CRC."""
    offset, size = struct.unpack_from("<QQ", payload, 12)
    header = payload[32 + offset:32 + offset + size]
    tail = struct.pack("<QQI", offset, size, zlib.crc32(header))
    return payload[:8] + struct.pack("<I", zlib.crc32(tail)) + tail + payload[32:]


def flip(data, at, bit):
    data = bytearray(data)
    data[at] ^= 1 << bit
    return bytes(data)


def start_only(next_offset, next_size, next_crc=0):
    return ws.PACKAGE + ws.start_header(next_offset, next_size, next_crc)[6:]


def copy_streams(pack_size, unpack_size, data_offset=0):
    return bytes([mr.K_MAIN_STREAMS]) + mr.pack_info([pack_size], data_offset) + \
        mr.unpack_info([mr.copy_folder()], [unpack_size]) + bytes([mr.K_SUBSTREAMS_INFO, mr.K_END, mr.K_END])


def one_file(streams, count=1, *properties):
    return bytes([mr.K_HEADER]) + streams + mr.files_info(count, mr.names(*["f%d" % k for k in range(count)]),
                                                          *properties) + bytes([mr.K_END])


def huge_cases():
    """Hand-made headers that declare huge sizes and positions."""
    data = mr.DATA[:16]
    coder_props = bytes([mr.K_MAIN_STREAMS]) + mr.pack_info([16]) + bytes([mr.K_UNPACK_INFO, mr.K_FOLDER, 1, 0, 1]) + \
        bytes([0x21]) + mr.COPY + mr.number((1 << 32) + 1) + b"\x00" + bytes([mr.K_CODERS_UNPACK_SIZE, 16, mr.K_END]) + \
        bytes([mr.K_SUBSTREAMS_INFO, mr.K_END, mr.K_END])
    return [
        ("next header offset 2^62", start_only(1 << 62, 10)),
        ("next header offset near 2^64", start_only((1 << 64) - 40, 10)),
        ("next header size 2^32", start_only(0, 1 << 32)),
        ("next header size 2^31", start_only(0, 1 << 31)),
        ("data offset 2^62", mr.payload(data, one_file(copy_streams(16, 16, 1 << 62)))),
        ("data offset 2^63 - 64", mr.payload(data, one_file(copy_streams(16, 16, (1 << 63) - 64)))),
        ("data offset 2^64 - 16", mr.payload(data, one_file(copy_streams(16, 16, (1 << 64) - 16)))),
        ("pack size 2^63", mr.payload(data, one_file(copy_streams(1 << 63, 16)))),
        ("pack and unpack size 2^40", mr.payload(data, one_file(copy_streams(1 << 40, 1 << 40)))),
        ("pack and unpack size 2^31", mr.payload(data, one_file(copy_streams(1 << 31, 1 << 31)))),
        ("unpack size 2^32 - 1", mr.payload(data, one_file(copy_streams(16, (1 << 32) - 1)))),
        ("unpack size 2^32 + 16", mr.payload(data, one_file(copy_streams(16, (1 << 32) + 16)))),
        ("2^26 - 1 items", mr.payload(b"", bytes([mr.K_HEADER, mr.K_FILES_INFO]) + mr.number((1 << 26) - 1) +
                                      bytes([mr.K_END, mr.K_END]))),
        ("2^26 - 1 folders", mr.payload(data, bytes([mr.K_HEADER, mr.K_MAIN_STREAMS]) + mr.pack_info([16]) +
                                        bytes([mr.K_UNPACK_INFO, mr.K_FOLDER]) + mr.number((1 << 26) - 1) +
                                        b"\x00" + mr.copy_folder() * 4)),
        ("names of 2^40 bytes", mr.payload(data, bytes([mr.K_HEADER]) + copy_streams(16, 16) +
                                           bytes([mr.K_FILES_INFO, 1, mr.K_NAME]) + mr.number(1 << 40) + b"\0a")),
        ("coder properties of 2^32 + 1 bytes", mr.payload(data, one_file(coder_props))),
    ]


def cases():
    """(kind, name, payload, size field)."""
    rng = random.Random(8)
    found = []
    for base_name, payload in bases().items():
        for k in range(1, 21):
            keep = k * len(payload) // 21 + rng.randrange(-3, 4)
            found.append(("truncated", "%s cut at %d of %d" % (base_name, keep, len(payload)), payload[:keep], 0))
        found.append(("truncated", "%s cut by 1, size checked" % base_name, payload[:-1], "short"))
        offset, size = struct.unpack_from("<QQ", payload, 12)
        if base_name.startswith("lzma2"):
            for at in range(32):
                found.append(("start header", "%s start header byte %d" % (base_name, at),
                              flip(payload, at, rng.randrange(8)), 0))
        else:
            for _ in range(30):
                at = 32 + offset + rng.randrange(size)
                found.append(("next header", "%s next header byte %d, CRCs renewed" % (base_name, at),
                              renew_crcs(flip(payload, at, rng.randrange(8))), 0))
        for _ in range(15):
            at = 32 + rng.randrange(offset)
            found.append(("packed streams", "%s packed byte %d" % (base_name, at), flip(payload, at, rng.randrange(8)), 0))
    for k in range(10):
        garbage = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 3000)))
        found.append(("garbage", "garbage of %d bytes" % len(garbage), garbage, 0))
        header = bytes([mr.K_HEADER]) + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
        found.append(("garbage", "garbage header of %d bytes, CRCs valid" % len(header), mr.payload(b"", header), 0))
    for name, payload in huge_cases():
        found.append(("huge sizes and positions", name, payload, 0))
    for name in ws.worker_regressions(os.path.join(wine.SOURCE, "fuzz", "regressions")):
        payload = open(os.path.join(wine.SOURCE, "fuzz", "regressions", name), "rb").read()
        found.append(("regression payloads", name, payload, 0))
    return found


def assemble(stub, name, payload, size_field):
    path = os.path.join(ROOT, name)
    with open(stub, "rb") as f:
        data = bytearray(f.read()) + payload
    value = len(data) + 1 if size_field == "short" else 0
    struct.pack_into("<I", data, 0x7C, value)
    with open(path, "wb") as f:
        f.write(data)
    return path, value


def everything_below(folder):
    found = set()
    for base, dirs, files in os.walk(folder):
        for n in dirs + files:
            found.add(os.path.relpath(os.path.join(base, n), folder))
    return found


def run_worker(host, index, kind, name, payload, size_field):
    """The outcome through the worker host: 'result N', 'size' or a fault."""
    exe, expected = assemble(host, "case%d.exe" % index, payload, size_field)
    target = os.path.join(ROOT, "targets", "case%d" % index)
    os.makedirs(target)
    before = everything_below(ROOT)
    try:
        code, events = ws.run_host(exe, target)
    except subprocess.TimeoutExpired:
        ok(False, "the worker hung")
        return "hang"
    outcome = ws.finals(events)
    ok(code == 0 and len(outcome) == 1 and events[-1][:2] == ["ended", "0"],
       "exit code %d, final messages %r, last event %r", code, outcome, events[-1] if events else None)
    if code != 0 or len(outcome) != 1:
        return "crash (exit code %d)" % code
    kind_, value, system_error = outcome[0]
    if kind_ == "size":
        equal(int(value), expected, "size error's expected size")
        result = "size box"
    else:
        ok(int(value) in INSTALLER_RESULTS, "result %s is not among the installer's results", value)
        equal(system_error, "0", "system error code")
        result = "success" if value == "0" else "failure box %s" % value
    bad_positions = [p for p in ws.positions(events) if p > 1024]
    equal(bad_positions, [], "positions above 1024")
    outside = {p for p in everything_below(ROOT) - before
               if not p.startswith(os.path.join("targets", "case%d" % index)) and not p.startswith("case%d.exe" % index)}
    equal(sorted(outside), [], "entries written outside the target folder")
    os.remove(exe)
    if os.path.exists(exe + ".log"):
        os.remove(exe + ".log")
    shutil.rmtree(target)
    return result


def run_dialog(index, name, payload, size_field, want):
    """The same payload through the real installer: the box the worker's
    outcome calls for, then Exit ends the installer with 0."""
    import dialog_session as ds
    root = ds.fixture_root("damaged-%d" % index)
    exe, expected = assemble(ds.STUB, "case%d.exe" % index, payload, size_field)
    shutil.move(exe, os.path.join(root, "setup.exe"))
    exe = os.path.join(root, "setup.exe")
    target = ds.make_target(root, "target")

    def body(driver):
        ds.propose(driver, target)
        ds.clear_desktop()
        temp_before = ds.temp_audio_files()
        driver.start(exe)
        driver.click(ds.IDOK)
        equal(driver.watch()["how"], "box", "the install ends with a box")
        box = driver.box()
        if want == "size box":
            ds.expect_box(box, ds.SIZE_ERROR % expected, "error", what="size box")
            driver.answer(ds.IDOK)
        elif want == "success":
            equal(box["icon"], "information", "success box icon")
            driver.answer(ds.IDOK)
            driver.click(ds.IDCANCEL)
        else:
            ds.expect_box(box, ds.FAILURE % (int(want.split()[-1]), 0), "error", what="failure box")
            driver.answer(ds.IDOK)
            driver.click(ds.IDCANCEL)
        equal(driver.watch(ds.ENDING_MS)["how"], "ended", "the installer ends")
        equal(driver.exit_code(), 0, "exit code")
        equal(ds.temp_audio_files(), temp_before, "temporary audio library files after the end")
        equal(sorted(everything_below(root) - {"setup.exe", "target"} - {p for p in everything_below(root)
                                                                        if p.startswith("target" + os.sep)}),
              [], "entries written outside the target folder")
        ds.clear_desktop()
        driver.ask("reg", "clear")
    ds.run_case("real installer: " + name, body)
    shutil.rmtree(root)


def main():
    # A crash ends at once with its code (no crash dialog waiting for a click).
    steps.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
               "REG_DWORD", "/d", "0", "/f"], env=wine.environment())
    host = ws.HOST
    dialog = "--no-dialog" not in sys.argv
    if "--host" in sys.argv:
        host = sys.argv[sys.argv.index("--host") + 1]
    counts = collections.Counter()
    by_kind = collections.defaultdict(collections.Counter)
    chosen = []
    all_cases = cases()
    for index, (kind, name, payload, size_field) in enumerate(all_cases):
        candidate = index % DIALOG_EVERY == 0 or kind in ("huge sizes and positions",) and index % 3 == 0
        if DIALOG_ONLY and not candidate:
            continue
        with case("%s: %s" % (kind, name)):
            outcome = run_worker(host, index, kind, name, payload, size_field)
        counts[outcome] += 1
        by_kind[kind][outcome] += 1
        if candidate and (outcome in ("success",) or outcome.startswith(("failure", "size"))):
            chosen.append((index, name, payload, size_field, outcome))
    print("worker host, %d of %d damaged installers:" % (sum(counts.values()), len(all_cases)))
    for kind, kind_counts in by_kind.items():
        print("  %-26s %s" % (kind, ", ".join("%s: %d" % item for item in sorted(kind_counts.items()))))
    print("  %-26s %s" % ("all", ", ".join("%s: %d" % item for item in sorted(counts.items()))))
    if dialog:
        for index, name, payload, size_field, outcome in chosen:
            run_dialog(index, name, payload, size_field, outcome)
        print("real installer: %d of them, each with the worker host's outcome" % len(chosen))
    checks.finish()


main()
