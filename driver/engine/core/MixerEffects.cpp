/*
 * Publishes the table of factory functions for the output effects. SetMixerEffectFactories swaps
 * the whole table in one atomic step and returns the old one, so a caller can restore it; null
 * selects the built-in table. The pointer alone is kept, so a table must outlive its use.
 */
#include "MixerEffects.h"

#include <atomic>

#include "output/BassManager.h"
#include "output/Dither.h"
#include "output/GraphicEqualizer.h"
#include "output/PitchShifter.h"
#include "output/SpeakerPanner.h"
#include "output/SpeakerVirtualizer.h"
#include "output/StereoVirtualizer.h"
#include "output/Upsampler4x.h"

// Entries stay null until their effect is part of the driver.
const MixerEffectFactories g_BuiltInMixerEffects = {
    CreateSpeakerPanner,     CreateGraphicEqualizer,   CreatePitchShifter, CreateBassManager,
    CreateStereoVirtualizer, CreateSpeakerVirtualizer, CreateUpsampler4x,  CreateDither,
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
