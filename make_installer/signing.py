"""The signature on the finished installer, made once, and the checks of
every signed file."""
import hashlib
import os
import re
import shutil
import struct
import tempfile

from make_installer.console import refuse, shown, step, step_done
from make_installer.run import password_pipe, reason_line, run_captured, run_shown, stop_children

# Where the data directories start in the optional header, by its magic
# (PE32, PE32+); the certificate table's entry is the fifth, and the
# checksum sits at the same place in both.
DATA_DIRECTORIES = {0x10B: 96, 0x20B: 112}
CERTIFICATE_ENTRY = 4 * 8
OPTIONAL_CHECKSUM = 0x40
# A WIN_CERTIFICATE of revision 2.0 holding a PKCS#7 SignedData.
WIN_CERT_REVISION_2 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
# The certificate table starts on an 8-byte boundary.
CERTIFICATE_ALIGNMENT = 8
# Bytes read at a time when files are compared or hashed.
CHUNK_BYTES = 1 << 20
# The trusted roots Debian's ca-certificates collects, for a time stamp
# server's chain.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
# Lines of osslsigncode's that say nothing of why it failed.
OSSLSIGNCODE_NOISE = re.compile(r"^(Failed|Succeeded|Connecting to .*|[0-9A-F]{8,}:error:.*|Use the .*)$")


def sign_once(signing, unsigned, signed):
    """One signature of unsigned, written to signed, by osslsigncode or the
    author's command; refuses when the signer fails."""
    if signing["command"]:
        paths = {"{in}": unsigned, "{out}": signed}
        # One pass, so a path that holds "{out}" stays as it is.
        command = [re.sub(r"\{in\}|\{out\}", lambda m: paths[m.group(0)], argument) for argument in signing["command"]]
        before = os.stat(unsigned)
        # The command shares the terminal, and what it prints is shown as it
        # comes: a token's PIN prompt needs both.
        status, text = run_shown(command, own_group=False, stdin=None)
        after = os.stat(unsigned)
        if status != 0:
            refuse("--sign-command", f"the signing command failed with exit status {status}: "
                                     f"{reason_line(text, 'no output', OSSLSIGNCODE_NOISE)}")
        if not os.path.isfile(signed):
            refuse("--sign-command", "the signing command wrote no file to {out}")
        # Changed in place, {in} would hide what the command changed.
        if (after.st_ino, after.st_size, after.st_mtime_ns) != (before.st_ino, before.st_size, before.st_mtime_ns):
            refuse("--sign-command", "the signing command changed {in}; it must write the signed file to {out}")
        return
    command = ["osslsigncode", "sign", "-pkcs12", signing["pkcs12"], "-h", "sha256"]
    pass_fds = ()
    if signing["password"]:
        descriptor = password_pipe(signing["password"])
        command += ["-readpass", f"/dev/fd/{descriptor}"]
        pass_fds = (descriptor,)
    if signing["timestamp"]:
        command += ["-ts", signing["timestamp"]]
    status, text = run_captured(command + ["-in", unsigned, "-out", signed], pass_fds=pass_fds)
    if status != 0 or not os.path.isfile(signed):
        where = signing["timestamp"] if signing["timestamp"] and "timestamp" in text.lower() else signing["pkcs12"]
        refuse(where, f"osslsigncode did not sign: {reason_line(text, 'no reason given', OSSLSIGNCODE_NOISE)}")


def first_difference(a, b, start, end):
    """The first offset in [start, end) where the open files a and b differ, or None."""
    a.seek(start)
    b.seek(start)
    at = start
    while at < end:
        left, right = a.read(min(CHUNK_BYTES, end - at)), b.read(min(CHUNK_BYTES, end - at))
        if left != right:
            for k in range(min(len(left), len(right))):
                if left[k] != right[k]:
                    return at + k
            return at + min(len(left), len(right))
        if not left:
            return at
        at += len(left)
    return None


def first_signature(signed):
    """The PKCS#7 SignedData of the first entry in the certificate table of
    signed, a file table_problem has passed. Read from the table itself:
    osslsigncode's extract-signature writes the whole table, header and
    padding included, in some versions and the PKCS#7 alone in others."""
    with open(signed, "rb") as f:
        header = f.read(4096)
        optional = struct.unpack_from("<I", header, 0x3C)[0] + 0x18
        entry = optional + DATA_DIRECTORIES[struct.unpack_from("<H", header, optional)[0]] + CERTIFICATE_ENTRY
        offset, _ = struct.unpack_from("<II", header, entry)
        f.seek(offset)
        length, _, _ = struct.unpack("<IHH", f.read(8))
        der = f.read(length - 8)
    # The entry's length may count the padding after the DER encoding; its own
    # outer length says where it ends.
    if len(der) > 4 and der[0] == 0x30 and 0x81 <= der[1] <= 0x84:
        count = der[1] & 0x7F
        der = der[:2 + count + int.from_bytes(der[2:2 + count], "big")]
    return der


def table_problem(unsigned, signed):
    """Why signed is not unsigned with a certificate table appended (and the
    header's checksum and table entry set), or None."""
    with open(unsigned, "rb") as a, open(signed, "rb") as b:
        length, signed_length = os.fstat(a.fileno()).st_size, os.fstat(b.fileno()).st_size
        header = a.read(4096)
        pe = struct.unpack_from("<I", header, 0x3C)[0]
        optional = pe + 0x18
        directories = optional + DATA_DIRECTORIES[struct.unpack_from("<H", header, optional)[0]]
        entry, checksum = directories + CERTIFICATE_ENTRY, optional + OPTIONAL_CHECKSUM
        if signed_length <= length:
            return f"the file did not grow ({signed_length} bytes, {length} before); no certificate table was added"
        b.seek(entry)
        offset, size = struct.unpack("<II", b.read(8))
        if offset == 0 or size == 0:
            return "the file has no certificate table"
        if offset + size != signed_length:
            return (f"the certificate table (bytes {offset} to {offset + size}) is not the file's last part "
                    f"({signed_length} bytes)")
        if offset < length or offset - length >= CERTIFICATE_ALIGNMENT or offset % CERTIFICATE_ALIGNMENT:
            return f"the certificate table starts at byte {offset}, not after the installer's {length} bytes"
        b.seek(length)
        if b.read(offset - length).strip(b"\0"):
            return f"bytes {length} to {offset} before the certificate table are not zero"
        if size < 8:
            return "the certificate table holds no Authenticode signature"
        b.seek(offset)
        table_length, revision, kind = struct.unpack("<IHH", b.read(8))
        if revision != WIN_CERT_REVISION_2 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or \
                not 8 < table_length <= size or size - table_length >= CERTIFICATE_ALIGNMENT:
            return "the certificate table holds no Authenticode signature"
        for start, end in ((0, checksum), (checksum + 4, entry), (entry + 8, length)):
            at = first_difference(a, b, start, end)
            if at is not None:
                return f"byte {at} (0x{at:X}) changed; signing may only append a certificate table"
    return None


def verify_signature(signing, signed, what):
    """osslsigncode's check of the signed file: with a CA file the whole
    chain; without one the structure, that the signature's digest is the
    file's."""
    command = ["osslsigncode", "verify", "-in", signed]
    roots = None
    if signing["ca_file"]:
        # A time stamp server's chain ends in a root of the system's, or the
        # author's own.
        roots = signed + ".roots.pem"
        with open(roots, "wb") as out:
            for source in (signing["ca_file"], SYSTEM_ROOTS):
                if os.path.isfile(source):
                    with open(source, "rb") as f:
                        out.write(f.read() + b"\n")
        command += ["-CAfile", signing["ca_file"], "-TSA-CAfile", roots]
    status, text = run_captured(command)
    if roots:
        os.remove(roots)
    current = re.search(r"^Current message digest\s*:\s*([0-9A-Fa-f]+)", text, re.M)
    calculated = re.search(r"^Calculated message digest\s*:\s*([0-9A-Fa-f]+)", text, re.M)
    if not current or not calculated:
        refuse(what, "osslsigncode verify finds no signature: "
                     f"{reason_line(text, 'no reason given', OSSLSIGNCODE_NOISE)}")
    if current.group(1) != calculated.group(1):
        refuse(what, f"osslsigncode verify: the signature's digest {current.group(1)[:16]}... is not the "
                     f"file's {calculated.group(1)[:16]}...")
    if signing["ca_file"] and status != 0:
        problem = re.search(r"(Error: .*|Verify error: ?.*)$", text, re.M)
        refuse(what, f"osslsigncode verify: the signature does not verify with {shown(signing['ca_file'])}"
                     + (f": {shown(problem.group(1).strip())}" if problem else ""))


def signed_checked(signing, unsigned, signed):
    """Signs once and checks the result: an appended certificate table, and a
    signature osslsigncode verifies. Gives the signed length."""
    sign_once(signing, unsigned, signed)
    problem = table_problem(unsigned, signed)
    what = "--sign-command" if signing["command"] else signing["pkcs12"]
    if problem:
        refuse(what, f"{'the signing command' if signing['command'] else 'osslsigncode'} changed the file other "
                     f"than by appending a certificate table: {problem}")
    verify_signature(signing, signed, what)
    return os.path.getsize(signed)


def file_digests(path):
    md5, sha256 = hashlib.md5(), hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK_BYTES), b""):
            md5.update(chunk)
            sha256.update(chunk)
    return md5.hexdigest(), sha256.hexdigest()


def sign_installer(signing, output, published):
    """Signs the packed installer, once. The size field, which the signature
    covers, keeps the unsigned length: the installer takes that length
    followed by one certificate table, so this signature, and any a
    publisher adds, replaces or nests later, keeps its size check on. Gives
    the lines to publish, of the signed file; until it is signed no
    installer file stands at its name."""
    if signing is None:
        return published
    folder = os.path.dirname(os.path.abspath(output))
    work = tempfile.mkdtemp(prefix=".make-installer-sign.", dir=folder)
    try:
        unsigned = os.path.join(work, "unsigned.exe")
        os.rename(output, unsigned)
        step("signing the installer" + (" with the signing command" if signing["command"] else " with osslsigncode"))
        signed = os.path.join(work, "signed.exe")
        length = signed_checked(signing, unsigned, signed)
        if length >= 1 << 32:
            refuse(output, f"the signed installer would be {length} bytes, 4 GiB or more")
        step_done(f"signed: {length} bytes; the size field keeps the unsigned length, {os.path.getsize(unsigned)}")
        md5, sha256 = file_digests(signed)
        os.replace(signed, output)
    except BaseException:
        # An interrupted signer must not write into the folder being removed.
        stop_children()
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return [published[0], f"size: {length} bytes", f"MD5: {md5}", f"SHA-256: {sha256}"]
