// The engine's voice side as the sound buffers call it: bus choice, voice creation and accounting.
#include "SoundBuffer.h"

#include "SoundEngine.h"

HRESULT EngineBuildVoiceChain(CSoundEngine* pEngine, IAudioNode* pNode, WAVEFORMATEX* pFormat, ULONG ul3D,
                              VOICE_USAGE* pUsage, const ULONG* pulRouting, ULONG ulForce, ULONG ulSplit)
{
    ULONG aulUsage[3] = {};
    // The node holds the voice (its SetSink received it); no reference of our own.
    HRESULT hr =
        pEngine->BuildVoiceChain(pNode, pFormat, ul3D, aulUsage, pulRouting ? pulRouting[0] : 0,
                                 pulRouting ? pulRouting[1] : 0, ulForce ? TRUE : FALSE, ulSplit, nullptr);
    if (pUsage)
    {
        pUsage->ulVoices = SUCCEEDED(hr) ? aulUsage[0] : 0;
        pUsage->ulResourceA = SUCCEEDED(hr) ? aulUsage[1] : 0;
        pUsage->ulResourceB = SUCCEEDED(hr) ? aulUsage[2] : 0;
    }
    return hr;
}

void EngineAccountVoice(CSoundEngine* pEngine, CSoundBuffer* pBuffer, const VOICE_USAGE& usage, BOOL bAdd)
{
    ULONG aulUsage[3] = {usage.ulVoices, usage.ulResourceA, usage.ulResourceB};
    pEngine->AccountVoice(pBuffer, aulUsage, bAdd);
}
