// Node and stream contracts of the sound engine's render graph.
//
// Nodes deliver audio (buses, sources, the output mixer); streams take it (bus links, voices, the output
// chain). Planes are 32-bit floats at 16-bit scale in the engine order L, R, Ls, Rs, C, LFE, Lb, Rb.
#pragma once

#include "EngineCom.h"

#include <string.h>

// {08806A00-5E38-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IAudioNode, 0x08806A00, 0x5E38, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {B9FF62A2-C1BC-11D2-8E38-00A0C99CFEB4}
DEFINE_GUID(IID_IAudioStream, 0xB9FF62A2, 0xC1BC, 0x11D2, 0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4);

struct IAudioStream;
struct IAudioNode;

// A mono block mixed into two planes: out (+)= x * gain per plane (bAccumulate adds, otherwise stores).
struct AUDIO_MIX_PAIR
{
    float* pflOutA;
    float* pflOutB;
    float flGainA;
    float flGainB;
    BOOL bAccumulateA;
    BOOL bAccumulateB;
    // An integer source's mix (the fixed fetch): the planes are 32-bit accumulators and pfnFixed2 (a
    // MIX_KERNELS MixInt16FixedGain2) mixes with the Q14 gains; null for a float mix.
    void (*pfnFixed2)(LONG* plOutA, LONG* plOutB, const SHORT* psIn, ULONG ulFrames, SHORT sGainA,
                      SHORT sGainB, BOOL bAccumulateA, BOOL bAccumulateB);
    SHORT sGainA;
    SHORT sGainB;
};

// A client read that a source booked ahead (IAudioNode::ReadAhead): ulFrames frames from pClient into
// pDestination, or ulBytes of silence (zeros) there when the client cannot deliver. ulFrames 0: none.
struct AUDIO_CLIENT_READ
{
    IAudioNode* pClient;
    PVOID pDestination;
    ULONG ulFrames;
    ULONG ulBytes;
};

// Place numbers in the comments are the slot places after the three IUnknown slots (0-2).
// A node that does not implement an operation returns STATUS_NOT_IMPLEMENTED.
struct IAudioNode : public IUnknown
{
    // 3: a source delivers frames into a buffer or a record of plane pointers.
    virtual NTSTATUS STDMETHODCALLTYPE Pull(PVOID pDestination, ULONG ulFrames) = 0;
    // 4: bind (held with a reference) or release the downstream stream.
    virtual NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved5() = 0;
    // 6: the pair-0 planes of the current rate, zeros when silent.
    virtual NTSTATUS STDMETHODCALLTYPE ReadStage2(float* pL, float* pR) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved7() = 0;
    // 8: a stereo source delivers mid, left and right planes.
    virtual NTSTATUS STDMETHODCALLTYPE PullStereo(float* pMid, float* pL, float* pR, ULONG ulFrames) = 0;
    // 9, 10: add into the planes when *pPresent is set, else copy and set it.
    virtual NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG ulFrames,
                                                   ULONG ulWord) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pPresent0, float* pLs,
                                                   float* pRs, PULONG pPresent1, ULONG ulFrames,
                                                   ULONG ulWord) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved11() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved12() = 0;
    // 13: the block as interleaved 2-channel floats into a ring from *pOffset, wrapping at ulCapacity bytes;
    // *pOffset becomes the offset after the block (0 when it ends exactly at the capacity).
    virtual NTSTATUS STDMETHODCALLTYPE ReadInterleaved2(PVOID pRing, ULONG ulCapacity, PULONG pOffset) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved14() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved15() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE ReadInterleaved4(PVOID pRing, ULONG ulCapacity, PULONG pOffset) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE ReadInterleaved6(PVOID pRing, ULONG ulCapacity, PULONG pOffset) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved18() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved19() = 0;
    // 20: pair 0 into the first group, pair 2 (C/LFE) into the second, pair 1 (Ls/Rs) into the third.
    virtual NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG pPresent0, float* pC,
                                                   float* pLfe, PULONG pPresent2, float* pLs, float* pRs,
                                                   PULONG pPresent1, ULONG ulFrames, ULONG ulWord) = 0;
    // 21: as ReadPlanar6 plus pair 3 (Lb/Rb) into the fourth group.
    virtual NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG pPresent0, float* pC,
                                                   float* pLfe, PULONG pPresent2, float* pLs, float* pRs,
                                                   PULONG pPresent1, float* pLb, float* pRb, PULONG pPresent3,
                                                   ULONG ulFrames, ULONG ulWord) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE ReadInterleaved8(PVOID pRing, ULONG ulCapacity, PULONG pOffset) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Reserved23() = 0;
    // 24: a mono source's block mixed straight into two planes, with the bits of Pull and then the mix. A
    // source that cannot declines with any status but STATUS_SUCCESS and delivers nothing (the caller then
    // pulls and mixes).
    virtual NTSTATUS STDMETHODCALLTYPE PullMixPair(const AUDIO_MIX_PAIR*, ULONG)
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // 25: a source books now what its next read of ulFrames frames will take from its own client and
    // gives in *pRead the client read that brings it (the same client reads, earlier); the caller makes
    // that read (MakeClientRead) before the source's next read, so the client reads of many sources run
    // back to back and their memory waits overlap. Nothing is delivered. A source that cannot declines
    // with any status but STATUS_SUCCESS and leaves pRead->ulFrames 0.
    virtual NTSTATUS STDMETHODCALLTYPE ReadAhead(ULONG, AUDIO_CLIENT_READ*) { return STATUS_NOT_IMPLEMENTED; }
};

// Makes a booked client read: the client's frames, or silence where it cannot deliver.
inline void MakeClientRead(const AUDIO_CLIENT_READ& r)
{
    if (r.ulFrames && (!r.pClient || !NT_SUCCESS(r.pClient->Pull(r.pDestination, r.ulFrames))))
    {
        memset(r.pDestination, 0, r.ulBytes);
    }
}

// IAudioNode with every operation answering STATUS_NOT_IMPLEMENTED: a node derives from this and overrides
// the operations it serves.
struct CAudioNodeDefaults : public IAudioNode
{
    NTSTATUS STDMETHODCALLTYPE Pull(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved5() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadStage2(float*, float*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved7() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE PullStereo(float*, float*, float*, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float*, float*, PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float*, float*, PULONG, float*, float*, PULONG, ULONG,
                                           ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Reserved11() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved12() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved2(PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Reserved14() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved15() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved4(PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved6(PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Reserved18() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved19() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float*, float*, PULONG, float*, float*, PULONG, float*, float*,
                                           PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float*, float*, PULONG, float*, float*, PULONG, float*, float*,
                                           PULONG, float*, float*, PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE ReadInterleaved8(PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE Reserved23() override { return STATUS_NOT_IMPLEMENTED; }
};

// Places 3-12 after IUnknown. Unimplemented operations return E_NOTIMPL or STATUS_NOT_IMPLEMENTED.
struct IAudioStream : public IUnknown
{
    virtual NTSTATUS STDMETHODCALLTYPE Start() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Stop() = 0;
    // Move one block: the stream pulls it from its bound node.
    virtual NTSTATUS STDMETHODCALLTYPE Transfer() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG ulFrequency) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG* pulLevels) = 0;
    // Frames queued downstream.
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulFrames) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG ulFrames) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Hold() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Unhold() = 0;
    // Non-zero when the stream can take that many frames now.
    virtual ULONG STDMETHODCALLTYPE HasSpace(ULONG ulFrames) = 0;
};
