// Stands in for the installer dialog while the extraction worker runs: a
// window with the path field and a real progress bar that records everything
// the worker sends or posts, in order. Packed with a payload like the real
// stub, it unpacks its own payload.
//
//   case.exe TARGET_FOLDER LOG_FILE
//
// The log has one line per event, UTF-8, fields separated by tabs:
//   path <sent|posted> <text>     the path field's text was set
//   pos <sent|posted> <wParam> <lParam>
//   result <wParam> <lParam>      WM_INSTALL_RESULT
//   size <wParam> <lParam>        WM_PACKAGE_SIZE_ERROR
//   ended <exit code> <bytes read from files> <peak private bytes> <worker microseconds>
//   block <bytes>                 (bench build) one block-sized allocation
//   heap-peak <bytes>             (bench build) most bytes held in malloc blocks at once
// Anything that reaches the window after the final message still appears.
//
// The speed build (WORKER_HOST_PLAIN_WINDOWS) is the worker without a dialog,
// for the benchmark: the path field and the bar are plain windows that only
// take the texts and positions sent or posted to them, and nothing but the
// final message and the end are recorded.
#include <windows.h>
#include <commctrl.h>
#include <process.h>
#include <psapi.h>
#include <shellapi.h>
#include <malloc.h>
#include <stdio.h>

#include "../../package/installer_shared.h"
#include "../../package/worker_gate.h"
#include "../../resources/resource_ids.h"

// The recorded events, UTF-8, one per line.
static char *g_log;
// Capacity of g_log.
static const size_t LOG_CAPACITY = 1 << 20;
// Bytes used in g_log.
static size_t g_logUsed;
// Final messages received so far.
static int g_finalMessages;
// The path field's and the progress bar's own window procedures.
static WNDPROC g_editProc, g_progressProc;

#ifdef WORKER_HOST_COUNT_BLOCKS
// Allocations of at least BLOCK_ALLOCATION_MIN bytes: the decoder's block buffers.
static const size_t BLOCK_ALLOCATION_MIN = 1 << 20;
// Sizes of those allocations, in order, and how many there were.
static size_t g_blockAllocations[256];
static volatile LONG g_blockAllocationCount;
// Bytes held in malloc blocks now, and the most held at once.
static volatile LONG g_heapBytes, g_heapPeak;

extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *block);
extern "C" void *__wrap_malloc(size_t size)
{
  if (size >= BLOCK_ALLOCATION_MIN) {
    LONG index = InterlockedIncrement(&g_blockAllocationCount) - 1;
    if (index < 256)
      g_blockAllocations[index] = size;
  }
  void *block = __real_malloc(size);
  if (block) {
    LONG now = InterlockedExchangeAdd(&g_heapBytes, (LONG)_msize(block)) + (LONG)_msize(block);
    for (LONG peak = g_heapPeak; now > peak; peak = g_heapPeak)
      InterlockedCompareExchange(&g_heapPeak, now, peak);
  }
  return block;
}

extern "C" void __wrap_free(void *block)
{
  if (block)
    InterlockedExchangeAdd(&g_heapBytes, -(LONG)_msize(block));
  __real_free(block);
}
#endif

static void Record(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int written = vsnprintf(g_log + g_logUsed, LOG_CAPACITY - g_logUsed, format, args);
  va_end(args);
  if (written > 0 && g_logUsed + written < LOG_CAPACITY)
    g_logUsed += written;
}

static const char *HowDelivered(void)
{
  return InSendMessage() ? "sent" : "posted";
}

static LRESULT CALLBACK PathFieldProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
#ifdef WORKER_HOST_PLAIN_WINDOWS
  return DefWindowProcW(window, message, wParam, lParam);
#endif
  if (message == WM_SETTEXT) {
    char text[4 * TARGET_PATH_UNITS];
    int length = WideCharToMultiByte(CP_UTF8, 0, (const WCHAR *)lParam, -1, text, sizeof text, NULL, NULL);
    Record("path\t%s\t%s\n", HowDelivered(), length > 0 ? text : "?");
  }
  return CallWindowProcW(g_editProc, window, message, wParam, lParam);
}

static LRESULT CALLBACK ProgressBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
#ifdef WORKER_HOST_PLAIN_WINDOWS
  return DefWindowProcW(window, message, wParam, lParam);
#endif
  if (message == PBM_SETPOS)
    Record("pos\t%s\t%u\t%ld\n", HowDelivered(), (unsigned)wParam, (long)lParam);
  return CallWindowProcW(g_progressProc, window, message, wParam, lParam);
}

static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == WM_INSTALL_RESULT || message == WM_PACKAGE_SIZE_ERROR) {
    Record("%s\t%u\t%ld\n", message == WM_INSTALL_RESULT ? "result" : "size", (unsigned)wParam, (long)lParam);
    g_finalMessages++;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

static HWND CreateHostWindows(HINSTANCE instance)
{
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = HostWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"WorkerHost";
  RegisterClassW(&windowClass);
  HWND host = CreateWindowExW(0, L"WorkerHost", L"worker host", WS_OVERLAPPEDWINDOW, 0, 0, 600, 120, NULL, NULL,
                              instance, NULL);
  HWND path = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 500, 20, host,
                              (HMENU)IDC_PATH, instance, NULL);
  HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 0, 30, 500, 20, host,
                             (HMENU)IDC_PROGRESS, instance, NULL);
  if (!host || !path || !bar)
    return NULL;
  SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, PROGRESS_SCALE));
  g_editProc = (WNDPROC)SetWindowLongPtrW(path, GWLP_WNDPROC, (LONG_PTR)PathFieldProc);
  g_progressProc = (WNDPROC)SetWindowLongPtrW(bar, GWLP_WNDPROC, (LONG_PTR)ProgressBarProc);
  g_progressBar = bar;
  return host;
}

static void DispatchWaiting(void)
{
  MSG message;
  while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
  int argc = 0;
  WCHAR **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 3 || lstrlenW(argv[1]) > TARGET_FOLDER_MAX_UNITS)
    return 2;
  lstrcpyW(g_targetPath, argv[1]);
  g_log = (char *)HeapAlloc(GetProcessHeap(), 0, LOG_CAPACITY);
  InitCommonControls();
  g_dialog = CreateHostWindows(instance);
  if (!g_dialog)
    return 3;

  WorkerGate_Reset();
  LARGE_INTEGER frequency, started, ended;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  HANDLE worker = (HANDLE)_beginthreadex(NULL, 0, ExtractThreadProc, NULL, 0, NULL);
  if (!worker)
    return 4;
  // Keep carrying out the worker's sent messages until it has ended, then
  // take whatever it posted.
  for (;;) {
    DWORD woke = MsgWaitForMultipleObjects(1, &worker, FALSE, INFINITE, QS_ALLINPUT);
    DispatchWaiting();
    if (woke == WAIT_OBJECT_0)
      break;
  }
  QueryPerformanceCounter(&ended);
  DispatchWaiting();

  DWORD exitCode = 0xDEADBEEF;
  GetExitCodeThread(worker, &exitCode);
  IO_COUNTERS io = {};
  GetProcessIoCounters(GetCurrentProcess(), &io);
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  Record("ended\t%lu\t%llu\t%lu\t%llu\n", exitCode, (unsigned long long)io.ReadTransferCount,
         (unsigned long)memory.PeakPagefileUsage,
         (unsigned long long)((ended.QuadPart - started.QuadPart) * 1000000 / frequency.QuadPart));
#ifdef WORKER_HOST_COUNT_BLOCKS
  for (LONG k = 0; k < g_blockAllocationCount && k < 256; k++)
    Record("block\t%lu\n", (unsigned long)g_blockAllocations[k]);
  Record("heap-peak\t%ld\n", g_heapPeak);
#endif

  HANDLE log = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE)
    return 5;
  DWORD written = 0;
  WriteFile(log, g_log, (DWORD)g_logUsed, &written, NULL);
  CloseHandle(log);
  return g_finalMessages == 1 ? 0 : 6;
}
