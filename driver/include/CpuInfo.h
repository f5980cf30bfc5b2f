#pragma once

// Processor facts that the engine, the main miniport and the effects choose their code paths by.
// An in-driver record: the two names point at constant texts of the identification module.
struct CpuInfo
{
    const char* pszVendorName; // "Intel", "AMD", "Cyrix", "IDT" or "<unknown>"
    const char* pszModelName;  // from the model-name tables, "*** Unknown ***" when not listed
    unsigned int ulClockMHz;   // rounded clock; 0 without a time-stamp counter
    unsigned int ulMmx;        // CPUID leaf 1 EDX bit 23
    unsigned int ulFxsr;       // EDX bit 24
    unsigned int ulSse;        // EDX bit 25
    unsigned int ulSse2;       // EDX bit 26
    unsigned int ulFpu;        // EDX bit 0
    unsigned int ul3DNow;      // leaf 0x80000001 EDX bit 31; 0 on Intel
    unsigned int ulL2CacheKB;  // 0 when unknown or absent
};

// Identifies the processor and measures its clock (waits 100 ms: PASSIVE_LEVEL only).
// Returns 1 when the record was filled, 0 with the record zeroed on a processor without CPUID.
unsigned int GetCpuInfo(CpuInfo* pInfo);
