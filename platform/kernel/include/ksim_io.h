// Simulation control of the kernel stand-in's work queue and of a user requestor's file rights, for tests
// and the host program (beside ksim.h). Driver code never includes this.
#pragma once

#include "ntddk.h"

EXTERN_C_START

// Work items: how many system worker threads run them (1..16, default 1) and, with a non-zero seed, a queue
// that hands out its entries in a random order drawn from that seed (0: first in, first out, the default).
// Takes effect with the first work item after the next KsimReset and stays until changed.
VOID KsimSetWorkQueue(ULONG Workers, ULONG ShuffleSeed);

// What a user-mode requestor may do with a file or folder and everything below it (GENERIC_READ,
// GENERIC_WRITE, GENERIC_ALL or 0), checked when a driver opens with OBJ_FORCE_ACCESS_CHECK while the current
// process is a user process; the longest matching path counts. Without a rule, "\SystemRoot\..." is
// read-only for users and every other path is theirs. Cleared at each reset.
VOID KsimSetUserFileAccess(PCWSTR KernelPath, ACCESS_MASK Granted);

EXTERN_C_END
