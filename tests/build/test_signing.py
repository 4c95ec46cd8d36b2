"""make-installer's signature: a throw-away CA and code-signing key made with
openssl; the signed installer verifies with that CA, it is signed once and its
size field holds the unsigned length (the certificate table follows it at the
next 8-byte boundary), the printed facts are the signed file's, and the installer's
own decoder (installer-verify) reads the payload before the certificate
table; a copy with one payload byte changed fails osslsigncode verify and the
decoder's CRC check. The password never appears in an argument or the
environment of a program make-installer starts. A signing command is run
without a shell, paths as whole arguments, and what it prints reaches the
terminal as it comes (a PIN prompt answered there). The trial signature runs
only once everything else is checked. Refusals, one line each, keeping the
tool's own reason: before the build where a trial signature shows them,
after it where only the real file does (and then no installer is left)."""
import json
import os
import pty
import random
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import checks
import make_installer.keys
import make_installer.signing
import wine
import build_support as support
import signing_support as signing

WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "signing"))
KEYS = signing.make_keys(os.path.join(WORK, "keys"))
PATCH = signing.make_patch(os.path.join(WORK, "patch"))
# A build root that no refusal before the build may create.
NEVER_BUILT = os.path.join(WORK, "never-built")
INSTALLER_VERIFY = os.path.join(wine.BUILD, "tools", "installer-verify")
OSSLSIGNCODE = shutil.which("osslsigncode")
OPENSSL = shutil.which("openssl")
TEMPORARY = support.fresh_folder(os.path.join(WORK, "tmp"))

# A signing command for the tests: signs with osslsigncode, then does what
# its mode says. argv: MODE P12 PASSWORD_FILE IN OUT
SIGNER = r"""
import os, subprocess, sys
mode, p12, password, source, target = sys.argv[1:]
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signer.log")
with open(log, "a") as f:
    f.write(repr(sys.argv[1:]) + "\n")
if mode == "fail":
    print("token not present", file=sys.stderr)
    sys.exit(3)
if mode == "nothing":
    sys.exit(0)
if mode == "copy":
    with open(source, "rb") as f, open(target, "wb") as out:
        out.write(f.read())
    sys.exit(0)
if mode == "wait-if-large" and os.path.getsize(source) > 65536:
    open(os.path.join(os.path.dirname(log), "waiting"), "w").close()
    import time
    time.sleep(600)
if mode == "in-place":
    subprocess.run(["osslsigncode", "sign", "-pkcs12", p12, "-readpass", password, "-h", "sha256",
                    "-in", source, "-out", target], check=True, stdout=subprocess.DEVNULL)
    os.replace(target, source)
    import shutil
    shutil.copyfile(source, target)
    sys.exit(0)
if mode == "wrong-password":
    sys.exit(subprocess.run(["osslsigncode", "sign", "-pkcs12", p12, "-pass", "wrong", "-in", source,
                             "-out", target]).returncode)
if mode == "pin":
    # A token's prompt: no line end, the answer read from the terminal.
    sys.stderr.write("Enter PIN for 'Test token': ")
    sys.stderr.flush()
    if sys.stdin.readline().strip() != "1234":
        print("wrong PIN", file=sys.stderr)
        sys.exit(4)
    print("PIN accepted", file=sys.stderr)
subprocess.run(["osslsigncode", "sign", "-pkcs12", p12, "-readpass", password, "-h", "sha256",
                "-in", source, "-out", target], check=True, stdout=subprocess.DEVNULL)
with open(target, "r+b") as f:
    data = f.read()
    middle = os.path.getsize(source) // 2
    if mode == "flip-payload" or (mode == "flip-if-large" and middle > 65536):
        f.seek(middle)
        f.write(bytes([data[middle] ^ 1]))
    elif mode == "flip-header":
        f.seek(0x88)
        f.write(bytes([data[0x88] ^ 1]))
    elif mode == "append-after":
        f.seek(0, 2)
        f.write(b"\0" * 16)
"""
SIGNER_PATH = os.path.join(WORK, "signer", "signer.py")
os.makedirs(os.path.dirname(SIGNER_PATH))
with open(SIGNER_PATH, "w") as f:
    f.write(SIGNER)


def signer(mode, p12="code.p12"):
    return " ".join(shlex.quote(part) for part in (sys.executable, SIGNER_PATH, mode, KEYS[p12],
                                                   KEYS["password"])) + " {in} {out}"


# Programs make-installer starts for signing, each run through a shim that
# records its arguments and environment.
SHIMS = support.fresh_folder(os.path.join(WORK, "shims"))
SHIM_LOG = os.path.join(WORK, "shims.log")
for name, real in (("osslsigncode", OSSLSIGNCODE), ("openssl", OPENSSL)):
    with open(os.path.join(SHIMS, name), "w") as f:
        f.write("#!%s\nimport json, os, sys\nwith open(%r, 'a') as f:\n"
                "    f.write(json.dumps({'argv': sys.argv, 'env': dict(os.environ)}) + '\\n')\n"
                "os.execv(%r, [%r] + sys.argv[1:])\n" % (sys.executable, SHIM_LOG, real, real))
    os.chmod(os.path.join(SHIMS, name), 0o755)


def environment(**extra):
    env = dict(os.environ, TMPDIR=TEMPORARY, PATH=SHIMS + os.pathsep + os.environ["PATH"])
    env.pop("MAKE_INSTALLER_SIGN_PASSWORD", None)
    env.update(extra)
    return env


def shim_calls():
    if not os.path.exists(SHIM_LOG):
        return []
    with open(SHIM_LOG) as f:
        calls = [json.loads(line) for line in f]
    os.remove(SHIM_LOG)
    return calls


def make(output, *options, build_root=support.BUILD_ROOT, env=None):
    return support.make_installer(PATCH, output, *options, build_root=build_root, env=env or environment())


def check_secret_kept(result, calls):
    """The password is in no argument, no environment and no line printed."""
    checks.ok(len(calls) > 0, "the shims saw no osslsigncode or openssl run")
    for call in calls:
        checks.ok(signing.PASSWORD not in " ".join(call["argv"]), "the password is in the arguments %r",
                  call["argv"])
        leaked = sorted(key for key, value in call["env"].items() if signing.PASSWORD in value)
        checks.equal(leaked, [], "environment variables holding the password in %s" % call["argv"][0])
    checks.ok(signing.PASSWORD not in result.stdout + result.stderr, "the password is printed")


def check_signed(result, output, ca):
    """What a signed installer must be; gives True when it is."""
    if not checks.equal(result.returncode, 0, "exit status"):
        print(result.stderr)
        return False
    facts = support.file_facts(output)
    printed = support.published_lines(result.stdout)
    for key in ("path", "size", "md5", "sha256"):
        checks.equal(printed.get(key), facts[key], "printed " + key)
    offset, size = signing.certificate_table(output)
    field = signing.size_field(output)
    checks.equal(offset + size, facts["size"], "end of the certificate table (the file's last part)")
    checks.equal(offset, (field + 7) & ~7, "certificate table's offset: the size field %d rounded up to 8" % field)
    with open(output, "rb") as f:
        f.seek(field)
        checks.equal(f.read(offset - field).strip(b"\0"), b"", "bytes between the size field's length and the table")
    status, text = signing.verify(output, ca, ca)
    checks.equal(status, 0, "osslsigncode verify -CAfile exit status")
    checks.ok("Message digest algorithm  : SHA256" in text, "digest algorithm in %r", text[:300])
    status, text = signing.verify(output, KEYS["other-ca.pem"])
    checks.ok(status != 0, "osslsigncode verify with another CA: exit status %d, want non-zero", status)
    done = subprocess.run([INSTALLER_VERIFY, output, "signed"], capture_output=True, text=True)
    checks.equal((done.returncode, done.stderr), (0, ""), "installer-verify on the signed file")
    return True


with checks.case("signed with a PKCS#12 key, the password from a file"):
    output = os.path.join(WORK, "signed.exe")
    shim_calls()
    result = make(output, "--sign-pkcs12", KEYS["code.p12"], "--sign-password-file", KEYS["password"],
                  "--sign-ca-file", KEYS["ca.pem"])
    calls = shim_calls()
    if check_signed(result, output, KEYS["ca.pem"]):
        checks.ok("signing the installer with osslsigncode" in result.stderr, "signing step in %r", result.stderr)
        checks.ok("the size field keeps the unsigned length, %d" % signing.size_field(output) in result.stderr,
                  "the signed step's line in %r", result.stderr[-300:])
    signs = [call["argv"] for call in calls if call["argv"][1:2] == ["sign"]]
    checks.equal(len(signs), 2, "osslsigncode sign runs (the trial, then the installer)")
    check_secret_kept(result, calls)
    unsigned = os.path.join(WORK, "unsigned.exe")
    result = make(unsigned)
    checks.equal(result.returncode, 0, "unsigned build: exit status")
    with open(unsigned, "rb") as f:
        plain = f.read()
    with open(output, "rb") as f:
        signed = f.read()
    offset, _ = signing.certificate_table(output)
    # What signing changes: the checksum and the table's entry; the size field
    # keeps the unsigned length.
    checks.equal(signing.size_field(output), len(plain), "size field against the unsigned build's length")
    pe = int.from_bytes(plain[0x3C:0x40], "little")
    skip = {*range(pe + 0x58, pe + 0x5C), *range(pe + 0x98, pe + 0xA0)}
    changed = [k for k in range(len(plain)) if k not in skip and plain[k] != signed[k]]
    checks.equal(changed[:5], [], "bytes of the unsigned installer changed by signing")
    checks.equal(signed[len(plain):offset].strip(b"\0"), b"", "bytes between the payload and the table")

with checks.case("a copy with one payload byte changed"):
    broken = os.path.join(WORK, "tampered.exe")
    at = signing.tampered_copy(output, broken)
    if checks.ok(at is not None, "the stored noise is not in the installer"):
        status, text = signing.verify(broken, KEYS["ca.pem"])
        checks.ok(status != 0, "osslsigncode verify exit status %d, want non-zero", status)
        checks.ok("MISMATCH" in text or "mismatch" in text.lower(), "osslsigncode names no digest mismatch: %r",
                  text[-400:])
        done = subprocess.run([INSTALLER_VERIFY, broken, "tampered"], capture_output=True, text=True)
        checks.equal(done.returncode, 1, "installer-verify exit status")
        checks.ok("CRC mismatch" in done.stderr, "installer-verify: %r, want a CRC mismatch", done.stderr)

FROM_ENVIRONMENT = {"MAKE_INSTALLER_SIGN_PASSWORD": signing.PASSWORD}
with checks.case("password from the environment, no password, legacy ciphers, no encryption, a chain"):
    for name, key, extra, options in (
            ("environment", KEYS["code.p12"], FROM_ENVIRONMENT, []),
            ("none", KEYS["no-password.p12"], {}, []),
            ("legacy ciphers", KEYS["legacy.p12"], FROM_ENVIRONMENT, []),
            ("no encryption and no MAC", KEYS["unencrypted.p12"], {}, []),
            ("an intermediate CA in the chain", KEYS["chained.p12"], FROM_ENVIRONMENT,
             ["--sign-ca-file", KEYS["ca.pem"]])):
        output = os.path.join(WORK, "signed-%s.exe" % name.replace(" ", "-"))
        shim_calls()
        result = make(output, "--sign-pkcs12", key, *options, env=environment(**extra))
        if check_signed(result, output, KEYS["ca.pem"]):
            checks.equal([line for line in result.stderr.splitlines() if ": warning: " in line], [],
                         name + ": warnings")
            if extra:
                check_secret_kept(result, shim_calls())

with checks.case("a .p12 without its chain, no CA file: a warning that says how"):
    output = os.path.join(WORK, "signed-no-chain.exe")
    result = make(output, "--sign-pkcs12", KEYS["no-chain.p12"], "--sign-password-file", KEYS["password"])
    checks.equal(result.returncode, 0, "exit status")
    checks.equal([line for line in result.stderr.splitlines() if ": warning: " in line],
                 ["make-installer: warning: %s: the certificate 'CN=Test Publisher chained' chains to 'CN=Test "
                  "Intermediate', which is not in the .p12: unless Windows trusts it as a root, the signature will "
                  "not verify there; put the chain into the .p12: openssl pkcs12 -export -inkey key.pem -in "
                  "cert.pem -certfile chain.pem -out %s" % (KEYS["no-chain.p12"], KEYS["no-chain.p12"])], "warning")

with checks.case("a time stamp"):
    # The trial's stamp is long, the installer's short: one signature
    # whatever length its stamp gives it.
    server = signing.TimeStampServer(os.path.dirname(KEYS["ca.pem"]), lambda number: "long" if number <= 1 else
                                     "short")
    output = os.path.join(WORK, "stamped.exe")
    result = make(output, "--sign-pkcs12", KEYS["code.p12"], "--sign-password-file", KEYS["password"],
                  "--sign-ca-file", KEYS["ca.pem"], "--timestamp", server.url)
    server.close()
    if check_signed(result, output, KEYS["ca.pem"]):
        checks.equal(server.requests, 2, "time stamp requests (the trial's, then the installer's)")
        status, text = signing.verify(output, KEYS["ca.pem"], KEYS["ca.pem"])
        checks.equal(status, 0, "osslsigncode verify -CAfile -TSA-CAfile exit status")
        checks.ok("Timestamp is not available" not in text and "Timestamp Server Signature verification: ok" in text,
                  "the time stamp in %r", text[-600:])

with checks.case("a signing command, into a folder whose name a shell would run"):
    folder = support.fresh_folder(os.path.join(WORK, "$(touch INJECTED) `touch INJECTED` ; 'x\" {out}"))
    output = os.path.join(folder, "setup.exe")
    log = os.path.join(os.path.dirname(SIGNER_PATH), "signer.log")
    if os.path.exists(log):
        os.remove(log)
    result = make(output, "--sign-command", signer("good"), "--sign-ca-file", KEYS["ca.pem"])
    check_signed(result, output, KEYS["ca.pem"])
    checks.equal([root for root in (WORK, folder, os.getcwd()) if os.path.exists(os.path.join(root, "INJECTED"))],
                 [], "folders where a shell would have made INJECTED")
    with open(log) as f:
        runs = [eval(line) for line in f]
    checks.equal(len(runs), 2, "signing command runs (the trial, then the installer)")
    if runs:
        source, target = runs[-1][3:]
        checks.ok(source.startswith(folder + "/") and target.startswith(folder + "/"),
                  "{in} and {out} as whole arguments: %r", runs[-1])
    checks.equal(sorted(os.listdir(folder)), ["setup.exe"], "files beside the installer")

with checks.case("the appended-table check on damaged signatures (a fixed random sequence)"):
    # make-installer's own check, on the trial program signed by osslsigncode
    # and then changed: a flipped byte, a cut end, bytes appended. It never
    # fails itself, and a change to what was signed is always named.
    folder = support.fresh_folder(os.path.join(WORK, "damaged"))
    unsigned, signed_path = os.path.join(folder, "unsigned.exe"), os.path.join(folder, "signed.exe")
    with open(unsigned, "wb") as f:
        f.write(make_installer.keys.tiny_program())
    subprocess.run([OSSLSIGNCODE, "sign", "-pkcs12", KEYS["code.p12"], "-readpass", KEYS["password"], "-h", "sha256",
                    "-in", unsigned, "-out", signed_path], check=True, stdout=subprocess.DEVNULL)
    with open(signed_path, "rb") as f:
        good = f.read()
    checks.equal(make_installer.signing.table_problem(unsigned, signed_path), None,
                 "the signed program as osslsigncode wrote it")
    length = os.path.getsize(unsigned)
    pe = int.from_bytes(good[0x3C:0x40], "little")
    free = {*range(pe + 0x58, pe + 0x5C)}
    sequence = random.Random(17)
    failures, unnoticed = [], []
    for number in range(3000):
        damaged = bytearray(good)
        kind = sequence.choice(("flip", "flip-signed", "cut", "append"))
        at = sequence.randrange(length if kind == "flip-signed" else len(good))
        if kind.startswith("flip"):
            damaged[at] ^= 1 << sequence.randrange(8)
        elif kind == "cut":
            del damaged[at:]
        else:
            damaged += bytes(sequence.randrange(256) for _ in range(sequence.randrange(1, 17)))
        path = os.path.join(folder, "damaged.exe")
        with open(path, "wb") as f:
            f.write(damaged)
        try:
            problem = make_installer.signing.table_problem(unsigned, path)
        except Exception as error:  # noqa: BLE001 - any exception is the failure looked for
            failures.append((number, kind, at, repr(error)))
            continue
        if kind.startswith("flip") and at < length and at not in free and problem is None:
            unnoticed.append((number, kind, at))
        if kind in ("cut", "append") and problem is None and bytes(damaged) != good:
            unnoticed.append((number, kind, at))
    # Tables too short to hold a signature, as a signing command might write
    # (what a longer one holds is osslsigncode verify's to judge).
    with open(unsigned, "rb") as f:
        plain = f.read()
    for size in range(0, 9):
        table = bytearray(plain)
        table[pe + 0x98:pe + 0xA0] = length.to_bytes(4, "little") + size.to_bytes(4, "little")
        table += (size.to_bytes(4, "little") + b"\0\x02\x02\0" + bytes(8))[:size]
        with open(path, "wb") as f:
            f.write(table)
        try:
            problem = make_installer.signing.table_problem(unsigned, path)
        except Exception as error:  # noqa: BLE001
            failures.append(("table of", size, repr(error)))
            continue
        if problem is None:
            unnoticed.append(("table of", size))
    checks.equal(failures[:5], [], "damaged files the check fails on")
    checks.equal(unnoticed[:5], [], "changes the check lets pass")

# Refusals before the build: one line naming the file or option, exit status
# 1, no installer, no build root made.
PEM_REASON = ("is a PEM file, not PKCS#12; put the key, its certificate and the chain into one file: openssl pkcs12 "
              "-export -inkey key.pem -in cert.pem -certfile chain.pem -out %s")
GARBAGE = os.path.join(WORK, "garbage.p12")
with open(GARBAGE, "wb") as f:
    f.write(bytes(range(256)) * 4)
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
closed_url = "http://127.0.0.1:%d/tsa" % closed.getsockname()[1]
directory = support.fresh_folder(os.path.join(WORK, "a-folder.p12"))
p12, password, ca = KEYS["code.p12"], KEYS["password"], KEYS["ca.pem"]
cannot_open = "the signing key file does not open with the password given (from %s)"
CASES = [
    # name, options, file or option named, reason
    ("key missing", ["--sign-pkcs12", p12 + ".gone"], p12 + ".gone", "the signing key file does not exist"),
    ("key is a folder", ["--sign-pkcs12", directory], directory,
     "is not a regular file, so it cannot be the signing key file"),
    ("key is a PEM file that is no key", ["--sign-pkcs12", KEYS["not-pkcs12.p12"], "--sign-password-file", password],
     KEYS["not-pkcs12.p12"], PEM_REASON % KEYS["not-pkcs12.p12"]),
    ("key and certificate in PEM given as the .p12", ["--sign-pkcs12", KEYS["pem-as.p12"]], KEYS["pem-as.p12"],
     PEM_REASON % KEYS["pem-as.p12"]),
    ("key is not PKCS#12", ["--sign-pkcs12", GARBAGE, "--sign-password-file", password], GARBAGE, None),
    ("a .p12 without its chain, the root given", ["--sign-pkcs12", KEYS["no-chain.p12"], "--sign-password-file",
                                                  password, "--sign-ca-file", ca], KEYS["no-chain.p12"],
     "the certificate 'CN=Test Publisher chained' chains to 'CN=Test Intermediate', which is not in the .p12 nor "
     "in %s; put the chain into the .p12: openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile chain.pem "
     "-out %s" % (ca, KEYS["no-chain.p12"])),
    ("wrong password", ["--sign-pkcs12", p12, "--sign-password-file", KEYS["wrong-password"]], p12,
     cannot_open % KEYS["wrong-password"]),
    ("no password for a key that has one", ["--sign-pkcs12", p12], p12,
     "the signing key file does not open with the password given (none: no --sign-password-file, "
     "no $MAKE_INSTALLER_SIGN_PASSWORD)"),
    ("certificates without a key", ["--sign-pkcs12", KEYS["no-key.p12"], "--sign-password-file", password],
     KEYS["no-key.p12"], "the signing key file holds no private key"),
    ("a TLS server certificate", ["--sign-pkcs12", KEYS["server.p12"], "--sign-password-file", password],
     KEYS["server.p12"], "the certificate 'CN=Test Publisher server' is not for code signing (extended key "
                         "usage: TLS Web Server Authentication, TLS Web Client Authentication)"),
    ("a key-encipherment certificate", ["--sign-pkcs12", KEYS["encipher.p12"], "--sign-password-file", password],
     KEYS["encipher.p12"], "the certificate 'CN=Test Publisher encipher' is not for code signing (key usage: "
                           "Key Encipherment)"),
    ("an expired certificate", ["--sign-pkcs12", KEYS["expired.p12"], "--sign-password-file", password],
     KEYS["expired.p12"], None),
    ("password file missing", ["--sign-pkcs12", p12, "--sign-password-file", password + ".gone"],
     password + ".gone", "the password file cannot be read: No such file or directory"),
    ("signature not from the CA given", ["--sign-pkcs12", p12, "--sign-password-file", password, "--sign-ca-file",
                                         KEYS["other-ca.pem"]], p12, None),
    ("CA file not a certificate", ["--sign-pkcs12", p12, "--sign-password-file", password, "--sign-ca-file",
                                   KEYS["not-pkcs12.p12"]], KEYS["not-pkcs12.p12"],
     "is not a PEM certificate file that OpenSSL can read"),
    ("time stamp server unreachable", ["--sign-pkcs12", p12, "--sign-password-file", password, "--timestamp",
                                       closed_url], closed_url,
     "the time stamp server cannot be reached (Connection refused); a time stamp needs the network"),
    ("time stamp server's name unknown", ["--sign-pkcs12", p12, "--sign-password-file", password, "--timestamp",
                                          "http://tsa.invalid/"], "http://tsa.invalid/", None),
    ("time stamp not by http", ["--sign-pkcs12", p12, "--sign-password-file", password, "--timestamp",
                                "ftp://127.0.0.1/"], "ftp://127.0.0.1/",
     "the time stamp server's address is not an http:// or https:// URL"),
    ("both signers", ["--sign-pkcs12", p12, "--sign-command", signer("good")], "--sign-command",
     "give --sign-pkcs12 or --sign-command, not both"),
    ("password file without a key", ["--sign-password-file", password], "--sign-password-file",
     "signs nothing without --sign-pkcs12 or --sign-command"),
    ("time stamp without a key", ["--timestamp", "http://127.0.0.1/"], "--timestamp",
     "signs nothing without --sign-pkcs12 or --sign-command"),
    ("CA file without a key", ["--sign-ca-file", ca], "--sign-ca-file",
     "signs nothing without --sign-pkcs12 or --sign-command"),
    ("time stamp with a signing command", ["--sign-command", signer("good"), "--timestamp", "http://127.0.0.1/"],
     "--timestamp", "goes with --sign-pkcs12; the signing command asks for its key and time stamp by itself"),
    ("empty key", ["--sign-pkcs12", ""], "--sign-pkcs12", "the value is empty"),
    ("command without {out}", ["--sign-command", "osslsigncode sign {in}"], "--sign-command",
     "has no {out}; the command reads {in} and writes the signed file to {out}"),
    ("command not found", ["--sign-command", "no-such-signer-program {in} {out}"], "--sign-command",
     "'no-such-signer-program' is no program found on PATH"),
    ("command with an open quote", ["--sign-command", "sign 'x {in} {out}"], "--sign-command",
     "cannot be split into arguments: No closing quotation"),
    ("command fails as osslsigncode does", ["--sign-command", signer("wrong-password")], "--sign-command",
     "the signing command failed with exit status 255: Failed to parse PKCS#12 file: %s (Wrong password?)" %
     KEYS["code.p12"]),
    ("command signs with a TLS server certificate", ["--sign-command", signer("good", "server.p12")],
     "--sign-command", "the certificate 'CN=Test Publisher server' is not for code signing (extended key usage: "
                       "TLS Web Server Authentication, TLS Web Client Authentication)"),
    ("command fails", ["--sign-command", signer("fail")], "--sign-command",
     "the signing command failed with exit status 3: token not present"),
    ("command writes nothing", ["--sign-command", signer("nothing")], "--sign-command",
     "the signing command wrote no file to {out}"),
    ("command copies without signing", ["--sign-command", signer("copy")], "--sign-command",
     "the signing command changed the file other than by appending a certificate table: the file did not grow "
     "(1024 bytes, 1024 before); no certificate table was added"),
    ("command changes a payload byte", ["--sign-command", signer("flip-payload")], "--sign-command", None),
    ("command changes a header byte", ["--sign-command", signer("flip-header")], "--sign-command",
     "the signing command changed the file other than by appending a certificate table: byte 136 (0x88) changed; "
     "signing may only append a certificate table"),
    ("command appends after the table", ["--sign-command", signer("append-after")], "--sign-command", None),
    ("command signs {in} in place", ["--sign-command", signer("in-place")], "--sign-command",
     "the signing command changed {in}; it must write the signed file to {out}"),
]
# A reason of None: the line's start is fixed, its end is the tool's.
STARTS = {
    "key is not PKCS#12": "is not a PKCS#12 file that OpenSSL can read: ",
    "an expired certificate": "the certificate 'CN=Test Publisher expired' has expired (",
    "signature not from the CA given": "osslsigncode verify: the signature does not verify with %s" %
                                       KEYS["other-ca.pem"],
    "time stamp server's name unknown": "the time stamp server cannot be reached (",
    "command changes a payload byte": "the signing command changed the file other than by appending a "
                                      "certificate table: byte ",
    "command appends after the table": "the signing command changed the file other than by appending a "
                                       "certificate table: the certificate table (bytes ",
}

for name, options, named, reason in CASES:
    with checks.case("refused before the build: " + name):
        output = os.path.join(WORK, "refused.exe")
        shutil.rmtree(NEVER_BUILT, ignore_errors=True)
        result = make(output, *options, build_root=NEVER_BUILT)
        checks.equal(result.returncode, 1, "exit status")
        # A signing command's own lines are shown too.
        lines = [line for line in result.stderr.splitlines()
                 if line.startswith("make-installer: ") and ": warning: " not in line]
        head = "make-installer: %s: " % named
        if reason is not None:
            checks.equal(lines, [head + reason], "message")
        else:
            checks.ok(len(lines) == 1 and lines[0].startswith(head + STARTS[name]), "message %r, want one line "
                      "starting %r", lines, head + STARTS[name])
        checks.equal(result.stdout, "", "standard output")
        checks.ok(not os.path.exists(output), "an installer was written")
        # The trial comes after every other check: the build root may be made, but nothing in it.
        checks.equal(os.listdir(NEVER_BUILT) if os.path.exists(NEVER_BUILT) else [], [], "files in the build root")
        checks.equal(os.listdir(TEMPORARY), [], "folders left in TMPDIR")
closed.close()

with checks.case("refused before the build: a key file its user cannot read"):
    # Root reads any file: it runs make-installer as nobody, from a folder
    # nobody may enter, wherever this clone is.
    plain = tempfile.mkdtemp(prefix="make-installer-unreadable.")
    os.chmod(plain, 0o755)
    script = support.copy_make_installer(plain)
    locked = os.path.join(plain, "locked.p12")
    shutil.copyfile(p12, locked)
    os.chmod(locked, 0)
    wrapper = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    result = subprocess.run([*wrapper, sys.executable, script, PATCH, os.path.join(plain, "out.exe"),
                             "--sign-pkcs12", locked], capture_output=True, text=True, env=environment())
    checks.equal(result.returncode, 1, "exit status")
    checks.equal(result.stderr.strip(), "make-installer: %s: the signing key file cannot be read: Permission "
                 "denied" % locked, "message")
    checks.equal(sorted(os.listdir(plain)), ["locked.p12", "make_installer", "scripts"], "files made")
    shutil.rmtree(plain)


# Refusals that only the installer itself shows, after the build: one line,
# and neither the installer nor the signer's files are left.
AFTER = [
    ("command changes the real installer only", signer("flip-if-large"),
     "the signing command changed the file other than by appending a certificate table: byte "),
]
for name, command, start in AFTER:
    with checks.case("refused after the build: " + name):
        folder = support.fresh_folder(os.path.join(WORK, "after"))
        output = os.path.join(folder, "setup.exe")
        result = make(output, "--sign-command", command)
        checks.equal(result.returncode, 1, "exit status")
        lines = result.stderr.splitlines()
        checks.ok(lines and lines[-1].startswith("make-installer: "), "last line %r", lines[-1:])
        checks.ok(lines and start in lines[-1], "last line %r, want %r in it", lines[-1:], start)
        checks.equal(result.stdout, "", "standard output")
        checks.equal(os.listdir(folder), [], "files left beside the installer's name")

with checks.case("a signing command's PIN prompt, answered on the terminal"):
    # make-installer on a terminal of its own; the command prompts without
    # a line end and reads the PIN there, once for the trial and once for
    # the installer. Each prompt must show before it is answered.
    folder = support.fresh_folder(os.path.join(WORK, "pin"))
    output = os.path.join(folder, "setup.exe")
    prompt = b"Enter PIN for 'Test token': "
    master, slave = pty.openpty()
    run = subprocess.Popen([support.MAKE_INSTALLER, "--build-root", support.BUILD_ROOT, "--sign-command",
                            signer("pin"), PATCH, output], stdin=slave, stdout=slave, stderr=slave,
                           env=environment(), start_new_session=True)
    os.close(slave)
    seen, answered = b"", 0
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other side is closed
                break
            seen += chunk
            if seen.count(prompt) > answered:
                os.write(master, b"1234\n")
                answered += 1
        elif run.poll() is not None:
            break
    os.close(master)
    checks.equal(run.wait(timeout=120), 0, "exit status (%r)" % seen[-300:])
    checks.equal((answered, seen.count(b"PIN accepted")), (2, 2), "prompts answered, PINs accepted")
    status, _ = signing.verify(output, KEYS["ca.pem"])
    checks.equal(status, 0, "osslsigncode verify -CAfile exit status")

with checks.case("no trial signature before everything else is checked"):
    log = os.path.join(os.path.dirname(SIGNER_PATH), "signer.log")
    bad = support.fresh_folder(os.path.join(WORK, "bad-names"))
    support.write_file(os.path.join(bad, "aux.txt"), b"x")
    for name, patch, output, named in (
            ("a name Windows cannot store", bad, os.path.join(WORK, "refused.exe"), os.path.join(bad, "aux.txt")),
            ("no folder for the installer", PATCH, os.path.join(WORK, "no-such-folder", "setup.exe"), None)):
        if os.path.exists(log):
            os.remove(log)
        result = support.make_installer(patch, output, "--sign-command", signer("good"), build_root=NEVER_BUILT,
                                        env=environment())
        checks.equal(result.returncode, 1, name + ": exit status")
        checks.ok(named is None or result.stderr.startswith("make-installer: %s: " % named), "%s: message %r", name,
                  result.stderr[-300:])
        checks.ok(not os.path.exists(log), "%s: the signing command ran", name)

# Ctrl-C while the signing command runs on the real installer (the command
# shares the terminal, so it hears it too), and SIGINT to make-installer
# alone: exit status 130, one line, nothing left beside the installer's name
# and the command no longer running.
waiting = os.path.join(os.path.dirname(SIGNER_PATH), "waiting")


def children(parent):
    """The process ids whose parent is parent, as /proc shows them now."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, "rb") as f:
                # The parent follows the command's name, which may hold spaces and parentheses.
                if int(f.read().rsplit(b")", 1)[1].split()[1]) == parent:
                    found.append(pid)
        except (OSError, IndexError, ValueError):
            pass
    return found


for whom in ("group", "process"):
    with checks.case("interrupted while signing, SIGINT to the " + whom):
        folder = support.fresh_folder(os.path.join(WORK, "interrupted"))
        if os.path.exists(waiting):
            os.remove(waiting)
        run = subprocess.Popen([support.MAKE_INSTALLER, "--build-root", support.BUILD_ROOT, "--sign-command",
                                signer("wait-if-large"), PATCH, os.path.join(folder, "setup.exe")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment(),
                               process_group=0)
        deadline = time.monotonic() + 300
        while not os.path.exists(waiting) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        checks.ok(os.path.exists(waiting), "the signing command never ran on the installer")
        # This run's signing command: make-installer's own children, whoever
        # else runs the same test beside it.
        signers = children(run.pid)
        checks.ok(len(signers) > 0, "no signing command below make-installer %d", run.pid)
        (os.killpg if whom == "group" else os.kill)(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=120)
        checks.equal(run.returncode, 130, "exit status")
        checks.equal(err.splitlines()[-1:], ["make-installer: interrupted"], "last line")
        checks.ok("Traceback" not in err, "a traceback: %s", err[-800:])
        checks.equal(out, "", "standard output")
        checks.equal(os.listdir(folder), [], "files left beside the installer's name")
        deadline = time.monotonic() + 30
        while any(os.path.exists("/proc/%s" % pid) for pid in signers) and time.monotonic() < deadline:
            time.sleep(0.05)
        checks.equal([pid for pid in signers if os.path.exists("/proc/%s" % pid)], [],
                     "signing commands still running")

checks.finish()
