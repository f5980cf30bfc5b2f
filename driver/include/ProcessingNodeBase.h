// The base of every processing node (each slot a class does not implement answers STATUS_NOT_IMPLEMENTED) and
// the callback node that wraps a plain settings function.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "ProcessingNode.h"
#include "PoolTag.h"

// Pool tag of the callback nodes.
#define CALLBACK_NODE_TAG PoolTag("TOPO")

// A node's first table is IProcessingNode; its IUnknown methods go to the outer unknown (the object's own
// non-delegating unknown when it was created without one).
class CProcessingNode : public IProcessingNode, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CProcessingNode(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS Process(PVOID pBuffer, ULONG ulCount) override;
    NTSTATUS Reset() override;
};

// op is SETTING_READ (1) or SETTING_WRITE (2).
typedef NTSTATUS (*PFN_NODE_CALLBACK)(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext);

// Init calls the callback with SETTING_WRITE, GetParam with SETTING_READ; without a callback both answer
// STATUS_UNSUCCESSFUL.
class CCallbackNode : public CProcessingNode
{
  public:
    CCallbackNode(PUNKNOWN pUnknownOuter, PVOID pContext, PFN_NODE_CALLBACK pfnCallback)
        : CProcessingNode(pUnknownOuter), m_pContext(pContext), m_pfnCallback(pfnCallback)
    {
    }

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;

  private:
    PVOID m_pContext;
    PFN_NODE_CALLBACK m_pfnCallback;
};

// A callback node with one reference, or null when the allocation or the query fails.
IProcessingNode* CreateCallbackNode(PVOID pContext, PFN_NODE_CALLBACK pfnCallback);
