// Kernel-mode interface of the kernel stand-in: the documented calls and types a WDM driver uses.
// Simulation control (clock, pool report, fault injection, registry seeding) lives in ksim.h.
#pragma once

#include "ntdef_sim.h"

// Gives driver code one set of kernel types, constants and calls to compile against. The list,
// interlocked and IRP stack helpers work inline on memory the caller owns, while the other
// services are declared as calls with C linkage. Events, timers, DPCs, save areas and attach
// records are storage the driver supplies, so they must be initialised first and stay in place
// while the kernel may still use them. A request travels as an IRP: a driver reads its current
// stack location, prepares the next one, hands the packet to the device below and gets it back
// through a completion routine.
EXTERN_C_START

// ---------------------------------------------------------------------------------------------------------------
// Lists.
typedef struct _LIST_ENTRY
{
    // In a list head this is the first entry, in an entry it is the following one. The list is
    // circular, so the last entry points back to the head and a walk ends on reaching the head,
    // not on NULL.
    struct _LIST_ENTRY* Flink;
    // In a list head this is the last entry, which is what lets a tail insertion or removal work
    // without walking the list.
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY, *PRLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY
{
    // NULL ends this kind of list, unlike the circular LIST_ENTRY, so a head must start with Next
    // set to NULL.
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    // An empty list is a head that points to itself. A merely zeroed head does not count as empty:
    // IsListEmpty would compare NULL with the head's address and answer FALSE, and a following
    // removal would go through the NULL link.
    ListHead->Flink = ListHead->Blink = ListHead;
}
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    // Reads one link without taking a lock. If other processors change the list, the answer holds
    // only while the caller owns the lock that guards it.
    return (BOOLEAN)(ListHead->Flink == ListHead);
}
// Unlinks an entry without needing to know its list. Returns TRUE when the list is empty
// afterwards: both neighbours can be the same element only if that element is the head. With head
// H and entries A and B, removing A gives neighbours H and B (FALSE), and removing B then gives H
// and H (TRUE).
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    // Only the neighbours are changed and the entry keeps its old links. Removing it a second time
    // would therefore write through stale pointers, unless the entry was pointed at itself with
    // InitializeListHead in between.
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}
// Takes the oldest entry of a list filled with InsertTailList. On an empty list it returns
// ListHead itself, not NULL, and leaves the head unchanged, so callers test IsListEmpty first or
// compare the result with the head.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}
// Mirror of RemoveHeadList, with the same result for an empty list: the head's own address.
// Together with InsertTailList it gives last in, first out.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}
// Links Entry between the current last element and the head. Its previous link values are ignored,
// so it needs no initialisation, but it must not be in another list at the time, since that list's
// neighbours would go on pointing at it.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    // On an empty list Blink is the head itself, so this line sets the head's Flink and the next
    // one its Blink. No special case is needed for the first entry.
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Puts Entry in front of the present first entry, so RemoveHeadList returns it next. Inserting A
// and then B leaves the order B, A.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// Splices a ring of entries onto the end of a list. ListToAppend is the first entry of a ring that
// has no head of its own; if the ring still contained its list head, that head would end up in the
// result as if it were an entry.
FORCEINLINE VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend)
{
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    // This link has to be overwritten last, because the two lines above still read it to find the
    // ring's tail. With list H, A, B and ring C, D: B leads to C, H's Blink becomes D, D leads to
    // H, and only then does C's Blink change from D to B.
    ListToAppend->Blink = ListEnd;
}
// Returns NULL on an empty list, where RemoveHeadList would return the head. The read and the
// update are separate steps, so callers on several processors need a common lock.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    // Without this test an empty list would be followed through its NULL first entry.
    if (FirstEntry != NULL)
        ListHead->Next = FirstEntry->Next;
    return FirstEntry;
}
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    // The new entry must take over the old chain before the head is redirected; in the other order
    // it would be linked to itself and the rest of the list would be lost.
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// ---------------------------------------------------------------------------------------------------------------
// Memory helpers.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// The only one of these copies that allows the two ranges to overlap, because it maps to memmove.
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Maps to memcpy, so source and destination must not overlap; use RtlMoveMemory when shifting data
// within one buffer.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// The length comes before the fill value, the reverse of memset. Swapped arguments would still
// compile, since both are integers.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlCopyBytes RtlCopyMemory
#define RtlZeroBytes RtlZeroMemory

// A hint that the cache line holding Address is read soon: it is brought toward the processor, nothing is
// read architecturally, and an address outside mapped memory does not fault.
#define PF_TEMPORAL_LEVEL_1 3
#define PF_NON_TEMPORAL_LEVEL_ALL 0
// An asm statement: the compiler would otherwise take a function of prefetches alone as pure and drop it.
FORCEINLINE VOID PreFetchCacheLineSim(int Level, const void* Address)
{
#if defined(__x86_64__) || defined(__i386__)
    // Only two hints are told apart: level 0 brings the line in with little cache pollution, and
    // any other value, such as PF_TEMPORAL_LEVEL_1, asks for it in every cache level.
    if (Level == PF_NON_TEMPORAL_LEVEL_ALL)
    {
        // The address is passed as a plain register value rather than a memory operand, so the
        // compiler does not assume that the memory is really accessed. With no outputs, volatile
        // is what keeps the statement in place.
        __asm__ volatile("prefetchnta (%0)" : : "r"(Address));
    }
    else
    {
        __asm__ volatile("prefetcht0 (%0)" : : "r"(Address));
    }
#else
    // Processors other than x86 get the compiler's generic read hint, and Level has no influence
    // there.
    __builtin_prefetch(Address);
#endif
}
#define PreFetchCacheLine(Level, Address) PreFetchCacheLineSim((Level), (Address))
#define RtlFillBytes RtlFillMemory
// Returns the number of leading bytes that match, not a truth value. The blocks are equal when the
// result is Length; for a plain yes or no use RtlEqualMemory.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------------------------------------------
// Strings.
typedef struct _UNICODE_STRING
{
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    // Need not end with a null character. The number of characters is Length / sizeof(WCHAR), and
    // code that expects a terminated string has to copy or check first.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// The single-byte counterpart of UNICODE_STRING. ANSI_STRING and OEM_STRING are the same type, so
// the compiler does not notice when one is passed for the other.
typedef struct _STRING
{
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)
// The largest even number that fits a USHORT: 32767 two-byte characters. The next even size,
// 65536, would wrap to 0 in Length.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#ifdef __cplusplus
// The string structures hold non-const buffers; constant strings are never written through them.
extern "C++"
{
    // Two overloads let RTL_CONSTANT_STRING accept wide and narrow text alike. They need the
    // surrounding extern "C++" because EXTERN_C_START has switched to C linkage, where two
    // functions cannot share a name.
    inline PWSTR RtlConstantStringBuffer_(const WCHAR* s)
    {
        return const_cast<PWSTR>(s);
    }
    inline PCHAR RtlConstantStringBuffer_(const CHAR* s)
    {
        return const_cast<PCHAR>(s);
    }
}
// Initialiser for a string structure over a literal or array. For L"ab" with two-byte characters
// sizeof is 6, so Length is 4 and MaximumLength 6, terminator included. A pointer must not be
// passed: sizeof would then measure the pointer and not the text.
#define RTL_CONSTANT_STRING(s)                                                                               \
    {                                                                                                        \
        (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), RtlConstantStringBuffer_(s)                 \
    }
#endif
// Defines two variables, the structure and an array named after it with the suffix _buffer, so
// both names must be free in the scope. The text lives as long as that array, which for a local
// variable means until the block ends.
#define DECLARE_CONST_UNICODE_STRING(_var, _string)                                                          \
    const WCHAR _var##_buffer[] = _string;                                                                   \
    const UNICODE_STRING _var = {sizeof(_string) - sizeof(WCHAR), sizeof(_string), (PWCH)_var##_buffer}
// _size counts characters while the structure counts bytes: a size of 64 gives MaximumLength 128.
// Length starts at 0, so the string is empty and ready for the append calls, although the
// characters of a local buffer are not initialised.
#define DECLARE_UNICODE_STRING_SIZE(_var, _size)                                                             \
    WCHAR _var##_buffer[_size];                                                                              \
    UNICODE_STRING _var = {0, (_size) * sizeof(WCHAR), _var##_buffer}

// Only points the structure at the source text and computes the lengths; nothing is copied. The
// source must stay alive and unchanged as long as the string is in use, and there is nothing to
// free.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
NTSYSAPI VOID NTAPI RtlInitString(PSTRING DestinationString, PCSTR SourceString);
// Has no status to return: text longer than the destination's MaximumLength is cut off. Compare
// the lengths beforehand where a shortened name would matter.
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Appends within MaximumLength and does not grow the buffer, so the destination must be set up
// with its full capacity, as DECLARE_UNICODE_STRING_SIZE does, and the returned status checked.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// Returns an ordering, negative, zero or positive, so zero means equal. RtlEqualUnicodeString
// answers TRUE for equal; exchanging one for the other reverses a test.
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
// String1 is the prefix and String2 the longer text. The order matters, since a longer String1 can
// never be a prefix.
NTSYSAPI BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
// With AllocateDestinationString TRUE the routine supplies the buffer and the caller releases it
// with RtlFreeUnicodeString. With FALSE the caller's Buffer and MaximumLength are used and must be
// large enough. The other conversions with this parameter follow the same rule.
NTSYSAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                               PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS NTAPI RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString,
                                                 PCUNICODE_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value);
NTSYSAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                     PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
// A buffer allocated here belongs to an ANSI_STRING and is released with RtlFreeAnsiString, the
// counterpart of RtlFreeUnicodeString.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                     PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
NTSYSAPI ULONG NTAPI RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString);
NTSYSAPI ULONG NTAPI RtlxAnsiStringToUnicodeSize(PCANSI_STRING AnsiString);
#define RtlUnicodeStringToAnsiSize(s) RtlxUnicodeStringToAnsiSize(s)
#define RtlAnsiStringToUnicodeSize(s) RtlxAnsiStringToUnicodeSize(s)
// For buffers that an Rtl call allocated. A string set up by RtlInitUnicodeString or a constant
// initialiser points at memory that did not come from pool and must not be passed.
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSYSAPI NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);
// The string buffer is allocated by the call, so each success needs one RtlFreeUnicodeString.
NTSYSAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);

// ---------------------------------------------------------------------------------------------------------------
// Debug output. Every line is captured (see ksim.h).
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_MASK 0x80000000
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVAUDIO_ID 80
#define DPFLTR_DEFAULT_ID 101
ULONG __cdecl DbgPrint(PCSTR Format, ...);
ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI VOID NTAPI DbgBreakPoint(VOID);
#ifndef DBG
// The debug macros below do not test DBG: KdPrint and ASSERT stay active whatever its value. It
// only steers driver code that has its own #if DBG sections.
#define DBG 1
#endif
// Takes its arguments in double parentheses: KdPrint(("n=%d\n", n)) becomes DbgPrint ("n=%d\n",
// n). The inner pair turns a whole variable argument list into one macro argument.
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#define KdBreakPoint() DbgBreakPoint()
NTSYSAPI VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                              PSTR MutableMessage);
// An expression that yields TRUE or FALSE, so it can stand inside a condition; the comma after
// RtlAssert supplies the FALSE. The condition is evaluated exactly once and its source text goes
// into the report. On the platform a free build drops it, so it should have no side effects the
// driver depends on.
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#define ASSERTMSG(msg, exp)                                                                                  \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PSTR)(msg)), FALSE) : TRUE)
#define NT_ASSERT(exp) ASSERT(exp)
#define NT_ASSERTMSG(msg, exp) ASSERTMSG(msg, exp)
// Same as ASSERT here. On the platform this is the form whose expression is still evaluated in a
// free build, so calls with side effects belong in it and not in ASSERT.
#define NT_VERIFY(exp) ASSERT(exp)

// Declared as not returning, so the compiler may drop whatever follows the call and does not ask
// for a return value after it.
DECLSPEC_NORETURN NTKERNELAPI VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                                      ULONG_PTR BugCheckParameter2,
                                                      ULONG_PTR BugCheckParameter3,
                                                      ULONG_PTR BugCheckParameter4);
DECLSPEC_NORETURN NTKERNELAPI VOID NTAPI KeBugCheck(ULONG BugCheckCode);

// ---------------------------------------------------------------------------------------------------------------
// Processor modes, IRQL.
typedef enum _MODE
{
    // The value 0, so a zeroed mode field reads as kernel mode. Code that handles user requests
    // must set or pass the mode explicitly to get the stricter checks.
    KernelMode,
    UserMode,
    MaximumMode
} MODE;

// Levels are compared as numbers: code that may block or touch paged memory needs a level below
// DISPATCH_LEVEL.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
// Three names share the value 14, and PROFILE_LEVEL and HIGH_LEVEL share 15, so a switch cannot
// have separate cases for them.
#define IPI_LEVEL 14
#define DRS_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
// Stores the previous level in OldIrql for the matching KeLowerIrql. Raises nest, so they have to
// be undone in reverse order, each with the value it saved.
NTKERNELAPI VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
// Each entry needs its own KeLeaveCriticalRegion on the same thread, error paths included.
NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID);
NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID);
NTKERNELAPI BOOLEAN NTAPI KeAreApcsDisabled(VOID);
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID);
NTKERNELAPI ULONG NTAPI KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
NTKERNELAPI VOID NTAPI KsimPagedCodeCheck(const char* File, int Line);
// A macro rather than a function, so that __FILE__ and __LINE__ are those of the routine being
// checked. It belongs at the start of code that must not run at DISPATCH_LEVEL.
#define PAGED_CODE() KsimPagedCodeCheck(__FILE__, __LINE__)
// Expands to a harmless expression, so it can stand as a statement and checks nothing.
#define PAGED_CODE_LOCKED() ((void)0)

// ---------------------------------------------------------------------------------------------------------------
// Pool.
typedef enum _POOL_TYPE
{
    // Among the usable types the lowest bit separates paged from nonpaged pool: PagedPool 1,
    // PagedPoolCacheAligned 5 and PagedPoolSession 33 are odd, while NonPagedPool 0,
    // NonPagedPoolSession 32 and NonPagedPoolNx 512 are even.
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
    NonPagedPoolNx = 512,
    // Equals NonPagedPoolNx (512) plus NonPagedPoolCacheAligned (4).
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;
// This and the two flags below are combined with a pool type by OR. Their bits, 256, 8 and 16, do
// not collide with the base types 0 to 7 or with the 32 and 512 used above. In C++ the result
// needs a cast back to POOL_TYPE.
#define POOL_COLD_ALLOCATION 256
#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16

// Callers must handle NULL; KsimPoolFailNth and KsimPoolFailTag produce it on purpose. Paged types
// may not be requested at DISPATCH_LEVEL, which is counted as a violation. The tag is also how the
// pool reports group what is still allocated.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The tag must be the one used for the allocation. Freeing with another tag, or freeing twice, is
// reported as a violation.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// ---------------------------------------------------------------------------------------------------------------
// Interlocked operations (full barriers).
FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend)
{
    // Returns the value after the addition, so the caller that moves a counter from 0 to 1 sees 1.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend)
{
    // Returns the value after the subtraction. For a reference count, exactly one caller gets 0
    // and does the cleanup; reading the counter again afterwards could show a different value.
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    // Returns the value that was replaced. Of several callers that store 1 into a flag holding 0,
    // only one gets 0 back.
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    // Returns the value before the addition, unlike InterlockedAdd. With 5 in memory and 3 to add,
    // this returns 5 and InterlockedAdd returns 8, while both leave 8 behind.
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    // On a mismatch the builtin writes the value it found into the local Comparand; on a match
    // Comparand already equals it. With 7 in memory and a comparand of 5, nothing is stored and
    // Comparand becomes 7. The argument false asks for the strong form, which does not fail when
    // the values match.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // This is the previous value in both cases, so the exchange took place exactly when the result
    // equals the comparand the caller passed.
    return Comparand;
}
FORCEINLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value)
{
    // Returns the word as it was before the operation, as the And and Xor forms below do. A caller
    // can thus see whether a flag was already set: OR 4 into 1 returns 1 and leaves 5.
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile* Addend)
{
    // The 64-bit forms follow the same return rules as the 32-bit ones. The variable should have
    // its natural 8-byte alignment to be updated as one unit.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange,
                                                LONG64 Comparand)
{
    // Works as in the 32-bit version: a failed comparison leaves the value found in Comparand,
    // which is then returned.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    // Hands over a pointer in one step: the caller receives the old value and from then on is the
    // only one to have taken it. Exchanging with NULL is a common way to let just one path free an
    // object.
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                    PVOID Comparand)
{
    // Only the pointer value is compared. If the same address was taken away and put back in the
    // meantime, the exchange still succeeds, so it does not prove that nothing changed.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Single aligned words read or written whole, without ordering (the word another processor changes).
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source)
{
    // The value is read in one piece, but nothing orders it against neighbouring reads or writes.
    // Use an interlocked call or a barrier when the word announces that other data is ready.
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteNoFence(LONG volatile* Destination, LONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE BOOLEAN InterlockedBitTestAndSet(LONG volatile* Base, LONG Bit)
{
    // The bit number is reduced modulo 32, so the operation stays within this one LONG: bit 33
    // means bit 1. Shifting an unsigned 1 keeps bit 31 well defined before the cast.
    LONG mask = (LONG)(1u << (Bit & 31));
    // The comparison with 0 is needed before narrowing to BOOLEAN: for bit 8 the masked value is
    // 0x100, whose low byte is 0, and a plain cast would report the bit as clear.
    return (BOOLEAN)((__atomic_fetch_or(Base, mask, __ATOMIC_SEQ_CST) & mask) != 0);
}
FORCEINLINE BOOLEAN InterlockedBitTestAndReset(LONG volatile* Base, LONG Bit)
{
    LONG mask = (LONG)(1u << (Bit & 31));
    // Clears the bit with the inverted mask but tests the old word with the plain one, so the
    // result says whether the bit was set beforehand.
    return (BOOLEAN)((__atomic_fetch_and(Base, ~mask, __ATOMIC_SEQ_CST) & mask) != 0);
}
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Only keeps the compiler from moving memory accesses across this point. It emits no fence
// instruction, so another processor may still see the accesses in a different order;
// KeMemoryBarrier covers that case.
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define _ReadWriteBarrier() __atomic_signal_fence(__ATOMIC_SEQ_CST)
// Only a processor hint for spin loops; it does not hand the turn to another thread. In
// deterministic mode, where simulated threads run one at a time, a loop that just spins on it
// cannot wait for work another thread has to do.
#define YieldProcessor() __builtin_ia32_pause()

// ---------------------------------------------------------------------------------------------------------------
// Spin locks. A spin lock raises to DISPATCH_LEVEL; acquiring one that the same processor context already
// holds is reported (it would deadlock).
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _KLOCK_QUEUE_HANDLE
{
    // Filled in by the acquire call and needed again by the release, which receives nothing but
    // this handle. The record must stay in place while the lock is held and cannot be shared by
    // two holders; a local variable is the usual choice.
    PKSPIN_LOCK Lock;
    PVOID Reserved;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

// Required before first use. Calling it on a lock that is held would discard the holder's state.
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// OldIrql must point to storage of the caller, not to a shared variable: another processor waiting
// for the same lock could overwrite the level that the holder still has to restore.
NTKERNELAPI VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines. It neither raises nor saves the
// level, so it pairs with KeReleaseSpinLockFromDpcLevel and not with KeReleaseSpinLock.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// Does not wait: FALSE means the lock is held elsewhere and must not be released by this caller.
NTKERNELAPI BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                                PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
// Returns NULL for an empty list, unlike RemoveHeadList, which returns the head. Every other
// access to such a list must use the same spin lock, and the lock must not already be held by the
// caller.
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
NTKERNELAPI ULONG NTAPI ExInterlockedAddUlong(PULONG Addend, ULONG Increment, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------------------------------------------------------
// Dispatcher objects.
typedef enum _KOBJECTS
{
    // The numbering lines up with the type enums below: NotificationEvent and SynchronizationEvent
    // are 0 and 1, the same as these two, and the two timer objects are 8 plus NotificationTimer
    // or SynchronizationTimer.
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// Header of every waitable object. SignalState > 0 means signalled.
typedef struct _DISPATCHER_HEADER
{
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    // Threads waiting on the object are linked here through their wait blocks. Since an empty list
    // points to itself, a waitable object cannot be copied or moved, and a zeroed one is not ready
    // for use; it has to be initialised in its final place.
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// Threads and processes are known here only by pointer. Drivers pass these around and compare them
// but cannot look inside or allocate one.
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PRKPROCESS;
typedef struct _EPROCESS* PEPROCESS;

typedef enum _EVENT_TYPE
{
    // Stays signalled until it is reset, releasing every waiter, whereas a SynchronizationEvent
    // releases one waiter and resets itself.
    NotificationEvent,
    SynchronizationEvent
} EVENT_TYPE;

typedef struct _KEVENT
{
    // The header comes first in events, mutexes, semaphores and timers, so the address of such an
    // object is also the address of its header. This is why the wait calls can take a plain PVOID.
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT
{
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    // A mutex belongs to a thread: the owner may acquire it again and must release it as often,
    // and no other thread may release it. An event or semaphore has no such owner.
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE
{
    DISPATCHER_HEADER Header;
    // Upper bound of the count. A release that would go beyond it is an error, so Limit has to
    // cover the most units that can be outstanding.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef enum _KWAIT_REASON
{
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    // The value is fixed and does not follow from the list: the last name before it, WrRendezvous,
    // is 20, and 21 to 36 have no names here.
    MaximumWaitReason = 37
} KWAIT_REASON;

typedef enum _WAIT_TYPE
{
    // WaitAll is satisfied only when every object is signalled together; WaitAny ends with the
    // first one, and the returned status then tells its index in the array.
    WaitAll,
    WaitAny,
    WaitNotification,
    WaitDequeue
} WAIT_TYPE;

// Up to this many objects, KeWaitForMultipleObjects can be called with a NULL WaitBlockArray. For
// more, up to MAXIMUM_WAIT_OBJECTS, the caller supplies one KWAIT_BLOCK per object.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

typedef struct _KWAIT_BLOCK
{
    LIST_ENTRY WaitListEntry;
    PVOID Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous signal state. Once the event is set, a waiter may run and free the memory
// around it, so the setter should not touch that memory afterwards. Wait is TRUE only when a wait
// call follows immediately.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Returns whether the event was signalled before; KeClearEvent does the same job without reporting
// it.
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Called by the owning thread, once for each successful wait.
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                          BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Time-outs are in 100 ns units: negative = relative, positive = absolute system time, NULL = forever.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);
// Check the returned status before relying on the objects: a time-out is a success code, so
// NT_SUCCESS alone does not show that the wait was satisfied. The object array and the wait blocks
// must remain valid for the whole wait.
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// Fast mutex: raises to APC_LEVEL, not recursive.
typedef struct _FAST_MUTEX
{
    LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    // The level to return to is kept in the mutex itself, which is why acquire and release take no
    // IRQL argument.
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;
NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
// Does not change the IRQL, so the caller must already be at APC_LEVEL or inside a critical
// region. It has to be released with the matching Unsafe call.
NTKERNELAPI VOID FASTCALL ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex);

// ---------------------------------------------------------------------------------------------------------------
// Time.
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
// Wall-clock time in 100 ns units since the start of 1601, in UTC. The clock can be set, so
// intervals are better measured with KeQueryInterruptTime.
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Counts ticks, not time; multiply by KeQueryTimeIncrement to get 100 ns units. With an increment
// of 156250, 64 ticks are 10000000 units, one second.
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
// The counter has its own unit: divide a difference by the frequency stored through the pointer to
// get seconds. NULL can be passed when the frequency is not needed.
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Interval uses the same sign rule as the wait time-outs: -10000 means 1 ms from now, while +10000
// would be an absolute time long past. The call blocks, so it cannot be used at DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
// Keeps the processor busy instead of blocking, so it is meant for very short delays, including at
// raised IRQL. The unit is microseconds, not the 100 ns of the other time calls.
NTKERNELAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);
// Each request with SetResolution TRUE needs one call with FALSE later; KsimTimerResolutionBalance
// shows the difference, and an open request makes KsimCheckClean fail. DesiredTime is in 100 ns
// units, so 10000 asks for 1 ms.
NTKERNELAPI ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
NTKERNELAPI VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
NTKERNELAPI VOID NTAPI ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);

typedef struct _TIME_FIELDS
{
    SHORT Year;
    SHORT Month;
    SHORT Day;
    SHORT Hour;
    SHORT Minute;
    SHORT Second;
    SHORT Milliseconds;
    // Counted from 0 for Sunday, while Month and Day start at 1. RtlTimeFieldsToTime does not use
    // it.
    SHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;
NTSYSAPI VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
// Returns FALSE for fields that form no valid date, in which case Time must not be used.
NTSYSAPI BOOLEAN NTAPI RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);

// ---------------------------------------------------------------------------------------------------------------
// DPCs and timers.
struct _KDPC;
// A function type rather than a pointer, so a driver can declare its routine with
// KDEFERRED_ROUTINE MyRoutine; and have the definition checked against it. Such a routine runs at
// DISPATCH_LEVEL and therefore must not block or touch paged memory.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE
{
    LowImportance,
    MediumImportance,
    HighImportance,
    MediumHighImportance
} KDPC_IMPORTANCE;

typedef struct _KDPC
{
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    // There is a single set of links, so one KDPC can be in the queue only once. The object must
    // stay allocated until its routine has been taken off the queue and run.
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    // This argument and the next come from KeInsertQueueDpc, while DeferredContext is fixed at
    // initialisation.
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData; // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI VOID NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                               PVOID DeferredContext);
// Returns FALSE when the DPC is already queued, and the new arguments are then dropped. A routine
// that can be triggered repeatedly should read its work from shared state and not rely on one call
// per trigger.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE means it was still queued and will not run for that request. FALSE also covers the case
// where the routine is running at this moment, so it does not allow its memory to be freed.
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
NTKERNELAPI VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// Waits until the DPCs queued so far have run. Needed between stopping the source, such as a
// timer, and freeing what the routine uses.
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID);

typedef enum _TIMER_TYPE
{
    NotificationTimer,
    SynchronizationTimer
} TIMER_TYPE;

typedef struct _KTIMER
{
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time of the next expiry while inserted
    LIST_ENTRY TimerListEntry;
    // Optional: with NULL the timer only signals itself to waiting threads.
    struct _KDPC* Dpc;
    LONG Period; // milliseconds, 0 for a one-shot timer
    ULONGLONG Sequence;
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Setting a timer that is already running replaces its due time, and the TRUE returned reports
// that it was running. DueTime has the same sign rule as the waits, so a relative time is
// negative.
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times have different units: DueTime counts 100 ns and Period counts milliseconds. A tick
// every 10 ms that starts 10 ms from now takes a DueTime of -100000 and a Period of 10.
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Stops further expiries but does not recall a DPC that has already been queued. Before freeing
// the timer or its context, follow with KeRemoveQueueDpc or KeFlushQueuedDpcs.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------------------------------------------
// Floating point. The save area holds the x87 control word and the SSE control/status register.
typedef struct _KFLOATING_SAVE
{
    // Only control and status words are kept, not the register contents. The record is filled by
    // the save and handed unchanged to the matching restore.
    ULONG ControlWord;
    ULONG StatusWord;
    ULONG MxCsr;
    ULONG Cookie;
    ULONG_PTR Owner;
    ULONG Depth;
    ULONG Spare;
} KFLOATING_SAVE, *PKFLOATING_SAVE;
// Driver contexts run with floating-point exceptions unmasked, so arithmetic before a successful
// save is trapped and reported; the save masks them. If it fails, do no floating-point work and do
// not call the restore.
NTKERNELAPI NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave);
// Must run in the same context as its save and, for nested saves, in reverse order; unbalanced
// saves are among the reported violations.
NTKERNELAPI NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave);

// Extended processor state (XSAVE components). The save record tracks the components saved and the saves
// nested on the thread; the register contents are not copied.
#define XSTATE_LEGACY_FLOATING_POINT (0)
// These first constants are bit numbers. The XSTATE_MASK names below are the shifted values that
// the save call expects.
#define XSTATE_LEGACY_SSE (1)
#define XSTATE_GSSE (2)
#define XSTATE_AVX (XSTATE_GSSE)
#define XSTATE_MASK_LEGACY_FLOATING_POINT (1ULL << (XSTATE_LEGACY_FLOATING_POINT))
#define XSTATE_MASK_LEGACY_SSE (1ULL << (XSTATE_LEGACY_SSE))
// Bits 0 and 1, so the value is 3. Code that uses AVX adds XSTATE_MASK_AVX, which is 4, and passes
// 7.
#define XSTATE_MASK_LEGACY (XSTATE_MASK_LEGACY_FLOATING_POINT | XSTATE_MASK_LEGACY_SSE)
#define XSTATE_MASK_GSSE (1ULL << (XSTATE_GSSE))
#define XSTATE_MASK_AVX (XSTATE_MASK_GSSE)
typedef struct _XSTATE_SAVE
{
    // Each open save points to the one before it, so the record, normally a local variable, must
    // not go out of scope before its restore, and restores must run innermost first.
    struct _XSTATE_SAVE* Prev; // the save open before this one on the thread
    ULONG_PTR Owner;
    ULONG64 Mask;
    ULONG Cookie;
    ULONG Level; // 1 for the outermost save of the thread
} XSTATE_SAVE, *PXSTATE_SAVE;
// Can fail with STATUS_INSUFFICIENT_RESOURCES, which KsimExtendedStateFailSaves produces on
// demand. The caller then needs a path that does without the extended registers, and it must not
// restore a save that failed.
NTKERNELAPI NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
NTKERNELAPI VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);
// Stand-in check, no platform counterpart (for ASSERT): whether the calling context's own open extended
// saves cover every component of Mask (a DPC does not see the saves of the code it interrupted).
NTKERNELAPI BOOLEAN NTAPI KsimExtendedStateSaved(ULONG64 Mask);
// What driver code writes (as PAGED_CODE): a build on the platform defines it empty.
#define XSTATE_SAVED_CODE(Mask) ASSERT(KsimExtendedStateSaved(Mask))

// ---------------------------------------------------------------------------------------------------------------
// Objects, handles, access rights.
#define DELETE (0x00010000L)
#define READ_CONTROL (0x00020000L)
#define WRITE_DAC (0x00040000L)
#define WRITE_OWNER (0x00080000L)
#define SYNCHRONIZE (0x00100000L)
// The four rights above SYNCHRONIZE together: 0x10000, 0x20000, 0x40000 and 0x80000 add up to
// 0xF0000. STANDARD_RIGHTS_ALL also includes SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED (0x000F0000L)
#define STANDARD_RIGHTS_READ (READ_CONTROL)
#define STANDARD_RIGHTS_WRITE (READ_CONTROL)
#define STANDARD_RIGHTS_EXECUTE (READ_CONTROL)
#define STANDARD_RIGHTS_ALL (0x001F0000L)
// The low 16 bits mean something different for each object type: 0x0001 is EVENT_QUERY_STATE,
// THREAD_TERMINATE, KEY_QUERY_VALUE or FILE_READ_DATA. A mask is therefore meaningful only
// together with the type it was written for.
#define SPECIFIC_RIGHTS_ALL (0x0000FFFFL)
#define MAXIMUM_ALLOWED (0x02000000L)
#define GENERIC_READ (0x80000000L)
#define GENERIC_WRITE (0x40000000L)
#define GENERIC_EXECUTE (0x20000000L)
#define GENERIC_ALL (0x10000000L)
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
// Works out to 0x1F0003: the standard rights, SYNCHRONIZE, and the query and modify bits.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define SEMAPHORE_QUERY_STATE 0x0001
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define THREAD_TERMINATE (0x0001)
#define THREAD_SET_INFORMATION (0x0020)
#define THREAD_QUERY_INFORMATION (0x0040)
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef struct _GENERIC_MAPPING
{
    // The object-specific rights that take the place of GENERIC_READ when access to an object of
    // the type is checked; the other members do the same for their generic bits.
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// A pointer to the type pointer, so calls pass *ExEventObjectType. Naming the type when
// referencing a handle makes a handle to some other kind of object fail instead of being used as
// an event.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ExSemaphoreObjectType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* CmKeyObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION
{
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
// Puts the handle in the kernel's own table, where it works from any process context and user code
// cannot use it. Without it the handle belongs to the process current at the time of the open,
// which is a problem for system threads and work items that use it later.
#define OBJ_KERNEL_HANDLE 0x00000200L
// Makes an open from kernel mode subject to the requestor's rights. With a user process current,
// the rules set by KsimSetUserFileAccess then decide.
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
// The union of the flags above: 0x2, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200 and 0x400 add up to
// 0x7F2.
#define OBJ_VALID_ATTRIBUTES 0x000007F2L

typedef struct _OBJECT_ATTRIBUTES
{
    ULONG Length;
    // NULL when ObjectName is a full path; otherwise the name is relative to this open key or
    // folder.
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

// The order of the arguments is name, attributes, root and security, which differs from the order
// of the fields. The loop that runs once makes the macro a single statement, so it can follow an
// if without braces. Only the pointer to the name is stored, so the UNICODE_STRING must live until
// the open call is done, and p is evaluated once per assignment.
#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do                                                                                                       \
    {                                                                                                        \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = NULL;                                                                \
    } while (0)

typedef struct _CLIENT_ID
{
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// On success the caller owns a reference and gives it back with ObDereferenceObject. Pass UserMode
// for a handle that came from user code, so that its granted access is checked; KernelMode skips
// that check. The handle is looked up in the current process, so this belongs in the requestor's
// context.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                     PVOID* Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                      POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode);
// Needs a pointer that is already kept alive by another reference; it cannot rescue an object
// whose last reference may be going away.
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
// After the call the pointer must not be used unless another reference is still held, since this
// may have been the last one.
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
// Leaves the deletion to a later point, for callers that could not tolerate the object's cleanup
// running inside the call, for instance because they hold a lock it needs.
NTKERNELAPI VOID NTAPI ObDereferenceObjectDeferDelete(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);
NTSYSAPI NTSTATUS NTAPI ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                                      BOOLEAN InitialState);
NTSYSAPI NTSTATUS NTAPI ZwSetEvent(HANDLE EventHandle, PLONG PreviousState);

// A pseudo handle with the value -1, which stands for whichever process is current and needs no
// closing. The step through LONG_PTR widens the negative number to the full pointer size.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

// ---------------------------------------------------------------------------------------------------------------
// Threads and processes.
typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// A count, not a level: thread priorities run from 0 to 31, and those from LOW_REALTIME_PRIORITY
// up are the real-time range.
#define MAXIMUM_PRIORITY 32

// The thread is independent of the handle: closing the handle does not end it. A driver that
// unloads must tell the thread to stop and wait for it, usually through an object reference
// obtained from this handle before closing it, or the thread would run code that is gone.
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                                PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                                PVOID StartContext);
// Ends the calling thread only and does not return, so locks, saves and references have to be
// released before it.
DECLSPEC_NORETURN NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(VOID);
NTKERNELAPI HANDLE NTAPI PsGetThreadId(PETHREAD Thread);
NTKERNELAPI BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread);
NTKERNELAPI PEPROCESS NTAPI PsGetCurrentProcess(VOID);
// Attaching the thread to another process's address space (user addresses then mean that process's).
typedef struct _KAPC_STATE
{
    // Holds what the detach needs to go back. The same record goes to KeStackAttachProcess and
    // KeUnstackDetachProcess, and nested attaches use separate records, undone in reverse order.
    PVOID Previous;
    BOOLEAN Attached;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
NTKERNELAPI VOID NTAPI KeStackAttachProcess(PEPROCESS Process, PRKAPC_STATE ApcState);
NTKERNELAPI VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState);
NTKERNELAPI PEPROCESS NTAPI IoGetCurrentProcess(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(VOID);
NTKERNELAPI HANDLE NTAPI PsGetProcessId(PEPROCESS Process);
// Returns the previous priority, which a caller can keep in order to restore it later.
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);
NTKERNELAPI LONG NTAPI KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);
// Tells whether the current request came from user or kernel mode. Meaningful in the requestor's
// thread, not in a DPC or worker that handles the request later.
NTKERNELAPI KPROCESSOR_MODE NTAPI ExGetPreviousMode(VOID);
#define KeGetPreviousMode() ExGetPreviousMode()

// ---------------------------------------------------------------------------------------------------------------
// Memory descriptor lists.
typedef struct _MDL
{
    // MDLs can be chained, and each one describes its own buffer. Code that reads only the first
    // sees just part of a chained transfer.
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    // Holds a usable address only while one of the flags MDL_MAPPED_TO_SYSTEM_VA or
    // MDL_SOURCE_IS_NONPAGED_POOL is set.
    PVOID MappedSystemVa;
    // The start of the page that contains the buffer; ByteOffset leads to its first byte. With 4
    // KB pages a buffer at 0x12345678 has StartVa 0x12345000 and ByteOffset 0x678.
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    PVOID Reserved; // stand-in bookkeeping
} MDL, *PMDL;
typedef MDL* PMDLX;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_IO_SPACE 0x0800
#define MDL_MAPPING_CAN_FAIL 0x2000

typedef enum _LOCK_OPERATION
{
    // Names what is done to the memory, not the direction of the request: to serve a read request
    // the driver writes into the buffer and locks it with IoWriteAccess.
    IoReadAccess,
    IoWriteAccess,
    IoModifyAccess
} LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE
{
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY
{
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
// This flag and the next are combined by OR with the Priority argument. They use the top bits and
// so do not disturb the values 0, 16 and 32.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// Declared ahead so that the prototype below refers to the same structure as the later definition;
// in C a struct first named inside a parameter list would be visible only there.
struct _IRP;
// Only describes the range and returns NULL when it cannot. Before the pages are used, the MDL
// goes through MmBuildMdlForNonPagedPool for nonpaged pool or MmProbeAndLockPages for other
// memory. Locked pages are unlocked before IoFreeMdl.
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                     BOOLEAN ChargeQuota, struct _IRP* Irp);
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Has no return value: on the platform an invalid buffer or missing access raises an exception, so
// callers wrap it in an exception handler. Each success needs one MmUnlockPages.
NTKERNELAPI VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                           LOCK_OPERATION Operation);
NTKERNELAPI VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
// With UserMode the mapping is created in the current process and must be removed there by
// MmUnmapLockedPages; KsimUserMappingCount shows those still open. A kernel-mode mapping can fail
// with NULL when BugCheckOnFailure is FALSE.
NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                     MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                                     ULONG BugCheckOnFailure, ULONG Priority);
NTKERNELAPI PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
NTKERNELAPI VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
NTKERNELAPI PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress);
NTKERNELAPI BOOLEAN NTAPI MmIsAddressValid(PVOID VirtualAddress);
NTKERNELAPI SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length);
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes,
                                                   PHYSICAL_ADDRESS HighestAcceptableAddress);
NTKERNELAPI VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress);
NTKERNELAPI PVOID NTAPI MmAllocateNonCachedMemory(SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI MmFreeNonCachedMemory(PVOID BaseAddress, SIZE_T NumberOfBytes);
// Gives the address the MDL was made for, which may be a user address of another process. To reach
// the data from any context use MmGetSystemAddressForMdlSafe.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlBaseVa(Mdl) ((Mdl)->StartVa)
// Reuses an existing system address and maps the pages only if neither flag is set, so repeated
// calls do not stack up mappings. The FALSE for BugCheckOnFailure means that a lack of resources
// comes back as NULL, which callers must check. The MDL argument is evaluated more than once and
// should have no side effects.
#define MmGetSystemAddressForMdlSafe(MDL, PRIORITY)                                                          \
    (((MDL)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))                             \
         ? ((MDL)->MappedSystemVa)                                                                           \
         : (MmMapLockedPagesSpecifyCache((MDL), KernelMode, MmCached, NULL, FALSE, (PRIORITY))))
#define MmGetSystemAddressForMdl(MDL) MmGetSystemAddressForMdlSafe(MDL, NormalPagePriority)

// ---------------------------------------------------------------------------------------------------------------
// I/O: status blocks, IRPs, device and driver objects.
typedef struct _IO_STATUS_BLOCK
{
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // The meaning depends on the request: for reads, writes and device control it is usually the
    // number of bytes transferred, so it must be set even when it is 0.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID(NTAPI* PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Major codes are the indexes into DRIVER_OBJECT.MajorFunction, so they are consecutive from 0 to
// IRP_MJ_MAXIMUM_FUNCTION.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest valid code, not the number of codes. Tables need one element more, 28, and loops
// over them run up to and including this value.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
// Minor codes are reused between major codes: 0x00 is IRP_MN_START_DEVICE under IRP_MJ_PNP and
// IRP_MN_WAIT_WAKE under IRP_MJ_POWER. Test the major code first.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// This bit and the next two say for which outcomes the completion routine of a stack location is
// called; IoSetCompletionRoutine sets them.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define IRP_NOCACHE 0x00000001
// Has the same value as IRP_MOUNT_COMPLETION, so which of the two is meant depends on the kind of
// request.
#define IRP_PAGING_IO 0x00000002
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400

// These values go to IoCompleteRequest or KeSetEvent and give the waiting thread a temporary
// priority boost. Sound gets the largest of the I/O values, 8.
#define IO_NO_INCREMENT 0
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1
#define IO_KEYBOARD_INCREMENT 6
#define IO_MAILSLOT_INCREMENT 2
#define IO_MOUSE_INCREMENT 6
#define IO_NAMED_PIPE_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_PARALLEL_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define IO_VIDEO_INCREMENT 1
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

// The method decides where a device control finds its buffers: buffered requests use
// AssociatedIrp.SystemBuffer for input and output, the two direct methods add an MDL for the
// output buffer, and METHOD_NEITHER passes the requestor's raw addresses, which have to be probed
// in its own context.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS (0x0001)
#define FILE_WRITE_ACCESS (0x0002)
// Packs four fields: device type from bit 16, access in bits 14 and 15, function in bits 2 to 13
// and method in bits 0 and 1. For device 0x22, function 0x800, METHOD_NEITHER and FILE_ANY_ACCESS
// the result is 0x220000 | 0x2000 | 3 = 0x222003. A function above 0xFFF would spill into the
// access bits.
#define CTL_CODE(DeviceType, Function, Method, Access)                                                       \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// Undoes the shift by 16 of CTL_CODE: 0x222003 gives 0x22.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))

#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_KS 0x0000002f
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

#define DO_VERIFY_VOLUME 0x00000002
// This flag or DO_DIRECT_IO decides how read and write requests carry their data, through a system
// buffer or an MDL. A filter device has to take over the setting of the device below it, or its
// callers would prepare the wrong kind of buffer.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set while a new device is being prepared. A driver clears it at the end of its AddDevice
// routine; until then the device does not accept opens or attachments.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

typedef enum _DEVICE_POWER_STATE
{
    PowerDeviceUnspecified = 0,
    // Full power is 1 and larger numbers mean deeper sleep, so "less power" is a greater-than
    // comparison. The value 0 means unspecified, not off.
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE
{
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// Carries no mark of which member is valid; the accompanying POWER_STATE_TYPE tells. The same
// number reads differently: 4 is PowerSystemSleeping3 as a system state and PowerDeviceD3 as a
// device state.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE
{
    SystemPowerState = 0,
    DevicePowerState
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum
{
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION, *PPOWER_ACTION;

typedef enum
{
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum
{
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_RELATION_TYPE
{
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE
{
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef struct _INTERFACE
{
    // Common start of every interface structure returned for IRP_MN_QUERY_INTERFACE; the specific
    // function pointers follow it, and Size covers the whole structure.
    USHORT Size;
    USHORT Version;
    PVOID Context;
    VOID (*InterfaceReference)(PVOID Context);
    // Gives back the reference that came with the interface; the function pointers must not be
    // called afterwards. Context has to be passed unchanged.
    VOID (*InterfaceDereference)(PVOID Context);
} INTERFACE, *PINTERFACE;

typedef struct _DEVICE_CAPABILITIES
{
    USHORT Size;
    USHORT Version;
    // The one-bit flags and the two reserved fields fill exactly 32 bits: 19 single bits and 13
    // more, so Address starts at the next ULONG.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG Reserved : 13;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE and holds the highest device power state possible in that
    // system state. Entry 0 belongs to PowerSystemUnspecified, so the useful entries start at
    // PowerSystemWorking.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _CM_RESOURCE_LIST;

typedef struct _DEVICE_RELATIONS
{
    // Number of pointers that really follow; the array is declared with one element only. A block
    // for three devices needs sizeof(DEVICE_RELATIONS) plus two more pointers.
    ULONG Count;
    struct _DEVICE_OBJECT* Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef struct _IO_STACK_LOCATION
{
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    // Holds the SL_ bits, the pending mark of this driver and the conditions for its caller's
    // completion routine, which is why the stack helpers below take care to clear it.
    UCHAR Control;
    // The member that applies is chosen by MajorFunction and, for PnP and power requests, also by
    // MinorFunction. The members share the same storage, so reading another one gives unrelated
    // data and not an error.
    union {
        struct
        {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct
        {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct
        {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct
        {
            ULONG Length;
            ULONG FileInformationClass;
        } QueryFile;
        struct
        {
            ULONG Length;
            ULONG FileInformationClass;
            struct _FILE_OBJECT* FileObject;
        } SetFile;
        struct
        {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            // The requestor's own input address for METHOD_NEITHER, unchecked and meaningful only
            // in that process.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct
        {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct
        {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct
        {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct
        {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct
        {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID LocaleId;
        } QueryDeviceText;
        struct
        {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct
        {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct
        {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct
        {
            struct _CM_RESOURCE_LIST* AllocatedResources;
            struct _CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        struct
        {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct
        {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    struct _DEVICE_OBJECT* DeviceObject;
    struct _FILE_OBJECT* FileObject;
    // This field and Context must remain the last two: IoCopyCurrentIrpStackLocationToNext copies
    // everything in front of CompletionRoutine, and a field placed after it would not reach the
    // next driver.
    NTSTATUS (*CompletionRoutine)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// Called with the cancel spin lock held, so the routine has to release it with
// IoReleaseCancelSpinLock, passing Irp->CancelIrql, before it completes the request.
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

typedef struct _IRP
{
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // A union: which member is valid depends on the kind of request. SystemBuffer is the one
    // drivers use for buffered transfers, where the same memory holds the input at first and the
    // output at completion.
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // The driver that completes the request sets Status and Information before IoCompleteRequest;
    // after that call the IRP may no longer exist.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Number of the current stack location. It goes down as the request passes to lower drivers
    // and must change together with CurrentStackLocation, which points to that same location.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct
        {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Changed only by atomic exchange through IoSetCancelRoutine, so that a driver and a cancel
    // request cannot both take the same routine.
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct
        {
            union {
                struct
                {
                    // Free for the driver that currently holds the IRP, for example while the
                    // request waits in its queue. The contents do not survive passing the request
                    // on.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct
            {
                // Lets the driver holding the IRP link it into its own queue without allocating
                // anything. The IRP can be in only one such queue at a time.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
// Returned by a completion routine to let completion go on to the driver above.
// STATUS_MORE_PROCESSING_REQUIRED stops it instead, and the IRP then belongs to the routine's
// driver until it completes or frees it.
#define STATUS_CONTINUE_COMPLETION STATUS_SUCCESS

typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_RAISED;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                   struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;

typedef struct _DRIVER_EXTENSION
{
    struct _DRIVER_OBJECT* DriverObject;
    // Set by the driver's initialisation routine through DriverObject->DriverExtension, since the
    // driver object itself has no such field.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT
{
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // One entry for each major code from 0 to 0x1b, 28 in all, so a code can be used directly as
    // the index.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT
{
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // Links the devices created by the same driver, starting at DriverObject->DeviceObject. It has
    // nothing to do with the device stack, which is linked through AttachedDevice.
    struct _DEVICE_OBJECT* NextDevice;
    // The device attached directly above this one, or NULL at the top of the stack. There is no
    // link downwards here, so a driver keeps the result of IoAttachDeviceToDeviceStack itself.
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // The driver's own per-device data, of the size given to IoCreateDevice. It goes away with the
    // device object, so nothing may use it once the device is deleted.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Number of stack locations an IRP needs when it is sent to this device. Attaching above
    // another device makes it one more than that device's, and IoAllocateIrp is given this value.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PVOID DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT
{
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    // This pointer and FsContext2 are for the driver that handles the open, typically to find its
    // per-open state again in later requests on the same file object.
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    volatile ULONG Waiters;
    volatile ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
} FILE_OBJECT, *PFILE_OBJECT;

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    // Valid only while the IRP has a current location. A freshly allocated IRP has none for its
    // creator, who fills in the next location instead.
    return Irp->Tail.Overlay.CurrentStackLocation;
}
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    // Locations are used from the end of the array towards its start, so the next lower driver's
    // is one element before the current one. Nothing is moved here, and at the lowest location the
    // result lies outside the array.
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Gives the next driver the same stack location this one received. IoCallDriver moves one location
// down, so moving up first cancels that out: location 3 becomes 4 and then 3 again. Do not set a
// completion routine after this, since it would overwrite the one belonging to the driver above.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// For a driver that created the IRP and wants a stack location of its own, for example to keep
// data for its completion routine. The IRP must then have been allocated with one location more.
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
    // The copy ends just before CompletionRoutine, leaving out that field and Context. Copied
    // along, this driver's caller would have its completion routine run twice, once for each
    // location.
    memcpy(nextIrpSp, irpSp, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Control lies within the copied part, so the pending and invoke bits of the current location
    // have to be removed. IoSetCompletionRoutine fills in this driver's own bits and therefore
    // comes after the copy.
    nextIrpSp->Control = 0;
}
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp)
{
    // Goes together with returning STATUS_PENDING from the dispatch routine. Mark the IRP before
    // queuing it or handing it to another thread, because it may be completed and gone straight
    // afterwards.
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                        BOOLEAN InvokeOnCancel)
{
    // The routine is stored in the next location, not the current one, because completion finds it
    // in the location of the driver that was called. Call this after
    // IoCopyCurrentIrpStackLocationToNext and before IoCallDriver.
    PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
    irpSp->CompletionRoutine = CompletionRoutine;
    irpSp->Context = Context;
    irpSp->Control = 0;
    // Each condition adds its own bit to a Control that was just cleared. With all three FALSE the
    // routine is stored but has no condition under which it is called; with all three TRUE Control
    // is 0x40 | 0x80 | 0x20 = 0xE0.
    if (InvokeOnSuccess)
        irpSp->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        irpSp->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        irpSp->Control |= SL_INVOKE_ON_CANCEL;
}
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    // The old routine comes back in the same step that stores the new one. When a driver passes
    // NULL to take a request off its queue and gets NULL back, cancellation has already claimed
    // the IRP, and the driver must leave its completion to the cancel routine.
    return (PDRIVER_CANCEL)__atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}
// The stack locations follow the IRP directly in the same block, so the size grows by one
// IO_STACK_LOCATION for each level.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

// Before the call the next stack location must have been filled in, copied or skipped. Afterwards
// the IRP may already be completed and freed, so use only the returned status unless a completion
// routine keeps the packet back.
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Gives the request up: the caller must not read or write the IRP afterwards. No spin lock should
// be held, because completion routines of the drivers above run inside the call.
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(a, b) IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
// Can return NULL. An IRP made here is released with IoFreeIrp by its creator, usually from a
// completion routine that then returns STATUS_MORE_PROCESSING_REQUIRED.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
// Prepares an IRP the driver allocated itself for another round. It clears earlier settings, so
// stack location, completion routine and buffers have to be set again.
NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Returns TRUE if a cancel routine was found and called. The IRP must be kept from being freed
// during the call, and the request still ends through normal completion.
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
// For a caller that waits: Event and IoStatusBlock must stay valid until the event is set. The IRP
// is cleaned up as part of completion, so the caller does not free it, and it has to be sent at
// PASSIVE_LEVEL from the thread that built it.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength,
                                                     PVOID OutputBuffer, ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                    PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
// Has no event: the caller learns of the end through a completion routine and frees the IRP there
// with IoFreeIrp, after any MDL attached to it.
NTKERNELAPI PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                     PVOID Buffer, ULONG Length,
                                                     PLARGE_INTEGER StartingOffset,
                                                     PIO_STATUS_BLOCK IoStatusBlock);

// DeviceExtensionSize bytes are provided with the device and reached through DeviceExtension.
// Every successful call needs an IoDeleteDevice, also when a later step of the set-up fails.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Returns the device that was on top until now, which may not be TargetDevice itself; requests are
// to be forwarded to the returned one. NULL means that the attachment failed.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice);
// Takes the lower device, the one returned by the attach call, and not the caller's own device.
// Detach before deleting the own device.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// The returned device carries a reference to be given back with ObDereferenceObject.
// IoGetAttachedDevice takes none, so its result is only good as long as the stack cannot change.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

typedef enum _DEVICE_REGISTRY_PROPERTY
{
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
} DEVICE_REGISTRY_PROPERTY;
// ResultLength reports the needed size when the buffer is too small, so a caller can ask first
// with a length of 0, allocate, and ask again.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                               DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                               PVOID PropertyBuffer, PULONG ResultLength);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
// DevInstKeyType selects the device's hardware key or its driver key. The key comes back as a
// handle that the caller closes with ZwClose.
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// Work items.
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE
{
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    MaximumWorkQueue
} WORK_QUEUE_TYPE;
// Belongs to the device given here, which is kept alive while the item is queued. Returns NULL on
// failure, so allocate it early where the queuing code could not cope with that.
NTKERNELAPI PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// Moves work from DISPATCH_LEVEL to a worker thread at PASSIVE_LEVEL. One item must not be queued
// again before its routine has started, so code that can be triggered repeatedly needs a flag of
// its own.
NTKERNELAPI VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                       WORK_QUEUE_TYPE QueueType, PVOID Context);

typedef VOID WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;
typedef struct _WORK_QUEUE_ITEM
{
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    volatile PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;
// Clears only Flink to mark the item as not queued and leaves Blink alone. Item is evaluated three
// times, so it should be a plain pointer expression.
#define ExInitializeWorkItem(Item, Routine, Context)                                                         \
    do                                                                                                       \
    {                                                                                                        \
        (Item)->WorkerRoutine = (Routine);                                                                   \
        (Item)->Parameter = (Context);                                                                       \
        (Item)->List.Flink = NULL;                                                                           \
    } while (0)
// Unlike IoQueueWorkItem it knows no device, so nothing keeps the driver loaded while the routine
// is pending; the driver has to wait for it before unloading.
NTKERNELAPI VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

// Power.
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                              POWER_STATE State);

// ---------------------------------------------------------------------------------------------------------------
// Registry.
#define KEY_QUERY_VALUE (0x0001)
#define KEY_SET_VALUE (0x0002)
#define KEY_CREATE_SUB_KEY (0x0004)
#define KEY_ENUMERATE_SUB_KEYS (0x0008)
#define KEY_NOTIFY (0x0010)
#define KEY_CREATE_LINK (0x0020)
#define KEY_WOW64_32KEY (0x0200)
#define KEY_WOW64_64KEY (0x0100)
// Works out to 0x20019: READ_CONTROL with the query, enumerate and notify bits. SYNCHRONIZE is
// masked out here and in the masks below because keys are not waited on.
#define KEY_READ                                                                                             \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
// Equal to KEY_READ; keys have no separate right for execution.
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
// Works out to 0xF003F: all standard rights without SYNCHRONIZE, and the six key rights from 0x1
// to 0x20. The WOW64 bits select a registry view, are no rights, and are not included.
#define KEY_ALL_ACCESS                                                                                       \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |  \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                        \
     (~SYNCHRONIZE))

#define REG_OPTION_NON_VOLATILE (0x00000000L)
#define REG_OPTION_VOLATILE (0x00000001L)
#define REG_OPTION_CREATE_LINK (0x00000002L)
#define REG_OPTION_BACKUP_RESTORE (0x00000004L)
// Reported through the Disposition argument of ZwCreateKey, so that a caller can write default
// values only when the key is new.
#define REG_CREATED_NEW_KEY (0x00000001L)
#define REG_OPENED_EXISTING_KEY (0x00000002L)

#define REG_NONE (0)
#define REG_SZ (1)
#define REG_EXPAND_SZ (2)
#define REG_BINARY (3)
// The data is a 4-byte number in the processor's own byte order, so it has the same value as the
// little-endian name below.
#define REG_DWORD (4)
#define REG_DWORD_LITTLE_ENDIAN (4)
#define REG_DWORD_BIG_ENDIAN (5)
#define REG_LINK (6)
#define REG_MULTI_SZ (7)
#define REG_RESOURCE_LIST (8)
#define REG_FULL_RESOURCE_DESCRIPTOR (9)
#define REG_RESOURCE_REQUIREMENTS_LIST (10)
#define REG_QWORD (11)
#define REG_QWORD_LITTLE_ENDIAN (11)

typedef enum _KEY_INFORMATION_CLASS
{
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
    KeyCachedInformation,
    KeyFlagsInformation,
    KeyVirtualizationInformation,
    KeyHandleTagsInformation,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    // First character of a name that continues past the structure. NameLength is in bytes and
    // there is no terminator, so a buffer needs offsetof(KEY_BASIC_INFORMATION, Name) + NameLength
    // bytes.
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    // Counted from the start of the structure, since the class text follows a name of varying
    // length.
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

typedef struct _KEY_FULL_INFORMATION
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    // The longest subkey name, in bytes. With it one buffer can be sized for a whole enumeration,
    // as long as no other thread adds a longer name meanwhile.
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef enum _KEY_VALUE_INFORMATION_CLASS
{
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    // Distance in bytes from the start of the structure to the data, which lies after the name.
    // Name cannot be used to find it without this offset.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // The data starts here, 12 bytes into the structure, and DataLength tells how much there is.
    // For a REG_DWORD a buffer of 12 + 4 = 16 bytes is enough. Check Type and DataLength before
    // reading, because a value can have been stored with another type.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// Opens the key if it exists and creates it otherwise, where ZwOpenKey fails for a missing key.
// Disposition, which may be NULL, tells which of the two happened.
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
// A buffer that is too small gives an error status and the needed size in ResultLength. The usual
// pattern is to query, allocate that size and query again, allowing for a value that has grown in
// between.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// DataSize is in bytes and, for string types, includes the terminator; UNICODE_STRING.Length alone
// would leave it out. Failures have to be handled, and KsimRegFailWrites can force them for a
// given value name.
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                      ULONG Type, PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Called with Index 0, 1, 2 and so on until the status says there are no more entries. Deleting
// keys during such a loop shifts the indexes, so delete from the highest index down or always take
// index 0.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                       ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);

// ---------------------------------------------------------------------------------------------------------------
// Files.
#define FILE_READ_DATA (0x0001)
// Shares its bit with FILE_READ_DATA: the same right means listing for a folder and reading for a
// file. The pairs below work the same way.
#define FILE_LIST_DIRECTORY (0x0001)
#define FILE_WRITE_DATA (0x0002)
#define FILE_ADD_FILE (0x0002)
#define FILE_APPEND_DATA (0x0004)
#define FILE_ADD_SUBDIRECTORY (0x0004)
#define FILE_READ_EA (0x0008)
#define FILE_WRITE_EA (0x0010)
#define FILE_EXECUTE (0x0020)
#define FILE_TRAVERSE (0x0020)
#define FILE_DELETE_CHILD (0x0040)
#define FILE_READ_ATTRIBUTES (0x0080)
#define FILE_WRITE_ATTRIBUTES (0x0100)
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
// Works out to 0x120089. It includes SYNCHRONIZE, which a handle needs for the synchronous options
// further down.
#define FILE_GENERIC_READ                                                                                    \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
// Works out to 0x120116. It holds no right to read the data, so a read-modify-write needs
// FILE_GENERIC_READ as well.
#define FILE_GENERIC_WRITE                                                                                   \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA |    \
     SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// The three sharing bits together. A share value of 0 keeps others from opening the file for
// reading, writing or deletion while the handle is open.
#define FILE_SHARE_VALID_FLAGS 0x00000007

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100

#define FILE_SUPERSEDE 0x00000000
// Requires an existing file, whereas FILE_CREATE requires that there is none. The names ending in
// IF accept both cases, and the overwriting ones discard the old contents.
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_MAXIMUM_DISPOSITION 0x00000005

#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
// With this option ZwReadFile and ZwWriteFile return only when the transfer is done, and the file
// keeps a current position, so ByteOffset may be NULL. SYNCHRONIZE must be part of the requested
// access.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_CREATE_TREE_CONNECTION 0x00000080
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100
#define FILE_NO_EA_KNOWLEDGE 0x00000200
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000

// These results appear in IoStatusBlock.Information after ZwCreateFile. They are numbered
// separately from the dispositions: FILE_OVERWRITE is 4 but FILE_OVERWRITTEN is 3.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// This value and the next go into the low part of ByteOffset with the high part set to -1; they
// ask for an append or for the current file position instead of naming an offset.
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe

typedef enum _FILE_INFORMATION_CLASS
{
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation,
    FileBothDirectoryInformation,
    FileBasicInformation,
    FileStandardInformation,
    FileInternalInformation,
    FileEaInformation,
    FileAccessInformation,
    FileNameInformation,
    FileRenameInformation,
    FileLinkInformation,
    FileNamesInformation,
    FileDispositionInformation,
    FilePositionInformation,
    FileFullEaInformation,
    FileModeInformation,
    FileAlignmentInformation,
    FileAllInformation,
    FileAllocationInformation,
    FileEndOfFileInformation,
    // Fixed and not derived from the list above, whose last entry, FileEndOfFileInformation, is
    // 20.
    FileMaximumInformation = 76
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef struct _FILE_BASIC_INFORMATION
{
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    // When basic information is set, a 0 here or in one of the times leaves that item unchanged,
    // so a caller zeroes the structure and fills in only what it wants to alter.
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_STANDARD_INFORMATION
{
    LARGE_INTEGER AllocationSize;
    // The file's length in bytes. AllocationSize is the space reserved for it and can be larger,
    // so buffers are sized from this field. As it is 64 bits wide, check it before narrowing it to
    // the ULONG that ZwReadFile takes.
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION
{
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION
{
    // Setting this truncates or extends the file, and the handle must have been opened for writing
    // data.
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION
{
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

// Runs at PASSIVE_LEVEL, so a DPC has to leave file work to a thread or work item. Paths outside
// the sandbox mapping described in ksim.h are refused. A successful open needs one ZwClose.
NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                     PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                     ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                     ULONG EaLength);
NTSYSAPI NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                   POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                   ULONG ShareAccess, ULONG OpenOptions);
// IoStatusBlock.Information holds the number of bytes read, which can be less than Length near the
// end of the file. A read that starts at or past the end returns an end-of-file status.
NTSYSAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                   PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSYSAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                    PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                             PVOID FileInformation, ULONG Length,
                                             FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS NTAPI ZwDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes);
NTSYSAPI NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);

// ---------------------------------------------------------------------------------------------------------------
// Privileged processor state (modelled per thread) and CPUID with injectable results.
NTKERNELAPI VOID NTAPI __cpuid(int CPUInfo[4], int Function);
// SubLeaf selects a part of leaves that have several, such as the extended features. Overrides
// from ksim.h apply to sub-leaf 0.
NTKERNELAPI VOID NTAPI __cpuidex(int CPUInfo[4], int Function, int SubLeaf);
#ifdef __clang__
// clang keeps __rdtsc as a builtin that cannot be defined: the stand-in's counter takes another name there.
#define __rdtsc KsimReadTimeStampCounter
#endif
NTKERNELAPI ULONGLONG NTAPI __rdtsc(VOID);
NTKERNELAPI ULONG_PTR NTAPI __readcr0(VOID);
// Save the earlier value with __readcr0 and write it back afterwards, so that bits such as TS end
// up as the caller found them.
NTKERNELAPI VOID NTAPI __writecr0(ULONG_PTR Data);
NTKERNELAPI ULONG_PTR NTAPI __readeflags(VOID);
NTKERNELAPI VOID NTAPI __writeeflags(ULONG_PTR Value);
// Does not nest and reports no earlier state. Code that may be called with interrupts already off
// saves the flags with __readeflags and restores them with __writeeflags; an unconditional _enable
// would turn interrupts on too early.
NTKERNELAPI VOID NTAPI _disable(VOID);
NTKERNELAPI VOID NTAPI _enable(VOID);
NTKERNELAPI VOID NTAPI __clts(VOID);         // clears CR0.TS
NTKERNELAPI VOID NTAPI __fxsave(PVOID Area); // 512-byte FXSAVE image, 16-byte aligned
// Area must hold an image written by __fxsave, with the same 16-byte alignment; arbitrary contents
// can fault on reserved control bits.
NTKERNELAPI VOID NTAPI __fxrstor(const VOID* Area);
NTKERNELAPI VOID NTAPI __fnsave(PVOID Area); // 108-byte FNSAVE image; re-initialises the x87 unit
// Brings back the state stored by __fnsave. Since that save leaves the x87 unit re-initialised,
// this is needed even if no floating-point instruction ran in between.
NTKERNELAPI VOID NTAPI __frstor(const VOID* Area);
NTKERNELAPI VOID NTAPI __fninit(VOID);

EXTERN_C_END
