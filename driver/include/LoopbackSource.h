// The loop-back record source: reads what the engine output stream writes into its device buffer, as
// 16-bit stereo, for the capture processor (a copy, or mixed into the microphone data).
#pragma once

#include <portcls.h>

#include "OutputChain.h"

// Called with the loop-back format when the source is switched on or off or the output it reads changes.
typedef NTSTATUS (*PFN_LOOPBACK_NOTIFY)(PVOID pContext, WAVEFORMATEX* pFormat);

struct LOOPBACK_NOTIFY
{
    PFN_LOOPBACK_NOTIFY pfnNotify;
    PVOID pContext;
};

class CLoopbackSource
{
  public:
    void Init();
    // Returns the flag. A change notifies (and unprimes) when a notify pair is set.
    BOOLEAN SetActive(BOOLEAN bActive);
    BOOLEAN IsActive() const { return m_bActive; }
    // Attach (bAttach) or detach the engine output stream; attaching over an attached one, or detaching
    // with none, is STATUS_UNSUCCESSFUL.
    NTSTATUS AttachRenderStream(IBufferInfo* pRender, BOOLEAN bAttach);
    // Stores (or with null clears) the pair; with a pair and pFormat, copies the loop-back format out.
    void SetNotify(const LOOPBACK_NOTIFY* pNotify, WAVEFORMATEX* pFormat);
    // Up to *pulBytes bytes of 16-bit stereo (whole frames) into pDestination: copied (bMix 0) or added with
    // saturation (bMix 1). *pulBytes becomes what was produced. STATUS_UNSUCCESSFUL with nothing attached
    // or while the read offset is not yet synchronised with the writer.
    NTSTATUS Read(PVOID pDestination, PULONG pulBytes, BOOLEAN bMix);

    const WAVEFORMATEX& Format() const { return m_Format; }
    ULONG FrameBytes() const { return m_ulFrameBytes; }

    void* operator new(size_t, void* pPlace) { return pPlace; }
    void operator delete(void*, void*) {}

  private:
    void Notify();

    IBufferInfo* m_pRender; // not referenced: the output stream detaches before it goes
    PUCHAR m_pBuffer;
    ULONG m_ulSize;
    ULONG m_ulReadOffset;
    ULONG m_ulChannels;
    ULONG m_ulFrameBytes; // 16-bit samples in 2 bytes, wider ones in 4-byte containers
    LOOPBACK_NOTIFY m_Notify;
    WAVEFORMATEX m_Format;
    BOOLEAN m_bActive;
    BOOLEAN m_bPrimed;
};

// Allocated (non-paged) and initialised; null when the pool is exhausted.
CLoopbackSource* CreateLoopbackSource();
void DeleteLoopbackSource(CLoopbackSource* pSource);
