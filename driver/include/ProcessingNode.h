// The small interface through which the driver's pieces hand settings blocks and audio to each other.
#pragma once

#include <portcls.h>

DEFINE_GUID(IID_IProcessingNode, 0x9471D35C, 0x5CAE, 0x4F67, 0xBC, 0x3A, 0xD3, 0x33, 0x38, 0x09, 0xE0, 0xF2);

struct IProcessingNode : public IUnknown
{
    // Configure the node; for a routed node the private-property set.
    virtual NTSTATUS Init(PVOID pBlock, ULONG cbBlock) = 0;
    // A mixer control's new value for one or both channels.
    virtual NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) = 0;
    // Fill the block; for a routed node the private-property get.
    virtual NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) = 0;
    // Work on audio in place (frames for the capture stages, bytes for the voice recorders).
    virtual NTSTATUS Process(PVOID pBuffer, ULONG ulCount) = 0;
    virtual NTSTATUS Reset() = 0;
};
typedef IProcessingNode* PPROCESSINGNODE;
