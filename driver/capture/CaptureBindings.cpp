// The record-control bindings of the capture stages.
#include "CaptureBindings.h"

#include "CaptureProcessor.h"

// Record control types.
enum : ULONG
{
    CONTROL_LEVEL = 8,
    CONTROL_MUTE = 9,
    CONTROL_SELECT = 21,
    CONTROL_SELECT_LAST = 30,
    CONTROL_LEVEL_B = 25,
    CONTROL_SELECT_LEVEL = 29,
};

CStageBinding::CStageBinding(IProcessingNode* pStage) : CProcessingNode(nullptr), m_pStage(pStage)
{
    // The binding takes its own reference, so the creator may drop its own afterwards; the
    // destructor gives this one back. A null stage is tolerated here, and the methods that forward
    // to it test for that.
    if (m_pStage)
    {
        m_pStage->AddRef();
    }
}

CStageBinding::~CStageBinding()
{
    if (m_pStage)
    {
        m_pStage->Release();
    }
}

NTSTATUS CStageBinding::Init(PVOID pBlock, ULONG cbBlock)
{
    // Without a stage there is nothing to set up and the call fails, whereas the derived bindings'
    // SetParam still stores its values and answers success.
    return m_pStage ? m_pStage->Init(pBlock, cbBlock) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CVolumeSelectBinding::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    // Types in this range other than 21 and 29 store nothing but still run to the end, so the
    // stage is sent the current pair once more.
    if (ulControlType < CONTROL_SELECT || ulControlType > CONTROL_SELECT_LAST)
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (ulControlType == CONTROL_SELECT)
    {
        const PLONG plValue = plLeft ? plLeft : plRight;
        if (!plValue)
        {
            return STATUS_UNSUCCESSFUL;
        }
        m_lSelected = *plValue;
    }
    else if (ulControlType == CONTROL_SELECT_LEVEL)
    {
        // This type writes the pair of index 8 whatever is selected, so the new level takes effect
        // at once if m_lSelected is 8 and otherwise waits for that selection. A null side keeps
        // its old value.
        if (plLeft)
        {
            m_alLeft[RECORD_INPUT_NO_DC_B] = *plLeft;
        }
        if (plRight)
        {
            m_alRight[RECORD_INPUT_NO_DC_B] = *plRight;
        }
    }
    // An index without a level pair plays at 0 dB.
    const LONG k = m_lSelected;
    LONG lLeft = 0, lRight = 0;
    // The selection is stored unchecked, so this test keeps the array reads in bounds: 9 reads the
    // last element, while 0 or 10 leaves both levels at zero.
    if (k >= 1 && k <= RECORD_INPUTS)
    {
        lLeft = m_alLeft[k];
        lRight = m_alRight[k];
    }
    return m_pStage ? m_pStage->SetParam(&lLeft, &lRight, 0) : STATUS_SUCCESS;
}

NTSTATUS CRecordLevelBinding::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    LONG* plPair;
    switch (ulControlType)
    {
    case CONTROL_LEVEL:
        plPair = m_alLevelA;
        break;
    case CONTROL_MUTE:
        plPair = m_alMute;
        break;
    case CONTROL_LEVEL_B:
        plPair = m_alLevelB;
        break;
    default:
        return STATUS_UNSUCCESSFUL;
    }
    if (!plLeft && !plRight)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // A null side keeps its stored value, but both channels are recomputed below, so the stage
    // receives a complete pair.
    if (plLeft)
    {
        plPair[0] = *plLeft;
    }
    if (plRight)
    {
        plPair[1] = *plRight;
    }
    LONG alLevel[2];
    for (int c = 0; c < 2; ++c)
    {
        // Mute overrides the result without touching the stored levels, so clearing it brings back
        // A minus B.
        if (m_alMute[c])
        {
            alLevel[c] = CAPTURE_LEVEL_SILENCE;
            continue;
        }
        // Two LONGs can differ by more than a LONG holds, hence the 64-bit subtraction and the
        // clamp. A = -512 and B = 256 give -768. The lower clamp stops at -0x7FFFFFFF, one above
        // CAPTURE_LEVEL_SILENCE, so an unmuted channel is never sent the silence value.
        const LONGLONG llLevel = LONGLONG(m_alLevelA[c]) - LONGLONG(m_alLevelB[c]);
        alLevel[c] = llLevel > 0x7FFFFFFFLL
                         ? 0x7FFFFFFF
                         : (llLevel < -0x7FFFFFFFLL ? -0x7FFFFFFF : static_cast<LONG>(llLevel));
    }
    return m_pStage ? m_pStage->SetParam(&alLevel[0], &alLevel[1], 0) : STATUS_SUCCESS;
}

NTSTATUS CDcBinding::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    const PLONG plValue = plLeft ? plLeft : plRight;
    if (ulControlType != CONTROL_SELECT || !plValue)
    {
        return STATUS_UNSUCCESSFUL;
    }
    const LONG lIndex = *plValue;
    if (lIndex == RECORD_INPUT_NO_DC_A || lIndex == RECORD_INPUT_NO_DC_B)
    {
        // The flag drops before the Reset so that later Process calls skip the stage and leave its
        // cleared history alone until another index, say 3, is selected.
        m_bEnabled = FALSE;
        if (m_pStage)
        {
            // Reset only clears the stage's history.
            m_pStage->Reset();
        }
    }
    else
    {
        m_bEnabled = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDcBinding::Process(PVOID pBuffer, ULONG ulFrames)
{
    // The flag starts FALSE, so buffers pass through unchanged until the first selection other
    // than 7 or 8; a bypass counts as success.
    if (m_bEnabled && m_pStage)
    {
        return m_pStage->Process(pBuffer, ulFrames);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDcBinding::Reset()
{
    return m_pStage ? m_pStage->Reset() : STATUS_SUCCESS;
}

IProcessingNode* CreateStageBinding(STAGE_BINDING_KIND Kind, IProcessingNode* pStage)
{
    if (!pStage)
    {
        return nullptr;
    }
    CStageBinding* pBinding = nullptr;
    switch (Kind)
    {
    case STAGE_BINDING_VOLUME_SELECT:
        pBinding = new (NonPagedPool, CAPTURE_PROCESSOR_TAG) CVolumeSelectBinding(pStage);
        break;
    case STAGE_BINDING_RECORD_LEVEL:
        pBinding = new (NonPagedPool, CAPTURE_PROCESSOR_TAG) CRecordLevelBinding(pStage);
        break;
    case STAGE_BINDING_DC:
        pBinding = new (NonPagedPool, CAPTURE_PROCESSOR_TAG) CDcBinding(pStage);
        break;
    }
    if (!pBinding)
    {
        return nullptr;
    }
    IProcessingNode* pNode = nullptr;
    // This temporary reference keeps the binding alive across the query. On success the query's
    // own reference is what the caller gets; on failure the Release below drops the last one, and
    // the destructor returns the stage reference.
    pBinding->AddRef();
    if (!NT_SUCCESS(
            pBinding->NonDelegatingQueryInterface(IID_IProcessingNode, reinterpret_cast<PVOID*>(&pNode))))
    {
        pNode = nullptr;
    }
    pBinding->Release();
    return pNode;
}
