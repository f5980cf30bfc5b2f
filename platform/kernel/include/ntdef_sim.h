// Basic types, status codes and helper macros of the kernel interface.
// Included by ntddk.h; not meant to be included on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
// Gives a single declaration unmangled C linkage, so C and C++ source files agree on its symbol
// name.
#define EXTERN_C extern "C"
// Opens a brace that EXTERN_C_END closes, so the two must be used as a pair. A missing end macro
// surfaces as an unbalanced brace, possibly far from the real spot.
#define EXTERN_C_START                                                                                       \
    extern "C"                                                                                               \
    {
#define EXTERN_C_END }
#else
// C has no language linkage to select, so a plain extern is left and the START and END pair
// vanishes.
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

// ---------------------------------------------------------------------------------------------------------------
// Calling conventions, annotations and declaration helpers (no meaning on this target).
#define NTAPI
#define NTSYSAPI
#define NTSYSCALLAPI
#define NTKERNELAPI
#define NTHALAPI
#define WINAPI
#define APIENTRY
#define CALLBACK
#define FASTCALL
#ifndef __stdcall
#define __stdcall
#endif
#ifndef __cdecl
#define __cdecl
#endif
#ifndef __fastcall
#define __fastcall
#endif
#define STDMETHODCALLTYPE
#define STDMETHODVCALLTYPE
#define STDAPICALLTYPE
#define DECLSPEC_NOVTABLE
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define DECLSPEC_NORETURN __attribute__((noreturn))
// A weak definition lets several source files define the same variable and still link; the linker
// keeps one of them.
#define DECLSPEC_SELECTANY __attribute__((weak))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define DECLSPEC_IMPORT
#define DECLSPEC_EXPORT
// Being static, the function is private to each source file, so a definition in a header causes no
// duplicate symbols. __forceinline below leaves static out, and the user has to add it where
// internal linkage is wanted.
#define FORCEINLINE static inline __attribute__((always_inline))
#define NTAPI_INLINE
#ifndef __forceinline
#define __forceinline inline __attribute__((always_inline))
#endif
#define UNALIGNED
#define RESTRICTED_POINTER
#define POINTER_64
#define POINTER_32

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void

// SAL annotations used by driver code; they carry no meaning here.
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_z_
#define _In_opt_z_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
// The function-like annotations drop their arguments during preprocessing. An argument is
// therefore not evaluated or even looked up, and may name a parameter that is declared later in
// the list.
#define _Out_writes_(x)
#define _Out_writes_opt_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_bytes_opt_(x)
#define _Out_writes_bytes_to_(x, y)
#define _Out_writes_bytes_to_opt_(x, y)
#define _Out_writes_to_(x, y)
#define _In_reads_(x)
#define _In_reads_opt_(x)
#define _In_reads_bytes_(x)
#define _In_reads_bytes_opt_(x)
#define _Inout_updates_(x)
#define _Inout_updates_bytes_(x)
#define _Field_size_(x)
#define _Field_size_bytes_(x)
#define _Field_size_bytes_part_(x, y)
#define _Ret_maybenull_
#define _Ret_notnull_
#define _Post_invalid_
#define _Post_writable_byte_size_(x)
#define _Must_inspect_result_
#define _Success_(x)
#define _Check_return_
#define _Use_decl_annotations_
#define _Function_class_(x)
#define _Dispatch_type_(x)
// IRQL and lock annotations expand to nothing, so a call made at the wrong level or without the
// lock still compiles. Keeping to them is up to the caller.
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(a, b)
#define _IRQL_restores_global_(a, b)
#define _IRQL_requires_same_
#define _IRQL_always_function_min_(x)
#define _IRQL_always_function_max_(x)
#define _Requires_lock_held_(x)
#define _Requires_lock_not_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Acquires_exclusive_lock_(x)
#define _Releases_exclusive_lock_(x)
#define _When_(a, b)
#define _At_(a, b)
#define _Kernel_float_saved_
#define _Kernel_float_restored_
#define _Kernel_float_used_
#define _Kernel_requires_resource_held_(x)
#define _Kernel_clear_do_init_(x)
// Expands to nothing, so x is not evaluated. An expression with a needed side effect must not be
// placed here.
#define _Analysis_assume_(x)
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Post_ptr_invalid_
#define _Pre_notnull_
#define _Printf_format_string_
#define _Null_terminated_
#define _Reserved_
#define _Notliteral_
#define _Literal_
#define _Strict_type_match_
#define __drv_aliasesMem
#define __drv_allocatesMem(x)
#define __drv_freesMem(x)
#define __drv_maxIRQL(x)
#define __drv_dispatchType(x)
#define __drv_when(a, b)
#define __drv_strictTypeMatch(x)

// The cast to void counts as a use and silences the unused warning. P must still be a name in
// scope.
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_LOCAL_VARIABLE(V) ((void)(V))

// ---------------------------------------------------------------------------------------------------------------
// Basic types. LONG and ULONG are 32 bits wide as on the platform; pointers are native.
typedef void* PVOID;
typedef const void* PCVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// Plain char may be signed or unsigned depending on the target. Use SCHAR or UCHAR where the sign
// matters, for example before widening or comparing with 0x80.
typedef char CHAR;
typedef signed char SCHAR;
typedef unsigned char UCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
// Built on int32_t rather than long, because long is 64 bits on many non-Windows targets. That
// would change structure layouts and stop status codes such as 0xC0000001 from turning negative.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int8_t INT8;
typedef uint8_t UINT8;
// The _PTR types are integers as wide as a pointer. Address arithmetic has to go through them,
// since a cast to ULONG would drop the upper half of a 64-bit address.
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef uint64_t DWORD64;
typedef uint64_t DWORDLONG;
// One byte wide, while BOOL below is an int, so the two are not interchangeable in structures or
// through pointers. Storing a wider value keeps only its low byte: 0x100 becomes 0, which reads as
// FALSE.
typedef UCHAR BOOLEAN;
typedef int BOOL;
typedef UCHAR BYTE;
typedef USHORT WORD;
typedef ULONG DWORD;
typedef ULONG_PTR DWORD_PTR;
typedef float FLOAT;
typedef double DOUBLE;
typedef char CCHAR;
typedef short CSHORT;
typedef ULONG CLONG;
typedef LONG HRESULT;
// The same underlying type as HRESULT, so the compiler does not notice when the two are mixed and
// an overload cannot tell them apart.
typedef LONG NTSTATUS;
// An untyped pointer: any object pointer converts to it without a cast, so passing the wrong kind
// of handle compiles.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
// A processor mask with one bit per processor, so its pointer width limits how many processors one
// value can describe.
typedef ULONG_PTR KAFFINITY;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef CHAR* PCH;
typedef const CHAR* PCCH;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSZ;
typedef BOOLEAN* PBOOLEAN;
typedef BOOL* PBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef LONG64* PLONG64;
typedef ULONG64* PULONG64;
typedef ULONG_PTR* PULONG_PTR;
typedef LONG_PTR* PLONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef INT* PINT;
typedef UINT* PUINT;
typedef FLOAT* PFLOAT;
typedef DOUBLE* PDOUBLE;
typedef KAFFINITY* PKAFFINITY;
typedef NTSTATUS* PNTSTATUS;

// WCHAR is a 16-bit UTF-16 unit as on the platform: write wide literals as u"..." here.
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
// In C this is the same type as USHORT. In C++ char16_t is a type of its own, so overloads can
// tell a character from a number.
typedef uint16_t WCHAR;
#endif
// These pointers do not fit the wcs functions of the C library, which take wchar_t; char16_t and
// wchar_t are different types even where their sizes match.
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef const WCHAR* PCWCH;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef PWSTR* PPWSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

// These limits are bit patterns, not negative numbers: 0x80 is the int 128, and MINLONG is an
// unsigned constant. Cast to the signed type before comparing, for example (SCHAR)MINCHAR for
// -128.
#define MINCHAR 0x80
#define MAXCHAR 0x7f
#define MINSHORT 0x8000
#define MAXSHORT 0x7fff
#define MINLONG 0x80000000
#define MAXLONG 0x7fffffff
#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffu
#define MAXLONGLONG 0x7fffffffffffffffll
#define MAXULONGLONG 0xffffffffffffffffull
// Inverting a zero of the target type sets every bit whatever the pointer width, so the same text
// serves 32-bit and 64-bit builds.
#define MAXULONG_PTR (~(ULONG_PTR)0)
// The shift is done on the unsigned value, so a zero enters at the top and the result is the
// largest positive number. Shifting a signed -1 would normally leave -1.
#define MAXLONG_PTR ((LONG_PTR)(MAXULONG_PTR >> 1))
#define MAXSIZE_T (~(SIZE_T)0)
#define MAXUINT ((UINT) ~((UINT)0))
#define MAXINT ((INT)(MAXUINT >> 1))
#define MAXDWORD 0xffffffffu
#define MAXWORD 0xffff
#define MAXBYTE 0xff

// The anonymous struct, u and QuadPart share the same eight bytes, so writing one changes the
// others. With LowPart first, the halves match QuadPart on a little-endian target: QuadPart
// 0x100000002 gives HighPart 1 and LowPart 2. When filling the halves, set both, or stale bits
// remain in the other.
typedef union _LARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        // Signed, because it carries the sign of the whole value: a QuadPart of -1 reads as
        // HighPart -1 and LowPart 0xFFFFFFFF.
        LONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        // Unsigned here, unlike in LARGE_INTEGER, so the top bit is part of the magnitude.
        ULONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Shares the signed layout, so an address with bit 63 set compares as negative through QuadPart.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// The result is signed. Mixed with a size_t it is converted to unsigned, so a subtraction that
// should go below zero wraps instead.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define UFIELD_OFFSET(type, field) ((ULONG)offsetof(type, field))
// The null pointer is not dereferenced, because sizeof only looks at the type of its operand.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Gives the size a structure needs for the field to be fully present, useful for checking
// versioned structures. For GUID and Data3 it is 6 + 2 = 8.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
// Needs a real array. An array parameter has decayed to a pointer, and the division would then
// give pointer size over element size instead of the count.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF_V1(a) RTL_NUMBER_OF(a)
#define RTL_NUMBER_OF_V2(a) RTL_NUMBER_OF(a)
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define _ARRAYSIZE(a) RTL_NUMBER_OF(a)
// Steps back from a field to the structure holding it; the PCHAR cast makes the subtraction count
// bytes. The address must point at exactly that field inside a real object. Test for null
// beforehand, since a null address gives a null result only when the offset is 0.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define TYPE_ALIGNMENT(t) alignof(t)
// The condition is turned into text for the error message. A condition with a comma outside
// parentheses would be split into two macro arguments, so wrap it in parentheses.
#define C_ASSERT(e) static_assert(e, #e)
// Clears the low bits, which works only for an alignment that is a power of two: 0x1234 by 16
// gives 0x1230. The alignment is widened before the inversion so that the mask covers the upper
// half of a 64-bit value.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment)-1))
// Adds alignment - 1 and rounds down: 13 by 8 gives 20, then 16, while 16 stays 16. A length
// within alignment - 1 of the maximum wraps round to a small value, so bound untrusted lengths
// first.
#define ALIGN_UP_BY(length, alignment) (ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment)-1), alignment))
#define ALIGN_DOWN_POINTER_BY(address, alignment)                                                            \
    ((PVOID)((ULONG_PTR)(address) & ~((ULONG_PTR)(alignment)-1)))
#define ALIGN_UP_POINTER_BY(address, alignment)                                                              \
    (ALIGN_DOWN_POINTER_BY(((ULONG_PTR)(address) + (alignment)-1), alignment))
// Yields the masked bits, not 0 or 1. Storing the result in a BOOLEAN loses flags above bit 7, so
// use BooleanFlagOn there: 0x100 would be cut to 0.
#define FlagOn(_F, _SF) ((_F) & (_SF))
#define BooleanFlagOn(F, SF) ((BOOLEAN)(((F) & (SF)) != 0))
#define SetFlag(_F, _SF) ((_F) |= (_SF))
#define ClearFlag(_F, _SF) ((_F) &= ~(_SF))
// The first argument is the low half: MAKELONG(0x1234, 0x5678) is 0x56781234. The upper half is
// widened to an unsigned DWORD before the shift, which keeps it from overflowing a signed int.
#define MAKELONG(a, b)                                                                                       \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
// Low byte first as well: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b)                                                                                       \
    ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Takes bits 16 to 31 only, so the upper half of a 64-bit value is ignored.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))

// Must stay a power of two and equal 1 << PAGE_SHIFT, because the macros below mix masks and
// shifts. Its signed int type matters too: ~(PAGE_SIZE - 1) is negative and sign-extends to a full
// pointer-wide mask, while an unsigned 32-bit constant would clear the upper half of addresses.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
// 0x1001 becomes 0x2000, and 0 stays 0. A size within a page of the maximum wraps, unlike in
// BYTES_TO_PAGES.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
// Counts whole pages and adds one for a remainder: 0x1001 gives 1 + 1 = 2, and 0 gives 0. Nothing
// is added to Size itself, so it cannot wrap, but Size is evaluated twice.
#define BYTES_TO_PAGES(Size) (((Size) >> PAGE_SHIFT) + (((Size) & (PAGE_SIZE - 1)) != 0))
// Counts the pages a range touches, which depends on where it starts. Two bytes at 0x1FFF give 0 +
// ((0xFFF + 2 + 0xFFF) >> 12) = 2, although they would fit in one page.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                             \
    ((ULONG)((((ULONG_PTR)(Size)) >> PAGE_SHIFT) +                                                           \
             ((BYTE_OFFSET(Va) + BYTE_OFFSET(Size) + PAGE_SIZE - 1) >> PAGE_SHIFT)))

// ---------------------------------------------------------------------------------------------------------------
// NTSTATUS codes.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The severity sits in the top two bits. The cast to ULONG makes the shift bring in zeros; a
// negative status shifted as signed would not compare equal to 2 or 3 in the tests below.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
// Warnings have the sign bit set, so NT_SUCCESS is false for them as well. Code that accepts a
// warning such as STATUS_BUFFER_OVERFLOW must check for it separately.
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// The cast to the 32-bit NTSTATUS is what makes codes from 0x80000000 up negative. With a 64-bit
// long the bare constant would be positive and would not equal a stored status.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Equal to STATUS_SUCCESS, so the two cannot both be case labels in one switch. For a wait on
// several objects, the status minus this value is the index of the satisfied object.
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_WAIT_2 ((NTSTATUS)0x00000002L)
#define STATUS_WAIT_3 ((NTSTATUS)0x00000003L)
#define STATUS_WAIT_63 ((NTSTATUS)0x0000003FL)
#define STATUS_ABANDONED ((NTSTATUS)0x00000080L)
// Abandoned waits use their own range: index 63 is 0x80 + 63 = 0xBF. They pass NT_SUCCESS, though
// the previous owner ended without releasing the mutex and the data it guards may be inconsistent.
#define STATUS_ABANDONED_WAIT_0 ((NTSTATUS)0x00000080L)
#define STATUS_ABANDONED_WAIT_63 ((NTSTATUS)0x000000BFL)
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_KERNEL_APC ((NTSTATUS)0x00000100L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
// Passes NT_SUCCESS, so a wait with a timeout has to compare with this code explicitly before
// assuming the object was signaled.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// Also passes NT_SUCCESS, but the operation has not finished; its output must not be used until
// completion is reported.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_REPARSE ((NTSTATUS)0x00000104L)
#define STATUS_MORE_ENTRIES ((NTSTATUS)0x00000105L)
// A success code too: adjusting privileges may return it when some were not granted, so NT_SUCCESS
// alone does not prove that they were.
#define STATUS_NOT_ALL_ASSIGNED ((NTSTATUS)0x00000106L)
#define STATUS_SOME_NOT_MAPPED ((NTSTATUS)0x00000107L)
#define STATUS_BUFFER_ALL_ZEROS ((NTSTATUS)0x00000117L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
#define STATUS_THREAD_WAS_SUSPENDED ((NTSTATUS)0x40000001L)
#define STATUS_GUARD_PAGE_VIOLATION ((NTSTATUS)0x80000001L)
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002L)
#define STATUS_BREAKPOINT ((NTSTATUS)0x80000003L)
#define STATUS_SINGLE_STEP ((NTSTATUS)0x80000004L)
// A warning meaning that the data was cut to fit the buffer. STATUS_BUFFER_TOO_SMALL further down
// is an error instead.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_NO_MORE_EAS ((NTSTATUS)0x80000012L)
// The usual end of an enumeration. As a warning it fails NT_SUCCESS, so loops should tell it apart
// from real errors.
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_IN_PAGE_ERROR ((NTSTATUS)0xC0000006L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEDIA_IN_DEVICE ((NTSTATUS)0xC0000013L)
// Returned from an I/O completion routine, it stops completion of the request at that point, and
// the driver then has to resume or free it.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ILLEGAL_INSTRUCTION ((NTSTATUS)0xC000001DL)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_INVALID_PARAMETER_MIX ((NTSTATUS)0xC0000030L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_PORT_DISCONNECTED ((NTSTATUS)0xC0000037L)
#define STATUS_OBJECT_PATH_INVALID ((NTSTATUS)0xC0000039L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD ((NTSTATUS)0xC000003BL)
#define STATUS_DATA_OVERRUN ((NTSTATUS)0xC000003CL)
#define STATUS_DATA_LATE_ERROR ((NTSTATUS)0xC000003DL)
#define STATUS_DATA_ERROR ((NTSTATUS)0xC000003EL)
#define STATUS_CRC_ERROR ((NTSTATUS)0xC000003FL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_QUOTA_EXCEEDED ((NTSTATUS)0xC0000044L)
#define STATUS_MUTANT_NOT_OWNED ((NTSTATUS)0xC0000046L)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED ((NTSTATUS)0xC0000047L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_PRIVILEGE_NOT_HELD ((NTSTATUS)0xC0000061L)
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#define STATUS_INTEGER_OVERFLOW ((NTSTATUS)0xC0000095L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_POWER_FAILURE ((NTSTATUS)0xC000009EL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_USER_BUFFER ((NTSTATUS)0xC00000E8L)
#define STATUS_UNEXPECTED_IO_ERROR ((NTSTATUS)0xC00000E9L)
// The numbered variants are consecutive, with parameter 1 at 0xEF and parameter 4 at 0xF2.
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_INVALID_PARAMETER_3 ((NTSTATUS)0xC00000F1L)
#define STATUS_INVALID_PARAMETER_4 ((NTSTATUS)0xC00000F2L)
#define STATUS_NOT_A_DIRECTORY ((NTSTATUS)0xC0000103L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_CANNOT_DELETE ((NTSTATUS)0xC0000121L)
#define STATUS_INVALID_ADDRESS ((NTSTATUS)0xC0000141L)
#define STATUS_ILLEGAL_FLOAT_CONTEXT ((NTSTATUS)0xC000014AL)
#define STATUS_INVALID_BLOCK_LENGTH ((NTSTATUS)0xC0000173L)
#define STATUS_KEY_DELETED ((NTSTATUS)0xC000017CL)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define STATUS_DEVICE_PROTOCOL_ERROR ((NTSTATUS)0xC0000186L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_REQUEST_ABORTED ((NTSTATUS)0xC0000240L)
#define STATUS_TIMER_RESOLUTION_NOT_SET ((NTSTATUS)0xC0000245L)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_DEVICE_ENUMERATION_ERROR ((NTSTATUS)0xC0000366L)

// ---------------------------------------------------------------------------------------------------------------
// HRESULT codes.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Only the sign bit decides, so S_FALSE, which is 1, counts as success. Comparing with S_OK
// instead would treat it as a failure.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// The parts are combined without masking, so a code above 0xFFFF would spill into the facility.
// MAKE_HRESULT(1, 7, 5) gives 0x80070005, the value of E_ACCESSDENIED. Shifting as ULONG keeps the
// severity bit clear of signed overflow.
#define MAKE_HRESULT(sev, fac, code)                                                                         \
    ((HRESULT)(((ULONG)(sev) << 31) | ((ULONG)(fac) << 16) | ((ULONG)(code))))
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
// The mask also removes the copies of the sign bit that the right shift of a negative value brings
// in: 0x80070005 gives 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define FACILITY_WIN32 7
// Zero stays S_OK, and a value that is already a negative HRESULT passes through unchanged, so
// converting twice does no harm. Error 5 becomes 0x80070005. The argument is evaluated more than
// once, so pass a variable rather than a call.
#define HRESULT_FROM_WIN32(x)                                                                                \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_PENDING ((HRESULT)0x8000000AL)

// ---------------------------------------------------------------------------------------------------------------
// GUIDs.
typedef struct _GUID
{
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    // Stored as plain bytes, whereas the three fields before it are integers in native byte order.
    // A GUID read from big-endian data needs those three swapped but not this one.
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID* PCGUID;
// IID, CLSID and FMTID are other names for the same type, so the comparisons below accept any of
// them and the compiler does not catch a mix-up.
typedef GUID IID;
typedef IID* LPIID;
typedef GUID CLSID;
typedef CLSID* LPCLSID;
typedef GUID FMTID;
#ifdef __cplusplus
// A reference in C++ but a pointer in C: callers pass the GUID itself here and its address there.
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const FMTID& REFFMTID;
#else
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
typedef const FMTID* REFFMTID;
#endif
// The fields add up to 4 + 2 + 2 + 8 = 16, so there is no padding. The memcmp comparisons rely on
// this, since padding bytes could differ between equal GUIDs.
C_ASSERT(sizeof(GUID) == 16);

// DEFINE_GUID defines the GUID once for the whole program (an inline variable).
#ifdef __cplusplus
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                         \
    extern "C++" inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
// In C each source file that includes the definition gets its own copy, so GUIDs have to be
// compared by content, not by address.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                         \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

#ifdef __cplusplus
// Compares all 16 bytes, so two separate copies of a GUID are equal. Inline, so that the header
// can be included in many source files without duplicate definitions.
inline BOOLEAN IsEqualGUID(REFGUID a, REFGUID b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(REFGUID a, REFGUID b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(REFGUID a, REFGUID b)
{
    return !(a == b);
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
#define InlineIsEqualGUID(a, b) IsEqualGUID(a, b)
#else
// The C form takes pointers, matching REFGUID in that language, and both must be valid.
#define IsEqualGUID(a, b) (memcmp((a), (b), sizeof(GUID)) == 0)
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#endif

// In C++ the macro names its linkage itself, so it can also be used inside an EXTERN_C_START
// block.
DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// ---------------------------------------------------------------------------------------------------------------
// COM-style interfaces.
#ifdef __cplusplus
#define interface struct
// Goes after the parameter list and makes the method pure virtual, so a class can be instantiated
// only once it implements each such method.
#define PURE = 0
#define THIS_
// Fills the parameter list of a method without arguments, while THIS_ stands before real ones and
// expands to nothing because C++ passes the object implicitly.
#define THIS void
#define DECLARE_INTERFACE(iface) interface DECLSPEC_NOVTABLE iface
// Derives publicly from the base, so its methods come first in the vtable and a pointer to the new
// interface converts to the base.
#define DECLARE_INTERFACE_(iface, baseiface) interface DECLSPEC_NOVTABLE iface : public baseiface
// The name goes in its own parentheses, followed by the parameters: STDMETHOD(Open)(THIS_ ULONG
// Mode) PURE becomes virtual HRESULT Open(ULONG Mode) = 0.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODV(method) virtual HRESULT STDMETHODVCALLTYPE method
#define STDMETHODV_(type, method) virtual type STDMETHODVCALLTYPE method
// Leaves out virtual, which is not allowed on a definition outside the class; the IMP macros are
// meant for such definitions.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHODIMPV HRESULT STDMETHODVCALLTYPE
#define STDMETHODIMPV_(type) type STDMETHODVCALLTYPE
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE

// The kernel's IUnknown: QueryInterface returns an NTSTATUS.
DECLARE_INTERFACE(IUnknown)
{
    // Test the result with NT_SUCCESS. By the COM rules a returned interface already carries a
    // reference, which the caller must give back with Release.
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    // Declaration order sets the vtable slots, so these three methods must keep their order and
    // new ones belong in derived interfaces. Binaries built against another order would call the
    // wrong method.
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    // Objects are given up through this call and not with delete: the interface has no virtual
    // destructor, so deleting through an IUnknown pointer would be undefined. After giving up its
    // reference, the caller must not use the pointer again.
    STDMETHOD_(ULONG, Release)(THIS) PURE;
};
typedef IUnknown* PUNKNOWN;
typedef IUnknown* LPUNKNOWN;

#endif
