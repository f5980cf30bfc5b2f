#pragma once

// Processor identification behind GetCpuInfo: CPUID decoding, the model-name tables and the clock.

#include <CpuInfo.h>

#include "CpuId.h"

enum CPU_VENDOR_CODE
{
    CPU_VENDOR_OTHER = 0,
    CPU_VENDOR_INTEL = 1,   // "GenuineIntel"
    CPU_VENDOR_AMD = 2,     // "AuthenticAMD"
    CPU_VENDOR_CYRIX = 3,   // "CyrixInstead"
    CPU_VENDOR_CENTAUR = 4, // "CentaurHauls"
};

// What IdentifyCpu reads from CPUID. Each caller keeps its own record.
struct CPU_IDENTIFICATION
{
    unsigned int ulVendor;           // CPU_VENDOR_CODE
    unsigned int ulFamily;           // leaf 1 EAX bits 8-11
    unsigned int ulModel;            // leaf 1 EAX bits 4-7
    unsigned int ulStepping;         // leaf 1 EAX bits 0-3
    unsigned int ulExtendedModel;    // leaf 1 EAX bits 16-19
    unsigned int ulBrandIndex;       // leaf 1 EBX bits 0-7
    unsigned int ulFeatures;         // leaf 1 EDX
    unsigned int ulExtendedFeatures; // leaf 0x80000001 EDX (not read on Intel)
    unsigned int ulL2CacheKB;
    unsigned int ulMaxBasicLeaf;
    char szVendor[13]; // leaf 0 EBX, EDX, ECX
};

// Feature bits of leaf 1 EDX and leaf 0x80000001 EDX.
enum : unsigned int
{
    CPU_FEATURE_FPU = 1u << 0,
    CPU_FEATURE_TSC = 1u << 4,
    CPU_FEATURE_MMX = 1u << 23,
    CPU_FEATURE_FXSR = 1u << 24,
    CPU_FEATURE_SSE = 1u << 25,
    CPU_FEATURE_SSE2 = 1u << 26,
    CPU_EXTENDED_FEATURE_3DNOW = 1u << 31,
};

// Feature bits of leaf 1 ECX and leaf 7 (sub-leaf 0) EBX, and the XCR0 state components.
enum : unsigned int
{
    CPU_FEATURE2_FMA = 1u << 12,
    CPU_FEATURE2_OSXSAVE = 1u << 27,
    CPU_FEATURE2_AVX = 1u << 28,
    CPU_LEAF7_AVX2 = 1u << 5,
    CPU_XCR0_SSE = 1u << 1,
    CPU_XCR0_YMM = 1u << 2,
};

// Vector extensions beyond SSE2 that the processor has and the OS keeps the state of.
enum : unsigned int
{
    CPU_VECTOR_AVX2 = 1u << 0, // AVX and AVX2, the OS saves the YMM registers
    CPU_VECTOR_FMA = 1u << 1,  // FMA3 with the same state
    CPU_VECTOR_AVX = 1u << 2,  // AVX, the OS saves the YMM registers
};

// CPU_VECTOR_* flags: none without CPUID, without OSXSAVE (XGETBV is not executed then) or when XCR0 lacks
// the SSE or YMM state; AVX2 only when the highest basic leaf is 7 or more.
unsigned int GetCpuVectorExtensions();

// 1 when the processor has the CPUID instruction.
unsigned int HasCpuid();

// Clears the record and fills it from CPUID (the processor must have CPUID).
void IdentifyCpu(CPU_IDENTIFICATION* pId);

// L2 size in KB from the leaf-2 descriptor bytes (0 when none describes an L2 cache).
unsigned int DecodeIntelL2Descriptors(const CPUID_REGISTERS& leaf2);

const char* GetIntelModelName(const CPU_IDENTIFICATION* pId);
const char* GetAmdModelName(const CPU_IDENTIFICATION* pId);
const char* GetCyrixModelName(const CPU_IDENTIFICATION* pId);

// Processor clock in Hz, measured against the performance counter over 100 ms (PASSIVE_LEVEL only);
// 0 when the counters never give a usable measurement.
unsigned long long MeasureCpuClock();

// Rounds a clock in Hz to the MHz value the processor is sold as.
unsigned int RoundCpuClock(unsigned long long ullHz);

extern const char g_szUnknownModel[]; // "*** Unknown ***"
