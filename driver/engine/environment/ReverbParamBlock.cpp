/*
 * Keeps a linked list of attached sources and, apart from it, a parameter block whose dirty word
 * decides whether Commit passes it to the reverb.
 */
#include "ReverbParamBlock.h"

#include <string.h>

CReverbParamBlock::CReverbParamBlock(CSoundEngine* pEngine)
    : m_pSources(nullptr), m_pReverb(nullptr), m_ulBlockDirty(0), m_ulModel(0), m_pEngine(pEngine)
{
    memset(&m_Block, 0, sizeof(m_Block));
}

CReverbParamBlock::~CReverbParamBlock()
{
    // Only the nodes are freed here; the sources they point to are left alone.
    while (m_pSources)
    {
        SOURCE_NODE* p = m_pSources;
        m_pSources = p->pNext;
        FreeAligned(p);
    }
}

// The list is not searched first, so a source added twice gets two nodes and needs two
// RemoveSource calls.
ULONG CReverbParamBlock::AddSource(CSourceEnvironment* pSource)
{
    SOURCE_NODE* p = static_cast<SOURCE_NODE*>(AllocateEngineObject(sizeof(SOURCE_NODE)));
    if (!p)
    {
        return 0;
    }
    p->pSource = pSource;
    p->pNext = m_pSources;
    m_pSources = p;
    return 1;
}

void CReverbParamBlock::RemoveSource(CSourceEnvironment* pSource)
{
    // Walking the links rather than the nodes lets the head be unlinked like any other node.
    for (SOURCE_NODE** pp = &m_pSources; *pp; pp = &(*pp)->pNext)
    {
        if ((*pp)->pSource == pSource)
        {
            SOURCE_NODE* p = *pp;
            *pp = p->pNext;
            FreeAligned(p);
            return;
        }
    }
}

ULONG CReverbParamBlock::SourceCount() const
{
    ULONG ul = 0;
    for (const SOURCE_NODE* p = m_pSources; p; p = p->pNext)
    {
        ul++;
    }
    return ul;
}

void CReverbParamBlock::ResetBlock()
{
    memset(&m_Block, 0, sizeof(m_Block));
    m_Block.flDecayHFLimit = 20.0f;
    m_Block.flHFReference = 5000.0f;
    m_ulBlockDirty = REVERB_DIRTY_ALL;
}

void CReverbParamBlock::Commit()
{
    // Without a reverb the dirty bits stay set, so a later commit can still deliver them.
    if (m_ulBlockDirty && m_pReverb)
    {
        m_pReverb->SetParameters(&m_Block, &m_ulBlockDirty);
    }
}
