// Preset lookup by name: case-insensitive, space, underscore and hyphen alike.
#include "EnvironmentPresets.h"

namespace
{
// Folds only A to Z and matches separators one for one, so two spaces do not equal one. Neither
// pointer may be null.
bool SameName(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
    {
        char ca = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        char cb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (ca != cb && !((ca == ' ' || ca == '_' || ca == '-') && (cb == ' ' || cb == '_' || cb == '-')))
        {
            return false;
        }
    }
    // The loop ends at the first terminator; both strings must end there, so "cave" does not match
    // "cavern".
    return *a == *b;
}
} // namespace

const I3DL2_PRESET* FindI3DL2Preset(const char* pszName)
{
    for (const I3DL2_PRESET& p : g_aI3DL2Presets)
    {
        if (SameName(p.pszName, pszName))
        {
            return &p;
        }
    }
    return nullptr;
}

// The table position of the first match is the index.
LONG FindEax2Environment(const char* pszName)
{
    for (ULONG i = 0; i < EAX_ENVIRONMENT_COUNT; i++)
    {
        if (SameName(g_apszEax2EnvironmentNames[i], pszName))
        {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}
