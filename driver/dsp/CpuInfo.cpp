// Processor identification: CPUID decoding, the model-name tables and GetCpuInfo.

#include <ntddk.h>

#include "CpuIdentification.h"

#include <string.h>

// Turns CPUID leaves into a record, and the record into the names, flags and sizes that GetCpuInfo
// reports. GetCpuInfo tests for CPUID, lets IdentifyCpu fill a record on its own stack, picks a
// name table by vendor code and measures the clock last. GetCpuVectorExtensions is a separate path
// that reads the leaves it needs and keeps no record. Both go through the installed instruction
// table, so a simulated processor drives the same code. The names handed out point to constant
// strings.
const char g_szUnknownModel[] = "*** Unknown ***";

namespace
{

const char kVendorIntel[] = "Intel";
const char kVendorAmd[] = "AMD";
const char kVendorCyrix[] = "Cyrix";
const char kVendorIdt[] = "IDT";
const char kVendorUnknown[] = "<unknown>";
const char kModelWinChip[] = "WinChip C6";

struct VENDOR_TEXT
{
    const char* pszCpuid;
    unsigned int ulCode;
};

// A vendor text that matches no row leaves the record's code at CPU_VENDOR_OTHER.
const VENDOR_TEXT kVendorTexts[] = {
    {"GenuineIntel", CPU_VENDOR_INTEL},
    {"AuthenticAMD", CPU_VENDOR_AMD},
    {"CyrixInstead", CPU_VENDOR_CYRIX},
    {"CentaurHauls", CPU_VENDOR_CENTAUR},
};

// Leaf-2 descriptors that give the size of the second-level cache, in KB. Descriptor 0x40 ("no L2
// cache", or no L3 when another descriptor names an L2) gives none, so it leaves the size at 0.
struct L2_DESCRIPTOR
{
    unsigned char bDescriptor;
    unsigned short usSizeKB;
};

const L2_DESCRIPTOR kL2Descriptors[] = {
    {0x1D, 128},  {0x21, 256},  {0x24, 1024}, {0x39, 128},  {0x3A, 192},  {0x3B, 128},
    {0x3C, 256},  {0x3D, 384},  {0x3E, 512},  {0x41, 128},  {0x42, 256},  {0x43, 512},
    {0x44, 1024}, {0x45, 2048}, {0x48, 3072}, {0x4E, 6144}, {0x78, 1024}, {0x79, 128},
    {0x7A, 256},  {0x7B, 512},  {0x7C, 1024}, {0x7D, 2048}, {0x7F, 512},  {0x80, 512},
    {0x82, 256},  {0x83, 512},  {0x84, 1024}, {0x85, 2048}, {0x86, 512},  {0x87, 1024},
};

void Cpuid(unsigned int ulLeaf, CPUID_REGISTERS* pRegisters)
{
    GetCpuInstructions()->Cpuid(ulLeaf, pRegisters);
}

// Zero stands for "not an L2 descriptor", which is unambiguous because no row of the table has
// size 0.
unsigned int L2SizeOfDescriptor(unsigned char bDescriptor)
{
    for (const L2_DESCRIPTOR& descriptor : kL2Descriptors)
    {
        if (descriptor.bDescriptor == bDescriptor)
        {
            return descriptor.usSizeKB;
        }
    }
    return 0;
}

// Model as the processor reports it for display: families 6 and 15 extend it with EAX bits 16-19.
unsigned int DisplayModel(const CPU_IDENTIFICATION* pId)
{
    // Family 6, model 7 with extended model 1 gives 7 | (1 << 4) = 23, so it cannot be mistaken
    // for plain model 7.
    if (pId->ulFamily == 6 || pId->ulFamily == 15)
    {
        return pId->ulModel | (pId->ulExtendedModel << 4);
    }
    return pId->ulModel;
}

} // namespace

unsigned int HasCpuid()
{
    return GetCpuInstructions()->HasCpuid() != 0 ? 1 : 0;
}

unsigned int DecodeIntelL2Descriptors(const CPUID_REGISTERS& leaf2)
{
    // The scan order matters: the first descriptor that names an L2 size ends the search.
    const unsigned int aulRegisters[4] = {leaf2.Eax, leaf2.Ebx, leaf2.Ecx, leaf2.Edx};
    for (unsigned int r = 0; r < 4; ++r)
    {
        // A register with bit 31 set holds no descriptors.
        if ((aulRegisters[r] & 0x80000000u) != 0)
        {
            continue;
        }
        // Byte 0 of EAX is the repeat count, not a descriptor.
        for (unsigned int b = (r == 0 ? 1 : 0); b < 4; ++b)
        {
            // The cast keeps the lowest byte after the shift. With 0x0C040843 in EDX, b = 0 yields
            // 0x43, which the table gives as 512 KB.
            unsigned int ulSize = L2SizeOfDescriptor(static_cast<unsigned char>(aulRegisters[r] >> (8 * b)));
            if (ulSize != 0)
            {
                return ulSize;
            }
        }
    }
    return 0;
}

void IdentifyCpu(CPU_IDENTIFICATION* pId)
{
    // Several fields below are filled only on some paths; clearing first makes a skipped leaf read
    // as no features, no cache and an unknown vendor.
    memset(pId, 0, sizeof(*pId));

    CPUID_REGISTERS regs;
    Cpuid(0, &regs);
    pId->ulMaxBasicLeaf = regs.Eax;
    // On an Intel processor the three registers hold "Genu", "ineI" and "ntel", so copying them in
    // this order joins the text.
    memcpy(&pId->szVendor[0], &regs.Ebx, 4);
    memcpy(&pId->szVendor[4], &regs.Edx, 4);
    memcpy(&pId->szVendor[8], &regs.Ecx, 4);
    pId->szVendor[12] = '\0';
    for (const VENDOR_TEXT& vendor : kVendorTexts)
    {
        if (memcmp(pId->szVendor, vendor.pszCpuid, 12) == 0)
        {
            pId->ulVendor = vendor.ulCode;
            break;
        }
    }

    Cpuid(1, &regs);
    pId->ulFeatures = regs.Edx;
    // For example, EAX = 0x673 splits into stepping 3, model 7, family 6 and extended model 0.
    pId->ulStepping = regs.Eax & 0xF;
    pId->ulModel = (regs.Eax >> 4) & 0xF;
    pId->ulFamily = (regs.Eax >> 8) & 0xF;
    pId->ulExtendedModel = (regs.Eax >> 16) & 0xF;
    pId->ulBrandIndex = regs.Ebx & 0xFF;

    if (pId->ulVendor == CPU_VENDOR_INTEL)
    {
        if (pId->ulMaxBasicLeaf >= 2)
        {
            Cpuid(2, &regs);
            pId->ulL2CacheKB = DecodeIntelL2Descriptors(regs);
        }
        // Leaving here keeps ulExtendedFeatures at 0, so GetCpuInfo reports no 3DNow for Intel.
        return;
    }

    // This leaf returns the highest extended leaf, and each later query is made only when that
    // maximum covers it.
    Cpuid(0x80000000u, &regs);
    const unsigned int ulMaxExtendedLeaf = regs.Eax;
    if (ulMaxExtendedLeaf >= 0x80000001u)
    {
        Cpuid(0x80000001u, &regs);
        pId->ulExtendedFeatures = regs.Edx;
    }
    if (pId->ulVendor == CPU_VENDOR_AMD && ulMaxExtendedLeaf >= 0x80000006u)
    {
        Cpuid(0x80000006u, &regs);
        // The upper half of ECX is the L2 size in KB: 0x02008140 gives 0x0200, or 512.
        pId->ulL2CacheKB = regs.Ecx >> 16;
    }
}

unsigned int GetCpuVectorExtensions()
{
    if (!HasCpuid())
    {
        return 0;
    }
    CPUID_REGISTERS regs;
    Cpuid(0, &regs);
    const unsigned int ulMaxBasicLeaf = regs.Eax;
    if (ulMaxBasicLeaf < 1)
    {
        return 0;
    }
    Cpuid(1, &regs);
    const unsigned int ulFeatures2 = regs.Ecx;
    // Comparing with the full mask demands both bits. The check must come before ReadXcr0, because
    // XGETBV faults where the OS has not enabled it.
    if ((ulFeatures2 & (CPU_FEATURE2_OSXSAVE | CPU_FEATURE2_AVX)) !=
        (CPU_FEATURE2_OSXSAVE | CPU_FEATURE2_AVX))
    {
        return 0;
    }
    const unsigned long long ullXcr0 = GetCpuInstructions()->ReadXcr0();
    // The YMM registers are kept across thread switches only if both components are on: an XCR0 of
    // 7 passes, 3 fails.
    if ((ullXcr0 & (CPU_XCR0_SSE | CPU_XCR0_YMM)) != (CPU_XCR0_SSE | CPU_XCR0_YMM))
    {
        return 0;
    }
    // AVX is settled at this point. FMA and AVX2 are then added independently, so a caller has to
    // test each flag it relies on.
    unsigned int ulVector = CPU_VECTOR_AVX;
    if ((ulFeatures2 & CPU_FEATURE2_FMA) != 0)
    {
        ulVector |= CPU_VECTOR_FMA;
    }
    if (ulMaxBasicLeaf >= 7)
    {
        Cpuid(7, &regs);
        if ((regs.Ebx & CPU_LEAF7_AVX2) != 0)
        {
            ulVector |= CPU_VECTOR_AVX2;
        }
    }
    return ulVector;
}

const char* GetIntelModelName(const CPU_IDENTIFICATION* pId)
{
    switch (pId->ulFamily)
    {
    case 4:
        return "80486";
    case 5:
        return "Pentium";
    case 6:
        switch (DisplayModel(pId))
        {
        case 1:
            return "Pentium Pro";
        case 3:
            return "Pentium II";
        case 5:
            // Model 5 is told apart by cache: 0 KB is a Celeron, 512 a Pentium II, 1024 or more a
            // Xeon. The size is also 0 when leaf 2 is not available or names no known L2
            // descriptor.
            if (pId->ulL2CacheKB == 0)
            {
                return "Celeron";
            }
            return pId->ulL2CacheKB >= 1024 ? "Pentium II Xeon" : "Pentium II";
        case 6:
            return "Celeron";
        case 7:
            return pId->ulL2CacheKB >= 1024 ? "Pentium III Xeon" : "Pentium III";
        case 8:
            switch (pId->ulBrandIndex)
            {
            case 1:
                return "Celeron";
            case 2:
                return "Pentium III";
            case 3:
                return "Pentium III Xeon";
            }
            // A brand index outside 1 to 3 leaves both switches and ends at the unknown name.
            break;
        }
        break;
    case 15:
        return pId->ulStepping == 2 ? "Pentium 4 (sample)" : "Pentium 4";
    }
    return g_szUnknownModel;
}

const char* GetAmdModelName(const CPU_IDENTIFICATION* pId)
{
    // The plain model is used here, without the extended bits that DisplayModel adds for Intel.
    switch (pId->ulFamily)
    {
    case 4:
        return "486 or 5x86";
    case 5:
        switch (pId->ulModel)
        {
        case 0:
        case 1:
        case 2:
        case 3:
            return "K5";
        case 6:
        case 7:
            return "K6";
        case 8:
            return "K6-2";
        case 9:
            return "K6-III";
        }
        break;
    case 6:
        switch (pId->ulModel)
        {
        case 1:
        case 2:
        case 4:
            return "Athlon";
        case 3:
            return "Duron";
        }
        break;
    }
    return g_szUnknownModel;
}

const char* GetCyrixModelName(const CPU_IDENTIFICATION* pId)
{
    switch (pId->ulFamily)
    {
    case 4:
        return "MediaGX";
    case 5:
        switch (pId->ulModel)
        {
        case 2:
            return "6x86";
        case 4:
            return "GXm";
        }
        break;
    case 6:
        return "6x86MX";
    }
    return g_szUnknownModel;
}

unsigned int RoundCpuClock(unsigned long long ullHz)
{
    // The division drops the fraction of a MHz. A clock of 0, from a failed measurement, stays 0
    // because the first candidate is then 0 as well.
    const long long mhz = static_cast<long long>(ullHz / 1000000u);
    // One percent plus 1 MHz: 2 at 167 MHz, 14 at 1333 MHz.
    const long long tolerance = mhz / 100 + 1;
    const long long candidates[3] = {
        (mhz + 25) / 50 * 50,             // nearest multiple of 50
        ((mhz + 16) * 3 / 100 * 100) / 3, // nearest third of a hundred (133, 166, ...)
        (mhz + 12) / 25 * 25,             // nearest multiple of 25
    };
    // The first candidate within tolerance wins, not the closest. At 167 MHz, 150 is 17 away and
    // is passed over, then 166 is 1 away and is returned.
    for (long long candidate : candidates)
    {
        long long distance = candidate > mhz ? candidate - mhz : mhz - candidate;
        if (distance <= tolerance)
        {
            return static_cast<unsigned int>(candidate);
        }
    }
    // No candidate was near enough, so the measured value stands: 340 MHz is 10 from 350 and 7
    // from 333, with a tolerance of 4.
    return static_cast<unsigned int>(mhz);
}

unsigned int GetCpuInfo(CpuInfo* pInfo)
{
    PAGED_CODE();

    if (pInfo == nullptr)
    {
        return 0;
    }
    // Cleared before the CPUID test, so a caller that gets 0 back for a non-null record finds null
    // names and zero values in it.
    memset(pInfo, 0, sizeof(*pInfo));
    if (!HasCpuid())
    {
        return 0;
    }

    CPU_IDENTIFICATION id;
    IdentifyCpu(&id);
    switch (id.ulVendor)
    {
    case CPU_VENDOR_INTEL:
        pInfo->pszVendorName = kVendorIntel;
        pInfo->pszModelName = GetIntelModelName(&id);
        break;
    case CPU_VENDOR_AMD:
        pInfo->pszVendorName = kVendorAmd;
        pInfo->pszModelName = GetAmdModelName(&id);
        break;
    case CPU_VENDOR_CYRIX:
        pInfo->pszVendorName = kVendorCyrix;
        pInfo->pszModelName = GetCyrixModelName(&id);
        break;
    case CPU_VENDOR_CENTAUR:
        pInfo->pszVendorName = kVendorIdt;
        pInfo->pszModelName = kModelWinChip;
        break;
    default:
        pInfo->pszVendorName = kVendorUnknown;
        pInfo->pszModelName = kVendorUnknown;
        break;
    }

    // MeasureCpuClock executes RDTSC, so it runs only when the counter is reported; otherwise
    // ulClockMHz keeps its 0. It also makes this call block for at least 100 ms.
    if ((id.ulFeatures & CPU_FEATURE_TSC) != 0)
    {
        pInfo->ulClockMHz = RoundCpuClock(MeasureCpuClock());
    }
    pInfo->ulMmx = (id.ulFeatures & CPU_FEATURE_MMX) != 0 ? 1 : 0;
    pInfo->ulFxsr = (id.ulFeatures & CPU_FEATURE_FXSR) != 0 ? 1 : 0;
    pInfo->ulSse = (id.ulFeatures & CPU_FEATURE_SSE) != 0 ? 1 : 0;
    pInfo->ulSse2 = (id.ulFeatures & CPU_FEATURE_SSE2) != 0 ? 1 : 0;
    pInfo->ulFpu = (id.ulFeatures & CPU_FEATURE_FPU) != 0 ? 1 : 0;
    pInfo->ul3DNow = (id.ulExtendedFeatures & CPU_EXTENDED_FEATURE_3DNOW) != 0 ? 1 : 0;
    pInfo->ulL2CacheKB = id.ulL2CacheKB;
    return 1;
}
