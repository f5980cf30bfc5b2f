// Run-time library: strings, memory comparison, time fields, GUID text.
#include "internal.h"

#include <cstdio>

using namespace ksim;

namespace
{
// Counts UTF-16 units up to the terminating zero, so a character stored as a surrogate pair counts
// as two. The argument must not be null; RtlInitUnicodeString tests that before it calls.
size_t WLen(PCWSTR s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Folds ASCII and Latin-1 letters only, one unit in and one unit out, so a converted string keeps
// its length. Greek or Cyrillic letters come back unchanged, and a case-insensitive comparison
// therefore sees their two cases as different.
WCHAR Up(WCHAR c)
{
    if (c >= u'a' && c <= u'z')
        return (WCHAR)(c - 32);
    // Latin-1 small letters lie 32 above their capitals: 0xE9 becomes 0xC9. 0xF7 is the division
    // sign inside that range; without the exclusion it would turn into 0xD7, the multiplication
    // sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (WCHAR)(c - 32);
    return c;
}

// The inverse of Up over the same letters. 0xDF and 0xFF lie outside the ranges of both functions
// and pass through unchanged.
WCHAR Down(WCHAR c)
{
    if (c >= u'A' && c <= u'Z')
        return (WCHAR)(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return (WCHAR)(c + 32);
    return c;
}

// Sets Buffer and MaximumLength and leaves Length to the caller, who must fill it in after writing
// the text. The pool tag has to match the one RtlFreeUnicodeString frees with.
NTSTATUS AllocString(PUNICODE_STRING s, USHORT bytes)
{
    // A request for zero bytes still allocates one character, so an empty string gets a real
    // buffer and a null one means failure alone. MaximumLength still records the 0 that was asked
    // for.
    s->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes ? bytes : 2, 'rtsU'));
    if (!s->Buffer)
        return STATUS_NO_MEMORY;
    s->MaximumLength = bytes;
    return STATUS_SUCCESS;
}
} // namespace

// The result is the number of equal leading bytes, not an ordering: {1,2,3} against {1,2,4} gives
// 2, and the blocks are equal when the result is Length.
extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

// Nothing is copied: the descriptor points into the caller's string, which must outlive it. A null
// source gives zero lengths and a null buffer.
extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (SourceString)
    {
        size_t n = WLen(SourceString) * sizeof(WCHAR);
        // The lengths are 16-bit fields. The limit keeps room for the terminator, so n + 2 still
        // fits a USHORT; a longer string is cut without notice.
        if (n > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR))
            n = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
        DestinationString->Length = (USHORT)n;
        // The terminator counts in MaximumLength but not in Length: "abc" gives 6 and 8.
        DestinationString->MaximumLength = (USHORT)(n + sizeof(WCHAR));
    }
    else
    {
        DestinationString->Length = DestinationString->MaximumLength = 0;
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

extern "C" VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    if (SourceString)
    {
        size_t n = strlen(SourceString);
        // 65534 characters plus the terminator make 65535, the largest value MaximumLength can
        // hold.
        if (n > 65534)
            n = 65534;
        DestinationString->Length = (USHORT)n;
        DestinationString->MaximumLength = (USHORT)(n + 1);
    }
    else
    {
        DestinationString->Length = DestinationString->MaximumLength = 0;
    }
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

extern "C" VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString)
{
    RtlInitAnsiString(DestinationString, SourceString);
}

// Copies what fits and reports no truncation, so callers who care must compare lengths themselves.
// The destination needs its buffer and MaximumLength set beforehand. A null source empties it but
// leaves the buffer in place.
extern "C" VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString || !SourceString->Buffer)
    {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                       : DestinationString->MaximumLength;
    // Keeps whole characters only: a 10-byte source and a MaximumLength of 7 give 7, rounded down
    // to 6.
    n &= ~1;
    memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // The terminator is written only where there is room. A string that fills its buffer has none,
    // so readers must go by Length.
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

// Appends all or nothing: if the result does not fit, the destination keeps its old text and
// length.
extern "C" NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (!Source || Source->Length == 0)
        return STATUS_SUCCESS;
    // The sum is formed in 32 bits: 40000 + 40000 is compared as 80000, where a 16-bit sum would
    // wrap to 14464 and might pass.
    if ((ULONG)Destination->Length + Source->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    memmove((PCHAR)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = (USHORT)(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (!Source)
        return STATUS_SUCCESS;
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

// Orders by the numeric value of the first differing unit, not by any language's rules; when one
// string is the start of the other, the shorter sorts first. "ab" against "abc" gives -1.
extern "C" LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive)
{
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i)
    {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive)
        {
            // Folding goes to upper case, which also decides the order against the signs between
            // 'Z' and 'a': with folding, 'a' (then 0x41) sorts before '_' (0x5F).
            a = Up(a);
            b = Up(b);
        }
        if (a != b)
            return (LONG)a - (LONG)b;
    }
    return (LONG)n1 - (LONG)n2;
}

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive)
{
    // Folding never changes a length, so unequal lengths settle the answer in both modes without
    // reading the text.
    if (String1->Length != String2->Length)
        return FALSE;
    return (BOOLEAN)(RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0);
}

// String1 is the prefix looked for and String2 the text searched. An empty String1 matches every
// String2.
extern "C" BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                                BOOLEAN CaseInSensitive)
{
    if (String1->Length > String2->Length)
        return FALSE;
    // A local copy of the descriptor over the same characters: shortening its Length compares only
    // the head of String2 and leaves the caller's descriptor alone.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlEqualUnicodeString(String1, &head, CaseInSensitive);
}

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    return Up(SourceCharacter);
}

extern "C" WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter)
{
    return Down(SourceCharacter);
}

namespace
{
// The common body of both case conversions. Since fn maps unit to unit, the source's Length is
// exactly the space needed, and no terminator is added. Without Allocate, source and destination
// may be the same string, as each unit is read before its place is written.
NTSTATUS CaseConvert(PUNICODE_STRING Dst, PCUNICODE_STRING Src, BOOLEAN Allocate, WCHAR (*fn)(WCHAR))
{
    if (Allocate)
    {
        NTSTATUS st = AllocString(Dst, Src->Length);
        if (!NT_SUCCESS(st))
            return st;
    }
    else if (Src->Length > Dst->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    size_t n = Src->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n; ++i)
        Dst->Buffer[i] = fn(Src->Buffer[i]);
    Dst->Length = (USHORT)(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
} // namespace

// With AllocateDestinationString set, the new buffer belongs to the caller, who releases it with
// RtlFreeUnicodeString.
extern "C" NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                                 PCUNICODE_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString)
{
    return CaseConvert(DestinationString, SourceString, AllocateDestinationString, Up);
}

extern "C" NTSTATUS NTAPI RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString,
                                                   PCUNICODE_STRING SourceString,
                                                   BOOLEAN AllocateDestinationString)
{
    return CaseConvert(DestinationString, SourceString, AllocateDestinationString, Down);
}

namespace
{
// Shared digit parser: optional blanks and sign, then a 0x/0o/0b prefix when Base is 0.
template <class C> NTSTATUS ParseInteger(const C* s, size_t n, ULONG Base, PULONG Value)
{
    size_t i = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+'))
    {
        // The sign is kept aside until the digits are read; "-1" ends up as 0xFFFFFFFF in the
        // unsigned result.
        neg = s[i] == '-';
        ++i;
    }
    if (Base == 0)
    {
        Base = 10;
        // A prefix needs a second character, so a lone "0" stays decimal zero. For "0x1F" the base
        // becomes 16 and parsing resumes at the '1'.
        if (i + 1 < n && s[i] == '0')
        {
            C p = s[i + 1];
            if (p == 'x' || p == 'X')
                Base = 16, i += 2;
            else if (p == 'o' || p == 'O')
                Base = 8, i += 2;
            else if (p == 'b' || p == 'B')
                Base = 2, i += 2;
        }
    }
    else if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    ULONG v = 0;
    for (; i < n; ++i)
    {
        // A negative char becomes a huge unsigned value here, matches no digit range and so ends
        // the number.
        unsigned c = (unsigned)s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // The first character that is no digit of this base ends the number without an error:
        // "129" in base 8 gives 10, from "12". Text with no digits at all gives 0 and success.
        if (d >= Base)
            break;
        v = v * Base + d;
    }
    *Value = neg ? (ULONG)(-(LONG)v) : v;
    return STATUS_SUCCESS;
}
} // namespace

// The descriptor's Length bounds the parse, so the text needs no terminator, unlike in
// RtlCharToInteger.
extern "C" NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    return ParseInteger(String->Buffer, String->Length / sizeof(WCHAR), Base, Value);
}

extern "C" NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value)
{
    return ParseInteger(String, strlen(String), Base, Value);
}

extern "C" NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    // The longest result is a 32-bit value in base 2, 32 digits.
    char buf[40];
    int n = 0;
    // Digits come out lowest first and are reversed when copied: 26 in base 16 yields 'A', then
    // '1', stored as "1A". Testing after the body gives zero its one digit.
    do
    {
        buf[n++] = "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value);
    // The terminator must fit as well, so "1A" needs 6 bytes. The check precedes every write,
    // which leaves the string untouched on failure.
    if ((ULONG)(n + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i)
        String->Buffer[i] = (WCHAR)buf[n - 1 - i];
    String->Buffer[n] = 0;
    String->Length = (USHORT)(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" ULONG NTAPI RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString)
{
    return UnicodeString->Length / sizeof(WCHAR) + 1;
}

extern "C" ULONG NTAPI RtlxAnsiStringToUnicodeSize(PCANSI_STRING AnsiString)
{
    return (AnsiString->Length + 1) * sizeof(WCHAR);
}

extern "C" NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                       PCANSI_STRING SourceString,
                                                       BOOLEAN AllocateDestinationString)
{
    ULONG bytes = SourceString->Length * sizeof(WCHAR);
    // Keeps the later casts to USHORT exact: 32766 characters take 65534 bytes with their
    // terminator and pass, 32767 are refused.
    if (bytes + sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES)
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString)
    {
        NTSTATUS st = AllocString(DestinationString, (USHORT)(bytes + sizeof(WCHAR)));
        if (!NT_SUCCESS(st))
            return st;
    }
    else if (bytes > DestinationString->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    // The cast through UCHAR zero-extends: byte 0xE9 becomes 0x00E9, where a signed char would
    // give 0xFFE9. Each byte is thus taken as Latin-1.
    for (USHORT i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = (WCHAR)(UCHAR)SourceString->Buffer[i];
    DestinationString->Length = (USHORT)bytes;
    // A caller's buffer needs room for the characters only; the terminator is added if it fits.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[SourceString->Length] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                       PCUNICODE_STRING SourceString,
                                                       BOOLEAN AllocateDestinationString)
{
    ULONG n = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString)
    {
        DestinationString->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, 'rtsA'));
        if (!DestinationString->Buffer)
            return STATUS_NO_MEMORY;
        DestinationString->MaximumLength = (USHORT)(n + 1);
    }
    else if (n > DestinationString->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < n; ++i)
    {
        WCHAR c = SourceString->Buffer[i];
        // Units beyond Latin-1 are replaced, so the conversion cannot be reversed for them; a
        // surrogate pair leaves two question marks.
        DestinationString->Buffer[i] = c < 0x100 ? (CHAR)c : '?';
    }
    DestinationString->Length = (USHORT)n;
    if (n < DestinationString->MaximumLength)
        DestinationString->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// For pool buffers with this tag, such as AllocString makes, not for descriptors that merely point
// at a caller's string. Clearing the fields makes a second call find null and free nothing.
extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer)
        ExFreePoolWithTag(UnicodeString->Buffer, 'rtsU');
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

extern "C" VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer)
        ExFreePoolWithTag(AnsiString->Buffer, 'rtsA');
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

extern "C" NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    std::string s = Narrow(GuidString);
    unsigned d1, d2, d3, b[8];
    char tail;
    // The closing brace is read as a twelfth conversion because sscanf does not report whether
    // literal text after its last conversion matched. The size test rejects short fields and
    // trailing text. Guid is written only once all of this has passed.
    if (s.size() != 38 ||
        sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2],
               &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 12 ||
        tail != '}')
        return STATUS_INVALID_PARAMETER;
    Guid->Data1 = d1;
    Guid->Data2 = (USHORT)d2;
    Guid->Data3 = (USHORT)d3;
    for (int i = 0; i < 8; ++i)
        Guid->Data4[i] = (UCHAR)b[i];
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    char buf[64];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
             Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
    // 38 characters and the terminator. The copy loop takes the zero along, and Length leaves it
    // out.
    NTSTATUS st = AllocString(GuidString, 39 * sizeof(WCHAR));
    if (!NT_SUCCESS(st))
        return st;
    for (int i = 0; i < 39; ++i)
        GuidString->Buffer[i] = (WCHAR)buf[i];
    GuidString->Length = 38 * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

// Time fields: 100 ns units since 1601-01-01.
extern "C" VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    ULONGLONG t = (ULONGLONG)Time->QuadPart;
    TimeFields->Milliseconds = (SHORT)((t / 10000) % 1000);
    ULONGLONG secs = t / 10000000ull;
    TimeFields->Second = (SHORT)(secs % 60);
    TimeFields->Minute = (SHORT)((secs / 60) % 60);
    TimeFields->Hour = (SHORT)((secs / 3600) % 24);
    LONGLONG days = (LONGLONG)(secs / 86400);
    // Weekday 0 is Sunday, so day 0 gives 1.
    TimeFields->Weekday = (SHORT)((days + 1) % 7); // 1601-01-01 was a Monday
    // Civil date from days since 1601-01-01 (proleptic Gregorian).
    LONGLONG z = days - 134774 + 719468; // days since 0000-03-01
    // The Gregorian calendar repeats every 400 years, or 146097 days. z is never negative here, so
    // plain division rounds the right way.
    LONGLONG era = z / 146097;
    LONGLONG doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term covers day 146096, the leap
    // day that ends the cycle, which would otherwise count as year 400 instead of 399.
    LONGLONG yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    LONGLONG y = yoe + era * 400;
    // Day of a year that starts on 1 March, which puts the leap day at its end, where it shifts no
    // month.
    LONGLONG doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March span 153 days. Day 31 gives (155 + 2) / 153 = 1, April, and the next
    // line makes it day 31 - 31 + 1 = 1.
    LONGLONG mp = (5 * doy + 2) / 153;
    LONGLONG d = doy - (153 * mp + 2) / 5 + 1;
    LONGLONG m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    TimeFields->Year = (SHORT)(y + (m <= 2));
    TimeFields->Month = (SHORT)m;
    TimeFields->Day = (SHORT)d;
}

// Runs the arithmetic of RtlTimeToTimeFields backwards. Weekday is not consulted, and Time is not
// written when the fields are refused.
extern "C" BOOLEAN NTAPI RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    LONGLONG y = TimeFields->Year, m = TimeFields->Month, d = TimeFields->Day;
    if (y < 1601 || m < 1 || m > 12 || d < 1 || d > 31 || TimeFields->Hour > 23 || TimeFields->Minute > 59 ||
        TimeFields->Second > 59 || TimeFields->Milliseconds > 999)
        return FALSE;
    y -= m <= 2;
    LONGLONG era = y / 400;
    LONGLONG yoe = y - era * 400;
    LONGLONG doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    LONGLONG doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Check with 1601-01-01: y is 1600, so era is 4 and yoe 0; doy and doe are 306; 584388 + 306 -
    // 719468 + 134774 = 0, the epoch.
    LONGLONG days = era * 146097 + doe - 719468 + 134774;
    LONGLONG secs = days * 86400 + TimeFields->Hour * 3600 + TimeFields->Minute * 60 + TimeFields->Second;
    Time->QuadPart = secs * 10000000ll + TimeFields->Milliseconds * 10000ll;
    return TRUE;
}
