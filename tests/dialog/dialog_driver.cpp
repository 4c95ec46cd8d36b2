// Drives a packed installer through its windows, for the dialog scenarios.
//
// Reads one command per line on standard input (UTF-8, fields separated by
// tabs) and answers each with one line on standard output:
//   ok<TAB>field<TAB>field...     or     fail<TAB>reason
// Texts in fields are escaped: backslash, tab, CR and LF become \\, \t, \r, \n.
// The scenario scripts keep the driver running for a whole scenario, so they
// can look at the disk between steps while the installer waits.
//
// Windows are found by their owner and class, never by caption: a message box
// may carry the same caption as the dialog.
#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// The installer process started by "start", or null.
static PROCESS_INFORMATION g_child;
// The installer's dialog, found by "dialog".
static HWND g_dialog;
// The message box or folder picker found by the last "box" or "picker".
static HWND g_box;
// Desktop the installer is started on (empty: the driver's own).
static WCHAR g_desktop[64];
// When the last "start" created the installer (performance counter).
static LARGE_INTEGER g_startedAt;
// The answer line being built, and the bytes of it used.
static char g_answer[1 << 16];
static size_t g_answerUsed;

// Dialog class of the system: the installer's dialog, its boxes and the picker.
static const WCHAR DIALOG_CLASS[] = L"#32770";
// Control id of a message box's text.
static const int BOX_TEXT_ID = 0xFFFF;
// Control id of the installer's progress bar.
static const int IDC_PROGRESS_ID = 1002;
// Time between two steps of the bar's marquee animation, in milliseconds.
static const LPARAM MARQUEE_PERIOD_MS = 20;
// Control id of the folder picker's tree.
static const int PICKER_TREE_ID = 0x3741;
// Pause between two looks at the installer's windows, in milliseconds.
static const DWORD POLL_MS = 5;
// A wait's limit when the command names none: long enough for two loaded
// cores, where a passing run never comes near it.
static const DWORD DEFAULT_TIMEOUT_MS = 60000;
// How long a selection in the picker may take to show before it is sent again.
static const DWORD SELECTION_SETTLE_MS = 150;
// Size of the virtual desktop, at the top left of the X screen, so screen
// coordinates are X coordinates.
static const WCHAR VIRTUAL_DESKTOP_SIZE[] = L"1024x768";
// Where Wine looks up the size of a desktop by its name.
static const WCHAR DESKTOP_SIZES_KEY[] = L"Software\\Wine\\Explorer\\Desktops";
// Units of a window text we read back.
enum { TEXT_UNITS = 2048 };
// Registry keys the installer reads, first and second form.
static const WCHAR *const GAME_KEYS[] = {
    L"SOFTWARE\\ZELKOVANTIS\\\u5078\u5050\u50a0\u5094\u5082\u5061\u5074",
    L"SOFTWARE\\ZELKOVANTIS\\\u306c\u304b\u308d\u3081\u3072\u3059\u306a",
};
// Parent of both game keys.
static const WCHAR GAME_KEY_PARENT[] = L"SOFTWARE\\ZELKOVANTIS";

static void AnswerRaw(const char *text)
{
  size_t length = strlen(text);
  if (g_answerUsed + length < sizeof g_answer) {
    memcpy(g_answer + g_answerUsed, text, length);
    g_answerUsed += length;
  }
}

static void AnswerBegin(const char *status)
{
  g_answerUsed = 0;
  AnswerRaw(status);
}

// Appends a field of UTF-16 text, escaped.
static void AnswerText(const WCHAR *text)
{
  AnswerRaw("\t");
  char utf8[4 * TEXT_UNITS];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  if (bytes <= 0)
    utf8[0] = 0;
  char escaped[2] = {0, 0};
  for (const char *p = utf8; *p; p++) {
    switch (*p) {
    case '\\':
      AnswerRaw("\\\\");
      break;
    case '\t':
      AnswerRaw("\\t");
      break;
    case '\r':
      AnswerRaw("\\r");
      break;
    case '\n':
      AnswerRaw("\\n");
      break;
    default:
      escaped[0] = *p;
      AnswerRaw(escaped);
      break;
    }
  }
}

static void AnswerNumber(const char *format, unsigned long long value)
{
  char field[32];
  snprintf(field, sizeof field, format, value);
  AnswerRaw("\t");
  AnswerRaw(field);
}

static void AnswerDecimal(long long value)
{
  char field[32];
  snprintf(field, sizeof field, "%lld", value);
  AnswerRaw("\t");
  AnswerRaw(field);
}

static void AnswerSend(void)
{
  AnswerRaw("\n");
  fwrite(g_answer, 1, g_answerUsed, stdout);
  fflush(stdout);
}

static void Fail(const char *format, ...)
{
  char reason[512];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  AnswerBegin("fail\t");
  AnswerRaw(reason);
  AnswerSend();
}

static void SucceedEmpty(void)
{
  AnswerBegin("ok");
  AnswerSend();
}

// Answers the milliseconds since start (a GetTickCount value): how long a wait
// for what input does took, which the scenarios print.
static void AnswerWaited(DWORD start)
{
  AnswerBegin("ok");
  AnswerDecimal((long long)(GetTickCount() - start));
  AnswerSend();
}

// Reads a window's text across processes (WM_GETTEXT is marshalled). A text
// that could not be read shows as such, not as an empty one.
static void WindowText(HWND window, WCHAR *text)
{
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, TEXT_UNITS, (LPARAM)text, SMTO_NORMAL, DEFAULT_TIMEOUT_MS, &copied))
    _snwprintf(text, TEXT_UNITS, L"<no text: error %lu>", GetLastError());
  text[TEXT_UNITS - 1] = 0;
}

static bool IsClass(HWND window, const WCHAR *name)
{
  WCHAR className[64];
  return GetClassNameW(window, className, 64) && !wcscmp(className, name);
}

static bool BelongsToChild(HWND window)
{
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return g_child.hProcess && process == g_child.dwProcessId;
}

// What EnumWindows looks for, and what it found.
struct WindowSearch {
  HWND owner; // wanted owner (null: unowned)
  bool wantPicker; // an owned dialog with the picker's tree
  HWND found;
};

static BOOL CALLBACK MatchWindow(HWND window, LPARAM parameter)
{
  WindowSearch *search = (WindowSearch *)parameter;
  if (!BelongsToChild(window) || !IsClass(window, DIALOG_CLASS) || !IsWindowVisible(window))
    return TRUE;
  if (GetWindow(window, GW_OWNER) != search->owner)
    return TRUE;
  if (search->owner && (GetDlgItem(window, PICKER_TREE_ID) != NULL) != search->wantPicker)
    return TRUE;
  search->found = window;
  return FALSE;
}

static HWND FindChildWindow(HWND owner, bool wantPicker)
{
  WindowSearch search = {owner, wantPicker, NULL};
  EnumWindows(MatchWindow, (LPARAM)&search);
  return search.found;
}

static bool ChildRunning(void)
{
  return g_child.hProcess && WaitForSingleObject(g_child.hProcess, 0) == WAIT_TIMEOUT;
}

// Waits for an owned #32770 (a message box, or the picker) of the dialog.
static HWND WaitForOwnedWindow(bool wantPicker, DWORD timeout)
{
  DWORD start = GetTickCount();
  for (;;) {
    HWND found = FindChildWindow(g_dialog, wantPicker);
    if (found)
      return found;
    if (!ChildRunning() || GetTickCount() - start > timeout)
      return NULL;
    Sleep(POLL_MS);
  }
}

static DWORD ParseTimeout(const WCHAR *field)
{
  return field && *field ? wcstoul(field, NULL, 10) : DEFAULT_TIMEOUT_MS;
}

static HWND ControlOf(HWND parent, const WCHAR *field)
{
  int id = _wtoi(field);
  if (id == 0)
    return parent;
  return GetDlgItem(parent, id);
}

// start EXE [ARGS]: the command line is the quoted program name, then ARGS.
static void CommandStart(WCHAR **fields, int count)
{
  if (count < 2)
    return Fail("usage: start EXE [ARGS]");
  static WCHAR commandLine[4096];
  _snwprintf(commandLine, 4096, L"\"%ls\"%ls%ls", fields[1], count > 2 ? L" " : L"", count > 2 ? fields[2] : L"");
  commandLine[4095] = 0;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (g_desktop[0])
    startup.lpDesktop = g_desktop;
  if (g_child.hProcess) {
    // An installer that a failed check left running must not answer for the new one.
    if (ChildRunning()) {
      TerminateProcess(g_child.hProcess, 0x6B);
      WaitForSingleObject(g_child.hProcess, 5000);
    }
    CloseHandle(g_child.hProcess);
    CloseHandle(g_child.hThread);
  }
  memset(&g_child, 0, sizeof g_child);
  g_dialog = NULL;
  g_box = NULL;
  QueryPerformanceCounter(&g_startedAt);
  if (!CreateProcessW(fields[1], commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &g_child))
    return Fail("CreateProcessW failed, error %lu", GetLastError());
  AnswerBegin("ok");
  AnswerDecimal(g_child.dwProcessId);
  AnswerSend();
}

// Waits for the unowned top-level #32770 of the installer, looking every
// pollMs; false once a failure has been answered.
static bool AwaitDialog(const WCHAR *timeoutField, DWORD pollMs)
{
  DWORD timeout = ParseTimeout(timeoutField);
  DWORD start = GetTickCount();
  while (!(g_dialog = FindChildWindow(NULL, false))) {
    if (!ChildRunning()) {
      Fail("the installer ended before its dialog appeared");
      return false;
    }
    if (GetTickCount() - start > timeout) {
      Fail("no dialog after %lu ms", timeout);
      return false;
    }
    Sleep(pollMs);
  }
  return true;
}

// dialog [TIMEOUT]: the unowned top-level #32770 of the installer.
static void CommandDialog(WCHAR **fields, int count)
{
  if (!AwaitDialog(count > 1 ? fields[1] : NULL, POLL_MS))
    return;
  AnswerBegin("ok");
  AnswerNumber("%llx", (ULONG_PTR)g_dialog);
  AnswerSend();
}

static void AnswerWindow(HWND window)
{
  WCHAR text[TEXT_UNITS], className[64];
  WindowText(window, text);
  if (!GetClassNameW(window, className, 64))
    className[0] = 0;
  AnswerDecimal((short)GetDlgCtrlID(window));
  AnswerText(className);
  AnswerText(text);
  AnswerDecimal(IsWindowEnabled(window) ? 1 : 0);
  AnswerDecimal(IsWindowVisible(window) ? 1 : 0);
  AnswerNumber("%08llX", (DWORD)GetWindowLongW(window, GWL_STYLE));
  AnswerNumber("%08llX", (DWORD)GetWindowLongW(window, GWL_EXSTYLE));
}

// window ID: id, class, text, enabled, visible, style, extended style of a
// control of the dialog (ID 0: the dialog itself).
static void CommandWindow(WCHAR **fields, int count)
{
  if (!g_dialog || count < 2)
    return Fail("no dialog, or no id");
  HWND window = ControlOf(g_dialog, fields[1]);
  if (!window)
    return Fail("no control %ls", fields[1]);
  AnswerBegin("ok");
  AnswerWindow(window);
  AnswerSend();
}

// children: every child of the dialog in z order, fields as for "window",
// seven per child.
static void CommandChildren(WCHAR **, int)
{
  if (!g_dialog)
    return Fail("no dialog");
  AnswerBegin("ok");
  for (HWND child = GetWindow(g_dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    AnswerWindow(child);
  AnswerSend();
}

// progress: position, low and high end of the range.
static void CommandProgress(WCHAR **, int)
{
  HWND bar = g_dialog ? GetDlgItem(g_dialog, 1002) : NULL;
  if (!bar)
    return Fail("no progress bar");
  // Without a structure to fill (it would have to live in the installer's
  // memory) PBM_GETRANGE answers one end: wParam TRUE the low one.
  LRESULT low = SendMessageW(bar, PBM_GETRANGE, TRUE, 0);
  LRESULT high = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
  AnswerBegin("ok");
  AnswerDecimal((int)SendMessageW(bar, PBM_GETPOS, 0, 0));
  AnswerDecimal((int)low);
  AnswerDecimal((int)high);
  AnswerSend();
}

// checked ID: BM_GETCHECK of a button.
static void CommandChecked(WCHAR **fields, int count)
{
  HWND button = g_dialog && count > 1 ? ControlOf(g_dialog, fields[1]) : NULL;
  if (!button)
    return Fail("no such button");
  AnswerBegin("ok");
  AnswerDecimal((int)SendMessageW(button, BM_GETCHECK, 0, 0));
  AnswerSend();
}

// click ID: BM_CLICK posted to a control of the dialog. Posted, not sent: a
// handler that opens a modal box would hold a sent message until it closes.
static void CommandClick(WCHAR **fields, int count)
{
  HWND button = g_dialog && count > 1 ? ControlOf(g_dialog, fields[1]) : NULL;
  if (!button || button == g_dialog)
    return Fail("no such control");
  if (!PostMessageW(button, BM_CLICK, 0, 0))
    return Fail("PostMessageW failed, error %lu", GetLastError());
  SucceedEmpty();
}

// post MESSAGE WPARAM LPARAM [MESSAGE WPARAM LPARAM]: messages posted to the
// dialog back to back, so both are queued before the dialog handles either
// (numbers in C notation, so 0x111 works).
static void CommandPost(WCHAR **fields, int count)
{
  if (!g_dialog || count < 4 || (count - 1) % 3)
    return Fail("usage: post MESSAGE WPARAM LPARAM [MESSAGE WPARAM LPARAM]");
  for (int at = 1; at + 2 < count; at += 3) {
    UINT message = wcstoul(fields[at], NULL, 0);
    WPARAM wParam = wcstoul(fields[at + 1], NULL, 0);
    LPARAM lParam = (LPARAM)wcstoul(fields[at + 2], NULL, 0);
    if (!PostMessageW(g_dialog, message, wParam, lParam))
      return Fail("PostMessageW failed, error %lu", GetLastError());
  }
  SucceedEmpty();
}

// How well the icon drawn in a box matches one of the system's icons.
struct IconCandidate {
  const WCHAR *resource;
  const char *name;
};

// A 32-bit bitmap whose first row is the top one, its pixels at *bits.
static HBITMAP TopDownDib(HDC dc, int width, int height, void **bits)
{
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  return CreateDIBSection(dc, &info, DIB_RGB_COLORS, bits, NULL, 0);
}

// Sum of absolute channel differences between the screen area of a box's icon
// and the system icon drawn by the driver on the box's background.
static unsigned long long IconDistance(HWND iconWindow, HICON icon)
{
  RECT area;
  GetWindowRect(iconWindow, &area);
  int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
  HDC screen = GetDC(NULL);
  HDC memory = CreateCompatibleDC(screen);
  void *shownBits = NULL, *drawnBits = NULL;
  HBITMAP shown = TopDownDib(memory, width, height, &shownBits);
  HBITMAP drawn = TopDownDib(memory, width, height, &drawnBits);
  unsigned long long distance = ~0ull;
  if (shown && drawn) {
    HGDIOBJ old = SelectObject(memory, shown);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    COLORREF background = GetPixel(memory, 0, 0);
    SelectObject(memory, drawn);
    HBRUSH brush = CreateSolidBrush(background);
    RECT all = {0, 0, width, height};
    FillRect(memory, &all, brush);
    DeleteObject(brush);
    DrawIconEx(memory, 0, 0, icon, width, height, 0, NULL, DI_NORMAL);
    GdiFlush();
    SelectObject(memory, old);
    distance = 0;
    const unsigned char *a = (const unsigned char *)shownBits, *b = (const unsigned char *)drawnBits;
    for (int i = 0; i < width * height * 4; i++)
      if (i % 4 != 3)
        distance += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  }
  if (shown)
    DeleteObject(shown);
  if (drawn)
    DeleteObject(drawn);
  DeleteDC(memory);
  ReleaseDC(NULL, screen);
  return distance;
}

// The name of the system icon a box shows ("none" without an icon control).
// The box may not have painted its icon yet when it is found, so the screen
// is looked at until one of the system's icons matches closely.
static const char *BoxIconName(HWND box)
{
  static const IconCandidate candidates[] = {
      {IDI_HAND, "error"},
      {IDI_QUESTION, "question"},
      {IDI_EXCLAMATION, "warning"},
      {IDI_ASTERISK, "information"},
  };
  HWND iconWindow = NULL;
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (IsClass(child, L"Static") && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
        IsWindowVisible(child))
      iconWindow = child;
  if (!iconWindow)
    return "none";
  // Mean difference per colour channel that still counts as the same icon.
  const unsigned long long closeEnough = 4ull * 3 * GetSystemMetrics(SM_CXICON) * GetSystemMetrics(SM_CYICON);
  const char *best = "unknown";
  for (int look = 0; look < 100; look++) {
    unsigned long long bestDistance = ~0ull;
    for (const IconCandidate &candidate : candidates) {
      unsigned long long distance = IconDistance(iconWindow, LoadIconW(NULL, candidate.resource));
      if (distance < bestDistance) {
        bestDistance = distance;
        best = candidate.name;
      }
    }
    if (bestDistance <= closeEnough)
      return best;
    Sleep(10);
  }
  return "unknown";
}

// box [TIMEOUT]: waits for a message box of the dialog; answers its caption,
// text, icon, default button, the ids of its buttons and the focused one.
static void CommandBox(WCHAR **fields, int count)
{
  if (!g_dialog)
    return Fail("no dialog");
  g_box = WaitForOwnedWindow(false, ParseTimeout(count > 1 ? fields[1] : NULL));
  if (!g_box)
    return Fail(ChildRunning() ? "no message box" : "the installer ended");
  WCHAR caption[TEXT_UNITS], text[TEXT_UNITS];
  WindowText(g_box, caption);
  HWND textWindow = GetDlgItem(g_box, BOX_TEXT_ID);
  text[0] = 0;
  if (textWindow)
    WindowText(textWindow, text);
  AnswerBegin("ok");
  AnswerText(caption);
  AnswerText(text);
  AnswerRaw("\t");
  AnswerRaw(BoxIconName(g_box));
  // The default button is the one drawn as default, which also has the
  // focus (Wine's boxes answer DM_GETDEFID with IDOK whatever the default).
  int defaultId = 0;
  char buttons[128] = "";
  for (HWND child = GetWindow(g_box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (IsClass(child, L"Button") && IsWindowVisible(child)) {
      if ((GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        defaultId = GetDlgCtrlID(child);
      char id[16];
      snprintf(id, sizeof id, "%s%d", buttons[0] ? "," : "", GetDlgCtrlID(child));
      strncat(buttons, id, sizeof buttons - strlen(buttons) - 1);
    }
  AnswerDecimal(defaultId);
  AnswerRaw("\t");
  AnswerRaw(buttons);
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(g_box, NULL), &info);
  AnswerDecimal(info.hwndFocus && GetParent(info.hwndFocus) == g_box ? GetDlgCtrlID(info.hwndFocus) : 0);
  AnswerSend();
}

// A box that was answered hides at once but is destroyed only when its own
// message loop ends, which a box opened above it (a notification handled
// while it was open) holds up: hidden counts as gone.
static bool WaitGone(HWND window, DWORD timeout)
{
  DWORD start = GetTickCount();
  while (IsWindow(window) && IsWindowVisible(window)) {
    if (GetTickCount() - start > timeout)
      return false;
    Sleep(POLL_MS);
  }
  return true;
}

// answer ID: presses a button of the current box by id and waits until the
// box is gone.
static void CommandAnswer(WCHAR **fields, int count)
{
  if (!g_box || !IsWindow(g_box) || count < 2)
    return Fail("no box open");
  HWND button = GetDlgItem(g_box, _wtoi(fields[1]));
  if (!button)
    return Fail("the box has no button %ls", fields[1]);
  PostMessageW(button, BM_CLICK, 0, 0);
  if (!WaitGone(g_box, 10000))
    return Fail("the box is still open");
  g_box = NULL;
  SucceedEmpty();
}

// gone [TIMEOUT]: waits until the current box has closed (after keys sent by
// the script).
static void CommandGone(WCHAR **fields, int count)
{
  if (!g_box)
    return Fail("no box");
  if (!WaitGone(g_box, ParseTimeout(count > 1 ? fields[1] : NULL)))
    return Fail("the box is still open");
  g_box = NULL;
  SucceedEmpty();
}

// owned: how many visible windows the dialog owns right now (boxes, picker).
static BOOL CALLBACK CountOwned(HWND window, LPARAM parameter)
{
  if (BelongsToChild(window) && IsWindowVisible(window) && g_dialog && GetWindow(window, GW_OWNER) == g_dialog)
    (*(int *)parameter)++;
  return TRUE;
}

static void CommandOwned(WCHAR **, int)
{
  int owned = 0;
  EnumWindows(CountOwned, (LPARAM)&owned);
  AnswerBegin("ok");
  AnswerDecimal(owned);
  AnswerSend();
}

// Memory in the installer's process, for messages whose data the system does
// not marshal (BFFM_SETSELECTIONW, TVM_GETITEMW).
static void *RemoteAlloc(size_t bytes)
{
  return VirtualAllocEx(g_child.hProcess, NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static void RemoteFree(void *memory)
{
  if (memory)
    VirtualFreeEx(g_child.hProcess, memory, 0, MEM_RELEASE);
}

// The text of the picker tree's selected item, read through the installer's memory.
static bool PickerSelection(HWND tree, void *remote, WCHAR *text)
{
  HTREEITEM item = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0);
  text[0] = 0;
  if (!item)
    return false;
  TVITEMW query = {};
  query.mask = TVIF_TEXT | TVIF_HANDLE;
  query.hItem = item;
  query.pszText = (WCHAR *)((char *)remote + sizeof query);
  query.cchTextMax = MAX_PATH;
  SIZE_T done = 0;
  if (!WriteProcessMemory(g_child.hProcess, remote, &query, sizeof query, &done))
    return false;
  if (!SendMessageW(tree, TVM_GETITEMW, 0, (LPARAM)remote))
    return false;
  if (!ReadProcessMemory(g_child.hProcess, query.pszText, text, MAX_PATH * sizeof(WCHAR), &done))
    return false;
  text[MAX_PATH - 1] = 0;
  return true;
}

// picker [TIMEOUT]: waits for the folder picker; answers its caption, the
// title text above its tree and the selected item's text.
static void CommandPicker(WCHAR **fields, int count)
{
  if (!g_dialog)
    return Fail("no dialog");
  g_box = WaitForOwnedWindow(true, ParseTimeout(count > 1 ? fields[1] : NULL));
  if (!g_box)
    return Fail("no folder picker");
  WCHAR caption[TEXT_UNITS], title[TEXT_UNITS] = L"";
  WindowText(g_box, caption);
  // The title is the picker's first static text above the tree.
  for (HWND child = GetWindow(g_box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (IsClass(child, L"Static") && IsWindowVisible(child)) {
      WindowText(child, title);
      if (title[0])
        break;
    }
  AnswerBegin("ok");
  AnswerText(caption);
  AnswerText(title);
  AnswerSend();
}

// pick FOLDER: selects FOLDER in the open picker and presses OK. A selection
// sent right after the picker appears can be dropped, so it is sent again
// until the tree's caret shows the folder's display name.
static void CommandPick(WCHAR **fields, int count)
{
  if (!g_box || !IsWindow(g_box) || count < 2)
    return Fail("no folder picker open");
  HWND tree = GetDlgItem(g_box, PICKER_TREE_ID);
  SHFILEINFOW fileInfo = {};
  if (!SHGetFileInfoW(fields[1], 0, &fileInfo, sizeof fileInfo, SHGFI_DISPLAYNAME))
    return Fail("no display name for %ls", fields[1]);
  size_t bytes = 4096;
  void *remote = RemoteAlloc(bytes);
  if (!remote)
    return Fail("VirtualAllocEx failed, error %lu", GetLastError());
  SIZE_T done = 0;
  WCHAR selected[MAX_PATH];
  bool matched = false;
  for (int attempt = 0; attempt < 40 && !matched; attempt++) {
    WriteProcessMemory(g_child.hProcess, remote, fields[1], (wcslen(fields[1]) + 1) * sizeof(WCHAR), &done);
    SendMessageW(g_box, BFFM_SETSELECTIONW, TRUE, (LPARAM)remote);
    DWORD start = GetTickCount();
    while (!matched && GetTickCount() - start < SELECTION_SETTLE_MS) {
      matched = PickerSelection(tree, (char *)remote + 1024, selected) && !wcscmp(selected, fileInfo.szDisplayName);
      if (!matched)
        Sleep(POLL_MS);
    }
  }
  RemoteFree(remote);
  if (!matched)
    return Fail("the picker's selection stays at another item");
  HWND ok = GetDlgItem(g_box, IDOK);
  PostMessageW(ok, BM_CLICK, 0, 0);
  if (!WaitGone(g_box, 10000))
    return Fail("the picker is still open");
  g_box = NULL;
  AnswerBegin("ok");
  AnswerText(selected);
  AnswerSend();
}

// pickcancel: presses Cancel in the open picker.
static void CommandPickCancel(WCHAR **, int)
{
  if (!g_box || !IsWindow(g_box))
    return Fail("no folder picker open");
  PostMessageW(GetDlgItem(g_box, IDCANCEL), BM_CLICK, 0, 0);
  if (!WaitGone(g_box, 10000))
    return Fail("the picker is still open");
  g_box = NULL;
  SucceedEmpty();
}

// winver: the Windows version that programs are told (RtlGetVersion, which no
// manifest changes): major, minor, build; and 1 when this 32-bit program runs
// under WOW64 (on 64-bit Windows), else 0.
static void CommandWindowsVersion(WCHAR **, int)
{
  typedef LONG(WINAPI * GetVersionProc)(OSVERSIONINFOW *);
  GetVersionProc getVersion = (GetVersionProc)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!getVersion || getVersion(&version) != 0)
    return Fail("RtlGetVersion failed");
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  AnswerBegin("ok");
  AnswerDecimal(version.dwMajorVersion);
  AnswerDecimal(version.dwMinorVersion);
  AnswerDecimal(version.dwBuildNumber);
  AnswerDecimal(wow64 ? 1 : 0);
  AnswerSend();
}

// focus: id of the dialog's control with the keyboard focus (0: none of them).
static void CommandFocus(WCHAR **, int)
{
  if (!g_dialog)
    return Fail("no dialog");
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(g_dialog, NULL), &info))
    return Fail("GetGUIThreadInfo failed, error %lu", GetLastError());
  AnswerBegin("ok");
  AnswerDecimal(info.hwndFocus && GetParent(info.hwndFocus) == g_dialog ? (short)GetDlgCtrlID(info.hwndFocus) : 0);
  AnswerSend();
}

// foreground [TIMEOUT]: waits until the installer's newest window (the open
// box, else the dialog) is the foreground window with the focus inside it,
// so that keys typed through the X server reach it; answers the milliseconds
// waited, as "moving" and "captured" do.
static void CommandForeground(WCHAR **fields, int count)
{
  if (!g_dialog)
    return Fail("no dialog");
  HWND wanted = g_box && IsWindow(g_box) ? g_box : g_dialog;
  DWORD timeout = ParseTimeout(count > 1 ? fields[1] : NULL), start = GetTickCount();
  for (;;) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (GetForegroundWindow() == wanted && GetGUIThreadInfo(GetWindowThreadProcessId(wanted, NULL), &info) &&
        info.hwndActive == wanted)
      return AnswerWaited(start);
    if (GetTickCount() - start > timeout)
      return Fail("window %p not in the foreground after %lu ms", (void *)wanted, timeout);
    Sleep(POLL_MS);
  }
}

// moving [TIMEOUT] [WANTED]: waits until the dialog's thread runs the
// system's window-move loop (WANTED 1, the default: after a press that the
// dialog turned into a caption drag) or no longer runs it (WANTED 0).
static void CommandMoving(WCHAR **fields, int count)
{
  if (!g_dialog)
    return Fail("no dialog");
  DWORD timeout = ParseTimeout(count > 1 ? fields[1] : NULL), start = GetTickCount();
  bool wanted = count > 2 ? _wtoi(fields[2]) != 0 : true;
  for (;;) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(g_dialog, NULL), &info) &&
        ((info.flags & GUI_INMOVESIZE) != 0) == wanted)
      return AnswerWaited(start);
    if (GetTickCount() - start > timeout)
      return Fail(wanted ? "no move loop after %lu ms" : "the move loop still runs after %lu ms", timeout);
    Sleep(POLL_MS);
  }
}

// captured [TIMEOUT]: waits until the dialog has captured the mouse (the
// system tracks a press on a caption button that way until the release).
static void CommandCaptured(WCHAR **fields, int count)
{
  if (!g_dialog)
    return Fail("no dialog");
  DWORD timeout = ParseTimeout(count > 1 ? fields[1] : NULL), start = GetTickCount();
  for (;;) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(g_dialog, NULL), &info) && info.hwndCapture == g_dialog)
      return AnswerWaited(start);
    if (GetTickCount() - start > timeout)
      return Fail("no mouse capture after %lu ms", timeout);
    Sleep(POLL_MS);
  }
}

// rect ID: screen rectangle of the dialog (0) or one of its controls.
static void CommandRect(WCHAR **fields, int count)
{
  HWND window = g_dialog && count > 1 ? ControlOf(g_dialog, fields[1]) : NULL;
  RECT area = {-7, -7, -7, -7};
  if (!window || !GetWindowRect(window, &area))
    return Fail("no such window");
  AnswerBegin("ok");
  AnswerDecimal(area.left);
  AnswerDecimal(area.top);
  AnswerDecimal(area.right);
  AnswerDecimal(area.bottom);
  AnswerSend();
}

// hit CODE: a screen point of the dialog where WM_NCHITTEST gives CODE (for
// instance 20, HTCLOSE: the caption's close box).
static void CommandHit(WCHAR **fields, int count)
{
  if (!g_dialog || count < 2)
    return Fail("usage: hit CODE");
  LRESULT wanted = _wtoi(fields[1]);
  RECT area;
  GetWindowRect(g_dialog, &area);
  int height = GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYFRAME) * 2;
  for (int y = area.top; y < area.top + height; y++)
    for (int x = area.right - 1; x > area.left; x--)
      if (SendMessageW(g_dialog, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == wanted) {
        // Aim at the middle of the run of points that give the code.
        int first = x;
        while (first > area.left && SendMessageW(g_dialog, WM_NCHITTEST, 0, MAKELPARAM(first - 1, y)) == wanted)
          first--;
        AnswerBegin("ok");
        AnswerDecimal((first + x) / 2);
        AnswerDecimal(y + 4);
        AnswerSend();
        return;
      }
  Fail("no point with hit-test code %ld", (long)wanted);
}

// exit [TIMEOUT]: waits for the installer's end; answers its exit code.
static void CommandExit(WCHAR **fields, int count)
{
  if (!g_child.hProcess)
    return Fail("nothing started");
  if (WaitForSingleObject(g_child.hProcess, ParseTimeout(count > 1 ? fields[1] : NULL)) != WAIT_OBJECT_0)
    return Fail("the installer still runs");
  DWORD code = 0x7777;
  GetExitCodeProcess(g_child.hProcess, &code);
  AnswerBegin("ok");
  AnswerDecimal((int)code);
  AnswerSend();
}

// running: 1 while the installer runs.
static void CommandRunning(WCHAR **, int)
{
  AnswerBegin("ok");
  AnswerDecimal(ChildRunning() ? 1 : 0);
  AnswerSend();
}

// kill: ends the installer this driver started (clean-up after a failed check).
static void CommandKill(WCHAR **, int)
{
  if (ChildRunning()) {
    TerminateProcess(g_child.hProcess, 0x6B);
    WaitForSingleObject(g_child.hProcess, 5000);
  }
  SucceedEmpty();
}

// watch [TIMEOUT]: while the installer works, looks at the bar and the path
// field as often as it can until a box opens or the installer ends. Answers
// how it ended ("box" or "ended"), the bar's lowest and highest position and
// its last one, how often the bar went back, the number of path changes seen,
// the first and the last path.
static void CommandWatch(WCHAR **fields, int count)
{
  if (!g_dialog)
    return Fail("no dialog");
  DWORD timeout = ParseTimeout(count > 1 ? fields[1] : NULL);
  HWND bar = GetDlgItem(g_dialog, 1002), path = GetDlgItem(g_dialog, 1000);
  int lowest = 0x7FFFFFFF, highest = -1, last = -1, backwards = 0, changes = 0;
  static WCHAR first[TEXT_UNITS], current[TEXT_UNITS], seen[TEXT_UNITS];
  WindowText(path, first);
  wcscpy(seen, first);
  const char *how = "timeout";
  DWORD start = GetTickCount();
  for (;;) {
    if (FindChildWindow(g_dialog, false)) {
      how = "box";
      break;
    }
    if (!ChildRunning()) {
      how = "ended";
      break;
    }
    if (GetTickCount() - start > timeout)
      break;
    DWORD_PTR position = 0;
    if (SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_NORMAL, 1000, &position)) {
      int now = (int)position;
      if (now < last)
        backwards++;
      last = now;
      if (now < lowest)
        lowest = now;
      if (now > highest)
        highest = now;
    }
    WindowText(path, current);
    if (wcscmp(current, seen)) {
      wcscpy(seen, current);
      changes++;
    }
  }
  AnswerBegin("ok\t");
  AnswerRaw(how);
  AnswerDecimal(lowest == 0x7FFFFFFF ? -1 : lowest);
  AnswerDecimal(highest);
  AnswerDecimal(last);
  AnswerDecimal(backwards);
  AnswerDecimal(changes);
  AnswerText(first);
  AnswerText(seen);
  AnswerSend();
}

static bool OpenGameKey(int which, bool create, HKEY *key)
{
  if (create)
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, GAME_KEYS[which], 0, NULL, 0, KEY_ALL_ACCESS, NULL, key, NULL) ==
           ERROR_SUCCESS;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, GAME_KEYS[which], 0, KEY_ALL_ACCESS, key) == ERROR_SUCCESS;
}

// reg key N | reg value N TYPE HEXBYTES | reg clear
//   key: creates game key N (1 or 2) with no value;
//   value: sets its "exe_dir" to the given bytes (so a test decides about
//   the terminating NUL) with the given type;
//   clear: removes both game keys and their parent when empty, in the
//   32-bit and (on 64-bit Windows) the 64-bit view of the registry.
static void CommandRegistry(WCHAR **fields, int count)
{
  if (count >= 2 && !wcscmp(fields[1], L"clear")) {
    static const REGSAM VIEWS[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};
    for (REGSAM view : VIEWS) {
      for (const WCHAR *name : GAME_KEYS)
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, name, view, 0);
      HKEY parent;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, GAME_KEY_PARENT, 0, KEY_READ | view, &parent) == ERROR_SUCCESS) {
        DWORD subkeys = 1, values = 1;
        RegQueryInfoKeyW(parent, NULL, NULL, NULL, &subkeys, NULL, NULL, &values, NULL, NULL, NULL, NULL);
        RegCloseKey(parent);
        if (!subkeys && !values)
          RegDeleteKeyExW(HKEY_LOCAL_MACHINE, GAME_KEY_PARENT, view, 0);
      }
    }
    return SucceedEmpty();
  }
  if (count < 3)
    return Fail("usage: reg key N | reg value N TYPE HEX | reg clear");
  int which = _wtoi(fields[2]) - 1;
  if (which < 0 || which > 1)
    return Fail("no game key %ls", fields[2]);
  HKEY key;
  if (!OpenGameKey(which, true, &key))
    return Fail("RegCreateKeyExW failed");
  LONG status = ERROR_SUCCESS;
  if (!wcscmp(fields[1], L"value") && count >= 5) {
    static BYTE data[4096];
    size_t length = wcslen(fields[4]) / 2;
    for (size_t i = 0; i < length && i < sizeof data; i++) {
      WCHAR pair[3] = {fields[4][2 * i], fields[4][2 * i + 1], 0};
      data[i] = (BYTE)wcstoul(pair, NULL, 16);
    }
    status = RegSetValueExW(key, L"exe_dir", 0, wcstoul(fields[3], NULL, 0), data, (DWORD)length);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    return Fail("RegSetValueExW failed, error %ld", status);
  SucceedEmpty();
}

// link FILE: reads a shell link back through IShellLinkW. Answers the raw
// target path, whether it holds an item list, the arguments, working folder,
// description, icon location and index, hot key and show command.
static void CommandLink(WCHAR **fields, int count)
{
  if (count < 2)
    return Fail("usage: link FILE");
  IShellLinkW *link = NULL;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void **)&link);
  if (FAILED(result))
    return Fail("CoCreateInstance failed, 0x%08lX", result);
  IPersistFile *file = NULL;
  result = link->QueryInterface(IID_IPersistFile, (void **)&file);
  if (FAILED(result)) {
    link->Release();
    return Fail("QueryInterface failed, 0x%08lX", result);
  }
  result = file->Load(fields[1], STGM_READ);
  if (FAILED(result)) {
    file->Release();
    link->Release();
    return Fail("Load failed, 0x%08lX", result);
  }
  static WCHAR path[TEXT_UNITS], arguments[TEXT_UNITS], folder[TEXT_UNITS], description[TEXT_UNITS], icon[TEXT_UNITS];
  wcscpy(path, L"?");
  wcscpy(arguments, L"?");
  wcscpy(folder, L"?");
  wcscpy(description, L"?");
  wcscpy(icon, L"?");
  int iconIndex = -7;
  WORD hotKey = 0x7777;
  int showCommand = -7;
  PIDLIST_ABSOLUTE items = NULL;
  link->GetPath(path, TEXT_UNITS, NULL, SLGP_RAWPATH);
  link->GetArguments(arguments, TEXT_UNITS);
  link->GetWorkingDirectory(folder, TEXT_UNITS);
  link->GetDescription(description, TEXT_UNITS);
  link->GetIconLocation(icon, TEXT_UNITS, &iconIndex);
  link->GetHotkey(&hotKey);
  link->GetShowCmd(&showCommand);
  bool hasItems = SUCCEEDED(link->GetIDList(&items)) && items;
  if (items)
    CoTaskMemFree(items);
  file->Release();
  link->Release();
  AnswerBegin("ok");
  AnswerText(path);
  AnswerDecimal(hasItems ? 1 : 0);
  AnswerText(arguments);
  AnswerText(folder);
  AnswerText(description);
  AnswerText(icon);
  AnswerDecimal(iconIndex);
  AnswerDecimal(hotKey);
  AnswerDecimal(showCommand);
  AnswerSend();
}

// Moves the driver's thread to desktop NAME and starts the installers there:
// Wine shows a desktop whose name has a size under
// HKCU\Software\Wine\Explorer\Desktops as a virtual desktop, where message
// boxes react to input at once (on a bare X server each takes about 2 s).
// Must run before the thread owns any window, so before COM starts.
static bool UseDesktop(const WCHAR *name)
{
  HKEY sizes;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, DESKTOP_SIZES_KEY, 0, NULL, 0, KEY_SET_VALUE, NULL, &sizes, NULL) ==
      ERROR_SUCCESS) {
    RegSetValueExW(sizes, name, 0, REG_SZ, (const BYTE *)VIRTUAL_DESKTOP_SIZE, sizeof VIRTUAL_DESKTOP_SIZE);
    RegCloseKey(sizes);
  }
  HDESK desktop = CreateDesktopW(name, NULL, NULL, 0, GENERIC_ALL, NULL);
  if (!desktop || !SetThreadDesktop(desktop))
    return false;
  _snwprintf(g_desktop, 64, L"%ls", name);
  g_desktop[63] = 0;
  return true;
}

// Timed looks for the benchmark, which polls faster than the scenarios do.
static const DWORD BENCH_POLL_MS = 1;

static double MillisecondsSince(const LARGE_INTEGER &then)
{
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)(now.QuadPart - then.QuadPart) * 1000.0 / (double)frequency.QuadPart;
}

static void AnswerMilliseconds(double value)
{
  char field[32];
  snprintf(field, sizeof field, "\t%.1f", value);
  AnswerRaw(field);
}

// shown [TIMEOUT]: like "dialog", and answers the milliseconds from
// CreateProcessW to the dialog being visible.
static void CommandShown(WCHAR **fields, int count)
{
  if (!AwaitDialog(count > 1 ? fields[1] : NULL, BENCH_POLL_MS))
    return;
  AnswerBegin("ok");
  AnswerMilliseconds(MillisecondsSince(g_startedAt));
  AnswerSend();
}

// A digest of what the screen shows in a rectangle right now (FNV-1a over
// the pixels), or 0 when it could not be read.
static unsigned long long ScreenDigest(const RECT &area)
{
  int width = area.right - area.left, height = area.bottom - area.top;
  if (width <= 0 || height <= 0)
    return 0;
  HDC screen = GetDC(NULL);
  HDC memory = CreateCompatibleDC(screen);
  void *bits = NULL;
  HBITMAP copy = TopDownDib(memory, width, height, &bits);
  unsigned long long digest = 0;
  if (copy) {
    HGDIOBJ old = SelectObject(memory, copy);
    if (BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY)) {
      GdiFlush();
      digest = 0xCBF29CE484222325ull;
      const unsigned char *p = (const unsigned char *)bits;
      for (int i = 0; i < width * height * 4; i++) {
        digest ^= p[i];
        digest *= 0x100000001B3ull;
      }
    }
    SelectObject(memory, old);
    DeleteObject(copy);
  }
  DeleteDC(memory);
  ReleaseDC(NULL, screen);
  return digest;
}

// painted [TIMEOUT] [SETTLE]: waits for the dialog like "shown", then looks
// at its area of the screen until the picture there has stayed the same for
// SETTLE milliseconds (default 500). Answers the milliseconds from
// CreateProcessW to the dialog being visible and to the first look that
// showed what the screen then kept: the window fully drawn. Works for any
// unowned #32770 of the child, a message box too.
static void CommandPainted(WCHAR **fields, int count)
{
  if (!AwaitDialog(count > 1 ? fields[1] : NULL, BENCH_POLL_MS))
    return;
  double visible = MillisecondsSince(g_startedAt);
  DWORD settle = count > 2 && *fields[2] ? wcstoul(fields[2], NULL, 10) : 500;
  RECT area;
  if (!GetWindowRect(g_dialog, &area))
    return Fail("GetWindowRect failed, error %lu", GetLastError());
  unsigned long long kept = ScreenDigest(area);
  double keptSince = MillisecondsSince(g_startedAt);
  for (;;) {
    Sleep(BENCH_POLL_MS);
    unsigned long long now = ScreenDigest(area);
    double at = MillisecondsSince(g_startedAt);
    if (now != kept) {
      kept = now;
      keptSince = at;
    } else if (at - keptSince >= settle) {
      break;
    }
    if (at > 60000)
      return Fail("the dialog's area did not settle");
  }
  AnswerBegin("ok");
  AnswerMilliseconds(visible);
  AnswerMilliseconds(keptSince);
  AnswerSend();
}

// shows ID: a digest (hexadecimal) of what the screen shows of a control of
// the dialog (ID 0: the dialog itself), to see whether it has been drawn anew.
static void CommandShows(WCHAR **fields, int count)
{
  HWND window = g_dialog && count > 1 ? ControlOf(g_dialog, fields[1]) : NULL;
  RECT area = {-7, -7, -7, -7};
  if (!window || !GetWindowRect(window, &area))
    return Fail("no such window");
  unsigned long long digest = ScreenDigest(area);
  if (!digest)
    return Fail("the screen could not be read");
  AnswerBegin("ok");
  AnswerNumber("%016llX", digest);
  AnswerSend();
}

// bar MESSAGE WPARAM LPARAM: posts a message to the progress bar, as the
// worker posts its positions (numbers in C notation).
static void CommandBar(WCHAR **fields, int count)
{
  HWND bar = g_dialog ? GetDlgItem(g_dialog, IDC_PROGRESS_ID) : NULL;
  if (!bar || count < 4)
    return Fail("usage: bar MESSAGE WPARAM LPARAM (with a dialog)");
  if (!PostMessageW(bar, (UINT)wcstoul(fields[1], NULL, 0), (WPARAM)wcstoul(fields[2], NULL, 0),
                    (LPARAM)wcstol(fields[3], NULL, 0)))
    return Fail("PostMessageW failed, error %lu", GetLastError());
  SucceedEmpty();
}

// marquee ON: turns the progress bar's marquee style and animation on (1) or
// off (0). The bar runs the animation on a timer of its own window.
static void CommandMarquee(WCHAR **fields, int count)
{
  HWND bar = g_dialog ? GetDlgItem(g_dialog, IDC_PROGRESS_ID) : NULL;
  if (!bar || count < 2)
    return Fail("usage: marquee 1|0 (with a dialog)");
  bool on = _wtoi(fields[1]) != 0;
  LONG style = GetWindowLongW(bar, GWL_STYLE);
  SetWindowLongW(bar, GWL_STYLE, on ? style | PBS_MARQUEE : style & ~PBS_MARQUEE);
  SendMessageW(bar, PBM_SETMARQUEE, on, MARQUEE_PERIOD_MS);
  InvalidateRect(bar, NULL, TRUE);
  SucceedEmpty();
}

// timed ID [TIMEOUT]: posts BM_CLICK to a control and waits for a message box
// of the dialog. Answers the milliseconds from the click to the box, the box's
// text, the installer's peak working set, the most private bytes seen while
// waiting (Wine reports the current resident anonymous memory as both the
// private bytes and their "peak", so the peak is sampled here) and the
// private bytes at the click.
static void CommandTimed(WCHAR **fields, int count)
{
  HWND control = g_dialog && count > 1 ? ControlOf(g_dialog, fields[1]) : NULL;
  if (!control || control == g_dialog)
    return Fail("no such control");
  DWORD timeout = ParseTimeout(count > 2 ? fields[2] : NULL);
  LARGE_INTEGER clicked;
  QueryPerformanceCounter(&clicked);
  if (!PostMessageW(control, BM_CLICK, 0, 0))
    return Fail("PostMessageW failed, error %lu", GetLastError());
  SIZE_T privatePeak = 0;
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  SIZE_T privateAtClick = GetProcessMemoryInfo(g_child.hProcess, &memory, sizeof memory) ? memory.PagefileUsage : 0;
  DWORD start = GetTickCount();
  for (;;) {
    g_box = FindChildWindow(g_dialog, false);
    double elapsed = MillisecondsSince(clicked);
    if (GetProcessMemoryInfo(g_child.hProcess, &memory, sizeof memory) && memory.PagefileUsage > privatePeak)
      privatePeak = memory.PagefileUsage;
    if (g_box) {
      WCHAR text[TEXT_UNITS];
      HWND textWindow = GetDlgItem(g_box, BOX_TEXT_ID);
      text[0] = 0;
      if (textWindow)
        WindowText(textWindow, text);
      AnswerBegin("ok");
      AnswerMilliseconds(elapsed);
      AnswerText(text);
      AnswerNumber("%llu", memory.PeakWorkingSetSize);
      AnswerNumber("%llu", privatePeak);
      AnswerNumber("%llu", privateAtClick);
      return AnswerSend();
    }
    if (!ChildRunning())
      return Fail("the installer ended");
    if (GetTickCount() - start > timeout)
      return Fail("no message box after %lu ms", timeout);
    Sleep(BENCH_POLL_MS);
  }
}

// cd FOLDER: the driver's current folder, which the installers it starts
// inherit (a relative target folder resolves against it).
static void CommandChangeFolder(WCHAR **fields, int count)
{
  if (count < 2)
    return Fail("usage: cd FOLDER");
  if (!SetCurrentDirectoryW(fields[1]))
    return Fail("SetCurrentDirectoryW failed, error %lu", GetLastError());
  WCHAR folder[TEXT_UNITS] = L"?";
  GetCurrentDirectoryW(TEXT_UNITS, folder);
  AnswerBegin("ok");
  AnswerText(folder);
  AnswerSend();
}

// top: what the dialog owns on top right now, without waiting and without
// changing the box the other commands work on: "box" and its text, "picker",
// or "none".
static void CommandTop(WCHAR **, int)
{
  if (!g_dialog)
    return Fail("no dialog");
  HWND box = FindChildWindow(g_dialog, false);
  AnswerBegin("ok\t");
  if (box) {
    WCHAR text[TEXT_UNITS] = L"";
    HWND textWindow = GetDlgItem(box, BOX_TEXT_ID);
    if (textWindow)
      WindowText(textWindow, text);
    AnswerRaw("box");
    AnswerText(text);
  } else {
    AnswerRaw(FindChildWindow(g_dialog, true) ? "picker" : "none");
  }
  AnswerSend();
}

// Volume and file index of a file, which any spelling of its path shares.
static bool FileIdentity(const WCHAR *path, BY_HANDLE_FILE_INFORMATION *info)
{
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool known = GetFileInformationByHandle(file, info) != 0;
  CloseHandle(file);
  return known;
}

// same A B: 1 when paths A and B name one existing file (a short, relative or
// differently spelled path against the long one), 0 when not; -1 when A
// names nothing, -2 when B does.
static void CommandSame(WCHAR **fields, int count)
{
  if (count < 3)
    return Fail("usage: same A B");
  BY_HANDLE_FILE_INFORMATION a, b;
  memset(&a, 0x55, sizeof a);
  memset(&b, 0xAA, sizeof b);
  int same = !FileIdentity(fields[1], &a) ? -1
             : !FileIdentity(fields[2], &b)
                 ? -2
                 : a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                       a.nFileIndexLow == b.nFileIndexLow;
  AnswerBegin("ok");
  AnswerDecimal(same);
  AnswerSend();
}

// Parses one command line in place into tab-separated fields.
static int SplitFields(WCHAR *line, WCHAR **fields, int capacity)
{
  int count = 0;
  WCHAR *start = line;
  for (WCHAR *p = line;; p++) {
    if (*p == L'\t' || *p == 0) {
      bool end = *p == 0;
      *p = 0;
      if (count < capacity)
        fields[count++] = start;
      start = p + 1;
      if (end)
        break;
    }
  }
  return count;
}

// A command's name and handler.
struct Command {
  const WCHAR *name;
  void (*run)(WCHAR **fields, int count);
};

static const Command COMMANDS[] = {
    {L"start", CommandStart},
    {L"dialog", CommandDialog},
    {L"window", CommandWindow},
    {L"children", CommandChildren},
    {L"progress", CommandProgress},
    {L"checked", CommandChecked},
    {L"click", CommandClick},
    {L"post", CommandPost},
    {L"box", CommandBox},
    {L"answer", CommandAnswer},
    {L"gone", CommandGone},
    {L"owned", CommandOwned},
    {L"picker", CommandPicker},
    {L"pick", CommandPick},
    {L"rect", CommandRect},
    {L"hit", CommandHit},
    {L"exit", CommandExit},
    {L"running", CommandRunning},
    {L"kill", CommandKill},
    {L"watch", CommandWatch},
    {L"reg", CommandRegistry},
    {L"link", CommandLink},
    {L"pickcancel", CommandPickCancel},
    {L"focus", CommandFocus},
    {L"winver", CommandWindowsVersion},
    {L"moving", CommandMoving},
    {L"foreground", CommandForeground},
    {L"captured", CommandCaptured},
    {L"shown", CommandShown},
    {L"timed", CommandTimed},
    {L"painted", CommandPainted},
    {L"shows", CommandShows},
    {L"bar", CommandBar},
    {L"marquee", CommandMarquee},
    {L"cd", CommandChangeFolder},
    {L"same", CommandSame},
    {L"top", CommandTop},
};

// dialog_driver [DESKTOP]
int wmain(int argc, WCHAR **argv)
{
  if (argc > 1 && !UseDesktop(argv[1])) {
    Fail("cannot use desktop %ls, error %lu", argv[1], GetLastError());
    return 1;
  }
  // Answers end in a bare LF; text mode would turn it into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  CoInitialize(NULL);
  static char line[16384];
  static WCHAR wide[16384];
  while (fgets(line, sizeof line, stdin)) {
    size_t length = strlen(line);
    while (length && (line[length - 1] == '\n' || line[length - 1] == '\r'))
      line[--length] = 0;
    if (!length)
      continue;
    if (!MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 16384)) {
      Fail("the command is not UTF-8");
      continue;
    }
    WCHAR *fields[8];
    int count = SplitFields(wide, fields, 8);
    if (!wcscmp(fields[0], L"quit"))
      break;
    const Command *found = NULL;
    for (const Command &command : COMMANDS)
      if (!wcscmp(command.name, fields[0]))
        found = &command;
    if (found)
      found->run(fields, count);
    else
      Fail("unknown command %ls", fields[0]);
  }
  if (ChildRunning())
    TerminateProcess(g_child.hProcess, 0x6B);
  if (g_desktop[0])
    RegDeleteKeyValueW(HKEY_CURRENT_USER, DESKTOP_SIZES_KEY, g_desktop);
  return 0;
}
