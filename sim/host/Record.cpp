// Recording through the capture pin (see Record.h).
#include "Record.h"

#include "Play.h"
#include "hvsim/Handset.h"

#include <ksmedia.h>
#include <pcsim.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace hvhost
{

std::vector<uint8_t> CaptureDataFormat(const RecordFormat& format)
{
    const bool extensible = format.bits > 16;
    std::vector<uint8_t> f(extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)
                                      : sizeof(KSDATAFORMAT_WAVEFORMATEX));
    KSDATAFORMAT* df = reinterpret_cast<KSDATAFORMAT*>(f.data());
    df->FormatSize = ULONG(f.size());
    df->SampleSize = format.BlockAlign();
    df->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    df->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    df->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wfx.nChannels = format.channels;
    wfx.nSamplesPerSec = format.rate;
    wfx.wBitsPerSample = format.bits;
    wfx.nBlockAlign = format.BlockAlign();
    wfx.nAvgBytesPerSec = format.rate * format.BlockAlign();
    wfx.cbSize = extensible ? 22 : 0;
    if (extensible)
    {
        WAVEFORMATEXTENSIBLE ext = {};
        ext.Format = wfx;
        ext.Samples.wValidBitsPerSample = format.bits;
        ext.dwChannelMask = format.channels == 1 ? 0x4 : 0x3;
        ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        std::memcpy(f.data() + sizeof(KSDATAFORMAT), &ext, sizeof(ext));
    }
    else
    {
        std::memcpy(f.data() + sizeof(KSDATAFORMAT), &wfx, sizeof(wfx));
    }
    return f;
}

NTSTATUS CaptureSession::Open(PDEVICE_OBJECT fdo, const RecordFormat& format)
{
    Close();
    m_format = format;
    m_data.clear();
    const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(fdo, "AA_Wave");
    if (!filter)
        return STATUS_NOT_FOUND;
    const std::vector<uint8_t> df = CaptureDataFormat(format);
    const uint8_t* pins = reinterpret_cast<const uint8_t*>(filter->Pins);
    for (ULONG i = 0; i < filter->PinCount; i++)
    {
        const PCPIN_DESCRIPTOR* p = reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * filter->PinSize);
        const KSPIN_DESCRIPTOR& ks = p->KsPinDescriptor;
        if (ks.DataFlow == KSPIN_DATAFLOW_OUT && ks.Communication == KSPIN_COMMUNICATION_SINK)
            return pcsim::OpenPin(fdo, "AA_Wave", i, reinterpret_cast<const KSDATAFORMAT*>(df.data()),
                                  &m_pin);
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS CaptureSession::Run()
{
    return m_pin ? m_pin->SetState(KSSTATE_RUN) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS CaptureSession::Pause()
{
    return m_pin ? m_pin->SetState(KSSTATE_PAUSE) : STATUS_INVALID_DEVICE_STATE;
}

size_t CaptureSession::Poll()
{
    if (!m_pin)
        return 0;
    m_scratch.resize(1 << 16);
    size_t total = 0;
    for (;;)
    {
        const ULONG n = m_pin->Read(m_scratch.data(), ULONG(m_scratch.size()));
        if (!n)
            break;
        m_data.insert(m_data.end(), m_scratch.begin(), m_scratch.begin() + n);
        total += n;
    }
    return total;
}

void CaptureSession::Close()
{
    if (!m_pin)
        return;
    m_pin->SetState(KSSTATE_STOP);
    m_pin->Close();
    delete m_pin;
    m_pin = nullptr;
}

bool SetMicrophone(hvsim::SimHandset& handset, const std::string& source, std::string* error)
{
    if (source == "counting")
    {
        handset.SetMicrophoneGenerator([](uint64_t frame, unsigned channel) {
            const uint16_t n = uint16_t(frame & 0xFFFF);
            return int16_t(channel == 0 ? n : uint16_t(~n));
        });
        return true;
    }
    if (source.rfind("tone", 0) == 0 && (source.size() == 4 || source[4] == ':'))
    {
        const double hz = source.size() > 5 ? std::atof(source.c_str() + 5) : 1000.0;
        // The phase counts frames at 48 kHz: the handset serves its own rate, and the tone follows it.
        handset.SetMicrophoneGenerator([hz](uint64_t frame, unsigned) {
            return int16_t(
                std::lround(16384.0 * std::sin(2.0 * M_PI * hz * double(frame % 48000000) / 48000.0)));
        });
        return true;
    }
    WavData wav;
    if (!ReadWav(source, &wav, error))
        return false;
    const unsigned bytes = wav.bits / 8;
    const size_t frames = wav.blockAlign ? wav.data.size() / wav.blockAlign : 0;
    std::vector<int16_t> samples;
    samples.reserve(frames * 2);
    for (size_t f = 0; f < frames; f++)
        for (unsigned c = 0; c < 2; c++)
        {
            const unsigned ch = c < wav.channels ? c : 0;
            const uint8_t* s = wav.data.data() + f * wav.blockAlign + ch * bytes;
            int16_t v;
            if (bytes == 1)
                v = int16_t((int(s[0]) - 128) << 8);
            else
                v = int16_t(s[bytes - 2] | (s[bytes - 1] << 8));
            samples.push_back(v);
        }
    handset.SetMicrophone(std::move(samples));
    return true;
}

namespace
{

void Put(std::ofstream& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.put(char((v >> (8 * i)) & 0xFF));
}

int32_t SampleAt(const RecordFormat& format, const std::vector<uint8_t>& data, size_t index)
{
    const unsigned bytes = format.bits / 8;
    const uint8_t* s = data.data() + index * bytes;
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; i++)
        v |= uint32_t(s[i]) << (8 * i + 32 - 8 * bytes);
    return int32_t(v); // scaled to 32 bits
}

} // namespace

bool WriteWavPcm(const std::string& path, const RecordFormat& format, const std::vector<uint8_t>& data,
                 std::string* error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
    {
        if (error)
            *error = "cannot write " + path;
        return false;
    }
    const uint32_t size = uint32_t(data.size() - data.size() % format.BlockAlign());
    out.write("RIFF", 4);
    Put(out, 36 + size + (size & 1), 4);
    out.write("WAVEfmt ", 8);
    Put(out, 16, 4);
    Put(out, 1, 2);
    Put(out, format.channels, 2);
    Put(out, format.rate, 4);
    Put(out, format.rate * format.BlockAlign(), 4);
    Put(out, format.BlockAlign(), 2);
    Put(out, format.bits, 2);
    out.write("data", 4);
    Put(out, size, 4);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
    if (size & 1)
        out.put(0);
    if (!out && error)
        *error = "cannot write " + path;
    return bool(out);
}

RecordReport MeasureRecording(const RecordFormat& format, const std::vector<uint8_t>& data)
{
    RecordReport r;
    const size_t samples = format.bits ? data.size() / (format.bits / 8) : 0;
    const size_t frames = format.channels ? samples / format.channels : 0;
    r.seconds = format.rate ? double(frames) / format.rate : 0.0;
    double peak = 0.0, sum = 0.0;
    for (size_t i = 0; i < frames * format.channels; i++)
    {
        const double v = double(SampleAt(format, data, i)) / 2147483648.0;
        peak = std::max(peak, std::fabs(v));
        sum += v * v;
    }
    if (peak > 0)
        r.peakDb = 20.0 * std::log10(peak);
    if (sum > 0)
        r.rmsDb = 10.0 * std::log10(sum / double(frames * format.channels));
    char text[256];
    std::snprintf(text, sizeof(text),
                  "Recorded %.2f s at %u Hz, %u channels, %u bits; peak %.1f dBFS, RMS %.1f dBFS.", r.seconds,
                  unsigned(format.rate), unsigned(format.channels), unsigned(format.bits), r.peakDb, r.rmsDb);
    r.text = text;
    return r;
}

} // namespace hvhost
