#include "Play.h"

#include "hvsim/Handset.h"

#include <ks.h>
#include <ksim.h>
#include <ksmedia.h>
#include <pcsim.h>
#include <portcls.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace hvhost
{
namespace
{

uint32_t Le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}
void Put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// The sample of channel c of frame f as a float at 16-bit scale.
double SampleAt(const WavData& w, size_t f, unsigned c)
{
    const uint8_t* p = w.data.data() + f * w.blockAlign + c * (w.bits / 8);
    switch (w.bits)
    {
    case 8:
        return (int(p[0]) - 128) * 256.0;
    case 16:
        return int16_t(Le16(p));
    case 24:
        return (int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) / 256.0;
    default:
        return int32_t(Le32(p)) / 65536.0;
    }
}

// The playback endpoint: the OUT isochronous endpoint of the streaming alternate setting now selected,
// else the first one the configuration has.
uint8_t PlaybackEndpoint(const hvsim::SimHandset& handset)
{
    uint8_t any = 0;
    for (const auto& itf : handset.Configuration().interfaces)
        for (const auto& ep : itf.endpoints)
            if (!(ep.address & 0x80) && (ep.attributes & 3) == 1)
            {
                if (!any)
                    any = ep.address;
                if (handset.AlternateSetting(itf.number) == itf.alternateSetting)
                    return ep.address;
            }
    return any;
}

// The data format for the render pin: WAVEFORMATEX for up to two channels of 8 or 16 bits, otherwise
// WAVEFORMATEXTENSIBLE.
std::vector<uint8_t> PinFormat(const WavData& w)
{
    bool extensible = w.channels > 2 || w.bits > 16;
    std::vector<uint8_t> f(extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)
                                      : sizeof(KSDATAFORMAT_WAVEFORMATEX));
    KSDATAFORMAT* df = reinterpret_cast<KSDATAFORMAT*>(f.data());
    df->FormatSize = ULONG(f.size());
    df->SampleSize = w.blockAlign;
    df->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    df->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    df->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wfx.nChannels = w.channels;
    wfx.nSamplesPerSec = w.rate;
    wfx.wBitsPerSample = w.bits;
    wfx.nBlockAlign = w.blockAlign;
    wfx.nAvgBytesPerSec = w.rate * w.blockAlign;
    wfx.cbSize = extensible ? 22 : 0;
    if (extensible)
    {
        WAVEFORMATEXTENSIBLE ext = {};
        ext.Format = wfx;
        ext.Samples.wValidBitsPerSample = w.bits;
        static const uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
        ext.dwChannelMask = w.channelMask ? w.channelMask : masks[w.channels];
        ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        std::memcpy(f.data() + sizeof(KSDATAFORMAT), &ext, sizeof(ext));
    }
    else
        std::memcpy(f.data() + sizeof(KSDATAFORMAT), &wfx, sizeof(wfx));
    return f;
}

// The first sink pin of the wave filter that takes PCM and opens with this format.
NTSTATUS OpenRenderPin(PDEVICE_OBJECT fdo, const std::vector<uint8_t>& format, pcsim::Pin** pin, ULONG* pinId)
{
    const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(fdo, "AA_Wave");
    if (!filter)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS last = STATUS_NOT_FOUND;
    const uint8_t* pins = reinterpret_cast<const uint8_t*>(filter->Pins);
    for (ULONG i = 0; i < filter->PinCount; i++)
    {
        const PCPIN_DESCRIPTOR* p = reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * filter->PinSize);
        const KSPIN_DESCRIPTOR& ks = p->KsPinDescriptor;
        if (ks.DataFlow != KSPIN_DATAFLOW_IN || ks.Communication != KSPIN_COMMUNICATION_SINK)
            continue;
        bool pcm = false;
        for (ULONG r = 0; r < ks.DataRangesCount; r++)
            pcm = pcm || IsEqualGUIDAligned(ks.DataRanges[r]->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        if (!pcm)
            continue;
        last = pcsim::OpenPin(fdo, "AA_Wave", i, reinterpret_cast<const KSDATAFORMAT*>(format.data()), pin);
        if (NT_SUCCESS(last))
        {
            *pinId = i;
            return last;
        }
    }
    return last;
}

void Progress(bool on, double done, double total)
{
    if (!on)
        return;
    int width = 30;
    int filled = total > 0 ? int(std::min(1.0, done / total) * width + 0.5) : width;
    std::fprintf(stderr, "\rPlaying %6.2f / %.2f s [%.*s%*s]", done, total, filled,
                 "##############################", width - filled, "");
    std::fflush(stderr);
}

std::string Db(double v)
{
    char b[32];
    if (v <= -199.0)
        std::snprintf(b, sizeof b, "-inf");
    else
        std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

} // namespace

bool ReadWav(const std::string& path, WavData* wav, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        *error = "cannot open \"" + path + "\"";
        return false;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) || std::memcmp(file.data() + 8, "WAVE", 4))
    {
        *error = "\"" + path + "\" is not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false, haveData = false;
    size_t pos = 12;
    while (pos + 8 <= file.size())
    {
        uint32_t size = Le32(file.data() + pos + 4);
        const uint8_t* body = file.data() + pos + 8;
        size_t avail = file.size() - pos - 8;
        if (!std::memcmp(file.data() + pos, "fmt ", 4))
        {
            if (size < 16 || size > avail)
            {
                *error = "the format chunk of \"" + path + "\" is cut short";
                return false;
            }
            wav->formatTag = Le16(body);
            wav->channels = Le16(body + 2);
            wav->rate = Le32(body + 4);
            wav->blockAlign = Le16(body + 12);
            wav->bits = Le16(body + 14);
            if (wav->formatTag == 0xFFFE && size >= 40)
            {
                wav->extensible = true;
                wav->channelMask = Le32(body + 20);
                GUID sub;
                std::memcpy(&sub, body + 24, sizeof(sub));
                wav->formatTag = IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_PCM) ? 1 : 0xFFFF;
            }
            haveFormat = true;
        }
        else if (!std::memcmp(file.data() + pos, "data", 4))
        {
            // A data chunk longer than the file (a recorder that never finished) is taken as far as it goes.
            size_t n = std::min<size_t>(size, avail);
            wav->data.assign(body, body + n);
            haveData = true;
        }
        pos += 8 + size_t(size) + (size & 1);
    }
    if (!haveFormat || !haveData)
    {
        *error = "\"" + path + "\" has no " + std::string(haveFormat ? "data" : "format") + " chunk";
        return false;
    }
    if (wav->formatTag != 1)
    {
        *error = "\"" + path + "\" is not integer PCM (format tag " + std::to_string(wav->formatTag) +
                 "); the render pin takes PCM only";
        return false;
    }
    if (wav->channels < 1 || wav->channels > 8 ||
        (wav->bits != 8 && wav->bits != 16 && wav->bits != 24 && wav->bits != 32) ||
        wav->blockAlign != wav->channels * wav->bits / 8 || wav->rate < 100 || wav->rate > 192000)
    {
        *error = "\"" + path + "\" has a format the render pin does not take (" +
                 std::to_string(wav->channels) + " channels, " + std::to_string(wav->bits) + " bits, " +
                 std::to_string(wav->rate) + " Hz)";
        return false;
    }
    wav->data.resize(wav->data.size() / wav->blockAlign * wav->blockAlign);
    return true;
}

bool WriteWav16(const std::string& path, uint16_t channels, uint32_t rate,
                const std::vector<int16_t>& samples, std::string* error)
{
    std::vector<uint8_t> out;
    uint32_t bytes = uint32_t(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    Put32(out, 36 + bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, channels);
    Put32(out, rate);
    Put32(out, rate * channels * 2);
    Put16(out, uint16_t(channels * 2));
    Put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(out, bytes);
    for (int16_t s : samples)
        Put16(out, uint16_t(s));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    if (!f)
    {
        *error = "cannot write \"" + path + "\"";
        return false;
    }
    return true;
}

uint32_t SpeakerCodeByName(const std::string& name)
{
    static const std::pair<const char*, uint32_t> names[] = {
        {"headphones", 1}, {"mono", 2}, {"quad", 3}, {"stereo", 4}, {"surround", 5}, {"5.1", 6}, {"7.1", 7}};
    for (const auto& n : names)
        if (name == n.first)
            return n.second;
    char* end = nullptr;
    unsigned long v = std::strtoul(name.c_str(), &end, 10);
    if (!name.empty() && end && !*end && ((v >= 1 && v <= 7) || v == 19 || v == 20))
        return uint32_t(v);
    return 0;
}

unsigned SilentRuns(const std::vector<int16_t>& s, unsigned channels, uint32_t rate)
{
    size_t frames = s.size() / channels;
    auto silent = [&](size_t f) {
        for (unsigned c = 0; c < channels; c++)
            if (s[f * channels + c])
                return false;
        return true;
    };
    size_t first = 0, last = frames;
    while (first < frames && silent(first))
        first++;
    while (last > first && silent(last - 1))
        last--;
    unsigned runs = 0;
    size_t run = 0, minRun = std::max<size_t>(1, rate / 1000);
    for (size_t f = first; f < last; f++)
    {
        if (silent(f))
        {
            if (++run == minRun)
                runs++;
        }
        else
            run = 0;
    }
    return runs;
}

std::vector<int16_t> To16(const WavData& w)
{
    std::vector<int16_t> out;
    size_t frames = w.blockAlign ? w.data.size() / w.blockAlign : 0;
    out.reserve(frames * w.channels);
    for (size_t f = 0; f < frames; f++)
        for (unsigned c = 0; c < w.channels; c++)
            out.push_back(int16_t(std::clamp(std::lround(SampleAt(w, f, c)), -32768l, 32767l)));
    return out;
}

int PlayWavs(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<WavData>& inputs,
             const PlayOptions& opt, Captured* out)
{
    struct Stream
    {
        const WavData* wav;
        pcsim::Pin* pin = nullptr;
        size_t fed = 0;
        std::vector<uint8_t> silence;
    };
    std::vector<Stream> streams;
    double seconds = 0.0;
    NTSTATUS status = STATUS_SUCCESS;
    for (const WavData& w : inputs)
    {
        Stream st;
        st.wav = &w;
        st.silence.assign(size_t(w.blockAlign) * 480, w.bits == 8 ? 0x80 : 0);
        ULONG pinId = 0;
        status = OpenRenderPin(fdo, PinFormat(w), &st.pin, &pinId);
        if (!NT_SUCCESS(status))
            break;
        streams.push_back(std::move(st));
        seconds = std::max(seconds, w.Seconds());
    }
    auto CloseAll = [&]() {
        for (Stream& st : streams)
        {
            st.pin->SetState(KSSTATE_STOP);
            st.pin->Close();
            delete st.pin;
            st.pin = nullptr;
        }
    };
    if (!NT_SUCCESS(status))
    {
        std::printf("The driver refused render stream %zu (status %08x).\n", streams.size() + 1,
                    unsigned(status));
        CloseAll();
        out->status = status;
        return 1;
    }
    handset.ClearReceived();

    // Feed each stream like a client: whatever its cyclic buffer has room for, then silence, so that
    // nothing stale plays after the end.
    auto Feed = [](Stream& st) {
        for (int guard = 0; guard < 64; guard++)
        {
            size_t total = st.wav->data.size();
            ULONG n = st.fed < total ? st.pin->Write(st.wav->data.data() + st.fed,
                                                     ULONG(std::min<size_t>(total - st.fed, 1 << 20)))
                                     : st.pin->Write(st.silence.data(), ULONG(st.silence.size()));
            st.fed += n;
            if (n == 0)
                break;
        }
    };
    for (Stream& st : streams)
    {
        Feed(st);
        status = st.pin->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status))
        {
            std::printf("A render stream did not start (status %08x).\n", unsigned(status));
            CloseAll();
            out->status = status;
            return 1;
        }
    }

    // The virtual clock in 1 ms steps; in real time each step waits for the wall clock.
    const ULONGLONG start = KsimNow();
    const ULONGLONG end = start + KSIM_MS(ULONGLONG(seconds * 1000.0) + 200);
    auto wallStart = std::chrono::steady_clock::now();
    const bool tty = opt.progress && isatty(2);
    double lastShown = -1.0;
    const uint8_t endpoint = PlaybackEndpoint(handset);
    uint16_t activeChannels = 0;
    while (KsimNow() < end)
    {
        KsimRunFor(KSIM_MS(1));
        if (const hvsim::EndpointInfo* active = handset.ActiveEndpoint(endpoint))
            activeChannels = active->channels;
        for (Stream& st : streams)
            Feed(st);
        double done = double(KsimNow() - start) / 1e7;
        if (opt.realTime)
            std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(done));
        if (tty && done - lastShown >= 0.05)
        {
            Progress(true, std::min(done, seconds), seconds);
            lastShown = done;
        }
    }
    if (tty)
    {
        // The line ends at the full length.
        Progress(true, seconds, seconds);
        std::fprintf(stderr, "\n");
    }
    CloseAll();
    // The engine output closes and the pipe drains.
    KsimRunFor(KSIM_MS(100));

    Captured c;
    c.endpoint = endpoint;
    const hvsim::Bytes& received = handset.Received(c.endpoint);
    // The channel count of the alternate setting the driver selected while it played.
    c.channels = activeChannels ? activeChannels : 2;
    c.rate = handset.SamplingFrequency(c.endpoint);
    if (!c.rate)
        c.rate = 48000;
    c.samples.resize(received.size() / 2);
    for (size_t i = 0; i < c.samples.size(); i++)
        c.samples[i] = int16_t(Le16(received.data() + 2 * i));
    c.samples.resize(c.samples.size() / c.channels * c.channels);
    *out = std::move(c);
    return 0;
}

PlayReport Measure(const Captured& c, const WavData& input)
{
    PlayReport r;
    r.channels = c.channels;
    r.rate = c.rate;
    r.seconds = c.channels && c.rate ? double(c.samples.size() / c.channels) / c.rate : 0.0;
    double peak = 0.0, sum = 0.0;
    std::vector<double> channelSum(c.channels, 0.0);
    for (size_t i = 0; i < c.samples.size(); i++)
    {
        double s = c.samples[i];
        peak = std::max(peak, std::fabs(s));
        channelSum[i % c.channels] += s * s;
    }
    size_t frames = c.channels ? c.samples.size() / c.channels : 0;
    for (double cs : channelSum)
        if (cs > 0)
            sum += cs, r.soundChannels++;
    r.peakDb = peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -200.0;
    r.rmsDb =
        sum > 0 ? 10.0 * std::log10(sum / (double(frames) * r.soundChannels) / (32768.0 * 32768.0)) : -200.0;
    unsigned inputRuns = SilentRuns(To16(input), input.channels, input.rate);
    unsigned outputRuns = c.channels ? SilentRuns(c.samples, c.channels, c.rate) : 0;
    r.dropouts = outputRuns > inputRuns ? outputRuns - inputRuns : 0;
    return r;
}

int PlayThroughDriver(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const PlayOptions& opt,
                      PlayReport* report)
{
    std::vector<WavData> inputs(1);
    std::string error;
    if (!ReadWav(opt.input, &inputs[0], &error))
    {
        std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
        return 2;
    }
    const WavData& wav = inputs[0];
    if (!opt.quiet)
        std::printf("Playing \"%s\": %u channels, %u Hz, %u bits, %.2f s\n", opt.input.c_str(), wav.channels,
                    wav.rate, wav.bits, wav.Seconds());
    Captured c;
    int rc = PlayWavs(fdo, handset, inputs, opt, &c);
    if (rc)
        return rc;
    if (!WriteWav16(opt.output, c.channels, c.rate, c.samples, &error))
    {
        std::fprintf(stderr, "hvphone-host: %s\n", error.c_str());
        return 2;
    }
    PlayReport r = Measure(c, wav);
    const bool inputHasSound = std::any_of(wav.data.begin(), wav.data.end(),
                                           [&](uint8_t b) { return b != (wav.bits == 8 ? 0x80 : 0); });
    char text[512];
    if (opt.quiet)
        std::snprintf(text, sizeof text,
                      "Played %.2f s: the device received %u channels, %u Hz, %.3f s, peak %s dBFS, RMS %s "
                      "dBFS, %u dropouts; written to %s\n",
                      wav.Seconds(), r.channels, r.rate, r.seconds, Db(r.peakDb).c_str(), Db(r.rmsDb).c_str(),
                      r.dropouts, opt.output.c_str());
    else
        std::snprintf(text, sizeof text,
                      "Device received: %u channels, %u Hz, 16 bits, %.3f s (%zu bytes on endpoint 0x%02x)\n"
                      "Level: peak %s dBFS, RMS %s dBFS (%u of %u channels carry sound)\n"
                      "Dropouts: %u\n"
                      "Written to %s\n",
                      r.channels, r.rate, r.seconds, c.samples.size() * 2, c.endpoint, Db(r.peakDb).c_str(),
                      Db(r.rmsDb).c_str(), r.soundChannels, unsigned(r.channels), r.dropouts,
                      opt.output.c_str());
    r.text = text;
    std::printf("%s", text);
    if (report)
        *report = r;
    if (r.peakDb <= -199.0 && inputHasSound)
    {
        std::printf("Nothing but silence arrived at the handset, though \"%s\" has sound.\n",
                    opt.input.c_str());
        return 3;
    }
    return 0;
}

} // namespace hvhost
