#include "MixerEffects.h"

#include <atomic>

// Entries stay null until their effect is part of the driver.
const MixerEffectFactories g_BuiltInMixerEffects = {
    nullptr, // speaker panner
    nullptr, // graphic equaliser
    nullptr, // pitch shifter
    nullptr, // bass manager
    nullptr, // stereo virtualiser
    nullptr, // speaker virtualiser
    nullptr, // 4x upsampler
    nullptr, // dither
};

namespace
{
std::atomic<const MixerEffectFactories*> g_pMixerEffects{&g_BuiltInMixerEffects};
}

const MixerEffectFactories* SetMixerEffectFactories(const MixerEffectFactories* pTable)
{
    return g_pMixerEffects.exchange(pTable ? pTable : &g_BuiltInMixerEffects);
}

const MixerEffectFactories* GetMixerEffectFactories()
{
    return g_pMixerEffects.load();
}
