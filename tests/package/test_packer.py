"""installer-pack on the host: the bytes it writes, its PE CheckSum read back
by Debian's pefile (and again after osslsigncode signed the file), memory
that does not grow with the archive, and every refusal with a one-line
message naming the file, a non-zero exit and no output file."""
import hashlib
import importlib.machinery
import os
import struct
import subprocess
import sys

import wine
from checks import case, equal, finish, ok
import worker_support as ws

ROOT = ws.scratch("packer")
mr = importlib.machinery.SourceFileLoader("make_regressions",
                                          os.path.join(wine.SOURCE, "fuzz", "make-regressions")).load_module()
TIME = 1387756800 * 10**9
# The packer reads and writes in pieces of this size.
PIECE = 1 << 20
# Debian's interpreter, where Debian's python3-pefile lives, whichever
# python3 runs the tests.
DEBIAN_PYTHON = "/usr/bin/python3"
PEFILE_CHECKSUMS = """import sys
import pefile
for path in sys.argv[1:]:
    pe = pefile.PE(path, fast_load=True)
    print(pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum())
"""


def write(name, data):
    path = os.path.join(ROOT, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def noise(size, salt):
    """Bytes that 7-Zip cannot pack, the same on every run."""
    out = bytearray()
    while len(out) < size:
        out += hashlib.sha256(b"%d %d" % (salt, len(out))).digest()
    return bytes(out[:size])


def archive(name, switches, entries=None):
    source = os.path.join(ROOT, name + "-source")
    entries = entries or [("a.txt", b"alpha\n" * 100, 0o644, TIME), ("sub/b.txt", b"beta\n" * 10, 0o644, TIME)]
    ws.make_tree(source, entries)
    return ws.seven_zip(os.path.join(ROOT, name + ".7z"), source, switches, [e[0] for e in entries])


def hand_made(name, header, packed=b""):
    """A hand-made archive with the customary signature, as 7zz would start it."""
    return write(name, ws.CUSTOMARY + mr.payload(packed, header)[6:])


def copy_block(unpack_size):
    """One Copy block of 16 packed bytes that declares unpack_size bytes."""
    streams = bytes([mr.K_MAIN_STREAMS]) + mr.pack_info([16]) + mr.unpack_info([mr.copy_folder()], [unpack_size]) + \
        bytes([mr.K_SUBSTREAMS_INFO, mr.K_END, mr.K_END])
    return hand_made("block-%x.7z" % unpack_size, bytes([mr.K_HEADER]) + streams +
                     mr.files_info(1, mr.names("a.bin")) + bytes([mr.K_END]), mr.DATA[:16])


def coded_block(coder, pack_size, unpack_size):
    """One LZMA or LZMA2 block of pack_size packed bytes (no valid stream)
    that declares unpack_size bytes."""
    packed = (mr.DATA * (pack_size // len(mr.DATA) + 1))[:pack_size]
    streams = bytes([mr.K_MAIN_STREAMS]) + mr.pack_info([pack_size]) + \
        mr.unpack_info([mr.one_coder_folder(coder)], [unpack_size]) + bytes([mr.K_SUBSTREAMS_INFO, mr.K_END, mr.K_END])
    return hand_made("coded-%x-%x.7z" % (pack_size, unpack_size), bytes([mr.K_HEADER]) + streams +
                     mr.files_info(1, mr.names("a.bin")) + bytes([mr.K_END]), packed)


def pefile_checksums(path):
    """(CheckSum in the header, CheckSum pefile computes) of a PE file."""
    done = subprocess.run([DEBIAN_PYTHON, "-c", PEFILE_CHECKSUMS, path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("pefile (Debian's python3-pefile, which scripts/bootstrap installs) failed: " +
                           done.stderr.strip())
    return tuple(int(word) for word in done.stdout.split())


def sign(unsigned, signed):
    """Signs with osslsigncode and a self-made code-signing certificate."""
    key, certificate = os.path.join(ROOT, "code.key"), os.path.join(ROOT, "code.pem")
    if not os.path.exists(certificate):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        certificate, "-days", "2", "-subj", "/CN=Test Publisher", "-addext",
                        "extendedKeyUsage=codeSigning"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if os.path.exists(signed):
        os.remove(signed)
    subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-h", "sha256", "-in", unsigned,
                    "-out", signed], check=True, stdout=subprocess.DEVNULL)


# Runs argv[1:] and prints its exit status and the most memory any process of
# its tree held (a process's count starts with what its parent held when it
# was started, so this starter is a fresh, small interpreter, not the test).
PEAK_MEMORY = """import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def peak_memory_kib(command):
    """(exit status, the most memory any process of the command held, in KiB)."""
    done = subprocess.run([sys.executable, "-c", PEAK_MEMORY, *command], stdout=subprocess.PIPE, text=True,
                          check=True)
    status, peak = done.stdout.split()
    return int(status), int(peak)


def main():
    stub = open(ws.HOST, "rb").read()
    good = archive("good", ["-m0=LZMA2"])
    good_bytes = open(good, "rb").read()

    # Stored archives one piece and some bytes long, of every length modulo
    # 4, so the archive ends in every place of the CheckSum's last dword.
    pieces = [("%d stored bytes past a piece" % k, archive("stored-%d" % k, ["-mx=0"],
                                                         [("noise.bin", noise(PIECE + k, k), 0o644, TIME)]), True)
              for k in range(4)]
    # The archive is copied in shares of whole pieces, one share for each of
    # up to four processors, and digested through a ring of eight pieces: an
    # archive of more pieces than either, on one to four processors, and a
    # few more than there are pieces.
    cores = sorted(os.sched_getaffinity(0))
    many_pieces = archive("stored-many", ["-mx=0"], [("noise.bin", noise(11 * PIECE + 3, 11), 0o644, TIME)])
    pieces += [("11 pieces and 3 bytes on %d processors" % n, many_pieces, True, cores[:n])
               for n in sorted({min(n, len(cores)) for n in (1, 2, 3, 4, len(cores))})]
    for name, packed, size_check, *on in [("with size check", good, True), ("without size check", good, False)] + \
            pieces:
        with case(name):
            out = os.path.join(ROOT, "out.exe")
            packed_bytes = open(packed, "rb").read()
            # A longer file left behind must not show through.
            write("out.exe.partial", b"\xa5" * (2 * len(stub) + 2 * len(packed_bytes)))
            wrapper = ["taskset", "-c", ",".join(map(str, on[0]))] if on else []
            done = wine.pack(ws.HOST, packed, out, size_check=size_check, wrapper=wrapper)
            equal(done.returncode, 0, "exit code (%s)" % done.stderr.strip())
            data = open(out, "rb").read()
            equal(len(data), len(stub) + len(packed_bytes), "length")
            want = bytearray(stub)
            struct.pack_into("<I", want, 0x7C, len(data) if size_check else 0)
            # The optional header's CheckSum: the linker's value for the stub alone.
            checksum = struct.unpack_from("<I", stub, 0x3C)[0] + 0x18 + 0x40
            ok(struct.unpack_from("<I", stub, checksum)[0] != 0, "the stub has no CheckSum to replace")
            struct.pack_into("<I", want, checksum, struct.unpack_from("<I", data, checksum)[0])
            ok(data[:len(stub)] == bytes(want), "stub part differs beyond the size field and the CheckSum")
            equal(data[len(stub):len(stub) + 6], ws.PACKAGE, "payload signature")
            ok(data[len(stub) + 6:] == packed_bytes[6:], "payload differs from the archive after its signature")
            equal(done.stdout.splitlines()[1:], ["size: %d bytes" % len(data),
                                                 "MD5: " + hashlib.md5(data).hexdigest(),
                                                 "SHA-256: " + hashlib.sha256(data).hexdigest()], "printed lines")
            stored, computed = pefile_checksums(out)
            equal(stored, computed, "CheckSum (pefile's, computed over the file)")
            ok(stored != struct.unpack_from("<I", stub, checksum)[0], "CheckSum %#x is the stub's own", stored)

    with case("signed afterwards by osslsigncode"):
        signed = os.path.join(ROOT, "signed.exe")
        sign(out, signed)
        stored, computed = pefile_checksums(signed)
        equal(stored, computed, "CheckSum of the signed file (pefile's, computed over the file)")
        ok(stored != pefile_checksums(out)[0], "CheckSum %#x is the unsigned file's", stored)

    # Many blocks of a MiB: the installer's decoder holds one at a time, and
    # the packer pieces of a MiB, whatever the archive's length.
    with case("memory of a 64 MiB archive of 1 MiB blocks"):
        many = archive("many", ["-mx=0"], [("n%02d.bin" % k, noise(PIECE, 100 + k), 0o644, TIME) for k in range(64)])
        blocks = {item.get("Block") for item in ws.listing(many) if item.get("Block")}
        equal(len(blocks), 64, "blocks in the archive")
        status, peak = peak_memory_kib([wine.PACKER, ws.HOST, many, os.path.join(ROOT, "many.exe")])
        equal(status, 0, "exit code")
        ok(peak < 32 << 10, "peak memory of the packer and its check %d KiB, want below 32 MiB (the archive "
           "is %d KiB)", peak, os.path.getsize(many) >> 10)

    not_i386 = bytearray(stub)
    pe = struct.unpack_from("<I", not_i386, 0x3C)[0]
    struct.pack_into("<H", not_i386, pe + 4, 0x8664)
    marked = bytearray(stub)
    marked[0x7D] = 1
    sparse = os.path.join(ROOT, "huge.7z")
    with open(sparse, "wb") as f:
        f.write(good_bytes)
    os.truncate(sparse, (1 << 32) - len(stub))

    # name, stub, archive, file the message must name, words it must contain
    refusals = [
        ("stub is not an executable", write("text.exe", b"just text" * 40), good, "text.exe", "not a PE32 i386"),
        ("stub is not i386", write("amd64.exe", not_i386), good, "amd64.exe", "not a PE32 i386"),
        ("stub has data after its last section", write("overlay.exe", stub + b"x"), good, "overlay.exe", "ends at"),
        ("stub's size field is in use", write("marked.exe", marked), good, "marked.exe", "0x7C"),
        ("archive without the 7z signature", ws.HOST, write("plain.7z", b"not an archive at all"), "plain.7z",
         "7z signature"),
        ("PPMd archive", ws.HOST, archive("ppmd", ["-m0=PPMd"]), "ppmd.7z", "code 4"),
        ("encrypted archive", ws.HOST, archive("aes", ["-m0=LZMA2", "-psecret"]), "aes.7z", "code 4"),
        ("archive is a folder", ws.HOST, ROOT, "packer", "not a regular file"),
        ("CRC error", ws.HOST, write("crc.7z", good_bytes[:40] + bytes([good_bytes[40] ^ 1]) + good_bytes[41:]),
         "crc.7z", "code"),
        ("result of 4 GiB", ws.HOST, sparse, "out.exe", "4 GiB"),
        # What only the installer's 32-bit decoder refuses: a 64-bit one
        # would take 2^26 items, and allocate these blocks and fail on the data.
        ("2^26 items", ws.HOST, hand_made("items.7z", bytes([mr.K_HEADER, mr.K_FILES_INFO]) + mr.number(1 << 26) +
                                          bytes([mr.K_END, mr.K_END])), "items.7z", "code 4"),
        ("LZMA2 block of 4 GiB + 16 bytes from enough packed bytes", ws.HOST,
         coded_block(mr.LZMA2_CODER, 524289, (1 << 32) + 16), "coded-80001-100000010.7z", "memory (code 2)"),
        # The installer's own limit, which its worker holds too: 1,536 MiB.
        ("LZMA2 block one byte over the installer's 1,536 MiB from enough packed bytes", ws.HOST,
         coded_block(mr.LZMA2_CODER, 196609, (1536 << 20) + 1), "coded-30001-60000001.7z",
         "1536 MiB the installer holds in memory (code 2)"),
        ("LZMA2 block of 3 GiB from enough packed bytes", ws.HOST, coded_block(mr.LZMA2_CODER, 393216, 3 << 30),
         "coded-60000-c0000000.7z", "memory (code 2)"),
        # Sizes that no packed bytes of the block can give are refused before
        # anything is allocated: Copy gives its packed size, LZMA and LZMA2
        # at most 8,192 bytes per packed byte.
        ("Copy block of 4 GiB + 16 bytes from 16", ws.HOST, copy_block((1 << 32) + 16), "block-100000010.7z",
         "malformed archive (code 16)"),
        ("Copy block of 3 GiB from 16", ws.HOST, copy_block(3 << 30), "block-c0000000.7z",
         "malformed archive (code 16)"),
        ("LZMA block 8,192 times its 16 packed bytes", ws.HOST, coded_block(mr.LZMA_CODER, 16, 16 * 8192),
         "coded-10-20000.7z", "corrupt packed data (code 1)"),
        ("LZMA block one byte larger", ws.HOST, coded_block(mr.LZMA_CODER, 16, 16 * 8192 + 1), "coded-10-20001.7z",
         "malformed archive (code 16)"),
        ("LZMA2 block one byte larger than 8,192 times its 4,096", ws.HOST,
         coded_block(mr.LZMA2_CODER, 4096, 4096 * 8192 + 1), "coded-1000-2000001.7z", "malformed archive (code 16)"),
        ("item named like a device", ws.HOST, archive("device", ["-m0=LZMA2"], [("aux.txt", b"x", 0o644, TIME)]),
         "device.7z", "\"aux.txt\""),
    ]
    for name, stub_path, archive_path, named, words in refusals:
        with case(name):
            out = os.path.join(ROOT, "out.exe")
            if os.path.exists(out):
                os.remove(out)
            done = wine.pack(stub_path, archive_path, out)
            ok(done.returncode != 0, "exit code 0")
            lines = done.stderr.splitlines()
            equal(len(lines), 1, "lines of error output")
            ok(named in done.stderr and words in done.stderr, "message %r lacks %r or %r", done.stderr, named, words)
            ok(not os.path.exists(out), "output file left behind")
            ok(not os.path.exists(out + ".partial"), "partial output left behind")
    os.remove(sparse)

    # The most that 7-Zip packs into a byte: zeros, at 7,083 bytes per packed
    # byte with LZMA, 6,862 with LZMA2; both unpack in the packer's check.
    zeros = os.path.join(ROOT, "zeros-source")
    os.makedirs(zeros, exist_ok=True)
    with open(os.path.join(zeros, "zeros.bin"), "wb") as f:
        f.truncate(512 << 20)
    for method in ("LZMA", "LZMA2"):
        with case("512 MiB of zeros, %s -mx=9" % method):
            packed = ws.seven_zip(os.path.join(ROOT, "zeros.7z"), zeros, ["-mx=9", "-m0=" + method], ["zeros.bin"])
            ratio = (512 << 20) / int([i for i in ws.listing(packed) if i["Path"] == "zeros.bin"][0]["Packed Size"])
            ok(ratio > 6000, "%.0f bytes per packed byte, want above 6,000 (the case is about the highest ratio)",
               ratio)
            out = os.path.join(ROOT, "out.exe")
            done = wine.pack(ws.HOST, packed, out)
            equal(done.returncode, 0, "exit code (%s)" % done.stderr.strip())
    finish()


main()
