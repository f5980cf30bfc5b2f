// Shared fixture: a fresh deterministic kernel that records violations instead of aborting.
#pragma once

#include <gtest/gtest.h>

#include <ksim.h>

class KernelFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        KsimSetViolationMode(KsimViolationRecord);
    }
    void TearDown() override { KsimSetViolationMode(KsimViolationAbort); }
    // Runs `fn` and returns how many violations it caused.
    template <class F> ULONG Violations(F fn)
    {
        ULONG before = KsimViolationCount();
        fn();
        return KsimViolationCount() - before;
    }
};

inline PLARGE_INTEGER Relative(LARGE_INTEGER& li, ULONGLONG duration)
{
    li.QuadPart = -(LONGLONG)duration;
    return &li;
}
