// Sizes that bound the target path, shared by the installer and the packer.
#pragma once

// Units in g_targetPath: the folder plus any item name, terminator included.
enum { TARGET_PATH_UNITS = 1040 };
// Longest folder the dialog hands to the worker, in units, without terminator.
enum { TARGET_FOLDER_MAX_UNITS = 260 };
// The progress bar's range runs 0..PROGRESS_SCALE.
enum { PROGRESS_SCALE = 1024 };
