/* Stands in for the translated game's launcher in the demo patch: the
 * installer's success text and desktop shortcut name PernoctaliumCHS.exe,
 * so the demo ships a program of that name that shows it was started. */
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
  (void)instance;
  (void)previous;
  (void)commandLine;
  (void)show;
  MessageBoxW(NULL,
              L"这是演示补丁中的启动程序 PernoctaliumCHS.exe。\n"
              L"真正的汉化补丁在这里启动简体中文版游戏。",
              L"《苇岚钟》简体中文版", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  return 0;
}
