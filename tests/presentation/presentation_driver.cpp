// Drives dialogs of other processes for the presentation tests. Reads one
// command per line on stdin and answers each with one line on stdout:
//   start PATH      starts PATH, waits for its dialog   -> "started N PID HWND"
//   picture N       IDC_PICTURE's client area on screen -> "picture LEFT TOP RIGHT BOTTOM"
//   repaint N       invalidates the whole dialog and has it painted -> "repainted"
//   grow N          makes IDC_PICTURE 20 pixels wider and taller -> "grown"
//   exit N          presses Exit (IDCANCEL), waits for the end -> "exited CODE"
//   close N         the close box (SC_CLOSE), waits for the end -> "exited CODE"
//   quit
// Failures answer "error ..." with the system error code.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "../support/dialog_window.h"
#include "resource_ids.h"

enum { kMaxPrograms = 4, kWaitMilliseconds = 60000, kPollMilliseconds = 20 };

struct Program {
  PROCESS_INFORMATION process;
  HWND dialog;
};

// The programs started so far, by number.
static Program g_programs[kMaxPrograms];
// How many of g_programs are in use.
static int g_programCount;

static HWND WaitForDialog(const PROCESS_INFORMATION *process)
{
  for (int waited = 0; waited < kWaitMilliseconds; waited += kPollMilliseconds) {
    HWND dialog = FindDialogWindow(process->dwProcessId, NULL);
    if (dialog)
      return dialog;
    if (WaitForSingleObject(process->hProcess, kPollMilliseconds) == WAIT_OBJECT_0)
      return NULL;
  }
  return NULL;
}

static Program *ProgramByNumber(const char *text)
{
  int n = atoi(text);
  if (n < 0 || n >= g_programCount)
    return NULL;
  return &g_programs[n];
}

static void Start(const char *utf8Path)
{
  WCHAR path[MAX_PATH];
  if (g_programCount == kMaxPrograms || !MultiByteToWideChar(CP_UTF8, 0, utf8Path, -1, path, MAX_PATH)) {
    printf("error start %lu\n", GetLastError());
    return;
  }
  WCHAR commandLine[MAX_PATH + 2];
  wsprintfW(commandLine, L"\"%s\"", path);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  Program *program = &g_programs[g_programCount];
  if (!CreateProcessW(path, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &program->process)) {
    printf("error start %lu\n", GetLastError());
    return;
  }
  program->dialog = WaitForDialog(&program->process);
  if (!program->dialog) {
    printf("error start no dialog\n");
    return;
  }
  printf("started %d %lu %p\n", g_programCount, program->process.dwProcessId, (void *)program->dialog);
  g_programCount++;
}

static void Picture(Program *program)
{
  HWND picture = GetDlgItem(program->dialog, IDC_PICTURE);
  RECT client = {-7, -7, -7, -7};
  if (!picture || !GetClientRect(picture, &client)) {
    printf("error picture %lu\n", GetLastError());
    return;
  }
  POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
  MapWindowPoints(picture, HWND_DESKTOP, corners, 2);
  printf("picture %ld %ld %ld %ld\n", corners[0].x, corners[0].y, corners[1].x, corners[1].y);
}

static void Repaint(Program *program)
{
  RedrawWindow(program->dialog, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  // A sent message returns only after the dialog's thread has drained what came before.
  DWORD_PTR result = 0;
  SendMessageTimeoutW(program->dialog, WM_NULL, 0, 0, SMTO_BLOCK, kWaitMilliseconds, &result);
  printf("repainted\n");
}

static void Grow(Program *program)
{
  HWND picture = GetDlgItem(program->dialog, IDC_PICTURE);
  RECT frame = {0, 0, 0, 0};
  GetWindowRect(picture, &frame);
  if (!SetWindowPos(picture, NULL, 0, 0, frame.right - frame.left + 20, frame.bottom - frame.top + 20,
                    SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    printf("error grow %lu\n", GetLastError());
    return;
  }
  printf("grown\n");
}

static void End(Program *program, HWND target, UINT message, WPARAM wParam)
{
  PostMessageW(target, message, wParam, 0);
  if (WaitForSingleObject(program->process.hProcess, kWaitMilliseconds) != WAIT_OBJECT_0) {
    printf("error still running\n");
    return;
  }
  DWORD code = 0xDEADBEEF;
  GetExitCodeProcess(program->process.hProcess, &code);
  printf("exited %lu\n", code);
}

int main(void)
{
  setvbuf(stdout, NULL, _IONBF, 0);
  char line[1024];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    char *argument = strchr(line, ' ');
    if (argument)
      *argument++ = 0;
    else
      argument = line + strlen(line);
    if (strcmp(line, "quit") == 0)
      break;
    if (strcmp(line, "start") == 0) {
      Start(argument);
      continue;
    }
    Program *program = ProgramByNumber(argument);
    if (!program)
      printf("error no program %s\n", argument);
    else if (strcmp(line, "picture") == 0)
      Picture(program);
    else if (strcmp(line, "repaint") == 0)
      Repaint(program);
    else if (strcmp(line, "grow") == 0)
      Grow(program);
    else if (strcmp(line, "exit") == 0)
      End(program, GetDlgItem(program->dialog, IDCANCEL), BM_CLICK, 0);
    else if (strcmp(line, "close") == 0)
      End(program, program->dialog, WM_SYSCOMMAND, SC_CLOSE);
    else
      printf("error unknown command %s\n", line);
  }
  return 0;
}
