// Processor clock: the time-stamp counter against the performance counter over a 100 ms wait.

#include <ntddk.h>

#include "CpuIdentification.h"

namespace
{

// Attempts before giving up on counters that never advance or keep going backwards.
constexpr int kMaxClockAttempts = 8;

} // namespace

unsigned long long MeasureCpuClock()
{
    PAGED_CODE();

    const CPU_INSTRUCTIONS* pCpu = GetCpuInstructions();
    for (int attempt = 0; attempt < kMaxClockAttempts; ++attempt)
    {
        LARGE_INTEGER frequency;
        LARGE_INTEGER counterStart = KeQueryPerformanceCounter(&frequency);
        unsigned long long tscStart = pCpu->ReadTimeStampCounter();

        LARGE_INTEGER interval;
        interval.QuadPart = -1000000; // 100 ms, relative
        // Not alertable: the delay always runs its whole interval.
        KeDelayExecutionThread(KernelMode, FALSE, &interval);

        LARGE_INTEGER counterEnd = KeQueryPerformanceCounter(nullptr);
        unsigned long long tscEnd = pCpu->ReadTimeStampCounter();

        if (counterEnd.QuadPart <= counterStart.QuadPart || tscEnd < tscStart || frequency.QuadPart <= 0)
        {
            continue;
        }
        unsigned __int128 product = static_cast<unsigned __int128>(tscEnd - tscStart) *
                                    static_cast<unsigned long long>(frequency.QuadPart);
        unsigned __int128 hz =
            product / static_cast<unsigned long long>(counterEnd.QuadPart - counterStart.QuadPart);
        return hz > ~0ull ? ~0ull : static_cast<unsigned long long>(hz);
    }
    return 0;
}
