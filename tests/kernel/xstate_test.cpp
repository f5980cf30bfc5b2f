// KeSaveExtendedProcessorState / KeRestoreExtendedProcessorState: IRQL, nesting per context, the counts, the
// saved-components query, the failure switch, and what is left open at a DPC's return, a thread's end and the
// end check.
#include "fixture.h"

#include <functional>

namespace
{
using ExtendedState = KernelFixture;

// Thread body that opens a save and ends without restoring it. The flag behind Context lets the
// creator tell a thread that ran from one that never did.
void SaveAndLeave(PVOID Context)
{
    // Static because the save stays open after the thread ends, when a record on the thread's
    // stack would be gone.
    static XSTATE_SAVE s_Save;
    KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s_Save);
    *static_cast<BOOLEAN*>(Context) = TRUE;
    // Does not return, so nothing placed after it could close the save.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Saves nest like a stack: the query answers for the components of all open saves together, and
// each restore takes away only what its own save added.
TEST_F(ExtendedState, ANestedPairBalancesAndTheQueryFollowsTheOpenSaves)
{
    EXPECT_FALSE(KsimExtendedStateSaved(XSTATE_MASK_AVX));
    XSTATE_SAVE outer, inner;
    EXPECT_EQ(Violations([&] {
                  // Covers legacy SSE only, which is why the AVX query on the next line still
                  // fails.
                  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &outer), STATUS_SUCCESS);
                  EXPECT_FALSE(KsimExtendedStateSaved(XSTATE_MASK_AVX));
                  EXPECT_TRUE(KsimExtendedStateSaved(XSTATE_MASK_LEGACY_SSE));
                  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
                  // No single save covers both bits: the outer one supplies SSE and the inner one
                  // AVX.
                  EXPECT_TRUE(KsimExtendedStateSaved(XSTATE_MASK_AVX | XSTATE_MASK_LEGACY_SSE));
                  EXPECT_EQ(KsimExtendedStateDepth(), 2u);
                  // The inner save goes first; the reverse order is the "out of order" case of the
                  // next test.
                  KeRestoreExtendedProcessorState(&inner);
                  EXPECT_FALSE(KsimExtendedStateSaved(XSTATE_MASK_AVX));
                  KeRestoreExtendedProcessorState(&outer);
              }),
              0u)
        << KsimViolationText();
    EXPECT_EQ(KsimExtendedStateDepth(), 0u);
    // The counts are running totals, so they stay at 2 and 2 while the depth has gone back to 0.
    EXPECT_EQ(KsimExtendedStateSaveCount(), 2u);
    EXPECT_EQ(KsimExtendedStateRestoreCount(), 2u);
    EXPECT_TRUE(KsimCheckClean());
}

TEST_F(ExtendedState, MisuseIsReported)
{
    // One misuse per case: Run must cause exactly one violation, pszReport must be part of its
    // text, and no save may be left open in the test's own context.
    struct Case
    {
        const char* pszName;
        std::function<void()> Run;
        const char* pszReport;
    };
    const Case cases[] = {
        {"above DISPATCH_LEVEL",
         [] {
             KIRQL old;
             // HIGH_LEVEL is 15 on x64, the number the expected report names. The pair still
             // balances, so the save gives the only violation.
             KeRaiseIrql(HIGH_LEVEL, &old);
             XSTATE_SAVE s;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s);
             KeRestoreExtendedProcessorState(&s);
             KeLowerIrql(old);
         },
         "KeSaveExtendedProcessorState at IRQL 15"},
        {"a restore without a save",
         [] {
             // Zeroed, so the record holds nothing that a save could have put there.
             XSTATE_SAVE s = {};
             KeRestoreExtendedProcessorState(&s);
         },
         "did not save"},
        {"a second restore",
         [] {
             XSTATE_SAVE s;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s);
             KeRestoreExtendedProcessorState(&s);
             // The first restore closed the record, so this one is reported with the same text as
             // a record that was never saved.
             KeRestoreExtendedProcessorState(&s);
         },
         "did not save"},
        {"the outer save restored first",
         [] {
             XSTATE_SAVE outer, inner;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
             // Refused without closing anything: the depth stays 2, then the restores of inner and
             // outer bring it to 1 and 0. That is why outer is restored twice and only one
             // violation is counted.
             KeRestoreExtendedProcessorState(&outer);
             KeRestoreExtendedProcessorState(&inner);
             KeRestoreExtendedProcessorState(&outer);
         },
         "out of order"},
        {"a DPC returning with its save open",
         [] {
             KsimInterruptWithDpc(
                 [](PKDPC, PVOID, PVOID, PVOID) {
                     // Static, since the save outlives the DPC routine's stack frame.
                     static XSTATE_SAVE s_Save;
                     KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s_Save);
                 },
                 nullptr);
         },
         "DPC returned with 1 unrestored extended processor-state save"},
        {"a DPC restoring the save of the code it interrupted",
         [] {
             XSTATE_SAVE s;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s);
             // The record is open but belongs to the interrupted context, so the report is "out of
             // order" and not "did not save".
             KsimInterruptWithDpc(
                 [](PKDPC, PVOID pSave, PVOID, PVOID) {
                     KeRestoreExtendedProcessorState(static_cast<PXSTATE_SAVE>(pSave));
                 },
                 &s);
             // The DPC's refused attempt left the save open, so its owner can still close it
             // without a second violation.
             KeRestoreExtendedProcessorState(&s);
         },
         "out of order"},
        {"a system thread ending with its save open",
         [] {
             BOOLEAN bRan = FALSE;
             HANDLE h;
             ASSERT_EQ(
                 PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SaveAndLeave, &bRan),
                 STATUS_SUCCESS);
             ZwClose(h);
             // The thread writes to bRan on this stack frame, so it has to run and end before the
             // lambda returns.
             KsimRunUntilIdle(KSIM_MS(10));
             EXPECT_TRUE(bRan);
         },
         "ended with 1 unrestored extended processor-state save"},
    };
    for (const Case& c : cases)
    {
        // Cleared for each case, so the text search cannot find a report of an earlier one.
        KsimClearViolations();
        EXPECT_EQ(Violations(c.Run), 1u) << c.pszName << ": " << KsimViolationText();
        EXPECT_NE(KsimViolationText().find(c.pszReport), std::string::npos)
            << c.pszName << ": " << KsimViolationText();
        EXPECT_EQ(KsimExtendedStateDepth(), 0u) << c.pszName;
    }

    // Left open at the end check.
    KsimClearViolations();
    // Kept out of the table because the report comes from the end check and not from a call within
    // Run.
    XSTATE_SAVE s;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_SUCCESS);
    EXPECT_FALSE(KsimCheckClean());
    EXPECT_NE(KsimViolationText().find("extended processor-state saves not restored: 1"), std::string::npos)
        << KsimViolationText();
    KeRestoreExtendedProcessorState(&s);
}

TEST_F(ExtendedState, ADpcSeesOnlyItsOwnSavesAndFailingSavesOpenNothing)
{
    XSTATE_SAVE s;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_SUCCESS);
    // Preset to the opposite of what is expected, so a DPC that never ran fails both checks.
    BOOLEAN abSeen[2] = {TRUE, FALSE};
    EXPECT_EQ(Violations([&] {
                  KsimInterruptWithDpc(
                      [](PKDPC, PVOID pSeen, PVOID, PVOID) {
                          BOOLEAN* pb = static_cast<BOOLEAN*>(pSeen);
                          pb[0] = KsimExtendedStateSaved(XSTATE_MASK_AVX);
                          // May live on the DPC's stack because it is restored before the routine
                          // returns.
                          XSTATE_SAVE own;
                          if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &own)))
                          {
                              pb[1] = KsimExtendedStateSaved(XSTATE_MASK_AVX);
                              KeRestoreExtendedProcessorState(&own);
                          }
                      },
                      abSeen);
              }),
              0u)
        << KsimViolationText();
    EXPECT_FALSE(abSeen[0]) << "the interrupted code's save";
    EXPECT_TRUE(abSeen[1]) << "the DPC's own save";
    // The DPC closed a save of the same component, yet the interrupted code's save is still open.
    EXPECT_TRUE(KsimExtendedStateSaved(XSTATE_MASK_AVX));
    KeRestoreExtendedProcessorState(&s);

    KsimExtendedStateFailSaves(TRUE);
    // Taken with the switch on, to show that a failed save is not counted. Such a save opens
    // nothing, so s is not restored until a later save succeeds.
    const ULONGLONG ullSaves = KsimExtendedStateSaveCount();
    EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(KsimExtendedStateSaved(XSTATE_MASK_AVX));
    EXPECT_EQ(KsimExtendedStateDepth(), 0u);
    EXPECT_EQ(KsimExtendedStateSaveCount(), ullSaves);
    KsimExtendedStateFailSaves(FALSE);
    EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &s), STATUS_SUCCESS);
    KeRestoreExtendedProcessorState(&s);
    EXPECT_TRUE(KsimCheckClean());
}
} // namespace
