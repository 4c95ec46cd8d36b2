// Sizes that bound the target path, shared by the installer and the packer.
#pragma once

// Units in g_targetPath: the folder plus any item name, terminator included.
enum { TARGET_PATH_UNITS = 1040 };
// Longest folder the dialog hands to the worker, in units, without terminator.
enum { TARGET_FOLDER_MAX_UNITS = 260 };
// The progress bar's range runs 0..PROGRESS_SCALE.
enum { PROGRESS_SCALE = 1024 };
// The largest block the installer unpacks: the worker holds a block whole in
// one allocation beside its own image, the dialog's picture and music and the
// decoder's tables. Under Wine (32- and 64-bit prefixes) a bare
// large-address-aware process gets at most 1,880 MiB in one malloc, and the
// installer unpacked a block of 1,840 MiB and failed at 1,880; the limit,
// make-installer's own cap, leaves room for what another Windows maps into
// the address space. The packer's check refuses a larger block, and so does
// the worker, before anything is allocated for it.
enum { BLOCK_BYTES_MAX = 1536 << 20 };
