#include "SourceEnvironment.h"

#include <math.h>
#include <string.h>

#include <new>

#include "EaxListener.h"
#include "EngineObject.h"
#include "ListenerEnvironment.h"
#include "MixerMath.h"
#include "Panning.h"
#include "Source3D.h"

namespace
{
// One field of a buffer record: integer, float or any word, its range and its change bits.
enum FIELD_KIND : ULONG
{
    FIELD_FLOAT,
    FIELD_INTEGER,
    FIELD_ANY, // a word taken as it is (the flags)
};
struct FIELD_RULE
{
    FIELD_KIND Kind;
    float flLow;
    float flHigh;
    ULONG ulBits;
};
// Change bits of the fields that feed more than one level.
const ULONG kObstructionBits = SOURCE_CHANGE_DIRECT | SOURCE_CHANGE_DIRECT_HF;
const ULONG kRoomLevelsBits = SOURCE_CHANGE_ROOM | SOURCE_CHANGE_ROOM_HF;
const ULONG kHfLevelsBits = SOURCE_CHANGE_DIRECT_HF | SOURCE_CHANGE_ROOM_HF;
// The EAX 2.0 flags switch the automatic parts of the direct HF, room and room HF levels.
const ULONG kEax2FlagsBits = SOURCE_CHANGE_DIRECT_HF | SOURCE_CHANGE_ROOM | SOURCE_CHANGE_ROOM_HF;
const FIELD_RULE kEax2Rules[13] = {
    {FIELD_INTEGER, -10000, 1000, SOURCE_CHANGE_DIRECT}, // direct
    {FIELD_INTEGER, -10000, 0, SOURCE_CHANGE_DIRECT_HF}, // direct HF
    {FIELD_INTEGER, -10000, 1000, SOURCE_CHANGE_ROOM},   // room
    {FIELD_INTEGER, -10000, 0, SOURCE_CHANGE_ROOM_HF},   // room HF
    {FIELD_FLOAT, 0, 10, SOURCE_CHANGE_ROOM},            // room rolloff factor
    {FIELD_INTEGER, -10000, 0, kObstructionBits},        // obstruction
    {FIELD_FLOAT, 0, 1, kObstructionBits},               // obstruction LF ratio
    {FIELD_INTEGER, -10000, 0, SOURCE_CHANGE_LEVELS},    // occlusion
    {FIELD_FLOAT, 0, 1, SOURCE_CHANGE_LEVELS},           // occlusion LF ratio
    {FIELD_FLOAT, 0, 10, kRoomLevelsBits},               // occlusion room ratio
    {FIELD_INTEGER, -10000, 0, kHfLevelsBits},           // outside volume HF
    {FIELD_FLOAT, 0, 10, kHfLevelsBits},                 // air absorption factor
    {FIELD_ANY, 0, 0, kEax2FlagsBits},                   // flags: any
};
// The I3DL2 buffer record's fields, in record order: the EAX 2.0 record's first nine.
const FIELD_RULE* const kI3DL2Rules = kEax2Rules;
static_assert(sizeof(I3DL2_BUFFER) == offsetof(EAX2_BUFFER, flOcclusionRoomRatio),
              "the I3DL2 record is the EAX 2.0 record's first nine fields");

BOOL InRange(const FIELD_RULE& rule, const void* pValue)
{
    if (rule.Kind == FIELD_ANY)
    {
        return TRUE;
    }
    if (rule.Kind == FIELD_INTEGER)
    {
        LONG l;
        memcpy(&l, pValue, 4);
        return l >= static_cast<LONG>(rule.flLow) && l <= static_cast<LONG>(rule.flHigh);
    }
    float f;
    memcpy(&f, pValue, 4);
    return f >= rule.flLow && f <= rule.flHigh; // NaN fails
}

const EAX2_BUFFER kEax2Defaults = {0, 0, 0, 0, 0.0f, 0, 0.0f, 0, 0.25f, 0.5f, 0, 1.0f, 7};
const I3DL2_BUFFER kI3DL2Defaults = {0, 0, 0, 0, 0.0f, 0, 0.0f, 0, 0.25f};

} // namespace

CSourceEnvironment* CSourceEnvironment::Create(CListenerEnvironment* pOwner, ULONG ulModel)
{
    PVOID pBlock = AllocateEngineObject(sizeof(CSourceEnvironment));
    if (!pBlock)
    {
        return nullptr;
    }
    CSourceEnvironment* p = new (pBlock) CSourceEnvironment();
    // Attached to the listener, which lists its sources.
    if (pOwner && !pOwner->AddSource(p))
    {
        FreeAligned(pBlock);
        return nullptr;
    }
    p->m_pOwner = pOwner;
    p->m_pSend = nullptr;
    p->ResetToModel(ulModel);
    return p;
}

void CSourceEnvironment::Destroy()
{
    if (m_pOwner)
    {
        m_pOwner->RemoveSource(this);
    }
    this->~CSourceEnvironment();
    FreeAligned(this);
}

void CSourceEnvironment::ResetToModel(ULONG ulModel)
{
    m_lDirectLevel = m_lDirectHFLevel = m_lRoomHFLevel = 0;
    m_lRoomLevel = -10000;
    m_afDirection[0] = m_afDirection[1] = m_afDirection[2] = 0.0f;
    m_alRoomOffset[0] = m_alRoomOffset[1] = 0;
    m_flHFReference = 5000.0f;
    m_flDistance = 0.0f;
    m_aulSendLevels[0] = m_aulSendLevels[1] = 0x7FFF;
    m_ulChanges = SOURCE_CHANGES_ALL;
    m_ulModel = ulModel;
    m_flReverbMix = -1.0f;
    m_flConeFactor = 0.0f;
    m_ulPending = 0;
    m_Applied = m_Pending = kEax2Defaults;
    m_I3DL2 = kI3DL2Defaults;
    memset(&m_Sent, 0, sizeof(m_Sent));
    // The defaults are applied and committed at once (they are in range: no checks, so a reset needs no
    // floating-point state).
    m_ulChanges |= SOURCE_CHANGE_LEVELS;
}

void CSourceEnvironment::SetSendLevels(ULONG ulLeft, ULONG ulRight)
{
    m_aulSendLevels[0] = ulLeft;
    m_aulSendLevels[1] = ulRight;
    m_ulChanges |= SOURCE_CHANGE_SEND_LEVELS;
}

void CSourceEnvironment::LinkSend(IEnvironmentSend* pSend)
{
    m_pSend = pSend;
    m_ulChanges = SOURCE_CHANGES_ALL;
}

ULONG CSourceEnvironment::SetDistance(float flDistance)
{
    if (!(flDistance >= 0.0f) || !FiniteFloat(flDistance))
    {
        return 0;
    }
    m_flDistance = flDistance;
    m_ulChanges |= SOURCE_CHANGE_LEVELS;
    return 1;
}

void CSourceEnvironment::SetDirection(const float* p)
{
    m_afDirection[0] = p[0];
    m_afDirection[1] = p[1];
    m_afDirection[2] = p[2];
    m_ulChanges |= SOURCE_CHANGE_DIRECTION;
}

void CSourceEnvironment::SetConeFactor(float flFactor)
{
    m_flConeFactor = ClampFloat(flFactor, 0.0f, 1.0f);
    m_ulChanges |= kHfLevelsBits;
}

HRESULT CSourceEnvironment::SetEax2Item(ULONG ulItem, const void* pValue)
{
    if (ulItem == 1)
    {
        // Field by field; the first bad value ends it, the flags word is stored last.
        const UCHAR* pRecord = static_cast<const UCHAR*>(pValue);
        for (ULONG i = 0; i < 13; i++)
        {
            HRESULT hr = SetEax2Item(i + 2, pRecord + i * 4);
            if (FAILED(hr))
            {
                return hr;
            }
        }
        return S_OK;
    }
    if (ulItem < 2 || ulItem > 14)
    {
        return E_INVALIDARG;
    }
    const FIELD_RULE& rule = kEax2Rules[ulItem - 2];
    if (!InRange(rule, pValue))
    {
        return E_INVALIDARG;
    }
    // Stored as pending (the flags too): nothing is heard before the commit.
    memcpy(reinterpret_cast<UCHAR*>(&m_Pending) + (ulItem - 2) * 4, pValue, 4);
    m_ulPending |= rule.ulBits;
    return S_OK;
}

ULONG CSourceEnvironment::GetEax2Item(ULONG ulItem, void* pValue) const
{
    if (ulItem == 1)
    {
        memcpy(pValue, &m_Pending, sizeof(EAX2_BUFFER));
        return sizeof(EAX2_BUFFER);
    }
    if (ulItem < 2 || ulItem > 14)
    {
        return 0;
    }
    memcpy(pValue, reinterpret_cast<const UCHAR*>(&m_Pending) + (ulItem - 2) * 4, 4);
    return 4;
}

void CSourceEnvironment::CommitEax2()
{
    ULONG p = m_ulPending;
    if (p & SOURCE_CHANGE_DIRECT)
    {
        m_Applied.lDirect = m_Pending.lDirect;
        m_Applied.lObstruction = m_Pending.lObstruction;
        m_Applied.flObstructionLFRatio = m_Pending.flObstructionLFRatio;
        m_Applied.lOcclusion = m_Pending.lOcclusion;
        m_Applied.flOcclusionLFRatio = m_Pending.flOcclusionLFRatio;
    }
    if (p & SOURCE_CHANGE_DIRECT_HF)
    {
        m_Applied.lDirectHF = m_Pending.lDirectHF;
        m_Applied.lOutsideVolumeHF = m_Pending.lOutsideVolumeHF;
        m_Applied.flAirAbsorptionFactor = m_Pending.flAirAbsorptionFactor;
    }
    if (p & SOURCE_CHANGE_ROOM)
    {
        m_Applied.lRoom = m_Pending.lRoom;
        m_Applied.flRoomRolloffFactor = m_Pending.flRoomRolloffFactor;
        m_Applied.flOcclusionRoomRatio = m_Pending.flOcclusionRoomRatio;
    }
    if (p & SOURCE_CHANGE_ROOM_HF)
    {
        m_Applied.lRoomHF = m_Pending.lRoomHF;
    }
    m_Applied.ulFlags = m_Pending.ulFlags;
    m_ulChanges |= p;
    m_ulPending = 0;
}

HRESULT CSourceEnvironment::SetI3DL2Item(ULONG ulItem, const void* pValue)
{
    const UCHAR* pBytes = static_cast<const UCHAR*>(pValue);
    if (ulItem == 0)
    {
        for (ULONG i = 0; i < 9; i++)
        {
            HRESULT hr = SetI3DL2Item(i + 3, pBytes + i * 4);
            if (FAILED(hr))
            {
                return hr;
            }
        }
        return S_OK;
    }
    if (ulItem == 1 || ulItem == 2)
    {
        // A level and its LF ratio, both checked before either is stored.
        ULONG ulField = ulItem == 1 ? 5 : 7;
        if (!InRange(kI3DL2Rules[ulField], pBytes) || !InRange(kI3DL2Rules[ulField + 1], pBytes + 4))
        {
            return E_INVALIDARG;
        }
        memcpy(reinterpret_cast<UCHAR*>(&m_I3DL2) + ulField * 4, pBytes, 8);
        m_ulChanges |= kI3DL2Rules[ulField].ulBits;
        return S_OK;
    }
    if (ulItem < 3 || ulItem > 11)
    {
        return E_INVALIDARG;
    }
    const FIELD_RULE& rule = kI3DL2Rules[ulItem - 3];
    if (!InRange(rule, pValue))
    {
        return E_INVALIDARG;
    }
    memcpy(reinterpret_cast<UCHAR*>(&m_I3DL2) + (ulItem - 3) * 4, pValue, 4);
    m_ulChanges |= rule.ulBits;
    return S_OK;
}

ULONG CSourceEnvironment::GetI3DL2Item(ULONG ulItem, void* pValue) const
{
    const UCHAR* pRecord = reinterpret_cast<const UCHAR*>(&m_I3DL2);
    if (ulItem == 0)
    {
        memcpy(pValue, pRecord, sizeof(I3DL2_BUFFER));
        return sizeof(I3DL2_BUFFER);
    }
    if (ulItem == 1 || ulItem == 2)
    {
        memcpy(pValue, pRecord + (ulItem == 1 ? 5 : 7) * 4, 8);
        return 8;
    }
    if (ulItem < 3 || ulItem > 11)
    {
        return 0;
    }
    memcpy(pValue, pRecord + (ulItem - 3) * 4, 4);
    return 4;
}

HRESULT CSourceEnvironment::SetReverbMix(float flMix)
{
    if (!(flMix >= -1.0f && flMix <= 1.0f))
    {
        return E_INVALIDARG;
    }
    m_flReverbMix = flMix;
    m_ulModel = SOURCE_ENV_EAX1;
    m_ulChanges |= SOURCE_CHANGE_DIRECT | SOURCE_CHANGE_ROOM;
    return S_OK;
}

void CSourceEnvironment::Evaluate()
{
    ULONG c = m_ulChanges;
    const ReverbParams* pBlock = m_pOwner ? &m_pOwner->Block() : nullptr;
    float flAirHF = pBlock ? pBlock->flAirAbsorptionHF : 0.0f;
    float flListenerRolloff = pBlock ? pBlock->flRoomRolloffFactor : 0.0f;
    if (m_ulModel == SOURCE_ENV_EAX2)
    {
        // Sums in floating point, converted as the 3D code converts (RoundToInt).
        const EAX2_BUFFER& v = m_Applied;
        if (c & SOURCE_CHANGE_DIRECT)
        {
            m_lDirectLevel = v.lDirect + RoundToInt(v.lOcclusion * v.flOcclusionLFRatio +
                                                    v.lObstruction * v.flObstructionLFRatio);
        }
        if (c & SOURCE_CHANGE_DIRECT_HF)
        {
            float f = flAirHF * v.flAirAbsorptionFactor * m_flDistance +
                      (1.0f - v.flObstructionLFRatio) * v.lObstruction +
                      (1.0f - v.flOcclusionLFRatio) * v.lOcclusion;
            if (v.ulFlags & EAX2_BUFFER_FLAG_DIRECT_HF_AUTO)
            {
                f += v.lOutsideVolumeHF * m_flConeFactor;
            }
            m_lDirectHFLevel = v.lDirectHF + RoundToInt(f);
        }
        if (c & SOURCE_CHANGE_ROOM)
        {
            float f = (v.flOcclusionRoomRatio + 1.0f) * v.lOcclusion * v.flOcclusionLFRatio;
            if ((v.ulFlags & EAX2_BUFFER_FLAG_ROOM_AUTO) && m_flDistance > 1.0f)
            {
                f -= static_cast<float>(LinearToMillibels(m_flDistance)) * flListenerRolloff *
                     v.flRoomRolloffFactor;
            }
            m_lRoomLevel = v.lRoom + RoundToInt(f);
        }
        if (c & SOURCE_CHANGE_ROOM_HF)
        {
            float f = (1.0f - v.flOcclusionLFRatio) * (v.flOcclusionRoomRatio + 1.0f) * v.lOcclusion +
                      flAirHF * v.flAirAbsorptionFactor * m_flDistance;
            if (v.ulFlags & EAX2_BUFFER_FLAG_ROOM_HF_AUTO)
            {
                f += v.lOutsideVolumeHF * m_flConeFactor;
            }
            m_lRoomHFLevel = v.lRoomHF + RoundToInt(f);
        }
        return;
    }
    if (m_ulModel == SOURCE_ENV_EAX1)
    {
        // The reverb mix as the room level; -1 follows the distance like a 1/d law.
        if (c & SOURCE_CHANGE_DIRECT)
        {
            m_lDirectLevel = 0;
        }
        if (c & SOURCE_CHANGE_ROOM)
        {
            if (m_flReverbMix >= 0.0f)
            {
                m_lRoomLevel = m_flReverbMix > 0.0f ? LinearToMillibels(m_flReverbMix) : -10000;
            }
            else
            {
                m_lRoomLevel = m_flDistance > 1.0f ? -LinearToMillibels(m_flDistance) : 0;
            }
        }
        return;
    }
    // I3DL2 and global models: the same conversion.
    const I3DL2_BUFFER& v = m_I3DL2;
    if (c & SOURCE_CHANGE_DIRECT)
    {
        m_lDirectLevel = v.lDirect + RoundToInt(v.lOcclusion * v.flOcclusionLFRatio +
                                                v.lObstruction * v.flObstructionLFRatio);
    }
    if (c & SOURCE_CHANGE_DIRECT_HF)
    {
        m_lDirectHFLevel = v.lDirectHF + RoundToInt((1.0f - v.flObstructionLFRatio) * v.lObstruction +
                                                    (1.0f - v.flOcclusionLFRatio) * v.lOcclusion);
    }
    if (c & SOURCE_CHANGE_ROOM)
    {
        m_lRoomLevel = v.lRoom + RoundToInt(v.lOcclusion * v.flOcclusionLFRatio);
    }
    if (c & SOURCE_CHANGE_ROOM_HF)
    {
        m_lRoomHFLevel = v.lRoomHF + RoundToInt((1.0f - v.flOcclusionLFRatio) * v.lOcclusion);
    }
    if ((c & SOURCE_CHANGE_HF_REFERENCE) && pBlock)
    {
        m_flHFReference = pBlock->flHFReference;
    }
}

void CSourceEnvironment::Commit()
{
    // Pending EAX 2.0 values wait for their commit (CommitEax2): a deferred set is only stored.
    if (!m_ulChanges)
    {
        return;
    }
    Evaluate();
    if (!m_pSend)
    {
        // Evaluated for the direct path; the send gets everything once it is linked.
        return;
    }
    // What the send has operations for: the room gain with the direction, the level pair and the two HF
    // filters (the direct level itself is the voice's 3D gain). The second room gain and the other words
    // have no receiver and are only recorded.
    ULONG c = m_ulChanges;
    if (c & (SOURCE_CHANGE_ROOM | SOURCE_CHANGE_DIRECTION))
    {
        m_Sent.flRoomGain = MillibelsToGain(static_cast<float>(m_lRoomLevel + m_alRoomOffset[0]));
        memcpy(m_Sent.afDirection, m_afDirection, sizeof(m_afDirection));
        m_pSend->SetLevelAndDirection(m_Sent.flRoomGain, m_Sent.afDirection);
    }
    if (c & (SOURCE_CHANGE_ROOM | SOURCE_CHANGE_ROOM_GAIN2))
    {
        m_Sent.flRoomGain2 = MillibelsToGain(static_cast<float>(m_lRoomLevel + m_alRoomOffset[1]));
    }
    if (c & SOURCE_CHANGE_SEND_LEVELS)
    {
        m_Sent.aulSendLevels[0] = m_aulSendLevels[0];
        m_Sent.aulSendLevels[1] = m_aulSendLevels[1];
        m_pSend->SetLevelPair(m_aulSendLevels[0], m_aulSendLevels[1]);
    }
    if (c & (SOURCE_CHANGE_DIRECT_HF | SOURCE_CHANGE_HF_REFERENCE))
    {
        m_Sent.lDirectHF = m_lDirectHFLevel;
        m_Sent.flHFReference = m_flHFReference;
        m_pSend->SetDirectFilter(0, m_lDirectHFLevel, m_flHFReference);
    }
    if (c & (SOURCE_CHANGE_ROOM_HF | SOURCE_CHANGE_HF_REFERENCE))
    {
        m_Sent.lRoomHF = m_lRoomHFLevel;
        m_Sent.flHFReference = m_flHFReference;
        m_pSend->SetRoomFilter(0, m_lRoomHFLevel, m_flHFReference);
    }
    m_Sent.ulCommits++;
    m_ulChanges = 0;
}
