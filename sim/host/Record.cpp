// Recording through the capture pin (see Record.h).
#include "Record.h"

#include "Play.h"
#include "hvsim/Handset.h"

#include <ksmedia.h>
#include <pcsim.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace hvhost
{

// Opens the driver's capture pin at a chosen format, drains what it produces, and writes and
// measures the result as PCM. A CaptureSession is opened, set running and then polled repeatedly,
// each poll either appending to memory or handing blocks to a sink. RecordFile::Take accepts such
// blocks cut at any byte, regroups them into whole frames and passes the same bytes to the writer
// and the meter. SetMicrophone decides separately what the simulated handset supplies, from a
// generator or from samples.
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
    // The extensible part adds 22 bytes after WAVEFORMATEX: 2 for the valid bits, 4 for the
    // channel mask and 16 for the subformat GUID.
    wfx.cbSize = extensible ? 22 : 0;
    if (extensible)
    {
        WAVEFORMATEXTENSIBLE ext = {};
        ext.Format = wfx;
        ext.Samples.wValidBitsPerSample = format.bits;
        // Mono is marked as front centre (0x4); any other channel count gets front left and right
        // (0x3).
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
    // Releases a pin left from an earlier Open, so a session can be reopened; a sink that was set
    // stays in place.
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
        // The step is the filter's own PinSize, not sizeof(PCPIN_DESCRIPTOR), because a miniport
        // may append fields to its descriptors; plain array indexing would then land inside the
        // wrong entry.
        const PCPIN_DESCRIPTOR* p = reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * filter->PinSize);
        const KSPIN_DESCRIPTOR& ks = p->KsPinDescriptor;
        // A capture pin carries data out of the filter and is one a client connects to. The first
        // match wins, and its index is the pin id to open.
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
    // One read returns at most 64 KiB, so it repeats until the pin has nothing more to give.
    for (;;)
    {
        const ULONG n = m_pin->Read(m_scratch.data(), ULONG(m_scratch.size()));
        if (!n)
            break;
        if (m_sink)
            m_sink(m_scratch.data(), n);
        else
            m_data.insert(m_data.end(), m_scratch.begin(), m_scratch.begin() + n);
        total += n;
    }
    return total;
}

void CaptureSession::Close()
{
    if (!m_pin)
        return;
    // The pin is stopped before it is closed and deleted. Clearing the pointer lets the destructor
    // call Close again without effect, and makes Run and Pause report an invalid state.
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
            // The complement is cut back to 16 bits after integer promotion: frame 5 gives 5 on
            // the left and 65530, stored as -6, on the right.
            return int16_t(channel == 0 ? n : uint16_t(~n));
        });
        return true;
    }
    // Only "tone" alone or followed by a colon counts, so a file called "tones.wav" is still read
    // as a WAV. "tone:" without a number keeps 1000 Hz.
    if (source.rfind("tone", 0) == 0 && (source.size() == 4 || source[4] == ':'))
    {
        const double hz = source.size() > 5 ? std::atof(source.c_str() + 5) : 1000.0;
        // The phase counts frames at 48 kHz: the handset serves its own rate, and the tone follows it.
        handset.SetMicrophoneGenerator([hz](uint64_t frame, unsigned) {
            // Wrapping after 48000000 frames (1000 s) keeps the sine's argument small enough to
            // stay precise; a whole number of Hz completes whole cycles in that time, so the wrap
            // makes no click.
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
            // Mono repeats channel 0 on the right; channels beyond the second are dropped.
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

// Writes the low bytes of v in little-endian order, as RIFF requires, whatever the host's byte
// order.
void Put(std::ofstream& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.put(char((v >> (8 * i)) & 0xFF));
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
    // A cut frame at the end is left out: 10 bytes of 4-byte frames give 8.
    const uint32_t size = uint32_t(data.size() - data.size() % format.BlockAlign());
    out.write("RIFF", 4);
    // 36 covers "WAVE" (4), the fmt chunk (24) and the data chunk's header (8). The pad byte after
    // odd data counts here but not in the data size: 3 bytes of data give 40 here and 3 there.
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

void RecordMeter::Add(const uint8_t* frames, size_t bytes)
{
    const unsigned width = m_format.bits / 8;
    if (!width)
        return;
    const size_t samples = bytes / width;
    for (size_t i = 0; i < samples; i++)
    {
        const uint8_t* s = frames + i * width;
        uint32_t u = 0;
        // Puts the sample in the top bytes so that its sign lands in bit 31 at every width. For 16
        // bits the shifts are 16 and 24, so 0x4000 becomes 0x40000000, or 0.5.
        for (unsigned b = 0; b < width; b++)
            u |= uint32_t(s[b]) << (8 * b + 32 - 8 * width);
        const double v = double(int32_t(u)) / 2147483648.0; // scaled to 32 bits
        m_peak = std::max(m_peak, std::fabs(v));
        m_sum += v * v;
    }
    m_samples += samples;
}

RecordReport RecordMeter::Report() const
{
    RecordReport r;
    const uint64_t frames = m_format.channels ? m_samples / m_format.channels : 0;
    r.seconds = m_format.rate ? double(frames) / m_format.rate : 0.0;
    // Silence keeps the -200 dB default, since the logarithm of 0 is minus infinity. The peak is
    // an amplitude (factor 20), the mean square a power (factor 10).
    if (m_peak > 0)
        r.peakDb = 20.0 * std::log10(m_peak);
    if (m_sum > 0)
        r.rmsDb = 10.0 * std::log10(m_sum / double(frames * m_format.channels));
    char text[256];
    std::snprintf(text, sizeof(text),
                  "Recorded %.2f s at %u Hz, %u channels, %u bits; peak %.1f dBFS, RMS %.1f dBFS.", r.seconds,
                  unsigned(m_format.rate), unsigned(m_format.channels), unsigned(m_format.bits), r.peakDb,
                  r.rmsDb);
    r.text = text;
    return r;
}

RecordReport MeasureRecording(const RecordFormat& format, const std::vector<uint8_t>& data)
{
    RecordMeter m(format);
    const size_t frame = format.BlockAlign();
    m.Add(data.data(), frame ? data.size() / frame * frame : 0);
    return m.Report();
}

bool RecordFile::Open(const std::string& path, const RecordFormat& format, std::string* error)
{
    m_format = format;
    // A fresh meter, an empty remainder and a zero count keep an earlier recording out of this
    // one.
    m_meter = RecordMeter(format);
    m_partial.clear();
    m_bytes = 0;
    m_open = m_writer.OpenPcm(path, format.channels, format.rate, format.bits, error);
    return m_open;
}

void RecordFile::Take(const uint8_t* bytes, size_t count)
{
    if (!m_open || !count)
        return;
    m_bytes += count;
    const size_t frame = m_format.BlockAlign();
    // Completes the frame cut by the previous call first, to keep the byte order. With 4-byte
    // frames, a call of 6 bytes writes 4 and keeps 2; a following call of 5 uses 2 to finish that
    // frame and keeps 3.
    if (!m_partial.empty())
    {
        const size_t n = std::min(count, frame - m_partial.size());
        m_partial.insert(m_partial.end(), bytes, bytes + n);
        bytes += n;
        count -= n;
        if (m_partial.size() < frame)
            return;
        m_writer.WriteBytes(m_partial.data(), frame);
        m_meter.Add(m_partial.data(), frame);
        m_partial.clear();
    }
    const size_t whole = count / frame * frame;
    if (whole)
    {
        m_writer.WriteBytes(bytes, whole);
        m_meter.Add(bytes, whole);
    }
    // Keeps the remainder, always shorter than a frame, because the caller's buffer need not
    // outlive this call.
    m_partial.assign(bytes + whole, bytes + count);
}

bool RecordFile::Close(std::string* error)
{
    if (!m_open)
        return false;
    // A cut frame still waiting is not written, so the file ends on a whole frame although Bytes()
    // counted it.
    m_open = false;
    return m_writer.Close(error);
}

} // namespace hvhost
