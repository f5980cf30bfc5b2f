// The processing-node base and the callback node.
#include "ProcessingNodeBase.h"

#include "Settings.h"

// Supplies the default behaviour of a processing node and a ready-made node that hands its work to
// a function. The base refuses parameter and processing calls with STATUS_NOT_IMPLEMENTED, so a
// derived node overrides just what it serves. The callback node turns Init into a write and
// GetParam into a read of one callback, passing along the context given at creation.
NTSTATUS CProcessingNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IProcessingNode))
    {
        *ppvObject = static_cast<IProcessingNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = NULL;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CProcessingNode::Init(PVOID pBlock, ULONG cbBlock)
{
    UNREFERENCED_PARAMETER(pBlock);
    UNREFERENCED_PARAMETER(cbBlock);
    return STATUS_NOT_IMPLEMENTED;
}

// This status counts as a failure, so a node bound to a mixer control without its own SetParam
// makes CMixerControl::SetValue stop there.
NTSTATUS CProcessingNode::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    UNREFERENCED_PARAMETER(plLeft);
    UNREFERENCED_PARAMETER(plRight);
    UNREFERENCED_PARAMETER(ulControlType);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CProcessingNode::GetParam(PVOID pBlock, ULONG cbBlock)
{
    UNREFERENCED_PARAMETER(pBlock);
    UNREFERENCED_PARAMETER(cbBlock);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CProcessingNode::Process(PVOID pBuffer, ULONG ulCount)
{
    UNREFERENCED_PARAMETER(pBuffer);
    UNREFERENCED_PARAMETER(ulCount);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CProcessingNode::Reset()
{
    return STATUS_NOT_IMPLEMENTED;
}

// The block and its size go on as they came, so checking them is the callback's part.
NTSTATUS CCallbackNode::Init(PVOID pBlock, ULONG cbBlock)
{
    if (!m_pfnCallback)
        return STATUS_UNSUCCESSFUL;
    return m_pfnCallback(SETTING_WRITE, pBlock, cbBlock, m_pContext);
}

NTSTATUS CCallbackNode::GetParam(PVOID pBlock, ULONG cbBlock)
{
    if (!m_pfnCallback)
        return STATUS_UNSUCCESSFUL;
    return m_pfnCallback(SETTING_READ, pBlock, cbBlock, m_pContext);
}

// The returned interface carries the reference taken by the query, and the caller must release it.
// The node keeps using pContext on later calls, so the context has to outlive it.
IProcessingNode* CreateCallbackNode(PVOID pContext, PFN_NODE_CALLBACK pfnCallback)
{
    CCallbackNode* pNode = new (NonPagedPool, CALLBACK_NODE_TAG) CCallbackNode(NULL, pContext, pfnCallback);
    if (!pNode)
        return NULL;
    IProcessingNode* pInterface = NULL;
    if (!NT_SUCCESS(pNode->NonDelegatingQueryInterface(IID_IProcessingNode, (PVOID*)&pInterface)))
    {
        // A failed query took no reference, so the node is deleted directly.
        delete pNode;
        return NULL;
    }
    return pInterface;
}
