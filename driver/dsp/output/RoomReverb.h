// Room reverb of the speaker virtualiser: the twelve parameters of the I3DL2 model, clamped and turned into
// 16-bit fixed-point early reflections and a late reverb from four coupled delay lines. Blocks of 128
// samples; a stereo send in, four returns out (left front, right front, left rear, right rear).
#pragma once

#include "PoolTag.h"

#include <ntddk.h>

enum : ULONG
{
    ROOM_REVERB_UNITS = 4,
    ROOM_REVERB_MAX_BLOCK = 128,
    ROOM_REVERB_PARAMS = 12,
};

// Pool tag "HPTR" of the reverb's buffers (the object itself comes from the engine allocator).
inline constexpr ULONG kRoomReverbPoolTag = PoolTag("HPTR");

#pragma pack(push, 4)
struct RoomReverbParams
{
    LONG lRoom;              // mB
    LONG lRoomHF;            // mB
    float fRoomRolloff;      //
    float fDecayTime;        // s
    float fDecayHFRatio;     //
    LONG lReflections;       // mB
    float fReflectionsDelay; // s
    LONG lReverb;            // mB
    float fReverbDelay;      // s
    float fDiffusion;        // %
    float fDensity;          // %
    float fHFReference;      // Hz
};
#pragma pack(pop)
static_assert(sizeof(RoomReverbParams) == 48, "twelve 32-bit words");

class CRoomReverb
{
  public:
    CRoomReverb();
    ~CRoomReverb();

    static void* operator new(size_t cb) noexcept;
    static void operator delete(void* p) noexcept;

    // 0, or 1 when a buffer cannot be allocated (nothing kept). Only the 16-bit variant (0) exists.
    ULONG Init(ULONG ulRate, ULONG ulOne, ULONG ulVariant, ULONG ulBlock);
    // Copies the twelve values; they are clamped and applied at the next Process.
    void SetParameters(const RoomReverbParams* pParams);
    // One block: the two sends (saturated into the input rings; without ulInput the rings take silence),
    // the four returns written, or added with saturation where bit k of ulAddMask is set. 1 while the late
    // reverb sounds, else 0. Blocks longer than the init length are refused (0, nothing written).
    ULONG Process(const LONG* plLeft, const LONG* plRight, ULONG ulInput, SHORT* const* ppOut,
                  ULONG ulAddMask, ULONG ulFrames);
    void Release();

    // The clamped values in use (after the Process that took them).
    const RoomReverbParams& Effective() const { return m_Effective; }
    ULONG LineLength(ULONG i) const { return m_aUnits[i].ulLength; }
    LONG FeedbackGain(ULONG i) const { return m_aUnits[i].lFeedback; }
    LONG LateGain() const { return m_lLateGain; }
    LONG EarlyGain(ULONG i, ULONG ulOther) const
    {
        return ulOther ? m_aUnits[i].lEarlyOtherGain : m_aUnits[i].lEarlyOwnGain;
    }
    ULONG EarlyDelay(ULONG i, ULONG ulOther) const
    {
        return ulOther ? m_aUnits[i].ulEarlyOther : m_aUnits[i].ulEarlyOwn;
    }
    LONG RoomHfCoefficient() const { return m_lRoomHfB; }

  private:
    struct Unit
    {
        SHORT* psLine; // delay line of ulCapacity samples
        ULONG ulCapacity;
        ULONG ulLength; // samples between write and read
        ULONG ulWrite;
        LONG lFeedback;       // Q15, -60 dB after the decay time
        LONG lDamp;           // Q15 one-pole coefficient of the HF decay
        LONGLONG llDampState; // 15 fraction bits
        ULONG ulEarlyOwn;     // delay on the unit's own side's ring
        ULONG ulEarlyOther;   // delay on the other ring
        LONG lEarlyOwnGain;   // Q15
        LONG lEarlyOtherGain;
        ULONG ulLate; // late-reverb input tap on the own ring
    };

    void ApplyChanges();
    ULONG RingIndex(ULONG ulNow, ULONG ulDelay) const;

    ULONG m_ulRate;
    ULONG m_ulBlock;
    ULONG m_ulVariant;
    ULONG m_ulInitialised;
    RoomReverbParams m_Given;
    RoomReverbParams m_Effective;
    ULONG m_ulChanged; // bit k: parameter k (I3DL2 order) given since the last block
    float m_fHfReferenceMin;
    SHORT* m_apsRing[2]; // left and right send
    ULONG m_ulRingLength;
    ULONG m_ulRingWrite;
    LONG m_lRoomHfB; // Q15 coefficient of the input's room-HF low-pass
    LONG m_alRoomHfState[2];
    LONG m_lLateGain; // Q15
    LONG m_alMatrix[ROOM_REVERB_UNITS][ROOM_REVERB_UNITS];
    Unit m_aUnits[ROOM_REVERB_UNITS];
};
