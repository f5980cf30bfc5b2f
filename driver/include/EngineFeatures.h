// Feature interfaces answered by the sound engine besides ISoundEngine.
#pragma once

#include "EngineRecords.h"

// {D5D02361-CC29-11D4-AF01-0050044F07BE}
DEFINE_GUID(IID_IGlobalReverb, 0xD5D02361, 0xCC29, 0x11D4, 0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
// {432B19AE-C5E0-4FF1-B6C9-481A02F44A34}
DEFINE_GUID(IID_IEngineStreamState, 0x432B19AE, 0xC5E0, 0x4FF1, 0xB6, 0xC9, 0x48, 0x1A, 0x02, 0xF4, 0x4A,
            0x34);
// {3628B958-AEBA-4C5D-A8C2-5F55A41CB84C}
DEFINE_GUID(IID_ISpeakerGeometry, 0x3628B958, 0xAEBA, 0x4C5D, 0xA8, 0xC2, 0x5F, 0x55, 0xA4, 0x1C, 0xB8, 0x4C);
// {D95152C0-5C0E-4B06-94E1-6E70C176FABF}
DEFINE_GUID(IID_IEqualizer, 0xD95152C0, 0x5C0E, 0x4B06, 0x94, 0xE1, 0x6E, 0x70, 0xC1, 0x76, 0xFA, 0xBF);
// {06CCCE43-2B65-4D5E-A80D-C05A7E75F175}
DEFINE_GUID(IID_IKaraoke, 0x06CCCE43, 0x2B65, 0x4D5E, 0xA8, 0x0D, 0xC0, 0x5A, 0x7E, 0x75, 0xF1, 0x75);
// {4FECDFA5-E409-47D4-B2FA-C06B987490A5}
DEFINE_GUID(IID_IMatrixDecoder, 0x4FECDFA5, 0xE409, 0x47D4, 0xB2, 0xFA, 0xC0, 0x6B, 0x98, 0x74, 0x90, 0xA5);
// {394D33A4-746B-461D-81DA-B6A5BD0354C6}
DEFINE_GUID(IID_IHeadphoneVirtualizer, 0x394D33A4, 0x746B, 0x461D, 0x81, 0xDA, 0xB6, 0xA5, 0xBD, 0x03, 0x54,
            0xC6);
// {3C648A02-B230-4619-81A7-A27BB7E3BF79}
DEFINE_GUID(IID_IVirtualSpeaker, 0x3C648A02, 0xB230, 0x4619, 0x81, 0xA7, 0xA2, 0x7B, 0xB7, 0xE3, 0xBF, 0x79);
// {0678CE9B-400A-40FD-909E-FEBFD996708B}
DEFINE_GUID(IID_IUpmixer, 0x0678CE9B, 0x400A, 0x40FD, 0x90, 0x9E, 0xFE, 0xBF, 0xD9, 0x96, 0x70, 0x8B);
// {B8BD6E95-4A72-4EE4-BBFD-B694D186BBCB}
DEFINE_GUID(IID_ISpeakerManagement, 0xB8BD6E95, 0x4A72, 0x4EE4, 0xBB, 0xFD, 0xB6, 0x94, 0xD1, 0x86, 0xBB,
            0xCB);

// Flags of IGlobalReverb::SetEnvironment.
enum : ULONG
{
    GLOBAL_REVERB_LOCK_MODEL = 1,   // EAX and I3DL2 model selections do nothing while set
    GLOBAL_REVERB_VALUES_GIVEN = 2, // the parameter block is used; without it the "off" set is stored
};

struct IGlobalReverb : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetEnvironment(const GlobalReverbParams* pParams, ULONG ulFlags) = 0;
    // Front and rear wet levels, dB in 16.16.
    virtual HRESULT STDMETHODCALLTYPE SetPair(LONG lFront, LONG lRear) = 0;
};

struct IEngineStreamState : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetState(ULONG ulState) = 0;
};

// Speaker indexes: L, R, C, LFE, Ls, Rs, Lb, Rb (0-7).
struct ISpeakerGeometry : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetGeometryEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerPosition(ULONG ulSpeaker, float fX, float fY, float fZ) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetReferenceDistance(float fDistance) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSpeakerGain(ULONG ulSpeaker, LONG* plGainDb) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
};

// Ten bands, eight channels; gains are stored in the caller's units.
struct IEqualizer : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBandGain(ULONG ulBand, LONG lGain) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChannelBandGain(ULONG ulChannel, ULONG ulBand, LONG lGain) = 0;
};

struct IKaraoke : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetKaraokeEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeyShiftEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeyShiftLevel(LONG lLevel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVocalCancelEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVocalCancelLevel(ULONG ulLevel) = 0; // 0-100
};

struct IMatrixDecoder : public IUnknown
{
    // Also marks the caller's block (bit 31 of its enable, control B and flag words: set for mode 3,
    // cleared for mode 2).
    virtual HRESULT STDMETHODCALLTYPE SetParams(MatrixDecoderParams* pParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParams(MatrixDecoderParams* pParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOption(ULONG ulOption) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
};

struct IHeadphoneVirtualizer : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRoom(ULONG ulRoom) = 0;
};

struct IVirtualSpeaker : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetEnable(ULONG ulOn) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMode(ULONG ulMode) = 0;
};

struct IUpmixer : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetParams(const UpmixerParams* pParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved2() = 0;
};

// Values for the bass manager; speakers of SetSpeakerSize are in the settings' order
// (L, R, Ls, Rs, C, Lb, Rb, LFE), those of SetSpeakerTrim in the caller's order.
struct ISpeakerManagement : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE SetBassManagement(ULONG ulMode, ULONG ulSecond) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBassCornerFrequency(ULONG ulHz) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerSize(ULONG ulSpeaker, ULONG ulLarge) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerCompensation(ULONG ulCompensation) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerTrim(ULONG ulSpeaker, float fTrim0, float fTrim1) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDelays(ULONG ulCentre, ULONG ulSide, ULONG ulBack) = 0;
};
