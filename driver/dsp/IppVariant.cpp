// Choice of the kit's processor variant from CPUID.

#include <IppDispatch.h>

#include "CpuId.h"

#include <string.h>

unsigned int ProbeCpuidPresent()
{
    return GetCpuInstructions()->HasCpuid() != 0 ? 1 : 0;
}

unsigned int ProbeGenuineIntel()
{
    // Leaf 0 returns the vendor string in the order EBX, EDX, ECX, so the three compares together
    // spell "GenuineIntel".
    CPUID_REGISTERS regs;
    GetCpuInstructions()->Cpuid(0, &regs);
    return (memcmp(&regs.Ebx, "Genu", 4) == 0 && memcmp(&regs.Edx, "ineI", 4) == 0 &&
            memcmp(&regs.Ecx, "ntel", 4) == 0)
               ? 1
               : 0;
}

void ProbeCpuFeatures(IPP_CPU_PROBE* pProbe)
{
    CPUID_REGISTERS regs;
    GetCpuInstructions()->Cpuid(1, &regs);
    // Base fields without the extended ones: an EAX of 0x306C3 gives stepping 3, model 12 and
    // family 6.
    pProbe->ulStepping = regs.Eax & 0xF;
    pProbe->ulModel = (regs.Eax >> 4) & 0xF;
    pProbe->ulFamily = (regs.Eax >> 8) & 0xF;
    pProbe->ulFeatures = regs.Edx;
    pProbe->ulMmx = (regs.Edx >> 23) & 1;
    pProbe->ulSse = (regs.Edx >> 25) & 1;
    pProbe->ulSse2 = (regs.Edx >> 26) & 1;
    // This call overwrites regs, so the leaf 1 fields have to be taken before it.
    GetCpuInstructions()->Cpuid(2, &regs);
    pProbe->ulLeaf2Eax = regs.Eax;
    pProbe->ulLeaf2Edx = regs.Edx;
}

unsigned int SelectIppVariant()
{
    // The short circuit keeps CPUID from being executed where the first probe finds it absent.
    if (!ProbeCpuidPresent() || !ProbeGenuineIntel())
    {
        return IPP_VARIANT_GENERIC;
    }
    IPP_CPU_PROBE probe;
    ProbeCpuFeatures(&probe);
    switch (probe.ulFamily)
    {
    // Family 15 has no SSE or MMX step: without SSE2 it goes straight to the generic variant.
    case 15:
        return probe.ulSse2 ? IPP_VARIANT_SSE2 : IPP_VARIANT_GENERIC;
    case 6:
        if (probe.ulSse2)
        {
            return IPP_VARIANT_SSE2;
        }
        if (probe.ulSse)
        {
            return IPP_VARIANT_SSE;
        }
        return probe.ulMmx ? IPP_VARIANT_MMX : IPP_VARIANT_GENERIC;
    default:
        return IPP_VARIANT_GENERIC;
    }
}
