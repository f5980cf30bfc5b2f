#pragma once

// The processor instructions that identification and variant selection read: the CPUID presence test,
// CPUID itself, the time-stamp counter and XCR0. By default they run on the machine; a test installs a
// simulated processor in their place.

struct CPUID_REGISTERS
{
    unsigned int Eax;
    unsigned int Ebx;
    unsigned int Ecx;
    unsigned int Edx;
};

struct CPU_INSTRUCTIONS
{
    // 1 when the EFLAGS ID bit (bit 21) can be toggled, else 0.
    unsigned int (*HasCpuid)();
    // CPUID with the leaf in EAX (and 0 in ECX).
    void (*Cpuid)(unsigned int ulLeaf, CPUID_REGISTERS* pRegisters);
    // RDTSC.
    unsigned long long (*ReadTimeStampCounter)();
    // XGETBV of XCR0 (the state components the OS saves); only where CPUID reports OSXSAVE.
    unsigned long long (*ReadXcr0)();
};

// Installs a set of instructions (null: the machine's) and returns the set that was installed before.
const CPU_INSTRUCTIONS* SetCpuInstructions(const CPU_INSTRUCTIONS* pInstructions);

// The installed set; never null.
const CPU_INSTRUCTIONS* GetCpuInstructions();

// The machine's own instructions.
const CPU_INSTRUCTIONS* GetMachineCpuInstructions();
