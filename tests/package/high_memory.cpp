// Linked into a worker host to run the worker with its memory above 2 GiB,
// as a large-address-aware installer's memory may be. Before the host's
// main, every free piece of the address space below 2 GiB is reserved and a
// heap of its own is made, which can then only take its memory from above;
// every malloc of the host, the worker and the decoder is served from that
// heap. At exit the host writes to the file named by HIGH_MEMORY_LOG:
//   high-memory <reserved MiB below 2 GiB> <blocks served> <lowest> <highest end>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *block);

// The first address a 32-bit process without large-address awareness cannot use.
static const ULONG_PTR TWO_GIB = 0x80000000u;
// The heap above 2 GiB, made once the space below is taken.
static HANDLE g_highHeap;
// Megabytes reserved below 2 GiB.
static unsigned g_reservedMiB;
// Blocks served from g_highHeap, and the lowest address and highest end among them.
static volatile LONG g_blocksServed;
static volatile LONG g_lowest = (LONG)0xFFFFFFFFu, g_highestEnd;

static void ReserveBelowTwoGiB(void)
{
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  ULONG_PTR granularity = system.dwAllocationGranularity;
  for (ULONG_PTR at = (ULONG_PTR)system.lpMinimumApplicationAddress; at < TWO_GIB;) {
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery((void *)at, &region, sizeof region))
      break;
    ULONG_PTR end = (ULONG_PTR)region.BaseAddress + region.RegionSize;
    if (end > TWO_GIB)
      end = TWO_GIB;
    ULONG_PTR start = (at + granularity - 1) & ~(granularity - 1);
    if (region.State == MEM_FREE && start < end && VirtualAlloc((void *)start, end - start, MEM_RESERVE, PAGE_NOACCESS))
      g_reservedMiB += (unsigned)((end - start) >> 20);
    at = (ULONG_PTR)region.BaseAddress + region.RegionSize;
  }
}

static void WriteHighMemoryLog(void)
{
  char path[MAX_PATH];
  if (!GetEnvironmentVariableA("HIGH_MEMORY_LOG", path, sizeof path))
    return;
  FILE *log = fopen(path, "w");
  if (!log)
    return;
  fprintf(log, "high-memory\t%u\t%ld\t0x%08lx\t0x%08lx\n", g_reservedMiB, g_blocksServed,
          (unsigned long)(ULONG)g_lowest, (unsigned long)(ULONG)g_highestEnd);
  fclose(log);
}

static int SetUpHighMemory(void)
{
  ReserveBelowTwoGiB();
  g_highHeap = HeapCreate(0, 0, 0);
  atexit(WriteHighMemoryLog);
  return 0;
}

// Runs before main, with the C runtime already set up.
static int g_setUp = SetUpHighMemory();

extern "C" void *__wrap_malloc(size_t size)
{
  if (!g_highHeap)
    return __real_malloc(size);
  void *block = HeapAlloc(g_highHeap, 0, size ? size : 1);
  if (block) {
    InterlockedIncrement(&g_blocksServed);
    // The host's thread and the worker's allocate at the same time.
    LONG low = (LONG)(ULONG_PTR)block, end = (LONG)((ULONG_PTR)block + size);
    for (LONG seen = g_lowest; (ULONG)low < (ULONG)seen; seen = g_lowest)
      InterlockedCompareExchange(&g_lowest, low, seen);
    for (LONG seen = g_highestEnd; (ULONG)end > (ULONG)seen; seen = g_highestEnd)
      InterlockedCompareExchange(&g_highestEnd, end, seen);
  }
  return block;
}

extern "C" void __wrap_free(void *block)
{
  if (block && g_highHeap && HeapValidate(g_highHeap, 0, block))
    HeapFree(g_highHeap, 0, block);
  else
    __real_free(block);
}
