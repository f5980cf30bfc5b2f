// SaveFloatingPointState / RestoreFloatingPointState on the kernel's routine and on the driver's own routine.
#include <gtest/gtest.h>

#include <ksim.h>

#include "OsClass.h"
#include "PeriodicTimer.h"

namespace
{
// Checks that saving and then restoring the floating-point state brings back the x87 control word
// and MXCSR: a test loads known values, saves, loads different ones, restores and reads the
// registers. The fixture selects the OS class from the test parameter and puts the registers, the
// class and the simulator's settings back afterwards. One suite runs under classes 1 to 4; the
// other also looks into the bytes of the save area and runs under 3 and 4. The last test calls the
// kernel's routines directly to check how unbalanced saves are reported.
USHORT GetControlWord()
{
    USHORT cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
void SetControlWord(USHORT cw)
{
    __asm__ __volatile__("fldcw %0" ::"m"(cw));
}
unsigned GetMxcsr()
{
    unsigned v;
    __asm__ __volatile__("stmxcsr %0" : "=m"(v));
    return v;
}
void SetMxcsr(unsigned v)
{
    __asm__ __volatile__("ldmxcsr %0" ::"m"(v));
}

// Differs from 0x037F, the value the unit has after initialisation, so a restored word can be told
// from a re-initialised one.
constexpr USHORT kCallerCw = 0x027F;      // 53-bit precision, all exceptions masked
// 0x1F80 masks the exceptions, 0x8000 adds flush-to-zero and 0x40 denormals-are-zero: 0x9FC0
// together.
constexpr unsigned kCallerMxcsr = 0x9FC0; // flush-to-zero, denormals-are-zero, masked
constexpr USHORT kOtherCw = 0x0C7F;       // truncation, 24-bit precision
constexpr unsigned kOtherMxcsr = 0x7F80;  // round toward zero
// Bit 3 of CR0, task switched: while it is set, x87 and SSE instructions raise a
// device-not-available fault.
constexpr ULONG_PTR kCr0Ts = 0x8;

class FloatingPointTest : public ::testing::TestWithParam<ULONG>
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        // Violations are recorded instead of aborting, so that TearDown can count them and print
        // their text.
        KsimSetViolationMode(KsimViolationRecord);
        m_savedCw = GetControlWord();
        m_savedMxcsr = GetMxcsr();
        SetOsClassForTest(GetParam());
    }
    void TearDown() override
    {
        SetControlWord(m_savedCw);
        SetMxcsr(m_savedMxcsr);
        SetOsClassForTest(1);
        // Cleared here and not in the test that sets the override, because a failed ASSERT leaves
        // the test body early.
        KsimClearCpuidOverrides();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        KsimSetViolationMode(KsimViolationAbort);
    }
    USHORT m_savedCw;
    unsigned m_savedMxcsr;
};

TEST_P(FloatingPointTest, RoundTripRestoresControlWordAndMxcsr)
{
    FLOATING_POINT_SAVE_AREA area;
    SetControlWord(kCallerCw);
    SetMxcsr(kCallerMxcsr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_EQ(SaveFloatingPointState(&area), STATUS_SUCCESS);
    // Without different values in the registers, a restore that did nothing would pass too.
    SetControlWord(kOtherCw);
    SetMxcsr(kOtherMxcsr);
    EXPECT_EQ(RestoreFloatingPointState(&area), STATUS_SUCCESS);
    KeLowerIrql(old);
    EXPECT_EQ(GetControlWord(), kCallerCw);
    EXPECT_EQ(GetMxcsr(), kCallerMxcsr);
    EXPECT_EQ(KsimFloatingPointDepth(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OsClasses, FloatingPointTest, ::testing::Values(1u, 2u, 3u, 4u));

// A separate type lets these tests be instantiated with fewer classes; on the base fixture they
// would run for 1 and 2 as well.
class OwnRoutineTest : public FloatingPointTest
{
};

TEST_P(OwnRoutineTest, SavesCr0ClearsTaskSwitchedAndKeepsInterruptFlag)
{
    FLOATING_POINT_SAVE_AREA area;
    // Interrupts are off so that nothing comes between reading CR0 and writing it back.
    _disable();
    __writecr0(__readcr0() | kCr0Ts);
    _enable();
    // Read after the bit was set, so the value expected in the area and after the restore includes
    // it.
    ULONG_PTR cr0 = __readcr0();
    SetControlWord(kCallerCw);
    ASSERT_EQ(SaveFloatingPointState(&area), STATUS_SUCCESS);
    // CR0 is stored directly behind the 512 bytes of an FXSAVE image.
    EXPECT_EQ(*(ULONG*)(area.Bytes + 512), (ULONG)cr0);
    EXPECT_EQ(__readcr0() & kCr0Ts, 0u);
    // 0x200 is the interrupt flag, bit 9 of EFLAGS.
    EXPECT_NE(__readeflags() & 0x200, 0u) << "interrupts stay disabled after the save";
    EXPECT_EQ(GetControlWord(), 0x037F) << "the unit is re-initialised for the caller";
    EXPECT_EQ(KsimFloatingPointDepth(), 0u) << "the kernel's save is not used";
    ASSERT_EQ(RestoreFloatingPointState(&area), STATUS_SUCCESS);
    EXPECT_EQ(__readcr0(), cr0);
    EXPECT_NE(__readeflags() & 0x200, 0u);
    EXPECT_EQ(GetControlWord(), kCallerCw);
}

TEST_P(OwnRoutineTest, UsesFxsaveWhenTheProcessorReportsFxsr)
{
    FLOATING_POINT_SAVE_AREA area;
    // With this filling, a field the save does not write reads as 0xAB bytes and fails the
    // comparison.
    memset(&area, 0xAB, sizeof area);
    SetMxcsr(kCallerMxcsr);
    ASSERT_EQ(SaveFloatingPointState(&area), STATUS_SUCCESS);
    unsigned savedMxcsr;
    memcpy(&savedMxcsr, area.Bytes + 24, 4); // MXCSR field of the FXSAVE image
    EXPECT_EQ(savedMxcsr, kCallerMxcsr);
    SetMxcsr(kOtherMxcsr);
    ASSERT_EQ(RestoreFloatingPointState(&area), STATUS_SUCCESS);
    EXPECT_EQ(GetMxcsr(), kCallerMxcsr);
}

TEST_P(OwnRoutineTest, FallsBackToFnsaveWithoutFxsr)
{
    int regs[4];
    __cpuid(regs, 1);
    // Leaf 1 reports FXSR in EDX bit 24. Only that bit is cleared; the other features stay as the
    // processor reports them.
    regs[3] &= ~(1 << 24);
    KsimSetCpuidOverride(1, regs);
    FLOATING_POINT_SAVE_AREA area;
    memset(&area, 0xAB, sizeof area);
    SetControlWord(kCallerCw);
    ASSERT_EQ(SaveFloatingPointState(&area), STATUS_SUCCESS);
    USHORT tag;
    // Two bits per register, 11 meaning empty, so eight empty registers give 0xFFFF.
    memcpy(&tag, area.Bytes + 8, 2); // full tag word of the FNSAVE image: all registers empty
    EXPECT_EQ(tag, 0xFFFF);
    // The image is a 28-byte environment and eight 10-byte registers, 108 bytes in all, so byte
    // 108 is the first one behind it.
    EXPECT_EQ(area.Bytes[108], 0xAB) << "FNSAVE writes 108 bytes only";
    EXPECT_EQ(GetControlWord(), 0x037F) << "FNSAVE re-initialises the unit";
    SetControlWord(kOtherCw);
    ASSERT_EQ(RestoreFloatingPointState(&area), STATUS_SUCCESS);
    EXPECT_EQ(GetControlWord(), kCallerCw);
}

INSTANTIATE_TEST_SUITE_P(OwnClasses, OwnRoutineTest, ::testing::Values(3u, 4u));

TEST(KernelFloatingPoint, UnbalancedRestoresAndDpcsLeavingSavesOpenAreCaught)
{
    KsimReset(KsimDeterministic);
    KsimSetViolationMode(KsimViolationRecord);
    KFLOATING_SAVE a, b;
    EXPECT_EQ(KeRestoreFloatingPointState(&a), STATUS_INVALID_PARAMETER) << "restore without a save";
    ASSERT_EQ(KeSaveFloatingPointState(&a), STATUS_SUCCESS);
    ASSERT_EQ(KeSaveFloatingPointState(&b), STATUS_SUCCESS);
    // Saves nest: b was saved last and must be restored first. The refusal leaves both saves open,
    // so the two restores below still succeed.
    EXPECT_EQ(KeRestoreFloatingPointState(&a), STATUS_INVALID_PARAMETER) << "out of order";
    EXPECT_EQ(KeRestoreFloatingPointState(&b), STATUS_SUCCESS);
    EXPECT_EQ(KeRestoreFloatingPointState(&a), STATUS_SUCCESS);
    EXPECT_EQ(KsimViolationCount(), 2u);
    KsimInterruptWithDpc(
        [](PKDPC, PVOID, PVOID, PVOID) {
            // Static because the save stays open after the callback returns, when a local buffer
            // would be gone.
            static KFLOATING_SAVE leaked;
            KeSaveFloatingPointState(&leaked);
        },
        nullptr);
    EXPECT_EQ(KsimViolationCount(), 3u);
    EXPECT_NE(KsimViolationText().find("unrestored floating-point save"), std::string::npos);
    KsimSetViolationMode(KsimViolationAbort);
}
} // namespace
