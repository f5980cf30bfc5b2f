// The capture fan-out: the capture processor between front end 1 (or the loop-back source) and at most two
// capture clients, and the interfaces through which the clients reach it.
#pragma once

#include <portcls.h>

#include "ProcessingNode.h"
#include "PoolTag.h"

// {CAA7CAF0-A008-4372-9A87-5A60BBD0E89B}
DEFINE_GUID(IID_ICaptureProcessor, 0xCAA7CAF0, 0xA008, 0x4372, 0x9A, 0x87, 0x5A, 0x60, 0xBB, 0xD0, 0xE8,
            0x9B);
// {DBE792BC-A61B-4AF6-9B82-F2DCBB3DA71C}
DEFINE_GUID(IID_ICaptureTap, 0xDBE792BC, 0xA61B, 0x4AF6, 0x9B, 0x82, 0xF2, 0xDC, 0xBB, 0x3D, 0xA7, 0x1C);

// Pool tag of the rings and objects of the capture processor.
#define CAPTURE_PROCESSOR_TAG PoolTag("PHCP")

// Implemented by a consumer of captured audio. Write runs at DISPATCH_LEVEL inside Service and must not
// block; FormatChanged runs at PASSIVE_LEVEL with the miniport mutex held.
struct ICaptureClient
{
    virtual NTSTATUS Write(PVOID pData, ULONG ulBytes) = 0;
    virtual NTSTATUS FormatChanged(WAVEFORMATEX* pFormat) = 0;

  protected:
    ~ICaptureClient() = default;
};

struct ICaptureProcessor : public IUnknown
{
    virtual NTSTATUS Init() = 0;
    // An all-zero format asks for slot 0 (replacing its holder), any other for slot 1. On success the
    // capture format is written back into *pFormat.
    virtual NTSTATUS AddClient(ICaptureClient* pClient, WAVEFORMATEX* pFormat) = 0;
    virtual NTSTATUS RemoveClient(ICaptureClient* pClient) = 0;
    virtual NTSTATUS Reserved() = 0;
};
typedef ICaptureProcessor* PCAPTUREPROCESSOR;

struct ICaptureTap : public IUnknown
{
    virtual NTSTATUS StartClient(ICaptureClient* pClient) = 0;
    virtual NTSTATUS StopClient(ICaptureClient* pClient) = 0;
    // One pass: new captured bytes through the stages to the running clients. DISPATCH_LEVEL.
    virtual NTSTATUS Service() = 0;
    // 1 (D0) resumes a capture that a power-down stopped; any other state stops a started capture.
    virtual NTSTATUS SetPowerState(ULONG ulState) = 0;
};
typedef ICaptureTap* PCAPTURETAP;

class ICaptureProcessorOwner;
struct IAdapterCommon;

// The miniport's capture processor with one reference; the recorders of index 1 and 2 may be null.
NTSTATUS NewCaptureProcessor(ICaptureProcessorOwner* pMiniport, IAdapterCommon* pAdapterCommon,
                             IProcessingNode* pInjectRecorder, IProcessingNode* pMixtureRecorder,
                             ICaptureProcessor** ppProcessor);

// The two 16-bit peaks of the first volume stage, zeros unless the capture is started.
NTSTATUS GetCapturePeaks(ICaptureProcessor* pProcessor, PUSHORT pusPeaks);
