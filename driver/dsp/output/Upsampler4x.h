// Four-times polyphase interpolator of a 192 kHz device: 128 samples of the mix rate to 512.
#pragma once

#include "MixerEffects.h"

enum : ULONG
{
    UPSAMPLER_TAPS = 32,
    UPSAMPLER_BLOCK = 128,
};

extern const float kUpsampler4xTaps[4][UPSAMPLER_TAPS];

class CUpsampler4x final : public IMixerUpsampler4x
{
  public:
    CUpsampler4x();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // Output phase p of input position j: y[4j + p] = sum h_p[k] s[j + k] over the last 31 samples of the
    // previous block followed by this block's 128.
    void Process(const float* pIn, float* pOut) override;
    void Destroy() override { delete this; }

  private:
    float m_afState[UPSAMPLER_TAPS - 1 + UPSAMPLER_BLOCK];
};

IMixerUpsampler4x* CreateUpsampler4x();
