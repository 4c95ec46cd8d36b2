// Cooperative pause and stop of the extraction worker. The worker passes the
// gate before each step that touches the package, the disk or the dialog,
// holding no lock there, so a paused or stopped worker never leaves the heap,
// the loader or a window locked for the dialog's thread.
#pragma once

#include <windows.h>

// Worker side: TRUE to go on; FALSE once the worker is to end at once,
// writing, showing and posting nothing more. Waits while paused.
BOOL WorkerGate_Pass(void);

// Dialog side. Open the gate for a new worker.
void WorkerGate_Reset(void);
// Close the gate and return once the worker waits at it or has ended (TRUE),
// or once timeout milliseconds have passed (FALSE: it is still on its way to
// its next gate, which it does not pass). Keeps handling messages that the
// worker sends meanwhile (its path display).
BOOL WorkerGate_Pause(HANDLE worker, DWORD timeout);
// Let a paused worker go on exactly where it stopped (or where it is: one
// that has not reached its gate yet passes it).
void WorkerGate_Resume(void);
// Make the worker end at its gate; TRUE once it has ended, FALSE when it
// still runs after timeout milliseconds (it ends at its next gate).
BOOL WorkerGate_Stop(HANDLE worker, DWORD timeout);
