// Violations, the trace, captured debug output, assertions and bug checks.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

using namespace ksim;

namespace
{
// Guards g_trace, g_debug, g_violations and g_violationCount, while the mode and echo flags are
// atomics and are read without it. It is not recursive, so code holding it must not call
// Violation, TraceLine or DebugOut, which take it themselves.
std::mutex g_logLock;
std::string g_trace;
std::string g_debug;
std::string g_violations;
ULONG g_violationCount = 0;
std::atomic<int> g_violationMode{KsimViolationAbort};
std::atomic<bool> g_echo{false};

// Returns the full text length without the terminator, however much was copied, so a caller can
// pass a null buffer to learn the size and then supply that length plus one. With 10 characters
// and a 4-byte buffer it copies 3, writes the terminator and returns 10. The callers hold
// g_logLock throughout, so length and contents match within one call, but the text may grow
// between two calls.
SIZE_T CopyOut(const std::string& s, PCHAR Buffer, SIZE_T BufferSize)
{
    if (Buffer && BufferSize)
    {
        SIZE_T n = s.size() < BufferSize - 1 ? s.size() : BufferSize - 1;
        memcpy(Buffer, s.data(), n);
        Buffer[n] = 0;
    }
    return s.size();
}

std::string Stamp()
{
    // The clock counts 10,000,000 units per second, so a value of 12345678 prints as "1.2345678 ".
    // The fraction is padded to seven digits, and before initialisation the stamp is "0.0000000 ".
    ULONGLONG now = g.Initialised ? NowLocked() : 0;
    char buf[48];
    snprintf(buf, sizeof buf, "%llu.%07llu ", (unsigned long long)(now / 10000000ull),
             (unsigned long long)(now % 10000000ull));
    return buf;
}

// Takes the va_list by reference because the argument read here must also advance the list
// FormatDebug goes on using. The spec holds only the percent sign, flags, width and precision; the
// length modifier is added here.
void AppendInt(std::string& out, const std::string& spec, char conv, int size, bool isSigned, va_list& ap)
{
    char buf[128];
    std::string f = spec;
    if (isSigned)
    {
        long long v;
        if (size == 8)
            v = va_arg(ap, long long);
        else
        {
            // Variadic arguments narrower than int arrive promoted to int, so they are fetched as
            // int and then cut back. With size 2, 0x1FFFF becomes 0xFFFF and prints as -1.
            int x = va_arg(ap, int);
            v = size == 2 ? (short)x : size == 1 ? (signed char)x : x;
        }
        // The value has been widened to 64 bits by now, so the host's printf is given "ll"
        // whatever size the caller's format named.
        f += "ll";
        f += conv;
        snprintf(buf, sizeof buf, f.c_str(), v);
    }
    else
    {
        unsigned long long v;
        if (size == 8)
            v = va_arg(ap, unsigned long long);
        else
        {
            unsigned x = va_arg(ap, unsigned);
            v = size == 2 ? (unsigned short)x : size == 1 ? (unsigned char)x : x;
        }
        f += "ll";
        f += conv;
        snprintf(buf, sizeof buf, f.c_str(), v);
    }
    out += buf;
}

// Encodes each 16-bit unit by itself into one, two or three bytes. For example 0x20AC takes the
// last branch and gives E2 82 AC. With n at zero the pointer is not read, which Narrow relies on
// for null text.
std::string WideToUtf8(const WCHAR* w, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        unsigned c = w[i];
        if (c < 0x80)
            s += (char)c;
        else if (c < 0x800)
        {
            s += (char)(0xC0 | (c >> 6));
            s += (char)(0x80 | (c & 0x3F));
        }
        else
        {
            s += (char)(0xE0 | (c >> 12));
            s += (char)(0x80 | ((c >> 6) & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// The text is already UTF-8 here, so width and precision in the spec count bytes, not characters.
// Output ends at the first null byte in the text or after 4095 bytes.
void AppendText(std::string& out, const std::string& spec, const std::string& text)
{
    char buf[4096];
    std::string f = spec + "s";
    snprintf(buf, sizeof buf, f.c_str(), text.c_str());
    out += buf;
}
} // namespace

namespace ksim
{
bool RecordMode()
{
    return g_violationMode.load() == KsimViolationRecord;
}

namespace
{
// Records the text first and aborts second, so both modes share one path. In record mode it
// returns, so code that raises a violation must still have a sensible way to carry on, such as an
// early return.
void Report(const char* buf)
{
    {
        std::lock_guard<std::mutex> lk(g_logLock);
        g_violations += buf;
        g_violations += '\n';
        g_violationCount++;
    }
    if (!RecordMode())
    {
        fprintf(stderr, "KERNEL VIOLATION: %s\n", buf);
        fflush(stderr);
        abort();
    }
}
} // namespace

// Formats with the C runtime, not FormatDebug, so %wZ and the 32-bit meaning of l do not apply to
// these messages. Formatted text is cut at 1023 characters; DriverCallText is appended afterwards
// and so is not cut off with it.
void Violation(const char* Format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, Format);
    vsnprintf(text, sizeof text, Format, ap);
    va_end(ap);
    Report((std::string(text) + DriverCallText()).c_str());
}

// Differs from Violation only in leaving out DriverCallText, so the message stands exactly as
// formatted.
void ViolationInPlace(const char* Format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, Format);
    vsnprintf(text, sizeof text, Format, ap);
    va_end(ap);
    Report(text);
}

// Builds the stamp without taking g.M, whereas KsimTrace takes that lock around the same Stamp
// call. The text should come without a newline, since one is added here.
void TraceLine(const std::string& Text)
{
    std::string s = Stamp() + Text + "\n";
    std::lock_guard<std::mutex> lk(g_logLock);
    g_trace += s;
}

// Clears the texts and the count but leaves the violation mode and the echo flag as they were set.
void LogsReset()
{
    std::lock_guard<std::mutex> lk(g_logLock);
    g_trace.clear();
    g_debug.clear();
    g_violations.clear();
    g_violationCount = 0;
}

std::string Narrow(PCWSTR Text)
{
    // Null text leaves n at zero and yields an empty string.
    size_t n = 0;
    if (Text)
        while (Text[n])
            ++n;
    return WideToUtf8(Text, n);
}

std::string Narrow(const UNICODE_STRING* Text)
{
    if (!Text || !Text->Buffer)
        return std::string();
    // Length counts bytes and the buffer need not be terminated, so a Length of 10 means five
    // characters.
    return WideToUtf8(Text->Buffer, Text->Length / sizeof(WCHAR));
}

std::u16string Wide(const UNICODE_STRING* Text)
{
    if (!Text || !Text->Buffer)
        return std::u16string();
    return std::u16string(Text->Buffer, Text->Length / sizeof(WCHAR));
}

// Formats with the platform's conventions: l is 32 bits, I64/ll 64 bits, I pointer-sized, %ws/%S wide
// strings, %wZ a UNICODE_STRING*, %Z an ANSI_STRING*.
std::string FormatDebug(const char* Format, va_list Args)
{
    // Works on a copy so the caller's list is left for the caller to end. The copy is also a true
    // local va_list that AppendInt can take by reference; where va_list is an array type, the
    // parameter itself has decayed to a pointer.
    va_list ap;
    va_copy(ap, Args);
    std::string out;
    for (const char* p = Format; *p; ++p)
    {
        if (*p != '%')
        {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%')
        {
            out += '%';
            continue;
        }
        // Only flags, width and precision are gathered here; length modifiers go into size and
        // wide instead, because the host's printf may read them differently. "%-8I64x" leaves the
        // spec "%-8" with size 8, and AppendInt then formats with "%-8llx".
        std::string spec = "%";
        while (*p && strchr("-+ #0", *p))
            spec += *p++;
        if (*p == '*')
        {
            // The star is replaced by its number at once, since the later snprintf calls pass just
            // the value. A width of -5 gives "%-5", which left-justifies as C prescribes.
            spec += std::to_string(va_arg(ap, int));
            ++p;
        }
        while (*p >= '0' && *p <= '9')
            spec += *p++;
        if (*p == '.')
        {
            spec += *p++;
            if (*p == '*')
            {
                spec += std::to_string(va_arg(ap, int));
                ++p;
            }
            while (*p >= '0' && *p <= '9')
                spec += *p++;
        }
        // Both int and long are 32 bits under these conventions, so 4 is the default and a single
        // l keeps it.
        int size = 4;
        bool wide = false;
        for (;;)
        {
            if (p[0] == 'I' && p[1] == '6' && p[2] == '4')
            {
                size = 8;
                p += 3;
            }
            else if (p[0] == 'I' && p[1] == '3' && p[2] == '2')
            {
                size = 4;
                p += 3;
            }
            else if (p[0] == 'I')
            {
                size = (int)sizeof(void*);
                p += 1;
            }
            else if (p[0] == 'l' && p[1] == 'l')
            {
                size = 8;
                p += 2;
            }
            else if (p[0] == 'l')
            {
                size = 4;
                wide = true;
                p += 1;
            }
            else if (p[0] == 'h' && p[1] == 'h')
            {
                size = 1;
                p += 2;
            }
            else if (p[0] == 'h')
            {
                size = 2;
                p += 1;
            }
            else if (p[0] == 'z' || p[0] == 'j' || p[0] == 't')
            {
                size = 8;
                p += 1;
            }
            else if (p[0] == 'w')
            {
                wide = true;
                p += 1;
            }
            else if (p[0] == 'L')
                p += 1;
            else
                break;
        }
        // A format that ends inside a conversion, such as "50%", stops here and the unfinished
        // part is dropped.
        char conv = *p;
        if (!conv)
            break;
        switch (conv)
        {
        case 'd':
        case 'i':
            AppendInt(out, spec, 'd', size, true, ap);
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            AppendInt(out, spec, conv, size, false, ap);
            break;
        case 'c':
        case 'C': {
            int ch = va_arg(ap, int);
            if (wide || conv == 'C')
            {
                WCHAR w = (WCHAR)ch;
                AppendText(out, spec, WideToUtf8(&w, 1));
            }
            else
                AppendText(out, spec, std::string(1, (char)ch));
            break;
        }
        case 's':
        case 'S': {
            // An uppercase S always means wide text, while a lowercase s does so only after l or
            // w. A null pointer prints as "(null)" and still goes through the spec, so width
            // applies to it.
            if (wide || conv == 'S')
            {
                auto* w = va_arg(ap, const WCHAR*);
                AppendText(out, spec, w ? Narrow(w) : std::string("(null)"));
            }
            else
            {
                auto* s = va_arg(ap, const char*);
                AppendText(out, spec, s ? s : "(null)");
            }
            break;
        }
        // Here wide chooses the structure type rather than the character type of a plain pointer.
        // A UNICODE_STRING with a null Buffer prints as empty text, but an ANSI_STRING with a null
        // Buffer prints "(null)".
        case 'Z': {
            if (wide)
            {
                auto* u = va_arg(ap, const UNICODE_STRING*);
                AppendText(out, spec, u ? Narrow(u) : std::string("(null)"));
            }
            else
            {
                auto* a = va_arg(ap, const ANSI_STRING*);
                AppendText(out, spec,
                           a && a->Buffer ? std::string(a->Buffer, a->Length) : std::string("(null)"));
            }
            break;
        }
        case 'p': {
            char buf[64];
            // Flags and width in the spec are ignored: a pointer is 16 uppercase digits without a
            // prefix, so 0x1234 prints as 0000000000001234.
            snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(ULONG_PTR)va_arg(ap, void*));
            out += buf;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            char buf[512];
            std::string f = spec + conv;
            snprintf(buf, sizeof buf, f.c_str(), va_arg(ap, double));
            out += buf;
            break;
        }
        // The argument is consumed so that later conversions stay in step, but nothing is written
        // through the pointer.
        case 'n':
            (void)va_arg(ap, void*);
            break;
        // An unknown conversion is echoed as text and takes no argument. Length modifiers were
        // already consumed, so "%I64y" comes out as "%y".
        default:
            out += spec;
            out += conv;
            break;
        }
    }
    va_end(ap);
    return out;
}
} // namespace ksim

namespace
{
void DebugOut(const std::string& text)
{
    // The environment is read once, on the first call, so changing the variable later has no
    // effect; g_echo can be switched at run time.
    static bool envEcho = getenv("HV_DBGPRINT") != nullptr;
    {
        // The lock covers only the append, so slow writes to stderr do not hold up other threads
        // that log.
        std::lock_guard<std::mutex> lk(g_logLock);
        g_debug += text;
    }
    if (g_echo || envEcho)
    {
        fputs(text.c_str(), stderr);
        fflush(stderr);
    }
}
} // namespace

extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    std::string s = FormatDebug(Format, ap);
    va_end(ap);
    DebugOut(s);
    return STATUS_SUCCESS;
}

// ComponentId and Level are not looked at, so output of every level is captured just as with
// DbgPrint.
extern "C" ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    std::string s = FormatDebug(Format, ap);
    va_end(ap);
    DebugOut(s);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI DbgBreakPoint(VOID)
{
    Violation("DbgBreakPoint");
}

extern "C" VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                                PSTR MutableMessage)
{
    Violation("assertion failed: %s (%s:%u)%s%s", (const char*)VoidFailedAssertion, (const char*)VoidFileName,
              LineNumber, MutableMessage ? " " : "", MutableMessage ? MutableMessage : "");
}

// Aborts in both violation modes and does not add to the recorded violations, so the line on
// stderr is its only record.
extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    fprintf(stderr, "KERNEL VIOLATION: bug check 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n", BugCheckCode,
            (unsigned long long)P1, (unsigned long long)P2, (unsigned long long)P3, (unsigned long long)P4);
    fflush(stderr);
    abort();
}

extern "C" VOID NTAPI KeBugCheck(ULONG BugCheckCode)
{
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}

extern "C" VOID KsimTrace(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    std::string s = FormatDebug(Format, ap);
    va_end(ap);
    // Drops one trailing newline because one is added below; a format with or without it gives the
    // same single line.
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    Cur();
    std::string line;
    {
        // Stamp reads the clock under g.M. That lock is released before g_logLock is taken, so
        // this function never holds both and sets no order between them.
        std::lock_guard<std::mutex> lk(g.M);
        line = Stamp() + s + "\n";
    }
    std::lock_guard<std::mutex> lk(g_logLock);
    g_trace += line;
}

extern "C" SIZE_T KsimGetTrace(PCHAR Buffer, SIZE_T BufferSize)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return CopyOut(g_trace, Buffer, BufferSize);
}

extern "C" VOID KsimClearTrace(VOID)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    g_trace.clear();
}

extern "C" VOID KsimSetViolationMode(KSIM_VIOLATION_MODE Mode)
{
    g_violationMode = Mode;
}

extern "C" ULONG KsimViolationCount(VOID)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return g_violationCount;
}

extern "C" SIZE_T KsimGetViolations(PCHAR Buffer, SIZE_T BufferSize)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return CopyOut(g_violations, Buffer, BufferSize);
}

// Text and count are cleared under one lock so that they keep describing the same violations.
extern "C" VOID KsimClearViolations(VOID)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    g_violations.clear();
    g_violationCount = 0;
}

extern "C" SIZE_T KsimGetDebugOutput(PCHAR Buffer, SIZE_T BufferSize)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return CopyOut(g_debug, Buffer, BufferSize);
}

extern "C" VOID KsimClearDebugOutput(VOID)
{
    std::lock_guard<std::mutex> lk(g_logLock);
    g_debug.clear();
}

extern "C" VOID KsimEchoDebugOutput(BOOLEAN Echo)
{
    g_echo = Echo != FALSE;
}

// Returns a copy made under the lock, so the caller can search it while other threads keep
// logging.
std::string KsimTraceText()
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return g_trace;
}

std::string KsimDebugText()
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return g_debug;
}

std::string KsimViolationText()
{
    std::lock_guard<std::mutex> lk(g_logLock);
    return g_violations;
}
