// The playback effects that the output mixer calls, seen from the mixer: small interfaces and one table
// of create functions. An effect whose create function is null (not built in) or fails is absent, and
// the mixer leaves its step out of the block. Every effect is made at PASSIVE_LEVEL (Configure or a
// setter) and freed there; the render pass only calls Process.
#pragma once

#include "EngineCom.h"

class CSoundEngine;
class CEngineSettings;

struct IMixerSpeakerPanner
{
    virtual void SetSpeakerPosition(ULONG ulSpeaker, float fAzimuth, float fGain) = 0;
    // Planes in the engine order; at most 128 frames.
    virtual void Process(float* const* ppPlanes, ULONG ulFrames) = 0;
    virtual void Destroy() = 0;
};

struct IMixerEqualizer
{
    // Sets the band levels of the meter to -96 dB.
    virtual void ResetLevels() = 0;
    // Works on the planes given at creation.
    virtual void Process(ULONG ulFrames) = 0;
    virtual void Destroy() = 0;
};

struct IMixerPitchShifter
{
    virtual void SetKeyShift(LONG lSemitones) = 0;
    virtual void Process(float* const* ppPlanes, ULONG ulFrames) = 0;
    virtual void Destroy() = 0;
};

struct IMixerBassManager
{
    virtual void Process(float* const* ppPlanes, ULONG ulFrames) = 0;
    virtual void Destroy() = 0;
};

struct IMixerStereoVirtualizer
{
    virtual void SetRoom(ULONG ulRoom, ULONG ulRate) = 0;
    // The front pair in place.
    virtual void Process(float* const* ppPlanes, ULONG ulFrames) = 0;
    virtual void Destroy() = 0;
};

struct IMixerSpeakerVirtualizer
{
    virtual void Process(float* const* ppPlanes, ULONG ulFrames) = 0;
    virtual void Destroy() = 0;
};

struct IMixerUpsampler4x
{
    // 128 input samples to 512 output samples.
    virtual void Process(const float* pInput, float* pOutput) = 0;
    virtual void Destroy() = 0;
};

struct IMixerDither
{
    // The block's samples in place; the generator's seed is the mixer's, shared by its channels.
    virtual void Process(float* pPlane, ULONG ulFrames, ULONG* pulSeed) = 0;
    virtual void Destroy() = 0;
};

struct MixerEffectFactories
{
    // (engine, engine channel count, mixer mode); initialised and given no positions yet.
    IMixerSpeakerPanner* (*pfnCreatePanner)(CSoundEngine* pEngine, ULONG ulChannels, ULONG ulMode);
    // (engine, the mixer's eight input planes, channel count).
    IMixerEqualizer* (*pfnCreateEqualizer)(CSoundEngine* pEngine, float* const* ppPlanes, ULONG ulChannels);
    // (engine, channels, block limit, quality).
    IMixerPitchShifter* (*pfnCreatePitchShifter)(CSoundEngine* pEngine, ULONG ulChannels, ULONG ulBlockLimit,
                                                 ULONG ulQuality);
    // (settings, main speakers, LFE output, corner Hz, block rate, keep-full-range word, configure flag);
    // null when its one-time set-up fails.
    IMixerBassManager* (*pfnCreateBassManager)(CEngineSettings* pSettings, ULONG ulSpeakers, ULONG ulLfe,
                                               float fCorner, ULONG ulRate, ULONG ulKeepFullRange,
                                               ULONG ulConfigure);
    // From the engine's filter tables; null without tables.
    IMixerStereoVirtualizer* (*pfnCreateStereoVirtualizer)(CSoundEngine* pEngine);
    // (engine, engine channels, speaker-mode flag, block length, ignored word).
    IMixerSpeakerVirtualizer* (*pfnCreateSpeakerVirtualizer)(CSoundEngine* pEngine, ULONG ulChannels,
                                                             ULONG ulSpeakerMode, ULONG ulBlock,
                                                             ULONG ulWord);
    IMixerUpsampler4x* (*pfnCreateUpsampler4x)();
    IMixerDither* (*pfnCreateDither)();
};

// The effects built into the driver (each entry is filled in where the effect lives).
extern const MixerEffectFactories g_BuiltInMixerEffects;

// The table the mixers use from their next Configure; null restores the built-in table. Returns the
// table in use before.
const MixerEffectFactories* SetMixerEffectFactories(const MixerEffectFactories* pTable);
const MixerEffectFactories* GetMixerEffectFactories();
