// A sound buffer's feed of the environmental reverb: per block it filters the source's dry signal for the
// direct path (in place), filters a mono copy for the room path into its work block and pans that block
// with gain ramps into the two (or four) planes of the environment bus.
#pragma once

#include "EngineObject.h"
#include "EnvironmentKernels.h"
#include "IAudioNode.h"
#include "SoundBufferEnvironment.h"

enum : ULONG
{
    SEND_FLAG_INPUT = 0x1, // input processed for this block
    SEND_FLAG_ENABLED = 0x2,
    SEND_FLAG_TWO_PLANES = 0x4, // the last render was two-plane
    SEND_FLAG_FOUR_PLANES = 0x8,
    SEND_FLAG_CHANGED = 0x10, // level or direction changed
    SEND_FLAG_PAIR_CHANGED = 0x20,
    SEND_FLAG_DESIGNED = 0x40, // a level has been given (the same values again change nothing)
    SEND_PLANES = 4,
};

enum : ULONG
{
    SEND_GAIN_CONSTANT = 0,
    SEND_GAIN_FALLING = 1,
    SEND_GAIN_RISING = 2,
};

class CEnvironmentSend : public CAudioNodeDefaults, public IEnvironmentSend, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    CEnvironmentSend();
    ~CEnvironmentSend() override;
    HRESULT NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override;

    // IAudioNode: the environment bus's link reads the two-plane render.
    NTSTATUS STDMETHODCALLTYPE SetSink(IAudioStream* pSink) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pValid, ULONG ulFrames,
                                           ULONG ulSkip) override;
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG pFrontValid, float* pLs, float* pRs,
                                           PULONG pRearValid, ULONG ulFrames, ULONG ulSkip) override;

    // IEnvironmentSend
    BOOL Init(ULONG ulRate, ULONG ulBlockFrames, ULONG ulChannels) override;
    void Enable() override;
    void Disable() override;
    IAudioNode* Node() override { return this; }
    void SetSourceParameters(void* pDry, const void* pInput, ULONG ulFrames) override;
    void SetLevelAndDirection(float flLevel, const float* pDirection) override;
    void SetLevelPair(ULONG ulLeft, ULONG ulRight) override;
    void SetDirectFilter(LONG lLevel, LONG lHfLevel, float flReferenceHz) override;
    void SetRoomFilter(LONG lLevel, LONG lHfLevel, float flReferenceHz) override;

    // Clears the records and flags (the sink pointer too, without releasing it), then adds the creator's
    // reference.
    void Reset();
    void Free();

    ULONG Flags() const { return m_ulFlags; }
    float Level() const { return m_flLevel; }
    ULONG Rate() const { return m_ulRate; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }
    const float* Direction() const { return m_afDirection; }
    // The current gains of the planes (front left, front right, rear left, rear right) as linear values.
    virtual float Gain(ULONG ulPlane) const = 0;

  protected:
    // Variant operations.
    virtual BOOL AllocateBlocks() = 0;
    virtual void FreeBlocks() = 0;
    virtual void FilterMono(void* pDry, const void* pInput, ULONG ulFrames) = 0;
    virtual void FilterStereo(void* pDry, const void* pInput, ULONG ulFrames) = 0;
    virtual void TwoWayGains() = 0;
    virtual void FourWayGains() = 0;
    // Kind constant, falling or rising; the ramp runs over ulRamp frames, after which the falling ramp gives
    // silence and the rising ramp the gain.
    virtual void ApplyGain(ULONG ulKind, float* pPlane, ULONG ulGain, ULONG ulFrames, ULONG ulRamp,
                           BOOL bAccumulate) = 0;
    virtual void ZeroPlane(float* pPlane, ULONG ulFrames) = 0;
    virtual void DesignFilter(BOOL bDirect, LONG lLevel, LONG lHfLevel, float flReferenceHz) = 0;

    void Render(float** ppPlanes, ULONG ulPlanes, PULONG* ppValid, ULONG ulFrames);

    ULONG m_ulRate;
    ULONG m_ulBlockFrames;
    ULONG m_ulChannels;
    float m_flLevel;
    ULONG m_aulLevelPair[2];
    float m_afDirection[3];
    ULONG m_ulFlags;
    IAudioStream* m_pSink;
    // The last design of each path (direct, room); the same values are not designed again.
    struct FILTER_KEY
    {
        LONG lLevel;
        LONG lHfLevel;
        float flReferenceHz;
        ULONG ulSet;
    };
    FILTER_KEY m_aFilterKeys[2];
};

class CEnvironmentSendFloat : public CEnvironmentSend
{
  public:
    CEnvironmentSendFloat();
    ~CEnvironmentSendFloat() override;
    ULONG IntegerOutput() const override { return 0; }
    float Gain(ULONG ulPlane) const override { return m_afGains[ulPlane]; }
    const ONE_POLE& DirectFilter() const { return m_Direct; }
    const ONE_POLE& RoomFilter() const { return m_Room; }
    const float* WorkBlock() const { return m_pWork; }

  protected:
    BOOL AllocateBlocks() override;
    void FreeBlocks() override;
    void FilterMono(void* pDry, const void* pInput, ULONG ulFrames) override;
    void FilterStereo(void* pDry, const void* pInput, ULONG ulFrames) override;
    void TwoWayGains() override;
    void FourWayGains() override;
    void ApplyGain(ULONG ulKind, float* pPlane, ULONG ulGain, ULONG ulFrames, ULONG ulRamp,
                   BOOL bAccumulate) override;
    void ZeroPlane(float* pPlane, ULONG ulFrames) override;
    void DesignFilter(BOOL bDirect, LONG lLevel, LONG lHfLevel, float flReferenceHz) override;

  private:
    float* m_pWork;
    float m_afGains[SEND_PLANES];
    ONE_POLE m_Direct;
    ONE_POLE m_Room;
    float m_afDirectState[2];
    float m_flRoomState;
};

class CEnvironmentSendFixed : public CEnvironmentSend
{
  public:
    CEnvironmentSendFixed();
    ~CEnvironmentSendFixed() override;
    ULONG IntegerOutput() const override { return 1; }
    float Gain(ULONG ulPlane) const override;
    const GAIN_Q15& GainQ15(ULONG ulPlane) const { return m_aGains[ulPlane]; }
    const ONE_POLE_Q15& DirectFilter() const { return m_Direct; }
    const ONE_POLE_Q15& RoomFilter() const { return m_Room; }
    const SHORT* WorkBlock() const { return m_pWork; }

  protected:
    BOOL AllocateBlocks() override;
    void FreeBlocks() override;
    void FilterMono(void* pDry, const void* pInput, ULONG ulFrames) override;
    void FilterStereo(void* pDry, const void* pInput, ULONG ulFrames) override;
    void TwoWayGains() override;
    void FourWayGains() override;
    void ApplyGain(ULONG ulKind, float* pPlane, ULONG ulGain, ULONG ulFrames, ULONG ulRamp,
                   BOOL bAccumulate) override;
    void ZeroPlane(float* pPlane, ULONG ulFrames) override;
    void DesignFilter(BOOL bDirect, LONG lLevel, LONG lHfLevel, float flReferenceHz) override;

  private:
    SHORT* m_pWork;
    GAIN_Q15 m_aGains[SEND_PLANES];
    ONE_POLE_Q15 m_Direct;
    ONE_POLE_Q15 m_Room;
    LONG m_alDirectState[2];
    LONG m_lRoomState;
};

// A new send of the variant with the creator's reference, or null.
IEnvironmentSend* CreateEnvironmentSend(ULONG ulFloat);
