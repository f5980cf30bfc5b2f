// A PCM WAVEFORMATEX of the given rate, channels and bits.
#pragma once

#include <ksmedia.h>

inline WAVEFORMATEX PcmFormat(ULONG ulRate, USHORT usChannels, USHORT usBits)
{
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = usChannels;
    f.nSamplesPerSec = ulRate;
    f.wBitsPerSample = usBits;
    f.nBlockAlign = static_cast<USHORT>(usChannels * usBits / 8);
    f.nAvgBytesPerSec = ulRate * f.nBlockAlign;
    return f;
}
