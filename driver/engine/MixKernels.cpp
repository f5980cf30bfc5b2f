// Portable mixing kernels and the kernel-table selection.
#include "MixKernels.h"

#include <string.h>

namespace
{
inline SHORT AddSaturate16(SHORT a, SHORT b)
{
    LONG l = static_cast<LONG>(a) + b;
    return static_cast<SHORT>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
}

inline void Put(LONG* pl, LONG v, BOOL bAccumulate)
{
    // Wrapping 32-bit accumulation, as the packed adds do.
    *pl = bAccumulate ? static_cast<LONG>(static_cast<ULONG>(*pl) + static_cast<ULONG>(v)) : v;
}

// The gain has 14 fraction bits, so 16384 is unity: a sample of 1000 at gain 8192 gives 500. The
// product of two 16-bit values fits in a LONG.
void FixedGain(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGain, BOOL bAccumulate)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        Put(&plOut[i], (static_cast<LONG>(psIn[i]) * sGain) >> 14, bAccumulate);
    }
}

// Lanes mimic the elements of a packed register, and lane 0 starts with the most steps. With four
// lanes, start 1000 and step 10 the gains are 1030, 1020, 1010, 1000, then 1070, 1060, 1050, 1040.
void RampedGainLanes(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep,
                     BOOL bAccumulate, ULONG ulLanes)
{
    SHORT asLane[8];
    for (ULONG k = 0; k < ulLanes; k++)
    {
        asLane[k] = sStart;
        for (ULONG j = 0; j < ulLanes - 1 - k; j++)
        {
            asLane[k] = AddSaturate16(asLane[k], sStep);
        }
    }
    // The product must fit in 16 bits: with eight lanes sStep has to lie between -4096 and 4095.
    SHORT sGroupStep = static_cast<SHORT>(static_cast<USHORT>(sStep) * ulLanes);
    for (ULONG i = 0; i < ulFrames; i++)
    {
        ULONG k = i % ulLanes;
        Put(&plOut[i], (static_cast<LONG>(psIn[i]) * asLane[k]) >> 14, bAccumulate);
        if (k == ulLanes - 1)
        {
            for (ULONG j = 0; j < ulLanes; j++)
            {
                asLane[j] = AddSaturate16(asLane[j], sGroupStep);
            }
        }
    }
}

void RampedGain4(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep, BOOL bAccumulate)
{
    RampedGainLanes(plOut, psIn, ulFrames, sStart, sStep, bAccumulate, 4);
}

void RampedGain8(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sStart, SHORT sStep, BOOL bAccumulate)
{
    RampedGainLanes(plOut, psIn, ulFrames, sStart, sStep, bAccumulate, 8);
}

// Uses 15 fraction bits, unlike the other kernels, so 16384 halves the sample; it adds to the
// output in every case.
void CentreFeed(LONG* plOut, const SHORT* psIn, ULONG ulFrames, SHORT sGainQ15)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        Put(&plOut[i], (static_cast<LONG>(psIn[i]) * sGainQ15) >> 15, TRUE);
    }
}

const MIX_KERNELS kPortable = {"portable", FixedGain, RampedGain4, RampedGain8, CentreFeed};
} // namespace

const MIX_KERNELS* PortableMixKernels()
{
    return &kPortable;
}

const MIX_KERNELS* SelectMixKernels(const CpuInfo& cpu)
{
    return cpu.ulSse2 ? Sse2MixKernels() : PortableMixKernels();
}

// The optional table is stepped in 16.16 fixed point without interpolation: a step of 32768 uses
// an entry for two frames. The 64-bit product keeps long blocks from wrapping the index.
void MixFloatGain(float* pflOut, const float* pflIn, ULONG ulFrames, float flGain, const float* pflTable,
                  ULONG ulTableStep, BOOL bAccumulate)
{
    for (ULONG i = 0; i < ulFrames; i++)
    {
        float g = pflTable ? flGain * pflTable[(static_cast<ULONGLONG>(i) * ulTableStep) >> 16] : flGain;
        float v = pflIn[i] * g;
        pflOut[i] = bAccumulate ? pflOut[i] + v : v;
    }
}

void MixFloatSampleGain(float* pflOut, const float* pflIn, ULONG ulFrames, ULONG ulGain, BOOL bAccumulate)
{
    // Maps 65535 to unity, as 65535 x 65537 = 2^32 - 1; double holds that product exactly.
    float g = static_cast<float>(static_cast<double>(ulGain) * 65537.0 / 4294967296.0);
    for (ULONG i = 0; i < ulFrames; i++)
    {
        float v = pflIn[i] * g;
        pflOut[i] = bAccumulate ? pflOut[i] + v : v;
    }
}

void Copy128Bytes(PVOID pDestination, const void* pSource)
{
    // Source and destination may overlap.
    memmove(pDestination, pSource, 128);
}
