#pragma once

// The driver's dispatch table for the signal-processing kit: 18 entries, each with the pointer that calls
// go through and the kit's four processor-variant columns. Callers use the kit operations by their kit
// names (ipps.h); each of those forwards through its entry's current pointer.

#include <ipps.h>

#include <atomic>

enum IPP_VARIANT
{
    IPP_VARIANT_GENERIC = 0,
    IPP_VARIANT_MMX = 1,
    IPP_VARIANT_SSE = 2,
    IPP_VARIANT_SSE2 = 3,
    IPP_VARIANT_COUNT = 4,
};

// Ends a fallback row.
constexpr unsigned int IPP_FALLBACK_END = 4;

enum IPP_ENTRY
{
    IPP_ENTRY_GET_LIB_VERSION = 0,
    IPP_ENTRY_MALLOC_32F = 1,
    IPP_ENTRY_FREE = 2,
    IPP_ENTRY_GET_STATUS_STRING = 3,
    IPP_ENTRY_IIR_INIT_ALLOC_BIQUAD_64F = 4,
    IPP_ENTRY_IIR_FREE_64F = 5,
    IPP_ENTRY_IIR_64F = 6,
    IPP_ENTRY_FFT_INIT_ALLOC_C_64FC = 7,
    IPP_ENTRY_FFT_FREE_C_64FC = 8,
    IPP_ENTRY_FFT_FWD_CTOC_64FC = 9,
    IPP_ENTRY_ABS_64F = 10,
    IPP_ENTRY_MAX_64F = 11,
    IPP_ENTRY_DOT_PROD_64F = 12,
    IPP_ENTRY_FFT_INIT_ALLOC_C_32FC = 13,
    IPP_ENTRY_FFT_FREE_C_32FC = 14,
    IPP_ENTRY_FFT_FWD_CTOC_32FC = 15,
    IPP_ENTRY_FFT_GET_BUF_SIZE_C_32FC = 16,
    IPP_ENTRY_NORM_DIFF_L2_16S32F = 17,
    IPP_ENTRY_COUNT = 18,
};

// Any kit entry point; each entry's pointers all have that entry's own signature.
typedef void (*IPP_FUNCTION)();

struct IPP_DISPATCH_ENTRY
{
    std::atomic<IPP_FUNCTION> pfnCurrent;
    IPP_FUNCTION apfnColumn[IPP_VARIANT_COUNT];
};

// What SelectIppVariant reads of the processor.
struct IPP_CPU_PROBE
{
    unsigned int ulFamily;
    unsigned int ulModel;
    unsigned int ulStepping;
    unsigned int ulFeatures; // leaf 1 EDX
    unsigned int ulMmx;      // EDX bit 23
    unsigned int ulSse;      // EDX bit 25
    unsigned int ulSse2;     // EDX bit 26
    unsigned int ulLeaf2Eax;
    unsigned int ulLeaf2Edx;
};

unsigned int ProbeCpuidPresent();
unsigned int ProbeGenuineIntel();
void ProbeCpuFeatures(IPP_CPU_PROBE* pProbe);

// The kit variant for this processor: only Intel processors get a column other than the generic one.
unsigned int SelectIppVariant();

class IppDispatcher
{
  public:
    constexpr IppDispatcher(IPP_DISPATCH_ENTRY* pEntries, unsigned int ulEntryCount)
        : m_pEntries(pEntries), m_ulEntryCount(ulEntryCount)
    {
    }

    // The driver's own table, which the kit names forward through. Starts on the generic column.
    static IppDispatcher& Kit();

    // Installs the column for SelectIppVariant's variant, falling back along the variant's row.
    // Returns 1, or 0 when no column of the row is complete (the table is then unchanged).
    unsigned int Select();

    // The same for a given variant; 0 for an empty table or a variant outside 0 to 3.
    unsigned int SelectVariant(unsigned int ulVariant);

    // Makes one column current. Returns 0, changing nothing, when the column has a missing entry.
    unsigned int InstallColumn(unsigned int ulColumn);

    // The current pointer of an entry (null for an index past the table).
    IPP_FUNCTION Current(unsigned int ulEntry) const;

    // The column that every current pointer belongs to, or IPP_VARIANT_COUNT when they do not agree.
    unsigned int CurrentColumn() const;

  private:
    IPP_DISPATCH_ENTRY* m_pEntries;
    unsigned int m_ulEntryCount;
};

// The fallback rows: the columns tried for each variant, ended by IPP_FALLBACK_END.
extern const unsigned int g_aulIppFallback[IPP_VARIANT_COUNT][IPP_VARIANT_COUNT + 1];
