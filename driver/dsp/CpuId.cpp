// The processor instructions behind identification, and the seam that lets a simulated processor stand in.

#include <ntddk.h>

#include "CpuId.h"

#include <atomic>

namespace
{

// Processor identification reaches the hardware through one table of four function pointers. An
// atomic pointer, which starts at the machine's own table, holds the set in force.
// SetCpuInstructions swaps the whole table in one step, so a caller that fetches the pointer once
// keeps working with one consistent set.
constexpr unsigned long long kEflagsId = 0x200000;

unsigned int MachineHasCpuid()
{
#if defined(__x86_64__)
    // On a processor without CPUID the flipped bit does not stick, so before and after agree and
    // the XOR leaves zero.
    unsigned long long before = __builtin_ia32_readeflags_u64();
    __builtin_ia32_writeeflags_u64(before ^ kEflagsId);
    unsigned long long after = __builtin_ia32_readeflags_u64();
    __builtin_ia32_writeeflags_u64(before);
    return ((before ^ after) & kEflagsId) != 0 ? 1 : 0;
#elif defined(__i386__)
    unsigned int before = __builtin_ia32_readeflags_u32();
    __builtin_ia32_writeeflags_u32(before ^ static_cast<unsigned int>(kEflagsId));
    unsigned int after = __builtin_ia32_readeflags_u32();
    __builtin_ia32_writeeflags_u32(before);
    return ((before ^ after) & kEflagsId) != 0 ? 1 : 0;
#else
    return 0;
#endif
}

void MachineCpuid(unsigned int ulLeaf, CPUID_REGISTERS* pRegisters)
{
    int aiRegisters[4];
    __cpuid(aiRegisters, static_cast<int>(ulLeaf));
    pRegisters->Eax = static_cast<unsigned int>(aiRegisters[0]);
    pRegisters->Ebx = static_cast<unsigned int>(aiRegisters[1]);
    pRegisters->Ecx = static_cast<unsigned int>(aiRegisters[2]);
    pRegisters->Edx = static_cast<unsigned int>(aiRegisters[3]);
}

unsigned long long MachineReadTimeStampCounter()
{
    return __rdtsc();
}

unsigned long long MachineReadXcr0()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int ulLow, ulHigh;
    // ECX selects the register, 0 being XCR0, and the value comes back split over EDX:EAX.
    __asm__ __volatile__("xgetbv" : "=a"(ulLow), "=d"(ulHigh) : "c"(0));
    return (static_cast<unsigned long long>(ulHigh) << 32) | ulLow;
#else
    return 0;
#endif
}

const CPU_INSTRUCTIONS g_MachineInstructions = {MachineHasCpuid, MachineCpuid, MachineReadTimeStampCounter,
                                                MachineReadXcr0};

std::atomic<const CPU_INSTRUCTIONS*> g_pInstructions{&g_MachineInstructions};

} // namespace

const CPU_INSTRUCTIONS* SetCpuInstructions(const CPU_INSTRUCTIONS* pInstructions)
{
    // Null is replaced before the exchange, so the stored pointer is never null. The table is not
    // copied and must outlive its installation.
    return g_pInstructions.exchange(pInstructions != nullptr ? pInstructions : &g_MachineInstructions);
}

const CPU_INSTRUCTIONS* GetCpuInstructions()
{
    return g_pInstructions.load();
}

const CPU_INSTRUCTIONS* GetMachineCpuInstructions()
{
    return &g_MachineInstructions;
}
