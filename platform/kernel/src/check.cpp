// End-of-scenario check: what is still alive.
#include "internal.h"

#include <cstdio>

using namespace ksim;

bool KsimIsWorkerThread(PKTHREAD t); // work.cpp
HANDLE KsimWorkerHandle();

// Each check reports its findings and goes on, so one call lists every kind of leftover it finds;
// the result is TRUE only if none of them reported anything.
extern "C" BOOLEAN KsimCheckClean(VOID)
{
    Cur();
    bool clean = true;
    std::string pool = KsimPoolReportText();
    if (!pool.empty())
    {
        clean = false;
        size_t start = 0;
        while (start < pool.size())
        {
            // Splits the report into one violation per line and relies on each line ending in a
            // newline: for "a\nb\n" the pieces are "a" and "b", after which start equals the size
            // and the loop ends.
            size_t end = pool.find('\n', start);
            Violation("leak: %s", pool.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
    std::vector<std::string> threads;
    LONG balance;
    {
        // Names are copied while the lock is held because a finishing thread removes itself from
        // the list and drops its reference, so its object may be gone once the lock is free.
        std::lock_guard<std::mutex> lk(g.M);
        for (auto* t : g.SystemThreads)
            if (!KsimIsWorkerThread(t))
                threads.push_back(t->Name);
        balance = g.ResolutionBalance;
    }
    for (auto& n : threads)
    {
        clean = false;
        Violation("system thread %s still running", n.c_str());
    }
    if (balance != 0)
    {
        clean = false;
        Violation("timer resolution requests not released: %d", balance);
    }
    // The two save lists belong to the calling thread's context, so saves left open by other
    // threads do not show here.
    if (!Cur().FloatSaves.empty())
    {
        clean = false;
        Violation("floating-point saves not restored: %zu", Cur().FloatSaves.size());
    }
    if (!Cur().XStateSaves.empty())
    {
        clean = false;
        Violation("extended processor-state saves not restored: %zu", Cur().XStateSaves.size());
    }
    std::string handles = OpenHandleReport(KsimWorkerHandle());
    if (!handles.empty())
    {
        clean = false;
        Violation("handles not closed: %s", handles.c_str());
    }
    ULONG irps = KsimLiveIrpCount();
    if (irps)
    {
        clean = false;
        Violation("IRPs not freed: %u", irps);
    }
    return clean ? TRUE : FALSE;
}
