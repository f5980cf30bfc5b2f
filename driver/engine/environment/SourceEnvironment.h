// The per-buffer environment record: EAX 2.0, I3DL2 and EAX 1.0 source values, their evaluation into
// direct and room levels (mB) and the hand-off to the buffer's environment send.
#pragma once

#include "EngineCom.h"
#include "SoundBufferEnvironment.h"

class CListenerEnvironment;

#pragma pack(push, 4)
// The EAX 2.0 buffer's all-parameters record (52 bytes).
struct EAX2_BUFFER
{
    LONG lDirect;
    LONG lDirectHF;
    LONG lRoom;
    LONG lRoomHF;
    float flRoomRolloffFactor;
    LONG lObstruction;
    float flObstructionLFRatio;
    LONG lOcclusion;
    float flOcclusionLFRatio;
    float flOcclusionRoomRatio;
    LONG lOutsideVolumeHF;
    float flAirAbsorptionFactor;
    ULONG ulFlags;
};
// The I3DL2 buffer's all-parameters record (36 bytes).
struct I3DL2_BUFFER
{
    LONG lDirect;
    LONG lDirectHF;
    LONG lRoom;
    LONG lRoomHF;
    float flRoomRolloffFactor;
    LONG lObstruction;
    float flObstructionLFRatio;
    LONG lOcclusion;
    float flOcclusionLFRatio;
};
#pragma pack(pop)
static_assert(sizeof(EAX2_BUFFER) == 52, "the EAX 2.0 buffer record is 52 bytes");
static_assert(sizeof(I3DL2_BUFFER) == 36, "the I3DL2 buffer record is 36 bytes");

// Change groups of the source's change mask: what the next evaluation and commit to the send redo.
enum : ULONG
{
    SOURCE_CHANGE_DIRECT = 0x1,
    SOURCE_CHANGE_DIRECT_HF = 0x2,
    SOURCE_CHANGE_ROOM = 0x4,
    SOURCE_CHANGE_ROOM_HF = 0x8,
    SOURCE_CHANGE_DIRECTION = 0xC0,
    SOURCE_CHANGE_ROOM_GAIN2 = 0x100,
    SOURCE_CHANGE_HF_REFERENCE = 0x200,
    SOURCE_CHANGE_SEND_LEVELS = 0x1000,
    // The four computed levels.
    SOURCE_CHANGE_LEVELS =
        SOURCE_CHANGE_DIRECT | SOURCE_CHANGE_DIRECT_HF | SOURCE_CHANGE_ROOM | SOURCE_CHANGE_ROOM_HF,
    SOURCE_CHANGES_ALL = 8191,
    EAX2_BUFFER_FLAG_DIRECT_HF_AUTO = 0x1,
    EAX2_BUFFER_FLAG_ROOM_AUTO = 0x2,
    EAX2_BUFFER_FLAG_ROOM_HF_AUTO = 0x4,
};

// What the last commit handed to the send (also the values the send has no operation for).
struct SOURCE_SEND_RECORD
{
    ULONG ulCommits;
    float flRoomGain;
    float flRoomGain2;
    float afDirection[3];
    ULONG aulSendLevels[2];
    LONG lDirectHF;
    LONG lRoomHF;
    float flHFReference;
};

class CSourceEnvironment final : public CSourceEnvironmentBase
{
  public:
    static CSourceEnvironment* Create(CListenerEnvironment* pOwner, ULONG ulModel);

    // CSourceEnvironmentBase
    CSourceEnvironment* Record() override { return this; }
    ULONG Model() const override { return m_ulModel; }
    void ResetToModel(ULONG ulModel) override;
    void SetSendLevels(ULONG ulLeft, ULONG ulRight) override;
    void LinkSend(IEnvironmentSend* pSend) override;
    void Destroy() override;
    ULONG SetDistance(float flDistance) override;
    void SetDirection(const float* pDirection) override;
    void SetConeFactor(float flFactor) override;
    // What the next commit to the send has to evaluate (pending EAX 2.0 values wait for CommitEax2).
    ULONG HasChanges() const override { return m_ulChanges; }
    void Commit() override;
    LONG DirectLevel() const override { return m_lDirectLevel; }

    // EAX 2.0 items 1 (all) and 2..14; E_INVALIDARG outside a range (nothing stored for that field).
    HRESULT SetEax2Item(ULONG ulItem, const void* pValue);
    ULONG GetEax2Item(ULONG ulItem, void* pValue) const;
    // Pending values applied, their bits into the change mask.
    void CommitEax2();
    // I3DL2 items 0 (all), 1 and 2 (obstruction and occlusion pairs), 3..11.
    HRESULT SetI3DL2Item(ULONG ulItem, const void* pValue);
    ULONG GetI3DL2Item(ULONG ulItem, void* pValue) const;
    // EAX 1.0 reverb mix, -1..1 (-1: from the distance).
    HRESULT SetReverbMix(float flMix);
    float ReverbMix() const { return m_flReverbMix; }

    // Evaluation into the computed levels by change group.
    void Evaluate();

    LONG m_lDirectLevel;
    LONG m_lDirectHFLevel;
    LONG m_lRoomLevel;
    LONG m_lRoomHFLevel;
    float m_afDirection[3];
    LONG m_alRoomOffset[2];
    float m_flHFReference;
    float m_flDistance;
    ULONG m_aulSendLevels[2];
    ULONG m_ulChanges;
    CListenerEnvironment* m_pOwner;
    IEnvironmentSend* m_pSend;
    ULONG m_ulModel;
    float m_flReverbMix;
    EAX2_BUFFER m_Applied;
    EAX2_BUFFER m_Pending;
    ULONG m_ulPending;
    float m_flConeFactor;
    I3DL2_BUFFER m_I3DL2;
    SOURCE_SEND_RECORD m_Sent;
};
