// What the upmix sources need of the matrix decoder and the upmixer: small interfaces and one table of
// create functions. A null create function (not built in) or a failed creation leaves the unit absent,
// and its block falls through to the Dual2D spread or to plain stereo.
#pragma once

#include "EngineCom.h"

class CSoundEngine;

struct IMatrixDecoderUnit
{
    // (layout value, channel code, secondary flag, ignored word, sample rate): 1 on success, 0 otherwise.
    virtual ULONG Init(ULONG ulLayout, ULONG ulChannelCode, ULONG ulSecondary, ULONG ulIgnored,
                       ULONG ulRate) = 0;
    virtual void SetEnable(ULONG ulOn) = 0;
    virtual void SetMode(ULONG ulMode) = 0;
    virtual void SetControlA(ULONG ulValue) = 0;
    virtual void SetControlB(ULONG ulValue) = 0;
    virtual void SetControlFlag(ULONG ulValue) = 0;
    virtual void SetHostFlag(ULONG ulValue) = 0;
    // Two input planes into the eight planes in engine order (the inputs may be planes of the output).
    virtual ULONG Process(const float* pIn0, const float* pIn1, float* const* ppPlanes, ULONG ulFrames,
                          ULONG ulSecondary) = 0;
    virtual void Destroy() = 0;
};

struct IUpmixerUnit
{
    virtual void SetType(ULONG ulType) = 0;
    virtual void SetLevel(float fLevel) = 0;
    virtual void SetPreset(ULONG ulPreset) = 0;
    // Left and right planes of 128 frames into the planes of the layout (engine order); the others stay.
    virtual void Process(const float* const* ppIn, float* const* ppPlanes) = 0;
    virtual void Destroy() = 0;
};

struct UpmixEffectFactories
{
    IMatrixDecoderUnit* (*pfnCreateMatrixDecoder)(CSoundEngine* pEngine);
    // (engine, output mode 5 or 7, sample rate).
    IUpmixerUnit* (*pfnCreateUpmixer)(CSoundEngine* pEngine, ULONG ulOutputMode, ULONG ulRate);
};

// Built in: the matrix decoder and the upmixer. Tests install doubles; null restores the built-in table.
// Returns the previous one.
const UpmixEffectFactories* SetUpmixEffectFactories(const UpmixEffectFactories* pTable);
const UpmixEffectFactories* GetUpmixEffectFactories();
