// Records and codes shared by the sound engine and its callers.
#pragma once

#include "EngineCom.h"

// Speaker configuration word: low byte is the speaker code, bits 16-23 a geometry byte.
enum SpeakerConfigCode : ULONG
{
    SPEAKER_CODE_HEADPHONES = 1,
    SPEAKER_CODE_MONO = 2,
    SPEAKER_CODE_QUAD = 3,
    SPEAKER_CODE_STEREO = 4,
    SPEAKER_CODE_SURROUND = 5,
    SPEAKER_CODE_5POINT1 = 6,
    SPEAKER_CODE_7POINT1 = 7,
    SPEAKER_CODE_4_1_IN_SIX = 19,
    SPEAKER_CODE_2_1_IN_SIX = 20,
};

inline ULONG SpeakerCodeOf(ULONG config)
{
    return config & 0xFF;
}
inline ULONG SpeakerGeometryOf(ULONG config)
{
    return (config >> 16) & 0xFF;
}
inline bool IsValidSpeakerCode(ULONG code)
{
    return (code >= 1 && code <= 7) || code == SPEAKER_CODE_4_1_IN_SIX || code == SPEAKER_CODE_2_1_IN_SIX;
}
// Channels the engine renders for a speaker code.
inline ULONG SpeakerCodeChannels(ULONG code)
{
    switch (code)
    {
    case SPEAKER_CODE_QUAD:
    case SPEAKER_CODE_SURROUND:
        return 4;
    case SPEAKER_CODE_5POINT1:
    case SPEAKER_CODE_4_1_IN_SIX:
    case SPEAKER_CODE_2_1_IN_SIX:
        return 6;
    case SPEAKER_CODE_7POINT1:
        return 8;
    default:
        return 2;
    }
}

// Output sample format codes (ISoundEngine::SetOutputFormat).
enum : ULONG
{
    ENGINE_OUTPUT_PCM16 = 0,
    ENGINE_OUTPUT_PCM24_IN_32 = 2,
};

// Environment model codes.
enum : ULONG
{
    ENV_MODEL_EAX1 = 1,
    ENV_MODEL_I3DL2 = 2,
    ENV_MODEL_GLOBAL = 4,
    ENV_MODEL_EAX2 = 8,
};

#pragma pack(push, 1)

// I3DL2 listener order; the same record describes the microphone echo's room.
struct GlobalReverbParams
{
    LONG Room;   // millibels
    LONG RoomHF; // millibels
    float RoomRolloffFactor;
    float DecayTime; // seconds
    float DecayHFRatio;
    LONG Reflections;       // millibels
    float ReflectionsDelay; // seconds
    LONG Reverb;            // millibels
    float ReverbDelay;      // seconds
    float Diffusion;        // percent
    float Density;          // percent
    float HFReference;      // Hz
};
static_assert(sizeof(GlobalReverbParams) == 48, "GlobalReverbParams is 48 bytes");

struct MatrixDecoderParams
{
    ULONG Enable;
    ULONG Mode;
    ULONG ControlA;
    ULONG ControlB;
    ULONG Flag;
};
static_assert(sizeof(MatrixDecoderParams) == 20, "MatrixDecoderParams is 20 bytes");

struct UpmixerParams
{
    ULONG Enable;
    ULONG Type;
    float Level;
    ULONG Preset;
};
static_assert(sizeof(UpmixerParams) == 16, "UpmixerParams is 16 bytes");

struct Dual2DParams
{
    ULONG On;
    ULONG Balance; // 0-14
    ULONG Centre;  // 0-7
};
static_assert(sizeof(Dual2DParams) == 12, "Dual2DParams is 12 bytes");

// 128 bytes returned by ISoundEngine::GetEngineInfo.
struct EngineInfoRecord
{
    char Version[20];
    char RightsHolder[40];
    char Platform[20];
    char Components[4][12];
};
static_assert(sizeof(EngineInfoRecord) == 128, "EngineInfoRecord is 128 bytes");

// 84 bytes returned for property 0 of the engine control set.
struct EngineVersionRecord
{
    ULONG Major; // 1
    ULONG Minor; // 10
    ULONG Build; // 2216
    ULONG Reserved[2];
    UCHAR Area[32];
    char Text[32]; // "4.12.01.2216"
};
static_assert(sizeof(EngineVersionRecord) == 84, "EngineVersionRecord is 84 bytes");

#pragma pack(pop)

// The built-in "off" set of the global reverb.
inline constexpr GlobalReverbParams kGlobalReverbOff = {-10000, 0,      0.0f,  1.0f,   0.5f,   -10000,
                                                        0.02f,  -10000, 0.04f, 100.0f, 100.0f, 5000.0f};
