// Triangular dither with first-order error feedback down to whole 16-bit steps. The random generator
// belongs to the mixer (one per mixer, shared by its channels); the error word to each channel.
#pragma once

#include "MixerEffects.h"

// The runtime's generator: seed x 214013 + 2531011, bits 16-30.
inline ULONG DitherRandom(ULONG* pulSeed)
{
    *pulSeed = *pulSeed * 214013u + 2531011u;
    return (*pulSeed >> 16) & 0x7FFF;
}

class CDither final : public IMixerDither
{
  public:
    CDither() : m_lError(0) {}

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // ulFrames samples of pIn (16-bit scale) to whole 16-bit values in pOut (may be pIn).
    void Run(const float* pIn, float* pOut, ULONG ulFrames, ULONG* pulSeed);
    void Process(float* pPlane, ULONG ulFrames, ULONG* pulSeed) override
    {
        Run(pPlane, pPlane, ulFrames, pulSeed);
    }
    void Destroy() override { delete this; }
    LONG Error() const { return m_lError; }

  private:
    LONG m_lError;
};

IMixerDither* CreateDither();
