/*
 * Defines the target path and window handles, all zero at start.
 */
#include "installer_shared.h"

WCHAR g_targetPath[TARGET_PATH_UNITS];
size_t g_targetDirLength;
HWND g_dialog;
HWND g_progressBar;
