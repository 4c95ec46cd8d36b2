#include "worker_gate.h"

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
// windows; posted messages stay queued for the dialog's own loop.
static void WaitHandlingSentMessages(HANDLE first, HANDLE second)
{
  HANDLE handles[2] = {first, second};
  DWORD count = second ? 2 : 1;
  for (;;) {
    DWORD woke = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_SENDMESSAGE);
    if (woke != WAIT_OBJECT_0 + count)
      return;
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void WorkerGate_Pause(HANDLE worker)
{
  ResetEvent(g_gateParked);
  InterlockedExchange(&g_gateState, GATE_PAUSED);
  WaitHandlingSentMessages(worker, g_gateParked);
}

void WorkerGate_Resume(void)
{
  InterlockedExchange(&g_gateState, GATE_OPEN);
  SetEvent(g_gateWake);
}

void WorkerGate_Stop(HANDLE worker)
{
  InterlockedExchange(&g_gateState, GATE_STOPPED);
  SetEvent(g_gateWake);
  WaitHandlingSentMessages(worker, NULL);
}
