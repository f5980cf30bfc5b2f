// The wave filter "AA_Wave": its data ranges, pin categories and names.
#pragma once

#include <portcls.h>

// {FB6C4281-0353-11D1-905F-0000C0CC16BA}
DEFINE_GUID(PINNAME_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
// {185FEDFA-9905-11D1-95A9-00C04FB925D3}
DEFINE_GUID(WAVE_CAPTURE_PIN_NAME, 0x185FEDFA, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// The name of the render path's SUM node: {209A9FAC-0A88-4EC9-AEF4-84C01BD5477F}
DEFINE_GUID(WAVE_SUM_NODE_NAME, 0x209A9FAC, 0x0A88, 0x4EC9, 0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F);

#define WAVE_RENDER_INSTANCES 65
#define WAVE_MAX_PINS 6
#define WAVE_MAX_NODES 9
#define WAVE_MAX_CONNECTIONS 16

// Wave node kinds.
enum : ULONG
{
    WAVE_NODE_ADC = 0,
    WAVE_NODE_VOLUME = 1,
    WAVE_NODE_3D = 2,
    WAVE_NODE_SUPERMIX = 3,
    WAVE_NODE_VOLUME2 = 4,
    WAVE_NODE_SRC = 5,
    WAVE_NODE_SUM = 6,
    WAVE_NODE_DAC = 7,
    WAVE_NODE_SPDIF = 8,
    WAVE_NODE_KINDS = 9,
};

inline KSDATARANGE_AUDIO WaveAudioRange(const GUID& SubFormat, const GUID& Specifier, ULONG ulChannels,
                                        ULONG ulMinBits, ULONG ulMaxBits, ULONG ulMinRate, ULONG ulMaxRate)
{
    KSDATARANGE_AUDIO Range = {};
    Range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    Range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Range.DataRange.SubFormat = SubFormat;
    Range.DataRange.Specifier = Specifier;
    Range.MaximumChannels = ulChannels;
    Range.MinimumBitsPerSample = ulMinBits;
    Range.MaximumBitsPerSample = ulMaxBits;
    Range.MinimumSampleFrequency = ulMinRate;
    Range.MaximumSampleFrequency = ulMaxRate;
    return Range;
}

inline KSDATARANGE WaveBridgeRange(const GUID& SubFormat, const GUID& Specifier)
{
    KSDATARANGE Range = {};
    Range.FormatSize = sizeof(KSDATARANGE);
    Range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Range.SubFormat = SubFormat;
    Range.Specifier = Specifier;
    return Range;
}

// Render ranges (DirectSound, then wave format): PCM, up to the miniport's channel maximum, 8-24 bits,
// 100-192000 Hz. Each miniport keeps its own copy, since the channel maximum is per device.
inline KSDATARANGE_AUDIO WaveRenderRange(const GUID& Specifier, ULONG ulMaxChannels)
{
    return WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, Specifier, ulMaxChannels, 8, 24, 100, 192000);
}

// Capture ranges: 2-channel 16-bit PCM at 44.1 and 48 kHz.
inline const KSDATARANGE_AUDIO g_aWaveCaptureRanges[] = {
    WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 44100, 48000),
    WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000),
};
inline const PKSDATARANGE g_apWaveCaptureRanges[] = {
    PKSDATARANGE(&g_aWaveCaptureRanges[0]),
    PKSDATARANGE(&g_aWaveCaptureRanges[1]),
};

// The render pin of the plain render path (no engine nodes): the device's own 2-channel 16-bit PCM at 44.1
// and 48 kHz, what the stream hands to the device unchanged.
inline const KSDATARANGE_AUDIO g_aWavePlainRenderRanges[] = {
    WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 44100, 48000),
    WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000),
};
inline const PKSDATARANGE g_apWavePlainRenderRanges[] = {
    PKSDATARANGE(&g_aWavePlainRenderRanges[0]),
    PKSDATARANGE(&g_aWavePlainRenderRanges[1]),
};

inline const KSDATARANGE_AUDIO g_aWaveDigitalRanges[] = {
    WaveAudioRange(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16,
                   48000, 48000),
    WaveAudioRange(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 48000,
                   48000),
};
inline const PKSDATARANGE g_apWaveDigitalRanges[] = {
    PKSDATARANGE(&g_aWaveDigitalRanges[0]),
    PKSDATARANGE(&g_aWaveDigitalRanges[1]),
};

inline const KSDATARANGE g_WaveAnalogBridgeRange =
    WaveBridgeRange(KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);
inline const PKSDATARANGE g_apWaveAnalogBridgeRanges[] = {PKSDATARANGE(&g_WaveAnalogBridgeRange)};

inline const KSDATARANGE g_WaveDigitalBridgeRange =
    WaveBridgeRange(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
inline const PKSDATARANGE g_apWaveDigitalBridgeRanges[] = {PKSDATARANGE(&g_WaveDigitalBridgeRange)};
