// The kit dispatch table, its column installation and the forwarding entries of the kit operations.

#include <IppDispatch.h>
#include <ippsvariants.h>

namespace
{

// Lets one kit function run in the variant that suits the processor, by way of a table with a row
// per operation and a column per variant. Select passes a variant to SelectVariant, which walks
// that variant's fallback list until InstallColumn accepts a column and copies it into the current
// pointers. The forwarding functions load the current pointer of their row and call through it.
// Rows start on the px_ functions, so calls work before any selection. Pointers are stored under
// one generic type and must be cast back to their real signature before a call, which Forward
// does.
template <typename F> IPP_FUNCTION AsEntry(F pfn)
{
    return reinterpret_cast<IPP_FUNCTION>(pfn);
}

// The first px_ is the starting current pointer; the inner braces are columns 0 to 3. Their order
// must agree with the column numbers in g_aulIppFallback.
#define IPP_ENTRY_COLUMNS(name)                                                                              \
    {                                                                                                        \
        AsEntry(px_##name),                                                                                  \
        {                                                                                                    \
            AsEntry(px_##name), AsEntry(m6_##name), AsEntry(a6_##name), AsEntry(w7_##name)                   \
        }                                                                                                    \
    }

// Forward indexes this array by IPP_ENTRY, so the rows must stay in the order of that enumeration.
// The casts hide a swapped row from the compiler, and the call would then use the wrong signature.
IPP_DISPATCH_ENTRY g_aIppEntries[IPP_ENTRY_COUNT] = {
    IPP_ENTRY_COLUMNS(ippsGetLibVersion),
    IPP_ENTRY_COLUMNS(ippsMalloc_32f),
    IPP_ENTRY_COLUMNS(ippsFree),
    IPP_ENTRY_COLUMNS(ippGetStatusString),
    IPP_ENTRY_COLUMNS(ippsIIRInitAlloc_BiQuad_64f),
    IPP_ENTRY_COLUMNS(ippsIIRFree_64f),
    IPP_ENTRY_COLUMNS(ippsIIR_64f),
    IPP_ENTRY_COLUMNS(ippsFFTInitAlloc_C_64fc),
    IPP_ENTRY_COLUMNS(ippsFFTFree_C_64fc),
    IPP_ENTRY_COLUMNS(ippsFFTFwd_CToC_64fc),
    IPP_ENTRY_COLUMNS(ippsAbs_64f),
    IPP_ENTRY_COLUMNS(ippsMax_64f),
    IPP_ENTRY_COLUMNS(ippsDotProd_64f),
    IPP_ENTRY_COLUMNS(ippsFFTInitAlloc_C_32fc),
    IPP_ENTRY_COLUMNS(ippsFFTFree_C_32fc),
    IPP_ENTRY_COLUMNS(ippsFFTFwd_CToC_32fc),
    IPP_ENTRY_COLUMNS(ippsFFTGetBufSize_C_32fc),
    IPP_ENTRY_COLUMNS(ippsNormDiff_L2_16s32f),
};

#undef IPP_ENTRY_COLUMNS

IppDispatcher g_IppKit(g_aIppEntries, IPP_ENTRY_COUNT);

// The current pointer of a kit entry as the type of the operation it serves.
template <typename F> F Forward(IPP_ENTRY entry, F)
{
    // The unnamed second argument only supplies the type F. A relaxed load is enough, since the
    // pointer leads to code and no other data is published with it.
    return reinterpret_cast<F>(g_aIppEntries[entry].pfnCurrent.load(std::memory_order_relaxed));
}

} // namespace

// Each row lists the columns to try for one variant, preferred first and ending with column 0. The
// extra element leaves room for the end mark even in the last row, which uses all four columns.
const unsigned int g_aulIppFallback[IPP_VARIANT_COUNT][IPP_VARIANT_COUNT + 1] = {
    {0, IPP_FALLBACK_END, IPP_FALLBACK_END, IPP_FALLBACK_END, IPP_FALLBACK_END},
    {1, 0, IPP_FALLBACK_END, IPP_FALLBACK_END, IPP_FALLBACK_END},
    {2, 1, 0, IPP_FALLBACK_END, IPP_FALLBACK_END},
    {3, 2, 1, 0, IPP_FALLBACK_END},
};

IppDispatcher& IppDispatcher::Kit()
{
    return g_IppKit;
}

unsigned int IppDispatcher::Select()
{
    return SelectVariant(SelectIppVariant());
}

unsigned int IppDispatcher::SelectVariant(unsigned int ulVariant)
{
    // The range check protects the row lookup below. An empty table is refused here because
    // InstallColumn would find nothing missing in it and report success.
    if (m_pEntries == nullptr || m_ulEntryCount == 0 || ulVariant >= IPP_VARIANT_COUNT)
    {
        return 0;
    }
    // For variant 3 with a null somewhere in column 3, that column is refused and column 2 is
    // tried next.
    for (const unsigned int* pColumn = g_aulIppFallback[ulVariant]; *pColumn != IPP_FALLBACK_END; ++pColumn)
    {
        if (InstallColumn(*pColumn))
        {
            return 1;
        }
    }
    // No column was complete, so the table still holds the pointers it had before the call.
    return 0;
}

unsigned int IppDispatcher::InstallColumn(unsigned int ulColumn)
{
    if (ulColumn >= IPP_VARIANT_COUNT)
    {
        return 0;
    }
    // A column goes in whole or not at all, so the table never mixes a partial column into the last one.
    for (unsigned int i = 0; i < m_ulEntryCount; ++i)
    {
        if (m_pEntries[i].apfnColumn[ulColumn] == nullptr)
        {
            return 0;
        }
    }
    // Calls may run concurrently on other processors: each entry switches with one atomic store, and the
    // columns of an entry compute the same operation.
    for (unsigned int i = 0; i < m_ulEntryCount; ++i)
    {
        m_pEntries[i].pfnCurrent.store(m_pEntries[i].apfnColumn[ulColumn], std::memory_order_relaxed);
    }
    return 1;
}

IPP_FUNCTION IppDispatcher::Current(unsigned int ulEntry) const
{
    if (ulEntry >= m_ulEntryCount)
    {
        return nullptr;
    }
    return m_pEntries[ulEntry].pfnCurrent.load(std::memory_order_relaxed);
}

unsigned int IppDispatcher::CurrentColumn() const
{
    // The column is worked out from the pointers, not remembered. It counts only if all entries
    // match it, and the lowest number wins if two columns hold the same functions.
    for (unsigned int column = 0; column < IPP_VARIANT_COUNT; ++column)
    {
        unsigned int i = 0;
        while (i < m_ulEntryCount && Current(i) == m_pEntries[i].apfnColumn[column])
        {
            ++i;
        }
        // Without the count test an empty table would match column 0 at once.
        if (m_ulEntryCount != 0 && i == m_ulEntryCount)
        {
            return column;
        }
    }
    // One past the last column means that no single column matches, as can happen while
    // InstallColumn is partway through on another processor.
    return IPP_VARIANT_COUNT;
}

// Forwarding entries: one indirect jump each, arguments and result unchanged.

extern "C" IppStatus ippsIIRInitAlloc_BiQuad_64f(IppsIIRState_64f** ppState, const Ipp64f* pTaps, int numBq,
                                                 const Ipp64f* pDlyLine)
{
    return Forward(IPP_ENTRY_IIR_INIT_ALLOC_BIQUAD_64F, &px_ippsIIRInitAlloc_BiQuad_64f)(ppState, pTaps,
                                                                                         numBq, pDlyLine);
}

extern "C" IppStatus ippsIIRFree_64f(IppsIIRState_64f* pState)
{
    return Forward(IPP_ENTRY_IIR_FREE_64F, &px_ippsIIRFree_64f)(pState);
}

extern "C" IppStatus ippsIIR_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len, IppsIIRState_64f* pState)
{
    // The pointer is loaded afresh on each call, so a state may be created, used and freed by
    // different columns if a selection comes in between.
    return Forward(IPP_ENTRY_IIR_64F, &px_ippsIIR_64f)(pSrc, pDst, len, pState);
}

extern "C" IppStatus ippsFFTInitAlloc_C_64fc(IppsFFTSpec_C_64fc** ppFFTSpec, int order, int flag,
                                             IppHintAlgorithm hint)
{
    return Forward(IPP_ENTRY_FFT_INIT_ALLOC_C_64FC, &px_ippsFFTInitAlloc_C_64fc)(ppFFTSpec, order, flag,
                                                                                 hint);
}

extern "C" IppStatus ippsFFTFree_C_64fc(IppsFFTSpec_C_64fc* pFFTSpec)
{
    return Forward(IPP_ENTRY_FFT_FREE_C_64FC, &px_ippsFFTFree_C_64fc)(pFFTSpec);
}

extern "C" IppStatus ippsFFTFwd_CToC_64fc(const Ipp64fc* pSrc, Ipp64fc* pDst,
                                          const IppsFFTSpec_C_64fc* pFFTSpec, Ipp8u* pBuffer)
{
    return Forward(IPP_ENTRY_FFT_FWD_CTOC_64FC, &px_ippsFFTFwd_CToC_64fc)(pSrc, pDst, pFFTSpec, pBuffer);
}

extern "C" IppStatus ippsAbs_64f(const Ipp64f* pSrc, Ipp64f* pDst, int len)
{
    // The entry constant and the px_ function must name the same operation: the compiler checks
    // the arguments against the function, but nothing ties it to the constant.
    return Forward(IPP_ENTRY_ABS_64F, &px_ippsAbs_64f)(pSrc, pDst, len);
}

extern "C" IppStatus ippsMax_64f(const Ipp64f* pSrc, int len, Ipp64f* pMax)
{
    return Forward(IPP_ENTRY_MAX_64F, &px_ippsMax_64f)(pSrc, len, pMax);
}

extern "C" IppStatus ippsDotProd_64f(const Ipp64f* pSrc1, const Ipp64f* pSrc2, int len, Ipp64f* pDp)
{
    return Forward(IPP_ENTRY_DOT_PROD_64F, &px_ippsDotProd_64f)(pSrc1, pSrc2, len, pDp);
}

extern "C" IppStatus ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** ppFFTSpec, int order, int flag,
                                             IppHintAlgorithm hint)
{
    return Forward(IPP_ENTRY_FFT_INIT_ALLOC_C_32FC, &px_ippsFFTInitAlloc_C_32fc)(ppFFTSpec, order, flag,
                                                                                 hint);
}

extern "C" IppStatus ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* pFFTSpec)
{
    return Forward(IPP_ENTRY_FFT_FREE_C_32FC, &px_ippsFFTFree_C_32fc)(pFFTSpec);
}

extern "C" IppStatus ippsFFTFwd_CToC_32fc(const Ipp32fc* pSrc, Ipp32fc* pDst,
                                          const IppsFFTSpec_C_32fc* pFFTSpec, Ipp8u* pBuffer)
{
    return Forward(IPP_ENTRY_FFT_FWD_CTOC_32FC, &px_ippsFFTFwd_CToC_32fc)(pSrc, pDst, pFFTSpec, pBuffer);
}

extern "C" IppStatus ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* pFFTSpec, int* pSize)
{
    // The size is the one for the work buffer that ippsFFTFwd_CToC_32fc takes as pBuffer.
    return Forward(IPP_ENTRY_FFT_GET_BUF_SIZE_C_32FC, &px_ippsFFTGetBufSize_C_32fc)(pFFTSpec, pSize);
}
