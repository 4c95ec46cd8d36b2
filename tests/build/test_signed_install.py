"""A signed installer under Wine (32-bit prefix, or the 64-bit one where it
runs under WOW64): make-installer builds the same patch folder unsigned and
signed with a throw-away code-signing key (its size field the unsigned
length); the signed one verifies with its CA, and the real installer, driven through its dialog, unpacks a tree
identical to the unsigned one's (bytes, last-write times, attributes). So do
the signatures a publisher adds after the build with osslsigncode: the
unsigned output signed, that signature replaced with another key's, a
SHA-256 signature nested after a SHA-1 one. Such a signed download cut short,
or with bytes appended, shows the size error with the unsigned length. A
copy with one byte of its payload changed fails osslsigncode verify; the
installer shows the CRC error and ends with 0 on Exit, without a crash."""
import os
import sys

import checks
import wine

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "dialog"))
sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "package"))
import dialog_session as dialog  # noqa: E402
import worker_support  # noqa: E402
import build_support as support  # noqa: E402
import signing_support as signing  # noqa: E402

REG_SZ = 1
FILE_ATTRIBUTE_DIRECTORY = 0x10
SZ_ERROR_CRC = 3

WORK = dialog.fixture_root("signed-install")
KEYS = signing.make_keys(os.path.join(WORK, "keys"))
PATCH = signing.make_patch(os.path.join(WORK, "patch"))


def target_folder(name):
    target = support.fresh_folder(os.path.join(WORK, name))
    with open(os.path.join(target, dialog.MARKER), "wb") as f:
        f.write(b"\0\0\1\0marker")
    return target


def propose(driver, target):
    driver.ask("reg", "clear")
    value = (dialog.folder_text(target).rstrip("\\") + "\0").encode("utf-16-le").hex()
    driver.ask("reg", "value", 1, REG_SZ, value)


def install_through_dialog(installer, target):
    """Install pressed, the success box answered, Exit pressed."""
    def body(driver):
        try:
            propose(driver, target)
            driver.start(installer)
            checks.equal(driver.text(dialog.IDC_PATH), dialog.folder_text(target), "proposed folder")
            driver.click(dialog.IDOK)
            box = driver.box(timeout=120000)
            dialog.expect_box(box, dialog.SUCCESS_WITH_SHORTCUT, "information", what="success box")
            driver.answer(dialog.IDOK)
            checks.equal(driver.text(dialog.IDOK), dialog.DONE_TEXT, "Install button after success")
            driver.click(dialog.IDCANCEL)
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")

    dialog.run_case("install %s through the dialog" % os.path.basename(installer), body)
    link = os.path.join(dialog.desktop(), dialog.SHORTCUT)
    checks.ok(os.path.exists(link), "no desktop shortcut %s", link)
    if os.path.exists(link):
        os.remove(link)


def refused_with_size_error(installer, size):
    """The size error with the length the size field holds; the installer
    ends after it, nothing written."""
    target = target_folder("game " + os.path.basename(installer))

    def body(driver):
        try:
            propose(driver, target)
            driver.start(installer)
            driver.click(dialog.IDOK)
            checks.equal(driver.watch()["how"], "box", "the install ends with a box")
            dialog.expect_box(driver.box(), dialog.SIZE_ERROR % size, "error", what="size error box")
            driver.answer(dialog.IDOK)
            checks.equal(driver.watch(dialog.ENDING_MS)["how"], "ended", "the installer ends after the box")
            checks.equal(driver.exit_code(), 0, "exit code")
            checks.equal(sorted(os.listdir(target)), [dialog.MARKER], "target folder")
        finally:
            driver.ask("reg", "clear")

    dialog.run_case("the size error from %s" % os.path.basename(installer), body)


def refused_with_crc_error(installer, target):
    """The failure box with the CRC error; then Exit ends the installer with 0."""
    def body(driver):
        try:
            propose(driver, target)
            dialog.clear_desktop()
            driver.start(installer)
            driver.click(dialog.IDOK)
            seen = driver.watch()
            checks.equal(seen["how"], "box", "the install ends with a box")
            box = driver.box()
            dialog.expect_box(box, dialog.FAILURE % (SZ_ERROR_CRC, 0), "error", what="failure box")
            driver.answer(dialog.IDOK)
            driver.click(dialog.IDCANCEL)
            checks.equal(driver.watch(dialog.ENDING_MS)["how"], "ended", "Exit after the failure ends the installer")
            checks.equal(driver.exit_code(), 0, "exit code")
            checks.equal(os.listdir(dialog.desktop()), [], "desktop")
        finally:
            driver.ask("reg", "clear")

    dialog.run_case("a tampered signed installer", body)


unsigned = os.path.join(WORK, "unsigned.exe")
signed = os.path.join(WORK, "signed.exe")
with checks.case("make-installer, unsigned and signed"):
    for output, options in ((unsigned, []), (signed, ["--sign-pkcs12", KEYS["code.p12"], "--sign-password-file",
                                                      KEYS["password"], "--sign-ca-file", KEYS["ca.pem"]])):
        result = support.make_installer(PATCH, output, *options)
        if not checks.equal(result.returncode, 0, os.path.basename(output) + ": exit status"):
            print(result.stderr)
            checks.finish()
    status, text = signing.verify(signed, KEYS["ca.pem"])
    checks.equal(status, 0, "osslsigncode verify -CAfile exit status")
    offset, size = signing.certificate_table(signed)
    checks.equal((offset + size, signing.size_field(signed)), (os.path.getsize(signed), os.path.getsize(unsigned)),
                 "end of the certificate table, size field (the unsigned length)")
    checks.ok(os.path.getsize(signed) > os.path.getsize(unsigned), "the signed file is %d bytes, the unsigned %d",
              os.path.getsize(signed), os.path.getsize(unsigned))

# Signatures added after the build, as publishers add them.
later = {name: os.path.join(WORK, name + ".exe") for name in ("signed later", "re-signed", "nested")}
with checks.case("signatures added after the build by osslsigncode"):
    for name, source, p12, options in (("signed later", unsigned, "code.p12", ["-h", "sha1"]),
                                       ("re-signed", later["signed later"], "code3072.p12", []),
                                       ("nested", later["signed later"], "code3072.p12", ["-nest"])):
        status, text = signing.sign(source, later[name], KEYS[p12], *options, password_file=KEYS["password"])
        checks.equal(status, 0, "%s: osslsigncode sign exit status (%s)" % (name, text[-200:]))
        status, text = signing.verify(later[name], KEYS["ca.pem"])
        checks.equal(status, 0, "%s: osslsigncode verify -CAfile exit status" % name)
        checks.equal(signing.size_field(later[name]), os.path.getsize(unsigned), name + ": size field")

targets = {}
for name, installer in (("unsigned", unsigned), ("signed", signed), *later.items()):
    targets[name] = target_folder("game " + name)
    install_through_dialog(installer, targets[name])

listings = {name: worker_support.tree_info(target) for name, target in targets.items()}
hashes = {name: dialog.tree(target) for name, target in targets.items()}
patch = dialog.tree(PATCH)
patch[dialog.MARKER] = hashes["unsigned"].get(dialog.MARKER)
checks.ok(len(listings["unsigned"]) > 4, "entries unpacked by the unsigned installer: %r", listings["unsigned"])
for name in targets:
    if name == "unsigned":
        continue
    with checks.case("the %s installer's tree is the unsigned one's" % name):
        for entry in sorted(set(listings["unsigned"]) | set(listings[name])):
            got, want = listings[name].get(entry), listings["unsigned"].get(entry)
            # The marker is the test's, and a folder's time the moment it was made.
            if entry == dialog.MARKER or (want and want[0] & FILE_ATTRIBUTE_DIRECTORY):
                checks.equal(got and got[0], want and want[0], entry + ": attributes")
            else:
                checks.equal(got, want, entry + ": (attributes, last-write time, size)")
        checks.equal(hashes[name], patch, "files' SHA-256 against the patch folder and the marker")

# A signed download cut short, and one with bytes after its signature.
with open(later["re-signed"], "rb") as f:
    whole = f.read()
for name, data in (("cut short", whole[:len(whole) * 3 // 4]), ("last byte cut off", whole[:-1]),
                   ("extended", whole + bytes(8))):
    damaged = os.path.join(WORK, "re-signed %s.exe" % name)
    with open(damaged, "wb") as f:
        f.write(data)
    refused_with_size_error(damaged, os.path.getsize(unsigned))

tampered = os.path.join(WORK, "tampered.exe")
with checks.case("a copy with one payload byte changed"):
    at = signing.tampered_copy(signed, tampered)
    checks.ok(at is not None, "the stored noise is not in the installer")
    status, _ = signing.verify(tampered, KEYS["ca.pem"])
    checks.ok(status != 0, "osslsigncode verify exit status %d, want non-zero", status)
if at is not None:
    refused_with_crc_error(tampered, target_folder("game tampered"))
checks.finish()
