"""The size check's walk of an appended certificate table, fuzzed: starting
inputs are the tails of real signed installers (osslsigncode at every
padding before the table, a nested signature, sbsign's unpadded entry and
sbsign's second entry), each of which the target must accept and, cut by a
byte, refuse; then a bounded coverage-guided run (32-bit, AddressSanitizer
and UndefinedBehaviorSanitizer) in which the check must agree with the
target's model on every input and never read outside the bytes after the
size field. Any finding fails the test and leaves its input in the build
folder. The figures are printed, not checked."""
import os
import shutil
import struct
import subprocess
import sys

import wine
from checks import case, equal, finish, ok
import fuzz_support as fs

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "build"))
import signing_support as signing  # noqa: E402

TARGET = sys.argv[1]
RUNS = 2000000
STUB = os.path.join(wine.WIN32, "app", "installer-stub.exe")
WORK = os.path.join(wine.BUILD, "fuzz", "certificate-table")


def fuzz_input(path):
    """The target's input for a signed file: the size field, the security
    directory, then the file from the size field's length on."""
    with open(path, "rb") as f:
        data = f.read()
    field = struct.unpack_from("<I", data, 0x7C)[0]
    offset, size = signing.certificate_table(path)
    return struct.pack("<III", field, offset, size) + data[field:]


def verdict(data, name):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    done = subprocess.run([TARGET, "-runs=1", path], env=dict(os.environ, PAYLOAD_FUZZ_VERDICT="1", **fs.SANITIZER_ENV),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace", timeout=60)
    lines = [line for line in done.stdout.splitlines() if line.startswith("verdict ")]
    return lines[0] if done.returncode == 0 and lines else "exit %d: %s" % (done.returncode, done.stderr[-300:])


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    corpus = os.path.join(WORK, "corpus")
    os.makedirs(corpus)
    keys = signing.make_keys(os.path.join(WORK, "keys"))
    with open(STUB, "rb") as f:
        stub = f.read()
    starting = {}
    with case("starting inputs from signed installers"):
        for padding in range(8):
            unsigned = os.path.join(WORK, "unsigned-%d.exe" % padding)
            data = bytearray(stub + b"7z" + bytes(8 - (len(stub) + 2) % 8 + padding))
            struct.pack_into("<I", data, 0x7C, len(data))
            with open(unsigned, "wb") as f:
                f.write(data)
            signed = os.path.join(WORK, "signed-%d.exe" % padding)
            status, text = signing.sign(unsigned, signed, keys["no-password.p12"])
            if equal(status, 0, "osslsigncode sign exit status (%s)" % text[-200:]):
                starting["osslsigncode-%d" % (len(data) % 8)] = signed
        base = starting.get("osslsigncode-3")
        for name, run in (("nested", lambda out: signing.sign(base, out, keys["code3072.p12"], "-nest",
                                                               password_file=keys["password"])),
                          ("sbsign", lambda out: signing.sbsign(os.path.join(WORK, "unsigned-5.exe"), out,
                                                                keys["code.key"], keys["code.pem"])),
                          ("sbsign-second-entry", lambda out: signing.sbsign(base, out, keys["code.key"],
                                                                             keys["code.pem"]))):
            out = os.path.join(WORK, name + ".exe")
            status, text = run(out) if base else (None, "no base")
            if equal(status, 0, "%s exit status (%s)" % (name, text[-200:])):
                starting[name] = out
        for name, path in sorted(starting.items()):
            data = fuzz_input(path)
            with open(os.path.join(corpus, name), "wb") as f:
                f.write(data)
            equal(verdict(data, name + ".whole"), "verdict 1", name + ": the signed file's tail")
            equal(verdict(data[:-1], name + ".cut"), "verdict 0", name + ": cut by one byte")
        ok(len(starting) == 11, "starting inputs made: %d of 11", len(starting))
    with case("bounded fuzz"):
        fs.bounded_run(TARGET, WORK, corpus, RUNS, 8192, 10, ("the check answers", "outside the bytes"))
    finish()


main()
