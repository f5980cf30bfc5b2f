// Object headers, reference counts, handle tables, processes and user-mode event handles.
#include "internal.h"

#include <cstdlib>
#include <new>

using namespace ksim;

namespace ksim
{
// A type's identity is its address: headers store a pointer to one of these and checks compare
// pointers. The name serves only messages and reports.
ObjectType g_EventType{"Event"}, g_SemaphoreType{"Semaphore"}, g_ThreadType{"Thread"},
    g_ProcessType{"Process"}, g_FileType{"File"}, g_DeviceType{"Device"}, g_DriverType{"Driver"},
    g_KeyType{"Key"};
}

namespace
{
// These variables supply the extra level of indirection the exported names need. Drivers pass
// *ExEventObjectType, which is &g_EventType under an opaque type, and the reference functions cast
// it back to compare with the header.
POBJECT_TYPE g_eventTypePtr = (POBJECT_TYPE)&g_EventType;
POBJECT_TYPE g_semaphoreTypePtr = (POBJECT_TYPE)&g_SemaphoreType;
POBJECT_TYPE g_threadTypePtr = (POBJECT_TYPE)&g_ThreadType;
POBJECT_TYPE g_processTypePtr = (POBJECT_TYPE)&g_ProcessType;
POBJECT_TYPE g_fileTypePtr = (POBJECT_TYPE)&g_FileType;
POBJECT_TYPE g_deviceTypePtr = (POBJECT_TYPE)&g_DeviceType;
POBJECT_TYPE g_driverTypePtr = (POBJECT_TYPE)&g_DriverType;
POBJECT_TYPE g_keyTypePtr = (POBJECT_TYPE)&g_KeyType;

constexpr size_t kHeaderSpace = 64; // keeps bodies 64-byte aligned after the header

// An entry owns one reference on its object if the object has a header. Whoever erases an entry
// must drop that reference, as ZwClose and KsimDeleteUserProcess do.
struct HandleEntry
{
    void* Object;
    ACCESS_MASK Access;
    PEPROCESS Process; // null for kernel handles
};
// Guards the handle map, both handle counters and g_nextPid. It is not recursive, and dropping a
// last reference runs a Destroy callback, so references are dropped only after it is released.
std::mutex g_handleLock;
std::map<ULONG_PTR, HandleEntry> g_handles;
ULONG_PTR g_nextUserHandle = 4;
ULONG_PTR g_nextKernelHandle = 4;
// All of these high bits must be set for a value to count as a kernel handle. The first user
// handle is 4 and the first kernel handle is 0xFFFFFFFF80000004, so both kinds share one map
// without colliding.
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ull;
ULONG g_nextPid = 1000;

// The KEVENT is the first member, so the object body's address is also the event's address.
// ZwSetEvent and KsimEventFromHandle cast on that basis, and nothing may be placed before it.
struct UserEvent
{
    KEVENT Event;
};
} // namespace

extern "C"
{
    POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;
}
extern "C"
{
    POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePtr;
}
extern "C"
{
    POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
}
extern "C"
{
    POBJECT_TYPE* PsProcessType = &g_processTypePtr;
}
extern "C"
{
    POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;
}
extern "C"
{
    POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePtr;
}
extern "C"
{
    POBJECT_TYPE* IoDriverObjectType = &g_driverTypePtr;
}
extern "C"
{
    POBJECT_TYPE* CmKeyObjectType = &g_keyTypePtr;
}

namespace ksim
{
namespace
{
// A plain statistic that orders no other memory access, hence the relaxed operations.
std::atomic<long> g_liveObjects{0};
}

// Returns the body address with one reference, which belongs to the caller. The body's memory is
// neither zeroed nor constructed here. Destroy may be null when the body needs no teardown.
void* ObAllocate(ObjectType* Type, size_t BodySize, size_t BodyAlign, void (*Destroy)(void* Body))
{
    static_assert(sizeof(ObjectHeader) <= kHeaderSpace, "object header too large");
    char* raw = static_cast<char*>(::operator new(kHeaderSpace + BodySize, std::align_val_t(64)));
    // The header ends exactly where the body begins, so ObHeader finds it by subtracting its size.
    // A 40-byte header, for instance, would start at raw + 24. Raw is stored because the block
    // itself must be freed from its start.
    auto* h = new (raw + kHeaderSpace - sizeof(ObjectHeader)) ObjectHeader();
    h->Magic = kObjectMagic;
    h->References = 1;
    h->Type = Type;
    h->Destroy = Destroy;
    h->Raw = raw;
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
    return raw + kHeaderSpace;
}

extern "C" ULONG KsimLiveObjectCount(VOID)
{
    return ULONG(g_liveObjects.load(std::memory_order_relaxed));
}

// Returns null for a null pointer, a misaligned one or one without the magic word, and callers use
// that as the test for being an object. The memory just before an aligned pointer is read, so it
// must be mapped.
ObjectHeader* ObHeader(const void* Body)
{
    if (Body == nullptr)
        return nullptr;
    // Only pointers the stand-in handed out carry a header; the magic word tells.
    auto* h = reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(Body)) -
                                              sizeof(ObjectHeader));
    // Bodies start on 64-byte boundaries, so other addresses are rejected before the magic word is
    // read.
    if (((ULONG_PTR)Body & 63) != 0)
        return nullptr;
    if (h->Magic != kObjectMagic)
        return nullptr;
    return h;
}

// Adds a reference for the handle and leaves the caller's own in place, so a creator that keeps no
// pointer must still drop its reference. Something without a header can be stored too, but then no
// reference is counted.
HANDLE HandleInsert(void* Object, ACCESS_MASK Access, bool KernelHandle)
{
    ObjectHeader* h = ObHeader(Object);
    if (h)
        h->References++;
    std::lock_guard<std::mutex> lk(g_handleLock);
    ULONG_PTR v;
    PEPROCESS proc = nullptr;
    if (KernelHandle)
    {
        v = kKernelHandleBit | g_nextKernelHandle;
        g_nextKernelHandle += 4;
    }
    else
    {
        v = g_nextUserHandle;
        g_nextUserHandle += 4;
        // PsGetCurrentProcess runs with g_handleLock held, here and in LookupHandle and ZwClose,
        // so it must not take that lock.
        proc = PsGetCurrentProcess();
    }
    g_handles[v] = HandleEntry{Object, Access, proc};
    return (HANDLE)v;
}

// Numbering starts over, so a handle value kept from before may name a new entry afterwards. The
// abandoned objects stay in g_liveObjects, because only ObfDereferenceObject lowers that count.
void HandleTableReset()
{
    std::lock_guard<std::mutex> lk(g_handleLock);
    g_handles.clear(); // objects of the old generation are abandoned, not destroyed
    g_nextUserHandle = 4;
    g_nextKernelHandle = 4;
    g_nextPid = 1000;
}

// Builds text such as "2 Event, 1 File", sorted by type name through the map, or an empty string
// if nothing is open. It covers kernel handles and those of the system process, leaving out the
// handle given in Except.
std::string OpenHandleReport(HANDLE Except)
{
    std::map<std::string, int> byType;
    {
        std::lock_guard<std::mutex> lk(g_handleLock);
        for (auto& kv : g_handles)
        {
            if ((HANDLE)kv.first == Except)
                continue;
            if (kv.second.Process != nullptr && kv.second.Process != SystemProcess())
                continue; // user processes close theirs when they end
            ObjectHeader* h = ObHeader(kv.second.Object);
            // A stored object without a valid header is counted under "?".
            byType[h ? h->Type->Name : "?"]++;
        }
    }
    std::string out;
    for (auto& kv : byType)
        out += (out.empty() ? "" : ", ") + std::to_string(kv.second) + " " + kv.first;
    return out;
}

// Passing null counts the kernel handles, as those entries have no process.
ULONG HandleCountFor(PEPROCESS Process)
{
    std::lock_guard<std::mutex> lk(g_handleLock);
    ULONG n = 0;
    for (auto& kv : g_handles)
        if (kv.second.Process == Process)
            ++n;
    return n;
}
} // namespace ksim

namespace
{
// Generic rights of the object types the stand-in hands out by handle.
ACCESS_MASK MapGeneric(ObjectType* type, ACCESS_MASK a)
{
    // With the standard values this is 0x1FFFFF: the required standard rights, SYNCHRONIZE and all
    // 16 type-specific bits.
    ACCESS_MASK all = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;
    // Generic bits are removed and replaced by concrete ones, while specific rights pass through.
    // For an event GENERIC_WRITE becomes 0x20002, that is READ_CONTROL and EVENT_MODIFY_STATE.
    // Stored and requested rights can then be compared bit by bit.
    ACCESS_MASK out = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (a & GENERIC_ALL)
        out |= all;
    if (type == &g_EventType)
    {
        if (a & GENERIC_READ)
            out |= READ_CONTROL | EVENT_QUERY_STATE;
        if (a & GENERIC_WRITE)
            out |= READ_CONTROL | EVENT_MODIFY_STATE;
        if (a & GENERIC_EXECUTE)
            out |= READ_CONTROL | SYNCHRONIZE;
    }
    else
    {
        // For types other than events, any single generic right maps to the full set.
        if (a & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE))
            out |= all;
    }
    return out;
}

// Copies the entry without adding a reference, and leaves *out untouched on failure. A kernel
// handle works in every process but only for kernel-mode callers; a user handle works only in the
// process that made it, in either mode.
NTSTATUS LookupHandle(HANDLE Handle, KPROCESSOR_MODE Mode, HandleEntry* out)
{
    ULONG_PTR v = (ULONG_PTR)Handle;
    std::lock_guard<std::mutex> lk(g_handleLock);
    auto it = g_handles.find(v);
    if (it == g_handles.end())
        return STATUS_INVALID_HANDLE;
    bool kernel = (v & kKernelHandleBit) == kKernelHandleBit;
    if (kernel && Mode == UserMode)
        return STATUS_INVALID_HANDLE; // kernel handles are out of reach of user-mode callers
    if (!kernel && it->second.Process != PsGetCurrentProcess())
        return STATUS_INVALID_HANDLE; // a handle of another process
    *out = it->second;
    return STATUS_SUCCESS;
}
} // namespace

extern "C" NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                    PVOID* Object,
                                                    POBJECT_HANDLE_INFORMATION HandleInformation)
{
    Context& c = Cur();
    if (c.Irql > APC_LEVEL)
        Violation("ObReferenceObjectByHandle at IRQL %u", c.Irql);
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    void* obj = nullptr;
    ACCESS_MASK granted = 0;
    // This pseudo handle is not in the table and must be tested before the lookup, which would
    // reject it. It names the calling thread with full access.
    if (Handle == NtCurrentThread())
    {
        obj = c.Thread;
        granted = THREAD_ALL_ACCESS;
    }
    else if (Handle == NtCurrentProcess())
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    else
    {
        HandleEntry e;
        NTSTATUS st = LookupHandle(Handle, AccessMode, &e);
        if (!NT_SUCCESS(st))
            return st;
        obj = e.Object;
        granted = e.Access;
    }
    ObjectHeader* h = ObHeader(obj);
    if (h == nullptr)
        return STATUS_INVALID_HANDLE;
    if (ObjectType && reinterpret_cast<ksim::ObjectType*>(ObjectType) != h->Type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Rights are checked only for user-mode callers; with KernelMode, DesiredAccess has no effect.
    // A handle granted only EVENT_QUERY_STATE (1) fails a request for EVENT_MODIFY_STATE (2),
    // since 1 & 2 is not 2.
    if (AccessMode == UserMode)
    {
        ACCESS_MASK want = MapGeneric(h->Type, DesiredAccess);
        if ((granted & want) != want)
            return STATUS_ACCESS_DENIED;
    }
    // The reference is added only after all checks pass, so a caller must dereference on success
    // and must not on failure, where *Object is null.
    h->References++;
    *Object = obj;
    if (HandleInformation)
    {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

// DesiredAccess and AccessMode are not examined. A pointer that is no object raises a violation,
// but a wrong type is just a returned status with no reference added.
extern "C" NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode)
{
    ObjectHeader* h = ObHeader(Object);
    if (h == nullptr)
    {
        Violation("ObReferenceObjectByPointer on %p, which is no object", Object);
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectType && reinterpret_cast<ksim::ObjectType*>(ObjectType) != h->Type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    h->References++;
    return STATUS_SUCCESS;
}

extern "C" LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    ObjectHeader* h = ObHeader(Object);
    if (h == nullptr)
    {
        Violation("ObReferenceObject on %p, which is no object", Object);
        return 0;
    }
    long prev = h->References.fetch_add(1);
    // A previous count of zero or less means the last reference was already dropped, so the object
    // cannot be revived by taking a new one.
    if (prev <= 0)
        Violation("ObReferenceObject on a deleted %s object", h->Type->Name);
    return prev + 1;
}

extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    ObjectHeader* h = ObHeader(Object);
    if (h == nullptr)
    {
        Violation("ObDereferenceObject on %p, which is no object", Object);
        return 0;
    }
    // fetch_sub returns the old count, so exactly one caller sees the change from 1 to 0 and does
    // the teardown.
    long now = h->References.fetch_sub(1) - 1;
    if (now < 0)
    {
        Violation("ObDereferenceObject below zero on a %s object", h->Type->Name);
        return 0;
    }
    if (now == 0)
    {
        // Saved first, because the header that holds it is destroyed before the block is freed.
        void* raw = h->Raw;
        // Clearing the magic word before Destroy makes ObHeader return null for this body from
        // here on. A Destroy callback therefore cannot reference or dereference its own object
        // without raising a violation.
        h->Magic = 0;
        if (h->Destroy)
            h->Destroy(Object);
        h->~ObjectHeader();
        ::operator delete(raw, std::align_val_t(64));
        g_liveObjects.fetch_sub(1, std::memory_order_relaxed);
    }
    return now;
}

// Nothing is deferred: if this was the last reference, Destroy runs on the calling thread before
// the function returns.
extern "C" VOID NTAPI ObDereferenceObjectDeferDelete(PVOID Object)
{
    ObfDereferenceObject(Object);
}

void KsimCloseFileObject(void* Object); // files.cpp
void KsimCloseKeyObject(void* Object);  // registry.cpp

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    Context& c = Cur();
    if (c.Irql > PASSIVE_LEVEL)
        Violation("ZwClose at IRQL %u", c.Irql);
    // The entry is copied and erased in one locked step, so of two closes of the same handle only
    // one finds it and the other gets STATUS_INVALID_HANDLE. The remaining work runs unlocked
    // because it may call Destroy.
    HandleEntry e;
    {
        std::lock_guard<std::mutex> lk(g_handleLock);
        auto it = g_handles.find((ULONG_PTR)Handle);
        if (it == g_handles.end())
            return STATUS_INVALID_HANDLE;
        bool kernel = ((ULONG_PTR)Handle & kKernelHandleBit) == kKernelHandleBit;
        if (!kernel && it->second.Process != PsGetCurrentProcess())
            return STATUS_INVALID_HANDLE;
        e = it->second;
        g_handles.erase(it);
    }
    // The file and key hooks run while the handle's reference still keeps the object alive, so
    // they must come before the dereference.
    ObjectHeader* h = ObHeader(e.Object);
    if (h && h->Type == &g_FileType)
        KsimCloseFileObject(e.Object);
    if (h && h->Type == &g_KeyType)
        KsimCloseKeyObject(e.Object);
    if (h)
        ObfDereferenceObject(e.Object);
    return STATUS_SUCCESS;
}

namespace
{
HANDLE CreateEventHandle(EVENT_TYPE Type, BOOLEAN InitialState, ACCESS_MASK Access, bool kernel)
{
    auto* ev = ObCreate<UserEvent>(&g_EventType, ObDestroyAs<UserEvent>);
    KeInitializeEvent(&ev->Event, Type, InitialState);
    HANDLE h = HandleInsert(ev, Access, kernel);
    // Drops the creator's reference after HandleInsert has added the handle's own, so closing the
    // handle destroys the event unless someone else references it.
    ObfDereferenceObject(ev);
    return h;
}
} // namespace

extern "C" NTSTATUS NTAPI ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                                        BOOLEAN InitialState)
{
    Cur();
    if (!EventHandle)
        return STATUS_INVALID_PARAMETER;
    // Without attributes, or without OBJ_KERNEL_HANDLE in them, the handle belongs to the current
    // process and is refused in others.
    bool kernel = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    *EventHandle =
        CreateEventHandle(EventType, InitialState, MapGeneric(&g_EventType, DesiredAccess), kernel);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwSetEvent(HANDLE EventHandle, PLONG PreviousState)
{
    PVOID obj;
    // KernelMode skips the access check, so EVENT_MODIFY_STATE is not enforced, but the handle
    // must still belong to the current process or be a kernel handle. The reference taken here
    // keeps the event alive through KeSetEvent.
    NTSTATUS st = ObReferenceObjectByHandle(EventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode,
                                            &obj, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    LONG prev = KeSetEvent(static_cast<PKEVENT>(obj), 0, FALSE);
    if (PreviousState)
        *PreviousState = prev;
    ObfDereferenceObject(obj);
    return STATUS_SUCCESS;
}

// GrantedAccess is stored as given, without MapGeneric, so pass concrete rights such as
// EVENT_MODIFY_STATE. A stored GENERIC_WRITE would not satisfy a later user-mode request for that
// right.
extern "C" HANDLE KsimCreateUserEvent(EVENT_TYPE Type, BOOLEAN InitialState, ACCESS_MASK GrantedAccess)
{
    Cur();
    return CreateEventHandle(Type, InitialState, GrantedAccess, false);
}

// Looks the handle up without regard to the current process and adds no reference, so the pointer
// is good only while the handle or another reference keeps the event alive.
extern "C" PKEVENT KsimEventFromHandle(HANDLE Handle)
{
    std::lock_guard<std::mutex> lk(g_handleLock);
    auto it = g_handles.find((ULONG_PTR)Handle);
    if (it == g_handles.end())
        return nullptr;
    ObjectHeader* h = ObHeader(it->second.Object);
    if (!h || h->Type != &g_EventType)
        return nullptr;
    return static_cast<PKEVENT>(it->second.Object);
}

extern "C" ULONG KsimHandleCount(PEPROCESS Process)
{
    return HandleCountFor(Process);
}

// Process ids run 1000, 1004, 1008 and so on until HandleTableReset starts them again. The process
// comes from plain new, so it is ended with KsimDeleteUserProcess and not by dropping references.
extern "C" PEPROCESS KsimCreateUserProcess(VOID)
{
    Cur();
    auto* p = new _EPROCESS();
    std::lock_guard<std::mutex> lk(g_handleLock);
    p->Pid = g_nextPid;
    g_nextPid += 4;
    p->User = true;
    return p;
}

ULONG KsimDropUserMappings(PEPROCESS Process); // work.cpp

extern "C" VOID KsimDeleteUserProcess(PEPROCESS Process)
{
    // A process ends only after the drivers gave back what they mapped into it (their handles were cleaned
    // up first); the platform stops with a bug check otherwise.
    if (ULONG n = KsimDropUserMappings(Process))
        Violation("process %lu ends with %lu driver mapping(s) of locked pages still in it",
                  (unsigned long)Process->Pid, (unsigned long)n);
    // Objects are gathered under the lock and dereferenced after it, so Destroy callbacks never
    // run with the handle table locked. An object with several handles appears once for each,
    // matching the references those handles own.
    std::vector<void*> drop;
    {
        std::lock_guard<std::mutex> lk(g_handleLock);
        for (auto it = g_handles.begin(); it != g_handles.end();)
        {
            if (it->second.Process == Process)
            {
                drop.push_back(it->second.Object);
                it = g_handles.erase(it);
            }
            else
                ++it;
        }
    }
    for (void* o : drop)
        if (ObHeader(o))
            ObfDereferenceObject(o);
    // Prevents the calling thread from staying attached to freed memory. Only this thread is
    // detached, so no other thread may still be attached to the process.
    if (Cur().Thread->Attached == Process)
        Cur().Thread->Attached = nullptr;
    delete Process;
}
