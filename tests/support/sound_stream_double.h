// A test double of the engine's sound-buffer stream table (ISoundBuffer), as a render stream sees its
// engine buffer and as a sound buffer sees its voice: records starts, stops, levels, formats and pans,
// and can be told to refuse Start and SetFormat.
#pragma once

#include <utility>
#include <vector>

#include "SoundBufferInterfaces.h"

class CTestSoundStream : public ISoundBuffer, public ISoundBufferFormat, public I3DSoundBuffer
{
  public:
    // The client source the stream pulls from (an engine buffer's), or null (a voice's).
    explicit CTestSoundStream(IAudioNode* pClient = nullptr) : m_pClient(pClient) {}
    virtual ~CTestSoundStream()
    {
        if (m_pulLive)
        {
            --*m_pulLive;
        }
    }

    LONG m_lRefs = 1;
    IAudioNode* m_pClient;
    ULONG* m_pulLive = nullptr; // decremented on destruction
    ULONG m_ulStarts = 0, m_ulStops = 0;
    bool m_bPlaying = false;
    HRESULT m_hrStart = S_OK;
    HRESULT m_hrSetFormat = S_OK;
    ULONG m_ulPosition = 0;
    ULONG m_aulVolume[2] = {};
    std::vector<WAVEFORMATEX> m_Formats;
    std::vector<std::pair<LONG, ULONG>> m_ChannelVolumes;
    // SetPan arguments: azimuth, elevation, left and right delay, left and right level, front, rear.
    std::vector<std::vector<ULONG>> m_Pans;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISoundBuffer) ||
            IsEqualGUID(riid, IID_IAudioStream))
        {
            *ppv = static_cast<ISoundBuffer*>(this);
        }
        else if (IsEqualGUID(riid, IID_ISoundBufferFormat))
        {
            *ppv = static_cast<ISoundBufferFormat*>(this);
        }
        else if (IsEqualGUID(riid, IID_I3DSoundBuffer))
        {
            *ppv = static_cast<I3DSoundBuffer*>(this);
        }
        else
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_lRefs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG l = --m_lRefs;
        if (l == 0)
        {
            delete this;
        }
        return static_cast<ULONG>(l);
    }
    NTSTATUS STDMETHODCALLTYPE Start() override
    {
        m_ulStarts++;
        if (FAILED(m_hrStart))
        {
            return m_hrStart;
        }
        m_bPlaying = true;
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE Stop() override
    {
        m_ulStops++;
        m_bPlaying = false;
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE Transfer() override { return S_OK; }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return S_OK; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG* p) override
    {
        m_aulVolume[0] = p[0];
        m_aulVolume[1] = p[1];
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG p) override
    {
        *p = m_ulPosition;
        return S_OK;
    }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return E_NOTIMPL; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return E_NOTIMPL; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG) override { return 1; }
    HRESULT STDMETHODCALLTYPE SetChannelVolume(LONG lChannel, ULONG ulLevel) override
    {
        m_ChannelVolumes.push_back({lChannel, ulLevel});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX* pFormat) override
    {
        if (FAILED(m_hrSetFormat))
        {
            return m_hrSetFormat;
        }
        m_Formats.push_back(*pFormat);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPan(LONG a, LONG e, ULONG dl, ULONG dr, ULONG ll, ULONG lr, ULONG f,
                                     ULONG r) override
    {
        m_Pans.push_back({static_cast<ULONG>(a), static_cast<ULONG>(e), dl, dr, ll, lr, f, r});
        return S_OK;
    }
};
