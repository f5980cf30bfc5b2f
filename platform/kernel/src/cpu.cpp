// Floating-point save/restore, CPUID with injectable results, and the modelled privileged processor state.
#include "internal.h"

#include <array>

using namespace ksim;

namespace
{
// Models per-context processor state for kernel code that runs in user mode. Floating-point and
// extended-state saves form two stacks in the Context from Cur(), and a restore must come from the
// saving context and name the top entry. CPUID requests look in g_cpuid first and then fall back
// to the real instruction, whose answers are cached. CR0 and the interrupt flag live in the
// Context, while the FXSAVE and FNSAVE families run for real and then report to FpOwnSave or
// FpOwnRestore.
std::mutex g_cpuLock;
// Keyed by leaf; the values are in EAX, EBX, ECX, EDX order, and g_cpuLock guards the map.
std::map<int, std::array<int, 4>> g_cpuid;
// A save writes its cookie and a restore zeroes it, so restoring the same area twice is caught.
constexpr ULONG kFloatCookie = 0x54414F46;  // "FOAT"
constexpr ULONG kXStateCookie = 0x54534D58; // "XMST"
constexpr ULONG_PTR kCr0Ts = 0x8;
constexpr ULONG_PTR kIf = 0x200;
} // namespace

namespace ksim
{
// Drops the CPUID overrides but leaves the cached real answers alone.
void CpuReset()
{
    std::lock_guard<std::mutex> lk(g_cpuLock);
    g_cpuid.clear();
    FpTrapsInstall();
}
} // namespace ksim

extern "C" NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("KeSaveFloatingPointState at IRQL %u", c.Irql);
    uint16_t sw;
    FpEnv env = FpOpenSave(sw);
    // StatusWord is recorded here, but the restore writes back just the control word and MXCSR.
    FloatSave->ControlWord = env.Cw;
    FloatSave->StatusWord = sw;
    FloatSave->MxCsr = env.Mxcsr;
    FloatSave->Cookie = kFloatCookie;
    FloatSave->Owner = (ULONG_PTR)&c;
    FloatSave->Depth = (ULONG)c.FloatSaves.size() + 1;
    // The stack keeps the caller's pointer, so the save area must stay alive and in place until it
    // is restored.
    c.FloatSaves.push_back(FloatSave);
    g.FloatSaves.fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave)
{
    Context& c = Cur();
    if (FloatSave->Cookie != kFloatCookie || FloatSave->Owner != (ULONG_PTR)&c)
    {
        Violation("KeRestoreFloatingPointState of a save area this context did not save");
        return STATUS_INVALID_PARAMETER;
    }
    // Saves A then B must be restored B then A; restoring A first fails and leaves the stack as it
    // was.
    if (c.FloatSaves.empty() || c.FloatSaves.back() != FloatSave)
    {
        Violation("KeRestoreFloatingPointState out of order (saves are nested)");
        return STATUS_INVALID_PARAMETER;
    }
    c.FloatSaves.pop_back();
    FpWrite(FpEnv{(uint16_t)FloatSave->ControlWord, (uint32_t)FloatSave->MxCsr});
    FloatSave->Cookie = 0;
    return STATUS_SUCCESS;
}

extern "C" ULONG KsimFloatingPointDepth(VOID)
{
    return (ULONG)Cur().FloatSaves.size();
}

extern "C" ULONGLONG KsimFloatingPointSaveCount(VOID)
{
    Cur();
    return g.FloatSaves.load(std::memory_order_relaxed);
}

extern "C" NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("KeSaveExtendedProcessorState at IRQL %u", c.Irql);
    if (g.XStateFail.load(std::memory_order_relaxed))
    {
        // Without a valid cookie, a restore of this failed save is reported instead of popping
        // someone else's entry.
        XStateSave->Cookie = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Links to the enclosing save, or null for the outermost; it must be read before the push
    // below.
    XStateSave->Prev = c.XStateSaves.empty() ? nullptr : c.XStateSaves.back();
    XStateSave->Owner = (ULONG_PTR)&c;
    XStateSave->Mask = Mask;
    XStateSave->Cookie = kXStateCookie;
    XStateSave->Level = (ULONG)c.XStateSaves.size() + 1;
    c.XStateSaves.push_back(XStateSave);
    // Nested saves add up: masks 0x3 and 0x4 give 0x7.
    c.XStateMask |= Mask;
    g.XStateSaves.fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave)
{
    Context& c = Cur();
    if (XStateSave->Cookie != kXStateCookie || XStateSave->Owner != (ULONG_PTR)&c)
    {
        Violation("KeRestoreExtendedProcessorState of a save area this context did not save");
        return;
    }
    // Entries below XStateBase may not be popped at this point; the size test also covers an empty
    // stack, before back() is called.
    if (c.XStateSaves.size() <= c.XStateBase || c.XStateSaves.back() != XStateSave)
    {
        Violation("KeRestoreExtendedProcessorState out of order (saves are nested)");
        return;
    }
    c.XStateSaves.pop_back();
    // The popped mask cannot simply be cleared from XStateMask, because an outer save may cover
    // the same bits, so the sync runs after the pop.
    SyncXStateMask(c);
    XStateSave->Cookie = 0;
    g.XStateRestores.fetch_add(1, std::memory_order_relaxed);
}

extern "C" BOOLEAN NTAPI KsimExtendedStateSaved(ULONG64 Mask)
{
    // Each requested bit must be covered: with 0x7 saved, 0x5 gives TRUE and 0xC gives FALSE. A
    // zero Mask gives TRUE.
    return (Cur().XStateMask & Mask) == Mask ? TRUE : FALSE;
}

extern "C" ULONG KsimExtendedStateDepth(VOID)
{
    return (ULONG)Cur().XStateSaves.size();
}

extern "C" ULONGLONG KsimExtendedStateSaveCount(VOID)
{
    Cur();
    return g.XStateSaves.load(std::memory_order_relaxed);
}

extern "C" ULONGLONG KsimExtendedStateRestoreCount(VOID)
{
    Cur();
    return g.XStateRestores.load(std::memory_order_relaxed);
}

extern "C" VOID KsimExtendedStateFailSaves(BOOLEAN Fail)
{
    Cur();
    g.XStateFail.store(Fail != FALSE, std::memory_order_relaxed);
}

extern "C" VOID KsimSetCpuidOverride(int Leaf, const int Registers[4])
{
    std::lock_guard<std::mutex> lk(g_cpuLock);
    g_cpuid[Leaf] = {Registers[0], Registers[1], Registers[2], Registers[3]};
}

extern "C" VOID KsimClearCpuidOverrides(VOID)
{
    std::lock_guard<std::mutex> lk(g_cpuLock);
    g_cpuid.clear();
}

extern "C" VOID NTAPI __cpuidex(int CPUInfo[4], int Function, int SubLeaf)
{
    {
        std::lock_guard<std::mutex> lk(g_cpuLock);
        auto it = g_cpuid.find(Function);
        // Overrides apply to subleaf 0 alone; other subleaves of an overridden leaf still get the
        // real answer.
        if (it != g_cpuid.end() && SubLeaf == 0)
        {
            for (int i = 0; i < 4; ++i)
                CPUInfo[i] = it->second[i];
            return;
        }
    }
    // The processor's answers do not change; CPUID itself traps to the hypervisor on virtual machines.
    static std::mutex cacheLock;
    // Overrides are not stored here, so clearing them brings the real answers back.
    static std::map<std::pair<int, int>, std::array<int, 4>> cache;
    std::lock_guard<std::mutex> lk(cacheLock);
    auto key = std::make_pair(Function, SubLeaf);
    auto it = cache.find(key);
    if (it == cache.end())
    {
        unsigned a, b, c, d;
        __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Function), "c"(SubLeaf));
        it = cache.emplace(key, std::array<int, 4>{(int)a, (int)b, (int)c, (int)d}).first;
    }
    for (int i = 0; i < 4; ++i)
        CPUInfo[i] = it->second[i];
}

extern "C" VOID NTAPI __cpuid(int CPUInfo[4], int Function)
{
    __cpuidex(CPUInfo, Function, 0);
}

// CR0 and the interrupt flag are modelled per context: the privileged instructions cannot run in user mode.
extern "C" ULONG_PTR NTAPI __readcr0(VOID)
{
    return Cur().Cr0;
}

extern "C" VOID NTAPI __writecr0(ULONG_PTR Data)
{
    // Either a cleared interrupt flag or an IRQL of at least DISPATCH_LEVEL is enough to satisfy
    // this check.
    if ((Cur().Eflags & kIf) && KeGetCurrentIrql() < DISPATCH_LEVEL)
        Violation("CR0 written with interrupts enabled below DISPATCH_LEVEL");
    Cur().Cr0 = Data;
}

extern "C" VOID NTAPI __clts(VOID)
{
    Cur().Cr0 &= ~kCr0Ts;
}

extern "C" ULONG_PTR NTAPI __readeflags(VOID)
{
    ULONG_PTR real;
    __asm__ __volatile__("pushfq; popq %0" : "=r"(real));
    // Takes the real flags but swaps in the modelled interrupt bit: real 0x246 with interrupts
    // disabled in the model reads as 0x46.
    return (real & ~kIf) | (Cur().Eflags & kIf);
}

extern "C" VOID NTAPI __writeeflags(ULONG_PTR Value)
{
    Context& c = Cur();
    // Just the interrupt bit of Value is kept, which is enough for the usual pattern of read
    // flags, _disable, write flags back.
    c.Eflags = (c.Eflags & ~kIf) | (Value & kIf);
}

extern "C" VOID NTAPI _disable(VOID)
{
    Cur().Eflags &= ~kIf;
}

extern "C" VOID NTAPI _enable(VOID)
{
    Cur().Eflags |= kIf;
}

extern "C" VOID NTAPI __fxsave(PVOID Area)
{
    // The instruction itself would fault on a misaligned operand, so the mistake is reported
    // before it runs.
    if (((ULONG_PTR)Area & 15) != 0)
    {
        Violation("FXSAVE area %p is not 16-byte aligned", Area);
        return;
    }
    __asm__ __volatile__("fxsave %0" : "=m"(*(char(*)[512])Area));
    FpOwnSave(false);
}

extern "C" VOID NTAPI __fxrstor(const VOID* Area)
{
    if (((ULONG_PTR)Area & 15) != 0)
    {
        Violation("FXRSTOR area %p is not 16-byte aligned", Area);
        return;
    }
    __asm__ __volatile__("fxrstor %0" ::"m"(*(const char(*)[512])Area));
    FpOwnRestore();
}

extern "C" VOID NTAPI __fnsave(PVOID Area)
{
    __asm__ __volatile__("fnsave %0" : "=m"(*(char(*)[108])Area));
    // FNSAVE reinitialises the x87 unit after storing it, unlike FXSAVE, hence true here and false
    // in __fxsave.
    FpOwnSave(true);
}

extern "C" VOID NTAPI __frstor(const VOID* Area)
{
    __asm__ __volatile__("frstor %0" ::"m"(*(const char(*)[108])Area));
    FpOwnRestore();
}

extern "C" VOID NTAPI __fninit(VOID)
{
    __asm__ __volatile__("fninit");
}
