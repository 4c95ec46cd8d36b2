"""Throw-away keys for the signing tests, made with openssl: a CA, a
code-signing certificate it issued (in PKCS#12 files with and without a
password), and certificates that must not sign code. Also the patch folder
the signed installers carry, with incompressible data where one changed byte
is a CRC error."""
import hashlib
import http.server
import os
import struct
import subprocess
import threading

import steps
import build_support as support

PASSWORD = "correct horse " + hashlib.sha256(os.urandom(16)).hexdigest()[:12]
# Bytes 7-Zip cannot pack, stored as they are in the payload.
NOISE = b"".join(hashlib.sha256(b"signing noise" + k.to_bytes(4, "little")).digest() for k in range(8000))
CONFIG = """
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[code]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
[encipher]
basicConstraints = CA:false
keyUsage = critical,keyEncipherment
extendedKeyUsage = codeSigning
[stamper]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[tsa]
default_tsa = long
[long]
serial = tsa.serial
signer_cert = stamper.pem
signer_key = stamper.key
certs = ca.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
tsa_name = yes
ess_cert_id_chain = yes
ess_cert_id_alg = sha256
[short]
serial = tsa.serial
signer_cert = stamper.pem
signer_key = stamper.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
"""


def openssl(*args, folder, faketime=None):
    command = ["openssl", *args]
    if faketime:
        command = ["faketime", faketime, *command]
    steps.run(command, cwd=folder)


def make_keys(folder):
    """{name: path} of the test's keys and files, made in folder."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "openssl.cnf"), "w") as f:
        f.write(CONFIG)
    with open(os.path.join(folder, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(os.path.join(folder, "password"), 0o600)
    with open(os.path.join(folder, "wrong-password"), "w") as f:
        f.write("not the password\n")
    os.chmod(os.path.join(folder, "wrong-password"), 0o600)
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem",
                "-days", "30", "-config", "openssl.cnf", "-extensions", "ca", "-subj", "/CN=Test Root " + ca,
                folder=folder)
    # name, extensions, key size, faketime for the start of its validity
    certificates = [("code", "code", 2048, None), ("code3072", "code", 3072, None), ("server", "server", 2048, None),
                    ("encipher", "encipher", 2048, None), ("expired", "code", 2048, "2020-01-01 00:00:00"),
                    ("stamper", "stamper", 2048, None)]
    for name, extensions, bits, when in certificates:
        openssl("req", "-newkey", f"rsa:{bits}", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", f"/CN=Test Publisher {name}", "-config", "openssl.cnf", folder=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2" if when else "30", "-extfile", "openssl.cnf",
                "-extensions", extensions, folder=folder, faketime=when)
        openssl("pkcs12", "-export", "-in", name + ".pem", "-inkey", name + ".key", "-certfile", "ca.pem",
                "-out", name + ".p12", "-passout", "file:password", folder=folder)
    openssl("pkcs12", "-export", "-in", "code.pem", "-inkey", "code.key", "-certfile", "ca.pem",
            "-out", "no-password.p12", "-passout", "pass:", folder=folder)
    # The ciphers of older exports, which OpenSSL 3 keeps in its legacy provider.
    openssl("pkcs12", "-export", "-legacy", "-in", "code.pem", "-inkey", "code.key", "-certfile", "ca.pem",
            "-out", "legacy.p12", "-passout", "file:password", folder=folder)
    openssl("pkcs12", "-export", "-in", "code.pem", "-nokeys", "-out", "no-key.p12", "-passout", "file:password",
            folder=folder)
    with open(os.path.join(folder, "not-pkcs12.p12"), "wb") as f:
        f.write(b"-----BEGIN NOTHING-----\n")
    # A key and certificate in PEM, as a publisher might pass them for a .p12.
    with open(os.path.join(folder, "pem-as.p12"), "wb") as out:
        for name in ("code.pem", "code.key"):
            with open(os.path.join(folder, name), "rb") as f:
                out.write(f.read())
    # Keys exported without any encryption or MAC.
    openssl("pkcs12", "-export", "-in", "code.pem", "-inkey", "code.key", "-certfile", "ca.pem", "-keypbe", "NONE",
            "-certpbe", "NONE", "-nomac", "-out", "unencrypted.p12", "-passout", "pass:", folder=folder)
    # A certificate issued by an intermediate CA, in a .p12 with the chain and
    # in one without it.
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "intermediate.key", "-out", "intermediate.csr",
            "-subj", "/CN=Test Intermediate", "-config", "openssl.cnf", folder=folder)
    openssl("x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "intermediate.pem", "-days", "30", "-extfile", "openssl.cnf", "-extensions", "ca", folder=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "chained.key", "-out", "chained.csr",
            "-subj", "/CN=Test Publisher chained", "-config", "openssl.cnf", folder=folder)
    openssl("x509", "-req", "-in", "chained.csr", "-CA", "intermediate.pem", "-CAkey", "intermediate.key",
            "-CAcreateserial", "-out", "chained.pem", "-days", "30", "-extfile", "openssl.cnf", "-extensions", "code",
            folder=folder)
    with open(os.path.join(folder, "chain.pem"), "wb") as out:
        for name in ("intermediate.pem", "ca.pem"):
            with open(os.path.join(folder, name), "rb") as f:
                out.write(f.read())
    openssl("pkcs12", "-export", "-in", "chained.pem", "-inkey", "chained.key", "-certfile", "chain.pem",
            "-out", "chained.p12", "-passout", "file:password", folder=folder)
    openssl("pkcs12", "-export", "-in", "chained.pem", "-inkey", "chained.key", "-out", "no-chain.p12",
            "-passout", "file:password", folder=folder)
    with open(os.path.join(folder, "tsa.serial"), "w") as f:
        f.write("01\n")
    names = ["openssl.cnf", "ca.pem", "other-ca.pem", "password", "wrong-password", "no-password.p12", "legacy.p12",
             "no-key.p12", "not-pkcs12.p12", "code.pem", "code.key", "code3072.pem", "code3072.key", "pem-as.p12",
             "unencrypted.p12", "chain.pem", "chained.p12", "no-chain.p12"]
    names += [name + ".p12" for name, _, _, _ in certificates]
    return {name: os.path.join(folder, name) for name in names}


def make_patch(root):
    """A small patch folder: the launcher, text, nested folders, noise."""
    support.fresh_folder(root)
    files = {support.LAUNCHER: b"MZ launcher of the patched game\n" * 40,
             "data/script.dat": bytes(range(256)) * 64,
             "data/文本/第一章.txt": "汉化文本\n".encode("utf-8") * 300,
             "bgm/noise.ogg": NOISE}
    for k, (name, data) in enumerate(sorted(files.items())):
        support.write_file(os.path.join(root, *name.split("/")), data, 1387000000_000000000 + k * 3600_000000000)
    return root


def certificate_table(path):
    """(offset, size) of the certificate table its header names."""
    with open(path, "rb") as f:
        image = f.read(4096)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    directories = pe + 0x18 + (96 if struct.unpack_from("<H", image, pe + 0x18)[0] == 0x10B else 112)
    return struct.unpack_from("<II", image, directories + 4 * 8)


def table_entries(path):
    """[(offset, dwLength, wRevision, wCertificateType)] of the entries in
    the certificate table, walked at 8-byte boundaries."""
    offset, size = certificate_table(path)
    with open(path, "rb") as f:
        f.seek(offset)
        table = f.read(size)
    entries, at = [], 0
    while at + 8 <= len(table):
        length, revision, kind = struct.unpack_from("<IHH", table, at)
        entries.append((offset + at, length, revision, kind))
        if length < 8:
            break
        at += (length + 7) & ~7
    return entries


def sign(source, output, p12, *options, password_file=None):
    """osslsigncode sign (SHA-256 unless options say otherwise): gives
    (exit status, its output)."""
    command = ["osslsigncode", "sign", "-pkcs12", p12] + (["-readpass", password_file] if password_file else
                                                          ["-pass", ""])
    if "-h" not in options:
        command += ["-h", "sha256"]
    done = subprocess.run(command + list(options) + ["-in", source, "-out", output], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")
    return done.returncode, done.stdout


def sbsign(source, output, key, certificate):
    """sbsigntool's sbsign, another signer: it gives its entry the signature's
    own length (the table pads it), and adds an entry to a signed file."""
    done = subprocess.run(["sbsign", "--key", key, "--cert", certificate, "--output", output, source],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return done.returncode, done.stdout


def size_field(path):
    with open(path, "rb") as f:
        f.seek(0x7C)
        return struct.unpack("<I", f.read(4))[0]


def tampered_copy(installer, output):
    """A copy with one byte of the payload's stored noise changed: the file
    keeps its length, the item its CRC. Gives the changed byte's offset."""
    with open(installer, "rb") as f:
        data = bytearray(f.read())
    at = bytes(data).find(NOISE[100000:100064])
    if at < 0:
        return None
    at += 10
    data[at] ^= 0x55
    with open(output, "wb") as f:
        f.write(data)
    return at


def verify(path, ca=None, tsa_ca=None):
    """osslsigncode verify: (exit status, its output)."""
    command = ["osslsigncode", "verify", "-in", path] + (["-CAfile", ca] if ca else []) + \
        (["-TSA-CAfile", tsa_ca] if tsa_ca else [])
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return done.returncode, done.stdout


class TimeStampServer:
    """An RFC 3161 time stamp server on 127.0.0.1, made of openssl ts: each
    request's reply comes from the section that answer(number) names (the
    long one carries the server's name, the chain and an accuracy), so a
    test can make the signed length change from one signature to the next."""

    def __init__(self, folder, answer):
        self.folder, self.answer, self.requests = folder, answer, 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.requests += 1
                section = server.answer(server.requests)
                with open(os.path.join(folder, "query.tsq"), "wb") as f:
                    f.write(query)
                steps.run(["openssl", "ts", "-reply", "-config", "openssl.cnf", "-section", section,
                           "-queryfile", "query.tsq", "-out", "reply.tsr"], cwd=folder)
                with open(os.path.join(folder, "reply.tsr"), "rb") as f:
                    reply = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/tsa" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
