"""What signing needs, checked before the build: the options, the key file
and its password, the certificate and its chain, the signing command; and,
once everything else is checked, the time stamp server and a trial
signature of a small program (the one step that may ask for a token's PIN)."""
import os
import re
import shlex
import shutil
import socket
import stat
import struct
import tempfile
import urllib.parse

from make_installer.console import refuse, shown, warn
from make_installer.limits import MACHINE_I386
from make_installer.run import password_pipe, reason_line, run_captured
from make_installer.signing import SYSTEM_ROOTS, first_signature, signed_checked

# The variable the key's password may come from. It is read once and taken
# out of the environment, so no program started later inherits it.
SIGN_PASSWORD_VARIABLE = "MAKE_INSTALLER_SIGN_PASSWORD"

# How long a time stamp server is given to take the connection, in seconds.
TIMESTAMP_CONNECT_SECONDS = 15
# Extended key usages that allow code signing, as openssl names them.
CODE_SIGNING_USAGES = ("Code Signing", "Any Extended Key Usage")
PEM_CERTIFICATE = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)
# An OpenSSL error line: ...:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:
OPENSSL_ERROR = re.compile(r"^[0-9A-F]{8,}:error:[0-9A-F]+:([^:]*):[^:]*:([^:]*):")
# How a .p12 gets its chain: the key, its certificate and the CA's
# intermediate certificates (chain.pem) exported together.
CHAIN_EXPORT = "openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile chain.pem -out {name}"
# What openssl verify says when a certificate's issuer is nowhere to be found.
ISSUER_UNKNOWN = ("unable to get local issuer certificate", "unable to get issuer certificate")


def tiny_program():
    """A valid PE32 of one section that only returns: what a trial signature
    signs before minutes of packing and building."""
    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, len(dos))
    file_header = struct.pack("<4sHHIIIHH", b"PE\0\0", MACHINE_I386, 1, 0, 0, 0, 0xE0, 0x0102)
    optional = bytearray(0xE0)
    struct.pack_into("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", optional, 0, 0x10B, 1, 0, 0x200, 0, 0, 0x1000, 0x1000,
                     0x1000, 0x400000, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0, 0x2000, 0x200, 0, 2, 0, 0x100000,
                     0x1000, 0x100000, 0x1000, 0, 16)
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + file_header + bytes(optional) + section
    return headers + bytes(0x200 - len(headers)) + b"\xc3" + bytes(0x1FF)


def password_source(signing):
    if signing["password_file"]:
        return f"from {shown(signing['password_file'])}"
    if signing["password_from_environment"]:
        return f"from ${SIGN_PASSWORD_VARIABLE}"
    return f"none: no --sign-password-file, no ${SIGN_PASSWORD_VARIABLE}"


def openssl_reason(text):
    """Why openssl failed, from its output: its first line of its own, else
    the library and reason of its last error line."""
    reason = reason_line(text, None, re.compile(r"^[0-9A-F]{8,}:error:.*"))
    if reason:
        return reason
    errors = [m for m in map(OPENSSL_ERROR.match, text.splitlines()) if m]
    return shown(f"{errors[-1].group(1)}: {errors[-1].group(2)}") if errors else "no reason given"


def read_key_file(signing):
    """The PKCS#12 file's own certificate and the other certificates it holds
    (PEM), read with the password given; refuses a file that cannot be read,
    opened or holds no key. The key itself is never taken out of the file."""
    path = signing["pkcs12"]
    if not os.path.exists(path):
        refuse(path, "the signing key file does not exist")
    if not os.path.isfile(path):
        refuse(path, "is not a regular file, so it cannot be the signing key file")
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        refuse(path, f"the signing key file cannot be read: {e.strerror}")

    def openssl_pkcs12(*options):
        # OpenSSL reads no empty line from a pipe; an empty password is no secret.
        descriptors = (password_pipe(signing["password"]),) if signing["password"] else ()
        source = f"fd:{descriptors[0]}" if descriptors else "pass:"
        return run_captured(["openssl", "pkcs12", "-in", path, *options, "-passin", source], pass_fds=descriptors)

    # Files exported by older tools use ciphers OpenSSL 3 keeps in its
    # legacy provider.
    for legacy in ([], ["-legacy"]):
        status, text = openssl_pkcs12("-info", "-noout", *legacy)
        if status == 0 or "unsupported" not in text.lower():
            break
    if status != 0:
        if "mac verify" in text.lower() or "invalid password" in text.lower():
            refuse(path, f"the signing key file does not open with the password given ({password_source(signing)})")
        with open(path, "rb") as f:
            if f.read(11) == b"-----BEGIN ":
                refuse(path, "is a PEM file, not PKCS#12; put the key, its certificate and the chain into one "
                             "file: " + CHAIN_EXPORT.format(name=shown(path)))
        refuse(path, f"is not a PKCS#12 file that OpenSSL can read: {openssl_reason(text)}")
    # "Shrouded Keybag" when the key is encrypted, "Key bag" when it is not.
    if not re.search(r"^(Shrouded )?Key ?bag", text, re.M | re.I):
        refuse(path, "the signing key file holds no private key")
    status, text = openssl_pkcs12("-nokeys", "-clcerts", *legacy)
    certificate = PEM_CERTIFICATE.search(text)
    if status != 0 or not certificate:
        refuse(path, "the signing key file holds no certificate for its key")
    status, text = openssl_pkcs12("-nokeys", "-cacerts", *legacy)
    return certificate.group(0), PEM_CERTIFICATE.findall(text) if status == 0 else []


def check_certificate(path, certificate):
    """Refuses a certificate that may not sign code, or has expired."""
    # One reading: the subject, the end date and the usages, then whether it
    # has expired (a line, and exit status 1).
    status, text = run_captured(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-enddate",
                                 "-ext", "keyUsage,extendedKeyUsage", "-checkend", "0"], input_text=certificate)
    expired = re.search(r"^Certificate will expire$", text, re.M) is not None
    if status != 0 and not expired:
        refuse(path, f"the certificate cannot be read: {reason_line(text, 'no reason given')}")
    subject = re.search(r"^subject=(.*)$", text, re.M)
    subject = shown(subject.group(1).strip()) if subject else "?"
    sections, current = {}, None
    for line in text.splitlines():
        heading = re.match(r"X509v3 (Key Usage|Extended Key Usage):", line)
        if heading:
            current = sections.setdefault(heading.group(1), [])
        elif current is not None and line.startswith((" ", "\t")):
            current.extend(part.strip() for part in line.split(",") if part.strip())
        else:
            current = None
    extended = sections.get("Extended Key Usage")
    if extended is not None and not any(usage in CODE_SIGNING_USAGES for usage in extended):
        refuse(path, f"the certificate '{subject}' is not for code signing (extended key usage: "
                     f"{', '.join(extended)})")
    usage = sections.get("Key Usage")
    if usage is not None and "Digital Signature" not in usage:
        refuse(path, f"the certificate '{subject}' is not for code signing (key usage: {', '.join(usage)})")
    if expired:
        end = re.search(r"^notAfter=(.*)$", text, re.M)
        refuse(path, f"the certificate '{subject}' has expired" + (f" ({end.group(1).strip()})" if end else ""))


def certificate_names(certificate):
    """(subject, issuer) of a PEM certificate, as RFC 2253 strings."""
    _, text = run_captured(["openssl", "x509", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253"],
                           input_text=certificate)
    names = dict(re.findall(r"^(subject|issuer)=(.*)$", text, re.M))
    return names.get("subject", "").strip(), names.get("issuer", "").strip()


def check_chain(what, certificate, others, ca_file, where, remedy):
    """The chain from the signing certificate up through the others it comes
    with must reach a root: a self-signed certificate among them, or one in
    the CA file (without one, the system's roots). A missing issuer is
    refused with --sign-ca-file, which the chain must reach, and otherwise
    warned of (it may be a root that only Windows holds)."""
    issuers = dict(certificate_names(other) for other in others)
    subject, issuer = certificate_names(certificate)
    first = subject
    for _ in range(len(others) + 1):
        if issuer == subject or issuer not in issuers:
            break
        subject, issuer = issuer, issuers[issuer]
    if issuer == subject:
        return
    with tempfile.TemporaryDirectory(prefix="make-installer-chain.") as folder:
        leaf, untrusted = os.path.join(folder, "leaf.pem"), os.path.join(folder, "untrusted.pem")
        with open(leaf, "w") as f:
            f.write(certificate + "\n")
        with open(untrusted, "w") as f:
            f.write("\n".join(others) + "\n")
        status, text = run_captured(["openssl", "verify", "-CAfile", ca_file or SYSTEM_ROOTS,
                                     *(["-untrusted", untrusted] if others else []), leaf])
    if status == 0 or not any(words in text for words in ISSUER_UNKNOWN):
        return
    line = f"the certificate '{shown(first)}' chains to '{shown(issuer)}', which is not in {where}"
    if ca_file:
        refuse(what, f"{line} nor in {shown(ca_file)}; {remedy}")
    warn(f"{shown(what)}: {line}: unless Windows trusts it as a root, the signature will not verify there; "
         f"{remedy}")


def signature_certificates(signed):
    """The signing certificate and the others a signed file carries (PEM)."""
    with tempfile.TemporaryDirectory(prefix="make-installer-signature.") as folder:
        signature = os.path.join(folder, "signature.der")
        with open(signature, "wb") as f:
            f.write(first_signature(signed))
        _, text = run_captured(["openssl", "pkcs7", "-inform", "DER", "-in", signature, "-print_certs"])
    certificates = PEM_CERTIFICATE.findall(text)
    if not certificates:
        refuse("--sign-command", "the signature carries no certificate")
    # The signer's certificate issued none of the others.
    issuers = {certificate_names(c)[1] for c in certificates if len(set(certificate_names(c))) == 2}
    leaf = next((c for c in certificates if certificate_names(c)[0] not in issuers), certificates[0])
    return leaf, [c for c in certificates if c is not leaf]


def check_timestamp_server(url):
    """A time stamp needs the server; without the network the build stops
    here, in one line, before anything is built."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        refuse(url, "the time stamp server's address is not an http:// or https:// URL")
    try:
        port = parts.port or (443 if parts.scheme == "https" else 80)
        socket.create_connection((parts.hostname, port), TIMESTAMP_CONNECT_SECONDS).close()
    except (OSError, ValueError) as e:
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        refuse(url, f"the time stamp server cannot be reached ({reason}); a time stamp needs the network")


def sign_command_arguments(template):
    """The signing command split as a shell would, without running one: each
    {in} and {out} is replaced inside its own argument, so no file name can
    add an argument or a command."""
    try:
        arguments = shlex.split(template)
    except ValueError as e:
        refuse("--sign-command", f"cannot be split into arguments: {e}")
    if not arguments:
        refuse("--sign-command", "names no program")
    for placeholder in ("{in}", "{out}"):
        if not any(placeholder in argument for argument in arguments):
            refuse("--sign-command", f"has no {placeholder}; the command reads {{in}} and writes the signed "
                                     f"file to {{out}}")
    if "{" in arguments[0] or not shutil.which(arguments[0]):
        refuse("--sign-command", f"'{shown(arguments[0])}' is no program found on PATH")
    return arguments


def check_signing(args):
    """What signing needs that costs no signature: the options, the key, its
    certificate and chain. Gives the signing settings, or None."""
    signer = args.sign_pkcs12 or args.sign_command
    for option, value in (("--sign-password-file", args.sign_password_file), ("--sign-ca-file", args.sign_ca_file),
                          ("--timestamp", args.timestamp)):
        if value is not None and not signer:
            refuse(option, "signs nothing without --sign-pkcs12 or --sign-command")
    if args.sign_pkcs12 and args.sign_command:
        refuse("--sign-command", "give --sign-pkcs12 or --sign-command, not both")
    if args.sign_command:
        for option, value in (("--sign-password-file", args.sign_password_file), ("--timestamp", args.timestamp)):
            if value is not None:
                refuse(option, "goes with --sign-pkcs12; the signing command asks for its key and time "
                               "stamp by itself")
    environment_password = os.environ.pop(SIGN_PASSWORD_VARIABLE, None)
    if not signer:
        return None
    signing = {"pkcs12": args.sign_pkcs12, "command": None, "password": "", "password_file": args.sign_password_file,
               "password_from_environment": False, "ca_file": args.sign_ca_file, "timestamp": args.timestamp}
    if args.sign_command:
        signing["command"] = sign_command_arguments(args.sign_command)
    if args.sign_password_file:
        try:
            with open(args.sign_password_file, "rb") as f:
                # The first line, as OpenSSL reads a password file.
                signing["password"] = f.read().split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "surrogateescape")
            mode = os.stat(args.sign_password_file).st_mode
        except OSError as e:
            refuse(args.sign_password_file, f"the password file cannot be read: {e.strerror}")
        if mode & 0o077:
            warn(f"{shown(args.sign_password_file)}: the password file may be read by others (mode "
                 f"{stat.S_IMODE(mode):04o}); chmod 600 it")
    elif environment_password is not None:
        signing["password"] = environment_password
        signing["password_from_environment"] = True
    if args.sign_ca_file:
        status, text = run_captured(["openssl", "x509", "-noout", "-in", args.sign_ca_file])
        if status != 0:
            refuse(args.sign_ca_file, "is not a PEM certificate file that OpenSSL can read")
    if args.sign_pkcs12:
        certificate, others = read_key_file(signing)
        check_certificate(args.sign_pkcs12, certificate)
        check_chain(args.sign_pkcs12, certificate, others, args.sign_ca_file, "the .p12",
                    "put the chain into the .p12: " + CHAIN_EXPORT.format(name=shown(args.sign_pkcs12)))
    return signing


def trial_signature(signing):
    """The time stamp server reached and a small program signed and checked
    as the installer will be: the last check before the build, since a
    token asks for its PIN and a service counts the signature. A signing
    command's certificate is checked here, from the signature it made."""
    if signing is None:
        return
    if signing["timestamp"]:
        check_timestamp_server(signing["timestamp"])
    with tempfile.TemporaryDirectory(prefix="make-installer-trial.") as trial:
        unsigned, signed = os.path.join(trial, "trial.exe"), os.path.join(trial, "trial-signed.exe")
        with open(unsigned, "wb") as f:
            f.write(tiny_program())
        signed_checked(signing, unsigned, signed)
        if signing["command"]:
            certificate, others = signature_certificates(signed)
            check_certificate("--sign-command", certificate)
            check_chain("--sign-command", certificate, others, signing["ca_file"], "the signature",
                        "have the signing command add the intermediate certificates (osslsigncode: -ac chain.pem)")
