// A started CHalUsb over the simulated handset, and pipes of a chip class on it; a 2 ms DPC that plays the
// role of the periodic timer (writes numbered frames, reads positions).
#pragma once

#include "AdapterExtension.h"
#include "HalUsb.h"
#include "IsoPipe.h"
#include "../support/device_rate.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

inline WAVEFORMATEX PcmFormat(USHORT channels, ULONG rate, USHORT tag = 1)
{
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = USHORT(channels * 2);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// The sample that frame number n carries on channel c (never 0, so silence is told apart).
inline uint16_t FrameSample(uint32_t n, unsigned c)
{
    return uint16_t((n % 30000) + 1 + c * 30001);
}

class PipeBench
{
  public:
    explicit PipeBench(const char* profile, KSIM_MODE mode = KsimDeterministic)
    {
        KsimReset(mode);
        KsimSetViolationMode(KsimViolationRecord);
        auto p = hvsim::MakeHandsetProfile(profile);
        EXPECT_TRUE(p.has_value());
        m_handset = std::make_unique<hvsim::SimHandset>(*p);
        m_bus = std::make_unique<hvsim::SimUsbBus>(*m_handset);
        m_driver = KsimCreateDriverObject(u"\\Driver\\hvphone");
        EXPECT_EQ(
            IoCreateDevice(m_driver, ADAPTER_DEVICE_EXTENSION_SIZE, NULL, FILE_DEVICE_KS, 0, FALSE, &m_fdo),
            STATUS_SUCCESS);
        m_fdo->StackSize = (CCHAR)(m_bus->DeviceObject()->StackSize + 1);
        GetAdapterExtension(m_fdo)->m_pLowerDevice = m_bus->DeviceObject();
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateHalUsb(&unknown), STATUS_SUCCESS);
        EXPECT_EQ(unknown->QueryInterface(IID_IAdapterCommon, (PVOID*)&m_common), STATUS_SUCCESS);
        EXPECT_EQ(m_common->QueryInterface(IID_IHalUsb, (PVOID*)&m_hal), STATUS_SUCCESS);
        m_hal->Release();
        unknown->Release();
        HARDWARE_ID id{hvsim::kHandsetVendorId, hvsim::kHandsetProductId, 0};
        EXPECT_EQ(m_common->Init(nullptr, m_fdo, &id), STATUS_SUCCESS);
        m_ulThreadsAfterInit = KsimSystemThreadCount();
    }

    // System threads once started: those of the chip's own pipes.
    ULONG m_ulThreadsAfterInit = 0;

    ~PipeBench() { Teardown(); }

    // Creates and starts the chip class's pipe on an interface.
    CUsbAudioPipeEngine* MakePipe(ULONG interfaceNumber)
    {
        PUSBAUDIOPIPE pipe = nullptr;
        EXPECT_EQ(CreateUsbAudioPipe(m_hal->GetChipClass(), m_common, interfaceNumber, NonPagedPool,
                                     KsimTag("PIPE"), &pipe),
                  STATUS_SUCCESS);
        if (!pipe)
            return nullptr;
        EXPECT_EQ(pipe->Start(), STATUS_SUCCESS);
        m_pipes.push_back(pipe);
        return static_cast<CUsbAudioPipeEngine*>(pipe);
    }

    void ReleasePipe(IUsbAudioPipe* pipe)
    {
        for (auto it = m_pipes.begin(); it != m_pipes.end(); ++it)
            if (*it == pipe)
            {
                m_pipes.erase(it);
                pipe->Release();
                return;
            }
    }

    void Teardown()
    {
        StopTicks();
        for (auto* p : m_pipes)
            p->Release();
        m_pipes.clear();
        if (m_common)
        {
            m_common->Release();
            m_common = nullptr;
            m_hal = nullptr;
        }
        m_bus.reset();
        if (m_fdo)
        {
            IoDeleteDevice(m_fdo);
            m_fdo = nullptr;
        }
        if (m_driver)
        {
            KsimDeleteDriverObject(m_driver);
            m_driver = nullptr;
        }
    }

    // --- the periodic producer
    struct Producer
    {
        IUsbAudioPipe* pipe = nullptr;
        ULONG kind = PIPE_KIND_PCM;
        unsigned channels = 2;
        ULONG framesPerTick = 96; // 2 ms at 48 kHz; 0: follow the position (what the device took is refilled)
        ULONG leadFrames = 960;   // written at the first tick when following the position
        bool writing = true;
        uint32_t next = 0; // next frame number
        std::vector<uint16_t> scratch;
        // positions
        bool readPosition = true;
        ULONG ringBytes = 0;
        ULONG lastPosition = 0;
        bool havePosition = false;
        ULONGLONG unwrapped = 0; // device bytes
        ULONGLONG firstTime = 0;
        ULONG carry = 0;
        bool primed = false;
        std::vector<std::pair<ULONGLONG, ULONGLONG>> samples; // (time, unwrapped position)
    };

    void StartTicks(Producer* producer)
    {
        m_producers.push_back(producer);
        if (m_ticking)
            return;
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_dpc, TickDpc, this);
        LARGE_INTEGER due;
        due.QuadPart = -20000;
        KeSetTimerEx(&m_timer, due, 2, &m_dpc);
        m_ticking = true;
    }

    void StopTicks()
    {
        if (m_ticking)
        {
            KeCancelTimer(&m_timer);
            m_ticking = false;
        }
        m_producers.clear();
    }

    static VOID TickDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<PipeBench*>(context);
        for (Producer* p : self->m_producers)
            if (p->pipe)
                Tick(p);
    }

    static void Tick(Producer* p)
    {
        ULONG advance = 0;
        if (p->readPosition)
        {
            ULONG ring = p->pipe->GetRingSize(p->kind, 0);
            ULONG pos = p->pipe->GetPosition(p->kind);
            ULONGLONG now = KeQueryInterruptTime();
            if (!p->havePosition)
            {
                p->havePosition = true;
                p->firstTime = now;
            }
            else if (ring)
            {
                advance = (pos + ring - p->lastPosition) % ring;
                p->unwrapped += advance;
            }
            p->lastPosition = pos;
            p->samples.emplace_back(now, p->unwrapped);
        }
        if (p->writing)
        {
            ULONG frames = p->framesPerTick;
            if (!frames)
            {
                ULONG deviceFrame = p->pipe->GetFrameBytes(p->kind);
                p->carry += advance;
                frames = deviceFrame ? p->carry / deviceFrame : 0;
                p->carry -= frames * deviceFrame;
                if (!p->primed)
                {
                    frames += p->leadFrames;
                    p->primed = true;
                }
            }
            p->scratch.resize(size_t(frames) * p->channels);
            for (ULONG f = 0; f < frames; ++f)
                for (unsigned c = 0; c < p->channels; ++c)
                    p->scratch[size_t(f) * p->channels + c] = FrameSample(p->next + f, c);
            if (frames)
                p->pipe->WriteFrames(p->kind, nullptr, p->scratch.data(), frames);
            p->next += frames;
        }
    }

    hvsim::SimHandset& Handset() { return *m_handset; }
    hvsim::SimUsbBus& Bus() { return *m_bus; }

    std::unique_ptr<hvsim::SimHandset> m_handset;
    std::unique_ptr<hvsim::SimUsbBus> m_bus;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_fdo = nullptr;
    IAdapterCommon* m_common = nullptr;
    IHalUsb* m_hal = nullptr;
    std::vector<IUsbAudioPipe*> m_pipes;
    KTIMER m_timer;
    KDPC m_dpc;
    bool m_ticking = false;
    std::vector<Producer*> m_producers;
};

// A microphone that counts through 2^20 frames (about 22 s at 48 kHz) and then again from 0: frame n carries
// 0x8000 | (n & 0x7FFF) on the left and n >> 15 (below 0x8000) on the right, so no frame is silence and a
// left or right out of its place shows.
constexpr uint32_t kMicrophoneFrames = 1u << 20;

inline std::vector<int16_t> CountingMicrophone()
{
    std::vector<int16_t> mic(size_t(kMicrophoneFrames) * 2);
    for (uint32_t n = 0; n < kMicrophoneFrames; ++n)
    {
        mic[2 * size_t(n)] = int16_t(uint16_t(0x8000 | (n & 0x7FFF)));
        mic[2 * size_t(n) + 1] = int16_t(uint16_t(n >> 15));
    }
    return mic;
}

// Follows the counting microphone through what is read from a capture ring: silence is skipped, a gap
// (frames the faults or a restart dropped) moves on, and a frame at or behind the newest one seen came out
// of order. A gap is told from a step back as long as it is shorter than half the microphone's loop.
struct CaptureOrder
{
    size_t frames = 0;     // counted frames read
    size_t outOfOrder = 0; // at or behind the newest frame seen
    size_t torn = 0;       // left and right from different frames
    size_t skipped = 0;    // frames the gaps left out
    long long last = -1;   // newest frame number seen

    void Feed(const int16_t* stereo, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            uint16_t l = uint16_t(stereo[2 * i]), r = uint16_t(stereo[2 * i + 1]);
            if (l == 0 && r == 0)
                continue;
            ++frames;
            if (!(l & 0x8000) || (r & 0x8000) || r >= (kMicrophoneFrames >> 15))
            {
                ++torn;
                continue;
            }
            long long n = (long long)r << 15 | (l & 0x7FFF);
            if (last >= 0)
            {
                long long ahead = (n - last + kMicrophoneFrames) % kMicrophoneFrames;
                if (ahead == 0 || ahead > kMicrophoneFrames / 2)
                {
                    ++outOfOrder;
                    continue;
                }
                skipped += size_t(ahead - 1);
            }
            last = n;
        }
    }
};

// Frames of the device's playback stream: each 16-byte device frame's first two channels, or each 4-byte
// frame.
struct DeviceFrames
{
    std::vector<std::pair<uint16_t, uint16_t>> frames;
};

inline DeviceFrames SplitDeviceFrames(const hvsim::Bytes& bytes, unsigned deviceFrameBytes)
{
    DeviceFrames d;
    for (size_t i = 0; i + deviceFrameBytes <= bytes.size(); i += deviceFrameBytes)
    {
        uint16_t l = uint16_t(bytes[i] | bytes[i + 1] << 8);
        uint16_t r = uint16_t(bytes[i + 2] | bytes[i + 3] << 8);
        d.frames.emplace_back(l, r);
    }
    return d;
}
