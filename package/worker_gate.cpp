#include "worker_gate.h"

extern "C" {
#include "7zCrc.h"
}

enum GateState { GATE_OPEN = 0, GATE_PAUSED = 1, GATE_STOPPED = 2 };

// What the worker is to do at its next gate (a GateState).
static volatile LONG g_gateState;
// Auto-reset event that wakes a worker waiting at the gate.
static HANDLE g_gateWake;
// Manual-reset event set by the worker once it waits at the closed gate.
static HANDLE g_gateParked;

BOOL WorkerGate_Pass(void)
{
  for (;;) {
    LONG state = InterlockedCompareExchange(&g_gateState, 0, 0);
    if (state == GATE_OPEN)
      return TRUE;
    if (state == GATE_STOPPED)
      return FALSE;
    SetEvent(g_gateParked);
    WaitForSingleObject(g_gateWake, INFINITE);
  }
}

void WorkerGate_Reset(void)
{
  if (!g_gateWake)
    g_gateWake = CreateEventW(NULL, FALSE, FALSE, NULL);
  if (!g_gateParked)
    g_gateParked = CreateEventW(NULL, TRUE, FALSE, NULL);
  ResetEvent(g_gateWake);
  ResetEvent(g_gateParked);
  InterlockedExchange(&g_gateState, GATE_OPEN);
}

// Waits for either handle while carrying out messages sent to this thread's
// windows; posted messages stay queued for the dialog's own loop. FALSE when
// the time ran out first.
static BOOL WaitHandlingSentMessages(HANDLE first, HANDLE second, DWORD timeout)
{
  HANDLE handles[2] = {first, second};
  DWORD count = second ? 2 : 1;
  DWORD start = GetTickCount();
  for (;;) {
    DWORD elapsed = GetTickCount() - start;
    DWORD left = timeout == INFINITE ? INFINITE : (elapsed < timeout ? timeout - elapsed : 0);
    DWORD woke = MsgWaitForMultipleObjects(count, handles, FALSE, left, QS_SENDMESSAGE);
    if (woke == WAIT_TIMEOUT)
      return FALSE;
    if (woke != WAIT_OBJECT_0 + count)
      return TRUE;
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

BOOL WorkerGate_Pause(HANDLE worker, DWORD timeout)
{
  ResetEvent(g_gateParked);
  InterlockedExchange(&g_gateState, GATE_PAUSED);
  return WaitHandlingSentMessages(worker, g_gateParked, timeout);
}

void WorkerGate_Resume(void)
{
  InterlockedExchange(&g_gateState, GATE_OPEN);
  SetEvent(g_gateWake);
}

BOOL WorkerGate_Stop(HANDLE worker, DWORD timeout)
{
  InterlockedExchange(&g_gateState, GATE_STOPPED);
  SetEvent(g_gateWake);
  return WaitHandlingSentMessages(worker, NULL, timeout);
}

// Bytes summed between two gates: a millisecond or two.
enum { CRC_PIECE_BYTES = 4 << 20 };

// The decoder checks a whole block's CRC (and each item's) in one call; on a
// block of hundreds of MB that would be a long stretch in which a pause or a
// stop waits. The link sends the decoder's calls of CrcCalc here
// (-Wl,--wrap=CrcCalc, set by this library), which sums the same bytes in
// pieces with the gate between them. It lives in this file, which every
// worker links, so the static library always provides it.
extern "C" UInt32 MY_FAST_CALL __wrap_CrcCalc(const void *data, size_t size)
{
  const Byte *bytes = (const Byte *)data;
  UInt32 crc = CRC_INIT_VAL;
  while (size > CRC_PIECE_BYTES) {
    crc = CrcUpdate(crc, bytes, CRC_PIECE_BYTES);
    bytes += CRC_PIECE_BYTES;
    size -= CRC_PIECE_BYTES;
    // A stopped worker writes nothing more: what the sum says no longer matters.
    if (!WorkerGate_Pass())
      return 0;
  }
  return CRC_GET_DIGEST(CrcUpdate(crc, bytes, size));
}
