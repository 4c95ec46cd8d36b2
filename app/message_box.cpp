/*
 * Blocks the caller in a modal box whose loop still dispatches worker notifications.
 */
#include "installer_app.h"

static const WCHAR MESSAGE_CAPTION[] = L"苇岚钟 汉化补丁安装程序";

int ShowInstallerMessage(HWND dialog, const WCHAR *text, UINT buttonsAndIcon)
{
  return MessageBoxW(dialog, text, MESSAGE_CAPTION, buttonsAndIcon | MB_SETFOREGROUND);
}
