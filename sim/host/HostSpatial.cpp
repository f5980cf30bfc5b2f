// The host program's 3D scene: a mono source moves around the listener along a path, through the
// DirectSound 3D properties of a render stream; the handset's output levels are reported per 100 ms.
#include "HostOptions.h"
#include "Play.h"

#include <ksim.h>
#include <pcsim.h>
#include <dsdriver.h>
#include "hvsim/Handset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Plays a mono source through a render stream whose 3D position follows a path, then measures what
// reached the handset. OnMove has the path parsed into g_path, which At interpolates. RunMove
// opens a pin, makes it a 3D stream, and then alternates between running the simulated clock,
// sending positions and refilling the pin. Once the stream is closed, the received samples are cut
// into 100 ms windows, and level and pitch are printed beside the path position of the same time.
// At needs a path that ParsePath accepted, since it relies on at least two points with rising
// times.
struct Waypoint
{
    double t, x, y, z;
};
std::vector<Waypoint> g_path;
std::string g_pathText;

// "x,y,z@t;x,y,z@t;..." or a file of lines "t x y z" ('#' starts a comment).
bool ParsePath(const std::string& text, std::vector<Waypoint>* out, std::string* error)
{
    out->clear();
    // An @ anywhere in the text selects the inline form; without one the text is taken as a file
    // name.
    if (text.find('@') != std::string::npos)
    {
        std::stringstream ss(text);
        std::string item;
        while (std::getline(ss, item, ';'))
        {
            Waypoint w;
            if (std::sscanf(item.c_str(), "%lf,%lf,%lf@%lf", &w.x, &w.y, &w.z, &w.t) != 4)
            {
                *error = "bad waypoint \"" + item + "\" (want x,y,z@seconds)";
                return false;
            }
            out->push_back(w);
        }
    }
    else
    {
        std::ifstream in(text);
        if (!in)
        {
            *error = "cannot read the scene file " + text;
            return false;
        }
        std::string line;
        while (std::getline(in, line))
        {
            line = line.substr(0, line.find('#'));
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            Waypoint w;
            if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &w.t, &w.x, &w.y, &w.z) != 4)
            {
                *error = "bad scene line \"" + line + "\" (want: seconds x y z)";
                return false;
            }
            out->push_back(w);
        }
    }
    for (size_t i = 0; i < out->size(); i++)
    {
        const Waypoint& w = (*out)[i];
        // Times must rise strictly because At divides by the difference between two neighbours,
        // and equal times would make that zero. The first point may lie later than 0. Infinite and
        // NaN values, which sscanf can read, are refused here as well.
        if (!std::isfinite(w.t) || !std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.z) ||
            (i && w.t <= (*out)[i - 1].t) || w.t < 0 || w.t > 3600)
        {
            *error = "waypoint times must rise from 0 and positions be finite";
            return false;
        }
    }
    if (out->size() < 2)
    {
        *error = "a path needs two waypoints at least";
        return false;
    }
    return true;
}

// Position and velocity at time t (linear between waypoints, still outside them).
void At(double t, double* p, double* v)
{
    const Waypoint* a = &g_path.front();
    const Waypoint* b = &g_path.back();
    if (t <= a->t || t >= b->t)
    {
        const Waypoint& w = t <= a->t ? *a : *b;
        p[0] = w.x, p[1] = w.y, p[2] = w.z;
        v[0] = v[1] = v[2] = 0.0;
        return;
    }
    // A match is certain, since t lies below the last time at this point. At the exact time of a
    // waypoint the segment after it is used, because the comparison is strict.
    for (size_t i = 1; i < g_path.size(); i++)
        if (t < g_path[i].t)
        {
            a = &g_path[i - 1];
            b = &g_path[i];
            break;
        }
    // From 0,0,0 at 0 s to 8,0,0 at 2 s, t = 0.5 gives k = 0.25, x = 2 and a velocity of 4 per
    // second.
    double k = (t - a->t) / (b->t - a->t), dt = b->t - a->t;
    p[0] = a->x + k * (b->x - a->x), p[1] = a->y + k * (b->y - a->y), p[2] = a->z + k * (b->z - a->z);
    v[0] = (b->x - a->x) / dt, v[1] = (b->y - a->y) / dt, v[2] = (b->z - a->z) / dt;
}

int OnMove(hvhost::HostSettings& s, const char* arg)
{
    std::string error;
    if (!ParsePath(arg, &g_path, &error))
    {
        std::fprintf(stderr, "--move: %s\n", error.c_str());
        return hvhost::kExitUsage;
    }
    g_pathText = arg;
    s.otherAction = true;
    return hvhost::kExitOk;
}

// A DirectSound 3D property through the wave filter's 3D node, on the pin's stream, as DirectSound sends it.
struct Stream3D
{
    PDEVICE_OBJECT fdo;
    pcsim::Pin* pin;
    ULONG node;
};

NTSTATUS Property3D(const Stream3D& s, ULONG listener, ULONG id, const void* value, ULONG cb)
{
    ULONG instance = 1, returned = 0;
    // A nonzero listener picks the listener's property set, 0 that of the source's buffer. The
    // const_cast is needed because one value parameter serves the call in both directions; here
    // the type is SET, so the value goes to the driver.
    return pcsim::Property(s.fdo, "AA_Wave", s.pin,
                           listener ? KSPROPSETID_DirectSound3DListener : KSPROPSETID_DirectSound3DBuffer, id,
                           KSPROPERTY_TYPE_SET, s.node, &instance, sizeof(instance), const_cast<void*>(value),
                           cb, &returned);
}

NTSTATUS MoveTo(const Stream3D& stream, double t)
{
    double p[3], v[3];
    At(t, p, v);
    float pos[3] = {float(p[0]), float(p[1]), float(p[2])};
    float vel[3] = {float(v[0]), float(v[1]), float(v[2])};
    NTSTATUS status = Property3D(stream, 0, DSPROPERTY_DIRECTSOUND3DBUFFER_POSITION, pos, sizeof(pos));
    if (NT_SUCCESS(status))
        status = Property3D(stream, 0, DSPROPERTY_DIRECTSOUND3DBUFFER_VELOCITY, vel, sizeof(vel));
    return status;
}

// The wave filter's 3D node, or -1.
ULONG Node3D(PDEVICE_OBJECT fdo)
{
    const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(fdo, "AA_Wave");
    for (ULONG i = 0; filter && i < filter->NodeCount; i++)
        if (IsEqualGUID(*filter->Nodes[i].Type, KSNODETYPE_3D_EFFECTS))
            return i;
    return ULONG(-1);
}

// The render pin that opens with this format.
NTSTATUS OpenPin(PDEVICE_OBJECT fdo, const std::vector<uint8_t>& format, pcsim::Pin** pin)
{
    const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(fdo, "AA_Wave");
    if (!filter)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // This status is returned when no pin is an input sink; otherwise a failure carries the status
    // of the last pin tried.
    NTSTATUS last = STATUS_NOT_FOUND;
    const uint8_t* pins = reinterpret_cast<const uint8_t*>(filter->Pins);
    for (ULONG i = 0; i < filter->PinCount; i++)
    {
        // The step is the filter's own PinSize, because a driver's pin entries may be larger than
        // PCPIN_DESCRIPTOR.
        const PCPIN_DESCRIPTOR* p = reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * filter->PinSize);
        if (p->KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_IN ||
            p->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK)
            continue;
        last = pcsim::OpenPin(fdo, "AA_Wave", i, reinterpret_cast<const KSDATAFORMAT*>(format.data()), pin);
        if (NT_SUCCESS(last))
            return last;
    }
    return last;
}

// Power of one frequency over a window of a channel (Goertzel).
double PowerAt(const std::vector<int16_t>& s, unsigned channels, unsigned channel, size_t first, size_t n,
               unsigned rate, double hz)
{
    // k is twice the cosine of the phase advance per sample and drives the recurrence below. Any
    // hz can be asked for, not just multiples of the window's bin width.
    double k = 2.0 * std::cos(2.0 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t f = first; f < first + n; f++)
    {
        // A Hann window keeps the neighbouring bins out.
        double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(f - first) / double(n));
        double s0 = w * s[f * channels + channel] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude follows from the last two states alone, without a complex sum. The
    // caller must make sure that first + n frames exist, as the loop does not check.
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The strongest frequency of a window between 100 Hz and 5 kHz: a 10 Hz scan, then 0.5 Hz around it.
double Frequency(const std::vector<int16_t>& s, unsigned channels, unsigned channel, size_t first, size_t n,
                 unsigned rate)
{
    double best = 0, bestHz = 0;
    // A 100 ms window has bins 10 Hz apart, so this step matches its resolution. It costs 491
    // passes over the window, and the finer scan adds 41.
    for (double hz = 100; hz <= 5000; hz += 10)
    {
        double p = PowerAt(s, channels, channel, first, n, rate, hz);
        if (p > best)
            best = p, bestHz = hz;
    }
    double coarse = bestHz;
    // This scan reaches 10 Hz past the coarse limits, so 90 to 5010 Hz can be returned. In a
    // silent window no power exceeds 0, and the result is 0.0.
    for (double hz = coarse - 10; hz <= coarse + 10; hz += 0.5)
    {
        double p = PowerAt(s, channels, channel, first, n, rate, hz);
        if (p > best)
            best = p, bestHz = hz;
    }
    return best > 0 ? bestHz : 0.0;
}

int RunMove(hvhost::HostRun& run)
{
    if (g_path.empty())
        return hvhost::kExitOk;
    const hvhost::HostSettings& s = run.settings;
    hvhost::WavData wav;
    if (s.inputChosen)
    {
        std::string error;
        if (!hvhost::ReadWav(s.playOptions.input, &wav, &error))
        {
            std::fprintf(stderr, "--move: %s\n", error.c_str());
            return hvhost::kExitUsage;
        }
        if (wav.channels != 1 || wav.bits != 16)
        {
            std::fprintf(stderr, "--move: the source must be a mono 16-bit WAV file\n");
            return hvhost::kExitUsage;
        }
    }
    else
    {
        // A 1 kHz tone at -6 dBFS, 44.1 kHz, as long as the path.
        wav.channels = 1, wav.rate = 44100, wav.bits = 16, wav.blockAlign = 2;
        size_t frames = size_t((g_path.back().t + 0.2) * wav.rate);
        wav.data.resize(frames * 2);
        for (size_t i = 0; i < frames; i++)
        {
            int16_t v = int16_t(std::lround(16384.0 * std::sin(2.0 * M_PI * 1000.0 * double(i) / wav.rate)));
            std::memcpy(&wav.data[i * 2], &v, 2);
        }
    }
    // The vector starts zeroed, so header fields not set below stay 0. The WAVEFORMATEX must
    // follow directly behind the KSDATAFORMAT header, which is where the specifier says it is
    // found.
    std::vector<uint8_t> format(sizeof(KSDATAFORMAT_WAVEFORMATEX));
    KSDATAFORMAT* df = reinterpret_cast<KSDATAFORMAT*>(format.data());
    df->FormatSize = ULONG(format.size());
    df->SampleSize = 2;
    df->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    df->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    df->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX wfx = {WAVE_FORMAT_PCM, 1, wav.rate, wav.rate * 2, 2, 16, 0};
    std::memcpy(format.data() + sizeof(KSDATAFORMAT), &wfx, sizeof(wfx));
    pcsim::Pin* pin = nullptr;
    NTSTATUS status = OpenPin(run.fdo, format, &pin);
    if (!NT_SUCCESS(status))
    {
        std::printf("The driver refused the 3D stream (status %08x).\n", unsigned(status));
        return hvhost::kExitRefused;
    }
    const Stream3D stream = {run.fdo, pin, Node3D(run.fdo)};
    const ULONG on = 1;
    // A listener at the origin facing +z; the first 3D request makes the stream a 3D stream.
    status = Property3D(stream, 1, DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION, &on, sizeof(on));
    if (NT_SUCCESS(status))
        status = MoveTo(stream, 0.0);
    if (NT_SUCCESS(status))
        status = pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status))
    {
        std::printf("The 3D stream did not start (status %08x).\n", unsigned(status));
        // The pin is owned here, so this exit closes and deletes it just as the normal end does.
        pin->Close();
        delete pin;
        return hvhost::kExitRefused;
    }
    // The playback endpoint: the first OUT isochronous endpoint; its channels are those of the setting
    // the driver selects while it plays.
    uint8_t endpoint = 0;
    // A clear bit 0x80 means OUT, and 1 in the low two attribute bits means isochronous; testing
    // endpoint for 0 keeps the first hit.
    for (const auto& itf : run.handset.Configuration().interfaces)
        for (const auto& ep : itf.endpoints)
            if (!(ep.address & 0x80) && (ep.attributes & 3) == 1 && !endpoint)
                endpoint = ep.address;
    unsigned channels = 2;
    run.handset.ClearReceived();
    size_t fed = 0;
    std::vector<uint8_t> silence(960, 0);
    auto Feed = [&]() {
        // Writes until the pin takes nothing more, but at most 64 times a call. After the source's
        // last byte, silence follows in pieces of 960 bytes; fed keeps growing then, which is
        // harmless because it is just compared with the source's size.
        for (int guard = 0; guard < 64; guard++)
        {
            ULONG n = fed < wav.data.size()
                          ? pin->Write(wav.data.data() + fed,
                                       ULONG(std::min<size_t>(wav.data.size() - fed, 1 << 20)))
                          : pin->Write(silence.data(), ULONG(silence.size()));
            fed += n;
            if (!n)
                break;
        }
    };
    Feed();
    const ULONGLONG start = KsimNow();
    const double seconds = g_path.back().t;
    // A new position every 20 ms, as a client renders its frames.
    for (int ms = 2; double(KsimNow() - start) / 1e7 < seconds; ms += 2)
    {
        KsimRunFor(KSIM_MS(2));
        if (ms % 20 == 0)
            MoveTo(stream, double(KsimNow() - start) / 1e7);
        Feed();
        // The channel count has to be noted while the stream runs. When no setting is active, or
        // it reports 0 channels, the last known count stays.
        if (const hvsim::EndpointInfo* active = run.handset.ActiveEndpoint(endpoint))
            channels = active->channels ? active->channels : channels;
    }
    pin->SetState(KSSTATE_STOP);
    pin->Close();
    delete pin;
    KsimRunFor(KSIM_MS(100));

    const hvsim::Bytes& received = run.handset.Received(endpoint);
    unsigned rate = run.handset.SamplingFrequency(endpoint);
    rate = rate ? rate : 48000;
    std::vector<int16_t> samples(received.size() / 2);
    std::memcpy(samples.data(), received.data(), samples.size() * 2);
    size_t frames = samples.size() / channels;
    if (!s.playOptions.output.empty())
    {
        std::string error;
        samples.resize(frames * channels);
        if (!hvhost::WriteWav16(s.playOptions.output, uint16_t(channels), rate, samples, &error))
            std::fprintf(stderr, "--move: %s\n", error.c_str());
    }
    // Levels per 100 ms window and the frequency of the louder front channel.
    std::printf("3D path %s: %zu frames at %u Hz, %u channels\n", g_pathText.c_str(), frames, rate, channels);
    std::printf("  time   x      y      z     ");
    for (unsigned c = 0; c < channels; c++)
        std::printf(" ch%u dB ", c);
    std::printf(" freq Hz\n");
    size_t window = rate / 10;
    // Incomplete windows at the end are left out; at 48000 Hz a window is 4800 frames.
    for (size_t w = 0; (w + 1) * window <= frames; w++)
    {
        // t is the middle of the window, 0.05 s for the first one, and windows centred after the
        // path's end are not printed.
        double t = (w + 0.5) * 0.1, p[3], v[3];
        if (t > seconds)
            break;
        At(t, p, v);
        std::printf("%6.2f %6.2f %6.2f %6.2f ", t, p[0], p[1], p[2]);
        unsigned loud = 0;
        // Starting below 0 lets a silent channel win too; on a tie the lower channel stays.
        double best = -1;
        for (unsigned c = 0; c < channels; c++)
        {
            double sum = 0;
            for (size_t f = w * window; f < (w + 1) * window; f++)
                sum += double(samples[f * channels + c]) * samples[f * channels + c];
            double rms = std::sqrt(sum / window);
            if (c < 2 && rms > best)
                best = rms, loud = c;
            // The built-in tone at its full peak of 16384 has an RMS of about 11585 and would
            // print as -9.0. -200.0 marks digital silence, which has no logarithm.
            std::printf(" %7.1f", rms > 0 ? 20 * std::log10(rms / 32768.0) : -200.0);
        }
        std::printf("  %7.1f\n", Frequency(samples, channels, loud, w * window, window, rate));
    }
    return frames ? hvhost::kExitOk : hvhost::kExitIncomplete;
}

const hvhost::HostOption kOptions[] = {
    {"--move", "PATH",
     "after the start, move a mono source (--input, else a 1 kHz tone) around the\n"
     "listener along PATH: \"x,y,z@seconds;...\" or a scene file of lines\n"
     "\"seconds x y z\" (metres; the listener is at the origin facing +z, +x right);\n"
     "prints the output levels and frequency per 100 ms (--output keeps the WAV)",
     OnMove},
};
hvhost::HostOptionTable g_options(kOptions, 400);
hvhost::HostStep g_step("move", hvhost::HostStep::kAfterStart, 400, RunMove);
} // namespace
