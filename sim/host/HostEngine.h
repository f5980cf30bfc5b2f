// The started adapter's sound engine, for the steps that set its features directly (as the driver's
// property handlers do) before anything plays.
#pragma once

#include "HostOptions.h"

#include "AdapterExtension.h"
#include "ISoundEngine.h"
#include "MainMiniport.h"

#include <cstdio>
#include <string>

namespace hvhost
{

// The engine of the adapter's first miniport; null without one. No reference is taken.
inline ISoundEngine* EngineOf(PDEVICE_OBJECT fdo)
{
    IMiniportPrivate* pPrivate = fdo ? GetAdapterExtension(fdo)->m_apMiniportPrivate[0] : nullptr;
    ISoundEngine* pEngine = nullptr;
    if (!pPrivate || !NT_SUCCESS(pPrivate->GetSoundEngine(&pEngine)))
        return nullptr;
    return pEngine;
}

// A feature interface of the engine (one reference); null when the engine (or pEngine) has none.
template <class I> I* EngineFeature(ISoundEngine* pEngine, REFIID iid)
{
    I* p = nullptr;
    return pEngine && SUCCEEDED(pEngine->QueryInterface(iid, reinterpret_cast<PVOID*>(&p))) ? p : nullptr;
}

// What a step's settings said and whether the engine took them all.
struct EngineSettings
{
    std::string said;
    bool ok = true;
    void Check(HRESULT hr) { ok = ok && SUCCEEDED(hr); }
};

// Runs apply(pEngine, settings) inside a floating-point save (the engine's setters compute in floating
// point) and prints "label: what was said" unless quiet, with the refusal when a setting failed.
template <class F> int ApplyToEngine(HostRun& run, const char* label, F apply)
{
    ISoundEngine* pEngine = EngineOf(run.fdo);
    if (!pEngine)
    {
        std::printf("%s: the driver has no sound engine.\n", label);
        return kExitRefused;
    }
    KFLOATING_SAVE save;
    if (!NT_SUCCESS(KeSaveFloatingPointState(&save)))
        return kExitRefused;
    EngineSettings settings;
    apply(pEngine, settings);
    KeRestoreFloatingPointState(&save);
    if (!run.settings.quiet || !settings.ok)
        std::printf("%s:%s%s\n", label, settings.said.c_str(),
                    settings.ok ? "" : " (the engine refused a setting)");
    return settings.ok ? kExitOk : kExitRefused;
}

} // namespace hvhost
