// The floor for the installer's start: a program that only shows a message
// box (an unowned #32770 window, as the installer's dialog is) with Chinese
// text, built by the same toolchain. The start bench times both the same way.
//
//   message_box_reference.exe
#include <windows.h>

// The box's caption and text: the installer's caption and a line of the same script.
static const WCHAR REFERENCE_CAPTION[] = L"《苇岚钟》全线汉化补丁(V1.2013.12.23)安装程序";
static const WCHAR REFERENCE_TEXT[] = L"汉化补丁要安装在原版游戏安装的位置，请确认下面的安装路径：";

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, PWSTR commandLine, int showCommand)
{
  (void)instance;
  (void)previousInstance;
  (void)commandLine;
  (void)showCommand;
  MessageBoxW(NULL, REFERENCE_TEXT, REFERENCE_CAPTION, MB_OK | MB_SETFOREGROUND);
  return 0;
}
