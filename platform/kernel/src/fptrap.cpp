// Floating point outside a save: driver contexts run with the SSE exceptions unmasked, so the first
// arithmetic instruction outside a save traps; the handler names the function and the context that called it.
// x87 exceptions stay masked (an unmasked one is raised only at the next x87 instruction, which may be the
// stand-in's): x87 arithmetic outside a save shows in the sticky flags at the context's next boundary.
#include "internal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

using namespace ksim;

namespace
{
constexpr uint16_t kX87Masks = 0x003F;  // IM DM ZM OM UM PM
constexpr uint32_t kSseMasks = 0x1F80;  // IM DM ZM OM UM PM
constexpr uint32_t kSseFlags = 0x003F;  // sticky exception flags
constexpr uint16_t kX87Status = 0x80FF; // exception flags, stack fault, error summary, busy
constexpr uint16_t kX87Flags = 0x003F;  // sticky exception flags

struct Frame
{
    KSIM_CALL_KIND Kind;
    const void* Routine;
    const char* Name;
    FpEnv Entry;
};

} // namespace

// The driver calls open in one context and the driver's own saves it holds: per OS thread, or per fiber of
// the deterministic scheduler (core.cpp switches them with the context).
struct ksim::FpCallState
{
    std::vector<Frame> Frames;
    std::vector<uint32_t> OwnSaves; // MXCSR at each open FXSAVE/FNSAVE of the driver's own pair
};

namespace
{
thread_local FpCallState t_osState;
thread_local FpCallState* t_state = nullptr; // a fiber's, while it runs on this OS thread

FpCallState& State()
{
    FpCallState* p = t_state;
    return p ? *p : t_osState;
}

bool g_disabled = false;
bool g_listOnly = false; // HV_FLOAT_TRAPS=list: print each trap and go on

const char* KindText(KSIM_CALL_KIND Kind)
{
    switch (Kind)
    {
    case KsimCallDpc:
        return "DPC";
    case KsimCallSystemThread:
        return "system thread";
    case KsimCallWorkItem:
        return "work item";
    case KsimCallDispatch:
        return "dispatch routine";
    case KsimCallCompletion:
        return "completion routine";
    case KsimCallCancel:
        return "cancel routine";
    case KsimCallMiniport:
        return "port class call";
    default:
        return "stand-in code";
    }
}

// Loads what differs between the state read (Now) and the one wanted: a load that changes a mask costs tens
// of cycles, reading the state back after one several.
void Load(const FpEnv& Now, const FpEnv& Want)
{
    if (Now.Cw != Want.Cw)
        __asm__ __volatile__("fldcw %0" ::"m"(Want.Cw));
    if (Now.Mxcsr != Want.Mxcsr)
        __asm__ __volatile__("ldmxcsr %0" ::"m"(Want.Mxcsr));
}

FpEnv Masked(FpEnv e)
{
    e.Cw |= kX87Masks;
    e.Mxcsr |= kSseMasks;
    return e;
}

// Into AX: the memory form's store and reload stall every boundary.
uint16_t X87StatusWord()
{
    uint16_t sw;
    __asm__ __volatile__("fnstsw %0" : "=a"(sw));
    return sw;
}

// Clears pending x87 exceptions; FNCLEX is slow, so only when there are any.
void ClearX87()
{
    if (X87StatusWord() & kX87Status)
        __asm__ __volatile__("fnclex");
}

// The object that holds an address and its load bias, for addr2line.
struct Module
{
    const void* Address;
    std::string File;
    ULONG_PTR Bias;
    bool Found;
};

int FindModule(struct dl_phdr_info* Info, size_t, void* Data)
{
    auto* m = static_cast<Module*>(Data);
    auto a = (ULONG_PTR)m->Address;
    for (int i = 0; i < Info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)& ph = Info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        ULONG_PTR lo = Info->dlpi_addr + ph.p_vaddr;
        if (a >= lo && a < lo + ph.p_memsz)
        {
            m->Bias = Info->dlpi_addr;
            if (Info->dlpi_name && Info->dlpi_name[0])
                m->File = Info->dlpi_name;
            else
            {
                char exe[4096];
                ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
                m->File = n > 0 ? std::string(exe, (size_t)n) : std::string();
            }
            m->Found = true;
            return 1;
        }
    }
    return 0;
}

std::string TrimPath(std::string Path)
{
    size_t d = Path.find(" (discriminator");
    if (d != std::string::npos)
        Path.resize(d);
    static const char* const kRoots[] = {"/driver/", "/platform/", "/sim/", "/tests/", "/bench/", "/common/"};
    size_t best = std::string::npos;
    for (const char* r : kRoots)
    {
        size_t p = Path.rfind(r);
        if (p != std::string::npos && (best == std::string::npos || p > best))
            best = p;
    }
    return best == std::string::npos ? Path : Path.substr(best + 1);
}

std::string TrimName(std::string Name)
{
    static const std::string kAnonymous = "(anonymous namespace)::";
    for (size_t p; (p = Name.find(kAnonymous)) != std::string::npos;)
        Name.erase(p, kAnonymous.size());
    // Without the parameter list (and a trailing const).
    if (Name.size() > 6 && Name.compare(Name.size() - 6, 6, " const") == 0)
        Name.resize(Name.size() - 6);
    if (!Name.empty() && Name.back() == ')')
    {
        int depth = 0;
        for (size_t i = Name.size(); i-- > 0;)
        {
            if (Name[i] == ')')
                depth++;
            else if (Name[i] == '(' && --depth == 0)
            {
                if (i > 0)
                    Name.resize(i);
                break;
            }
        }
    }
    return Name;
}

// "Function at file:line" of an address (the innermost frame of the project's own code when inlined), or just
// the function's name.
std::string Describe(const void* Address, bool WithLine)
{
    char fallback[32];
    snprintf(fallback, sizeof fallback, "%p", Address);
    Module m{Address, {}, 0, false};
    dl_iterate_phdr(FindModule, &m);
    if (!m.Found)
        return fallback;
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "addr2line -C -f -i -e '%s' 0x%lx 2>/dev/null", m.File.c_str(),
             (unsigned long)((ULONG_PTR)Address - m.Bias));
    FILE* p = popen(cmd, "r");
    if (!p)
        return fallback;
    std::vector<std::pair<std::string, std::string>> frames;
    char fn[2048], loc[2048];
    while (fgets(fn, sizeof fn, p) && fgets(loc, sizeof loc, p))
    {
        fn[strcspn(fn, "\n")] = 0;
        loc[strcspn(loc, "\n")] = 0;
        frames.emplace_back(fn, loc);
    }
    pclose(p);
    if (frames.empty() || frames[0].first == "??")
        return fallback;
    size_t pick = 0;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        if (frames[i].second.compare(0, 5, "/usr/") != 0)
        {
            pick = i;
            break;
        }
    }
    std::string out = TrimName(frames[pick].first);
    if (WithLine)
        out += " at " + TrimPath(frames[pick].second);
    return out;
}

thread_local FpEnv t_stepEntry;

void OnStep(int, siginfo_t*, void* UserContext)
{
    auto* uc = static_cast<ucontext_t*>(UserContext);
    uc->uc_mcontext.gregs[REG_EFL] &= ~0x100;
    uc->uc_mcontext.fpregs->cwd = t_stepEntry.Cw;
    uc->uc_mcontext.fpregs->mxcsr = t_stepEntry.Mxcsr;
    uc->uc_mcontext.fpregs->swd &= (uint16_t)~kX87Status;
}

std::string CallerText(const Frame& f)
{
    return f.Name ? std::string(f.Name) : f.Routine ? Describe(f.Routine, false) : "?";
}

// HV_FLOAT_TRAPS=list: one line a trap.
void ListTrap(const std::string& What, const std::string& Caller, KSIM_CALL_KIND Kind)
{
    const char* file = getenv("HV_FLOAT_TRAPS_FILE");
    FILE* out = file ? fopen(file, "a") : stderr;
    if (out)
    {
        fprintf(out, "FLOAT TRAP: %s, called from %s (%s) at IRQL %u\n", What.c_str(), Caller.c_str(),
                KindText(Kind), (unsigned)Cur().Irql);
        if (out != stderr)
            fclose(out);
    }
}

// At a boundary of the current context (a call in or out, a save): x87 exceptions raised since the last one
// are the driver's when it ran outside a save (SSE exceptions unmasked), else the stand-in's or a save's.
void CheckX87()
{
    if (!(X87StatusWord() & kX87Flags))
        return;
    __asm__ __volatile__("fnclex");
    FpCallState& st = State();
    if (g_disabled || st.Frames.empty() || st.Frames.back().Kind == KsimCallStandIn ||
        (FpRead().Mxcsr & kSseMasks) != 0)
        return;
    const Frame& f = st.Frames.back();
    std::string caller = CallerText(f);
    if (g_listOnly)
    {
        ListTrap("x87 floating point outside a save", caller, f.Kind);
        return;
    }
    ViolationInPlace("x87 floating point outside a save, called from %s (%s) at IRQL %u", caller.c_str(),
                     KindText(f.Kind), (unsigned)Cur().Irql);
}

void OnFloatingPointException(int, siginfo_t* Info, void* UserContext)
{
    auto* uc = static_cast<ucontext_t*>(UserContext);
    bool arithmetic = Info->si_code != FPE_INTDIV && Info->si_code != FPE_INTOVF;
    if (!arithmetic || State().Frames.empty() || State().Frames.back().Kind == KsimCallStandIn ||
        !uc->uc_mcontext.fpregs)
    {
        // Not a trap of ours: let the instruction fault again with the default action.
        signal(SIGFPE, SIG_DFL);
        return;
    }
    bool x87 = uc->uc_mcontext.gregs[REG_TRAPNO] == 16; // #MF is reported at the next x87 instruction
    const void* at =
        x87 ? (const void*)uc->uc_mcontext.fpregs->rip : (const void*)uc->uc_mcontext.gregs[REG_RIP];
    // Masked on return, so the instruction runs again and the context goes on (record mode).
    uc->uc_mcontext.fpregs->mxcsr = (uc->uc_mcontext.fpregs->mxcsr | kSseMasks) & ~kSseFlags;
    uc->uc_mcontext.fpregs->cwd |= kX87Masks;
    uc->uc_mcontext.fpregs->swd &= (uint16_t)~kX87Status;
    const Frame& f = State().Frames.back();
    std::string where = Describe(at, true);
    std::string caller = CallerText(f);
    if (g_listOnly)
    {
        ListTrap("in " + where, caller, f.Kind);
        // One instruction masked, then armed again (OnStep).
        t_stepEntry = FpEnv{(uint16_t)(uc->uc_mcontext.fpregs->cwd & ~kX87Masks),
                            uc->uc_mcontext.fpregs->mxcsr & ~(kSseMasks | kSseFlags)};
        uc->uc_mcontext.gregs[REG_EFL] |= 0x100;
        return;
    }
    ViolationInPlace("floating point outside a save in %s, called from %s (%s) at IRQL %u", where.c_str(),
                     caller.c_str(), KindText(f.Kind), (unsigned)Cur().Irql);
}
} // namespace

namespace ksim
{
std::string DriverCallText()
{
    for (size_t i = State().Frames.size(); i-- > 0;)
    {
        const Frame& f = State().Frames[i];
        if (f.Kind == KsimCallStandIn)
            continue;
        if (f.Name)
            return std::string(", in ") + f.Name + " (" + KindText(f.Kind) + ")";
        return std::string(", in a ") + KindText(f.Kind);
    }
    return std::string();
}

std::string SymbolName(const void* Routine)
{
    return Routine ? Describe(Routine, false) : std::string("(none)");
}

FpEnv FpRead()
{
    FpEnv e;
    __asm__ __volatile__("fnstcw %0" : "=m"(e.Cw));
    __asm__ __volatile__("stmxcsr %0" : "=m"(e.Mxcsr));
    return e;
}

void FpWrite(const FpEnv& Env)
{
    FpEnv now = FpRead();
    ClearX87();
    Load(now, Env);
}

void FpCheckX87()
{
    CheckX87();
}

FpEnv FpOpenSave(uint16_t& StatusWord)
{
    uint16_t sw = X87StatusWord();
    if (sw & kX87Flags)
    {
        CheckX87();
        sw = X87StatusWord();
    }
    StatusWord = sw;
    FpEnv now = FpRead();
    Load(now, Masked(now));
    return now;
}

void FpOwnSave(bool X87Reinitialised)
{
    CheckX87();
    FpEnv now = FpRead();
    State().OwnSaves.push_back(now.Mxcsr);
    FpEnv want = Masked(now);
    if (X87Reinitialised)
        want.Cw = now.Cw;
    Load(now, want);
}

void FpOwnRestore()
{
    if (State().OwnSaves.empty())
        return;
    FpEnv e = FpRead();
    e.Mxcsr = State().OwnSaves.back();
    State().OwnSaves.pop_back();
    ClearX87(); // the save's own, or the restored image's
    __asm__ __volatile__("ldmxcsr %0" ::"m"(e.Mxcsr));
}

void FpTrapsInstall()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    const char* env = getenv("HV_FLOAT_TRAPS");
    g_disabled = env && strcmp(env, "0") == 0;
    g_listOnly = env && strcmp(env, "list") == 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnFloatingPointException;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, nullptr);
    if (g_listOnly)
    {
        sa.sa_sigaction = OnStep;
        sigaction(SIGTRAP, &sa, nullptr);
    }
}
} // namespace ksim

extern "C" ULONG KsimEnterCall(KSIM_CALL_KIND Kind, const VOID* Routine, PCSTR Name)
{
    CheckX87();
    FpCallState& st = State();
    ULONG depth = (ULONG)st.Frames.size();
    FpEnv now = FpRead();
    st.Frames.push_back(Frame{Kind, Routine, Name, now});
    FpEnv want = Masked(now);
    if (Kind != KsimCallStandIn && !g_disabled)
        want.Mxcsr &= ~(kSseMasks | kSseFlags);
    Load(now, want);
    return depth;
}

extern "C" VOID KsimLeaveCall(ULONG Depth)
{
    FpCallState& st = State();
    if (Depth >= st.Frames.size())
        return;
    CheckX87();
    FpEnv entry = st.Frames[Depth].Entry;
    st.Frames.resize(Depth);
    Load(FpRead(), entry);
}

extern "C" BOOLEAN KsimFloatTrapsArmed(VOID)
{
    return (FpRead().Mxcsr & kSseMasks) == 0 && !State().Frames.empty() &&
           State().Frames.back().Kind != KsimCallStandIn;
}

FpCallState* ksim::FpNewCallState()
{
    return new FpCallState();
}

void ksim::FpDeleteCallState(FpCallState* State)
{
    delete State;
}

void ksim::FpSetCallState(FpCallState* State)
{
    t_state = State;
}
