"""The installer's limits on what one patch may hold, and the machine types
of the Windows programs it carries."""

# The installer unpacks each block whole into one allocation of its 32-bit
# process, so 7-Zip closes a block before the file that would take it past
# BLOCK_BYTES: memory stays one block plus the decoder's temporaries however
# big the patch. 128 MiB fits anywhere (the smallest largest allocation
# measured, Wine started from a shell without large-address awareness, is
# 550 MiB) and packs a Debian tree of 179 MB 0.2 % larger than one block
# does (64 MiB: 2.5 %, 32 MiB: 5.9 %).
BLOCK_BYTES = 128 << 20
# A file larger than that is a block of its own. The large-address-aware
# installer's largest allocation under Wine is about 1,880 MiB however it is
# started, and a file of 1,800 MiB installs; the limit leaves room for what
# else a user's machine maps into the process.
FILE_LIMIT_BYTES = 1536 << 20
# That holds for 64-bit Windows. A 32-bit Windows gives every process 2 GiB,
# large-address aware or not, and the DLLs split it: without the mark the
# worker under Wine unpacks a block of 550 MiB, not one of 570 MiB (a bare
# program gets 597 MiB in one piece started from a shell, 1,109 MiB by
# CreateProcessW). A patch with a larger file is for 64-bit Windows only.
WIN32_BLOCK_BYTES = 512 << 20

MACHINE_I386 = 0x14C
MACHINE_AMD64 = 0x8664
