// The engine's voice side as the sound buffers see it, until the voices exist: no bus has a voice to give,
// so a buffer stays silent (2D Play reports E_FAIL).
#include "SoundBuffer.h"

HRESULT EngineBuildVoiceChain(CSoundEngine*, IAudioNode*, WAVEFORMATEX*, ULONG, VOICE_USAGE* pUsage,
                              const ULONG*, ULONG, ULONG)
{
    if (pUsage)
    {
        pUsage->ulVoices = pUsage->ulResourceA = pUsage->ulResourceB = 0;
    }
    return DSERR_ALLOCATED;
}

void EngineAccountVoice(CSoundEngine*, CSoundBuffer*, const VOICE_USAGE&, BOOL) {}
