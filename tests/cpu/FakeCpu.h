#pragma once

// A simulated processor for the CPUID seam: CPUID answers from a table of leaves, XCR0, and a time-stamp
// counter that runs at a chosen clock on the kernel stand-in's performance counter.

#include <ntddk.h>

#include "CpuId.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>

class FakeCpu
{
  public:
    FakeCpu()
    {
        s_pCurrent = this;
        m_pPrevious = SetCpuInstructions(&kInstructions);
    }
    ~FakeCpu()
    {
        SetCpuInstructions(m_pPrevious);
        s_pCurrent = nullptr;
    }
    FakeCpu(const FakeCpu&) = delete;
    FakeCpu& operator=(const FakeCpu&) = delete;

    // Leaf 0 with the highest basic leaf and the 12-character vendor text.
    void SetVendor(const char* pszVendor, unsigned int ulMaxLeaf)
    {
        CPUID_REGISTERS regs{};
        regs.Eax = ulMaxLeaf;
        std::memcpy(&regs.Ebx, pszVendor, 4);
        std::memcpy(&regs.Edx, pszVendor + 4, 4);
        std::memcpy(&regs.Ecx, pszVendor + 8, 4);
        m_Leaves[0] = regs;
    }
    void SetLeaf(unsigned int ulLeaf, unsigned int eax, unsigned int ebx, unsigned int ecx, unsigned int edx)
    {
        m_Leaves[ulLeaf] = CPUID_REGISTERS{eax, ebx, ecx, edx};
    }

    bool bHasCpuid = true;
    // XCR0; reading it without OSXSAVE in leaf 1 ECX counts as a fault (the processor raises #UD).
    unsigned long long ullXcr0 = 0;
    int nXgetbvFaults = 0;
    unsigned long long ullClockHz = 0;
    // Replaces the time-stamp counter when set (given the counter a correct one would read).
    std::function<unsigned long long(unsigned long long)> tscOverride;
    int nCpuidCalls = 0;

  private:
    static unsigned int HasCpuid() { return s_pCurrent->bHasCpuid ? 1 : 0; }
    static void Cpuid(unsigned int ulLeaf, CPUID_REGISTERS* pRegs)
    {
        ++s_pCurrent->nCpuidCalls;
        auto it = s_pCurrent->m_Leaves.find(ulLeaf);
        *pRegs = it != s_pCurrent->m_Leaves.end() ? it->second : CPUID_REGISTERS{};
    }
    static unsigned long long ReadXcr0()
    {
        auto it = s_pCurrent->m_Leaves.find(1);
        if (it == s_pCurrent->m_Leaves.end() || (it->second.Ecx & (1u << 27)) == 0)
        {
            ++s_pCurrent->nXgetbvFaults;
            return 0;
        }
        return s_pCurrent->ullXcr0;
    }
    static unsigned long long ReadTsc()
    {
        LARGE_INTEGER frequency;
        LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        unsigned __int128 ticks =
            static_cast<unsigned __int128>(static_cast<unsigned long long>(counter.QuadPart)) *
            s_pCurrent->ullClockHz / static_cast<unsigned long long>(frequency.QuadPart);
        unsigned long long tsc = static_cast<unsigned long long>(ticks);
        return s_pCurrent->tscOverride ? s_pCurrent->tscOverride(tsc) : tsc;
    }

    static inline FakeCpu* s_pCurrent = nullptr;
    static constexpr CPU_INSTRUCTIONS kInstructions = {HasCpuid, Cpuid, ReadTsc, ReadXcr0};

    const CPU_INSTRUCTIONS* m_pPrevious = nullptr;
    std::map<unsigned int, CPUID_REGISTERS> m_Leaves;
};

// Leaf 1 EAX from family, model and stepping.
constexpr unsigned int CpuSignature(unsigned int family, unsigned int model, unsigned int stepping,
                                    unsigned int extendedModel = 0)
{
    return (extendedModel << 16) | (family << 8) | (model << 4) | stepping;
}
