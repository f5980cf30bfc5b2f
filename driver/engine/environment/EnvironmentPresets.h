// The named environment presets: the EAX 2.0 environments (values in g_aEax2Presets) and the I3DL2
// listener presets, looked up by name (case-insensitive).
#pragma once

#include "EaxListener.h"
#include "EngineRecords.h"

enum : ULONG
{
    I3DL2_PRESET_COUNT = 30,
};

struct I3DL2_PRESET
{
    const char* pszName;
    GlobalReverbParams values;
};

extern const char* const g_apszEax2EnvironmentNames[EAX_ENVIRONMENT_COUNT];
extern const I3DL2_PRESET g_aI3DL2Presets[I3DL2_PRESET_COUNT];

// The I3DL2 preset of that name, or null.
const I3DL2_PRESET* FindI3DL2Preset(const char* pszName);
// The EAX 2.0 environment index of that name, or -1.
LONG FindEax2Environment(const char* pszName);
