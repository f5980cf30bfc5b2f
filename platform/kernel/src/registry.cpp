// Registry: a tree of keys and typed values reached through key handles, seeded and inspected by tests.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

using namespace ksim;

namespace
{
constexpr NTSTATUS STATUS_KEY_DELETED_ = (NTSTATUS)0xC000017CL;
constexpr NTSTATUS STATUS_CANNOT_DELETE_ = (NTSTATUS)0xC0000121L;

// One named value of a key. Name keeps the spelling of its first write, while lookups compare
// upper-case forms. Data holds the raw bytes, with no check that they suit Type.
struct Value
{
    std::u16string Name;
    ULONG Type = REG_NONE;
    std::vector<UCHAR> Data;
};

// One key of the tree. g_nodes owns the nodes, and Parent and Children are plain pointers.
// Deleting a key unlinks and marks its node without freeing it, so a handle still open on it can
// find Deleted set.
struct Node
{
    std::u16string Name;
    Node* Parent = nullptr;
    std::map<std::u16string, Node*> Children; // by upper-case name
    // In order of first write; ZwEnumerateValueKey uses the position as its index.
    std::vector<Value> Values;
    bool Deleted = false;
    LARGE_INTEGER LastWrite{};
};

// The object behind a key handle. OpenHandle makes a new one per open, so two handles on the same
// key can carry different rights.
struct KeyObject
{
    Node* Key = nullptr;
    // Specific rights, already mapped from generic ones by MapKeyAccess.
    ACCESS_MASK Access = 0;
};

// Guards the tree, the node list and g_failedWrites. Resolve, FindValue, PutValue and the other
// tree helpers take no lock and expect their caller to hold it.
std::recursive_mutex g_regLock;
std::vector<std::unique_ptr<Node>> g_nodes;
// Null until RegistryReset has run, which must happen before a path is resolved.
Node* g_root = nullptr;
std::map<std::u16string, NTSTATUS> g_failedWrites; // upper-case value name -> status of its writes

// Folds one UTF-16 unit at a time, so the length never changes. Child names, value names and
// g_failedWrites all go through it, which makes their lookups ignore case.
std::u16string Upper(const std::u16string& s)
{
    std::u16string u = s;
    for (auto& c : u)
        c = RtlUpcaseUnicodeChar(c);
    return u;
}

// Adds a key under parent without looking for one of the same name, which it would push out of the
// map; Resolve therefore calls Child first. A null parent makes a root.
Node* NewNode(Node* parent, const std::u16string& name)
{
    g_nodes.push_back(std::make_unique<Node>());
    // The vector holds pointers, so a node's address stays the same when g_nodes grows.
    Node* n = g_nodes.back().get();
    n->Name = name;
    n->Parent = parent;
    KeQuerySystemTime(&n->LastWrite);
    if (parent)
        parent->Children[Upper(name)] = n;
    return n;
}

std::vector<std::u16string> Split(const std::u16string& path)
{
    std::vector<std::u16string> out;
    std::u16string cur;
    for (char16_t c : path)
    {
        if (c == u'\\')
        {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        }
        else
            cur += c;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

Node* Child(Node* n, const std::u16string& name)
{
    auto it = n->Children.find(Upper(name));
    return it == n->Children.end() ? nullptr : it->second;
}

// Resolves a path; with create, makes the missing keys (all of them when createAll, else only the last).
NTSTATUS Resolve(Node* base, const std::u16string& path, bool create, bool createAll, Node** out,
                 bool* created)
{
    Node* n = base;
    std::u16string p = path;
    // A leading backslash makes the path absolute and overrides base.
    if (!p.empty() && p[0] == u'\\')
        n = g_root;
    auto parts = Split(p);
    size_t i = 0;
    // g_root itself stands for the first part, so that part is checked, in any case, and then
    // skipped. An empty path skips the loop as well and yields the starting node.
    if (n == g_root && !parts.empty())
    {
        if (Upper(parts[0]) != u"REGISTRY")
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        i = 1;
    }
    if (created)
        *created = false;
    for (; i < parts.size(); ++i)
    {
        // The limit is 255 UTF-16 units for one part, not for the whole path.
        if (parts[i].size() > 255)
            return STATUS_OBJECT_NAME_INVALID;
        Node* c = Child(n, parts[i]);
        if (!c)
        {
            bool last = i + 1 == parts.size();
            // With \Registry\Machine\A\B and no A, ZwCreateKey stops here with "not found", while
            // KsimRegCreateKey, which passes createAll, makes both A and B.
            if (!create || (!last && !createAll))
                return STATUS_OBJECT_NAME_NOT_FOUND;
            // Keys made in earlier rounds stay if a later part is refused, for example for its
            // length.
            c = NewNode(n, parts[i]);
            if (created)
                *created = true;
        }
        n = c;
    }
    *out = n;
    return STATUS_SUCCESS;
}

// Returns a pointer into the Values vector, good only until a value is added or erased. An empty
// name finds the key's unnamed value.
Value* FindValue(Node* n, const std::u16string& name)
{
    std::u16string u = Upper(name);
    for (auto& v : n->Values)
        if (Upper(v.Name) == u)
            return &v;
    return nullptr;
}

// Swaps generic bits for the registry rights they stand for, because KeyFromHandle compares
// specific rights bit by bit. MAXIMUM_ALLOWED is granted as KEY_ALL_ACCESS.
ACCESS_MASK MapKeyAccess(ACCESS_MASK a)
{
    ACCESS_MASK out = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (a & (GENERIC_ALL | MAXIMUM_ALLOWED))
        out |= KEY_ALL_ACCESS;
    if (a & GENERIC_READ)
        out |= KEY_READ;
    if (a & GENERIC_WRITE)
        out |= KEY_WRITE;
    if (a & GENERIC_EXECUTE)
        out |= KEY_EXECUTE;
    return out;
}

bool CheckIrql(const char* what)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
    {
        Violation("registry access (%s) at IRQL %u", what, irql);
        return false;
    }
    return true;
}

// Turns a handle into its KeyObject, checking type, rights and deletion in that order. The pointer
// is borrowed: it holds no reference and is valid only while the handle stays open.
NTSTATUS KeyFromHandle(HANDLE h, ACCESS_MASK need, KeyObject** out)
{
    PVOID obj;
    // Asks for no access here, because the rights are compared below with those kept in the
    // KeyObject.
    NTSTATUS st = ObReferenceObjectByHandle(h, 0, *CmKeyObjectType, KernelMode, &obj, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    ObfDereferenceObject(obj); // the handle keeps it alive
    auto* k = static_cast<KeyObject*>(obj);
    // All the needed bits must be present, not just one of them. A need of 0 passes with any
    // handle.
    if ((k->Access & need) != need)
        return STATUS_ACCESS_DENIED;
    if (k->Key->Deleted)
        return STATUS_KEY_DELETED_;
    *out = k;
    return STATUS_SUCCESS;
}

// Wraps a node in a new KeyObject and a handle to it. The requested rights are mapped and recorded
// without being checked against the key, so an open isn't refused for its access mask.
NTSTATUS OpenHandle(Node* n, ACCESS_MASK access, bool kernel, PHANDLE h)
{
    auto* k = ObCreate<KeyObject>(&g_KeyType, ObDestroyAs<KeyObject>);
    k->Key = n;
    k->Access = MapKeyAccess(access);
    *h = HandleInsert(k, k->Access, kernel);
    // Drops the reference held since creation, leaving the object's life to the handle.
    ObfDereferenceObject(k);
    return STATUS_SUCCESS;
}

// Finds or creates the key that an OBJECT_ATTRIBUTES names. With a RootDirectory the name is
// relative to that key; without one it must start with a backslash.
NTSTATUS OpenByAttributes(POBJECT_ATTRIBUTES oa, bool create, Node** out, bool* created)
{
    if (!oa || !oa->ObjectName)
        return STATUS_INVALID_PARAMETER;
    Node* base = g_root;
    if (oa->RootDirectory)
    {
        KeyObject* k;
        // Creating needs KEY_CREATE_SUB_KEY on the root handle even if the key turns out to exist;
        // opening needs no right on it, only that its key isn't deleted.
        NTSTATUS st = KeyFromHandle(oa->RootDirectory, create ? KEY_CREATE_SUB_KEY : 0, &k);
        if (!NT_SUCCESS(st))
            return st;
        base = k->Key;
    }
    else if (oa->ObjectName->Length == 0 || oa->ObjectName->Buffer[0] != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return Resolve(base, Wide(oa->ObjectName), create, false, out, created);
}

// The value of that name, appended empty when the key has none.
Value* PutValue(Node* n, const std::u16string& name)
{
    Value* v = FindValue(n, name);
    // An existing value keeps its name as first written: setting "FOO" after "Foo" changes the
    // value and leaves the name "Foo".
    if (!v)
    {
        n->Values.push_back(Value());
        v = &n->Values.back();
        v->Name = name;
    }
    return v;
}

// Removing a value moves the later ones down by one index, which matters to a caller that deletes
// while enumerating.
NTSTATUS EraseValue(Node* n, const std::u16string& name)
{
    std::u16string u = Upper(name);
    for (auto it = n->Values.begin(); it != n->Values.end(); ++it)
    {
        if (Upper(it->Name) == u)
        {
            // Erasing invalidates the iterator, so the loop has to end here.
            n->Values.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The frame of every Zw call on a key handle: PASSIVE_LEVEL, the registry lock, the handle's access.
template <class F> NTSTATUS WithKey(const char* what, HANDLE h, ACCESS_MASK need, F body)
{
    // Done before the lock and the handle lookup, so a call at raised IRQL neither waits for the
    // mutex nor touches the tree.
    if (!CheckIrql(what))
        return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    KeyObject* k;
    NTSTATUS st = KeyFromHandle(h, need, &k);
    if (!NT_SUCCESS(st))
        return st;
    // The lock is held until body returns, so body may use the node and pointers into its values
    // freely but shouldn't keep them.
    return body(k->Key);
}

// Stores a field by its byte offset. memcpy frees it from alignment, but the buffer must already
// reach off + 4.
void PutUlong(UCHAR* p, size_t off, ULONG v)
{
    memcpy(p + off, &v, sizeof v);
}

// Writes an information record: fixed part first, then the variable part if it fits.
NTSTATUS Emit(const std::vector<UCHAR>& record, size_t fixed, PVOID out, ULONG length, PULONG result)
{
    // Set before the length checks, so a caller whose buffer is too short still learns the size to
    // allocate.
    if (result)
        *result = (ULONG)record.size();
    // With fixed 12 and a record of 20 bytes, a length of 8 writes nothing, 16 writes the first 12
    // bytes and returns STATUS_BUFFER_OVERFLOW, and 20 writes it all.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    if (length < record.size())
    {
        memcpy(out, record.data(), fixed);
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(out, record.data(), record.size());
    return STATUS_SUCCESS;
}

// Builds the whole record in a temporary vector, whose bytes start as zero, and lets Emit decide
// how much the caller gets. ZwQueryValueKey and ZwEnumerateValueKey share it.
NTSTATUS ValueRecord(const Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length, PULONG result)
{
    ULONG nameBytes = (ULONG)(v.Name.size() * sizeof(WCHAR));
    std::vector<UCHAR> r;
    size_t fixed;
    switch (cls)
    {
    case KeyValueBasicInformation: {
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        // The name is counted in bytes and has no terminator: three characters take 6 bytes.
        r.resize(fixed + nameBytes);
        PutUlong(r.data(), 0, 0);
        PutUlong(r.data(), 4, v.Type);
        PutUlong(r.data(), 8, nameBytes);
        memcpy(r.data() + fixed, v.Name.data(), nameBytes);
        break;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // Rounds the data offset up to a multiple of 4. The name starts at 20, so three characters
        // end at 26 and the data goes to 28, with two zero bytes between.
        size_t dataOff = (fixed + nameBytes + 3) & ~(size_t)3;
        r.resize(dataOff + v.Data.size());
        PutUlong(r.data(), 0, 0);
        PutUlong(r.data(), 4, v.Type);
        PutUlong(r.data(), 8, (ULONG)dataOff);
        PutUlong(r.data(), 12, (ULONG)v.Data.size());
        PutUlong(r.data(), 16, nameBytes);
        memcpy(r.data() + fixed, v.Name.data(), nameBytes);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!v.Data.empty())
            memcpy(r.data() + dataOff, v.Data.data(), v.Data.size());
        break;
    }
    case KeyValuePartialInformation:
    case KeyValuePartialInformationAlign64: {
        // This form leaves the name out. The data length lies in the fixed part, so it reaches the
        // caller even when the data doesn't fit.
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        r.resize(fixed + v.Data.size());
        PutUlong(r.data(), 0, 0);
        PutUlong(r.data(), 4, v.Type);
        PutUlong(r.data(), 8, (ULONG)v.Data.size());
        if (!v.Data.empty())
            memcpy(r.data() + fixed, v.Data.data(), v.Data.size());
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return Emit(r, fixed, out, length, result);
}

// The counterpart of ValueRecord for keys, used by ZwQueryKey for the key itself and by
// ZwEnumerateKey for a child.
NTSTATUS KeyRecord(Node* n, KEY_INFORMATION_CLASS cls, PVOID out, ULONG length, PULONG result)
{
    ULONG nameBytes = (ULONG)(n->Name.size() * sizeof(WCHAR));
    std::vector<UCHAR> r;
    size_t fixed;
    switch (cls)
    {
    case KeyBasicInformation: {
        fixed = offsetof(KEY_BASIC_INFORMATION, Name);
        r.resize(fixed + nameBytes);
        memcpy(r.data(), &n->LastWrite, 8);
        PutUlong(r.data(), 8, 0);
        PutUlong(r.data(), 12, nameBytes);
        memcpy(r.data() + fixed, n->Name.data(), nameBytes);
        break;
    }
    case KeyNodeInformation: {
        fixed = offsetof(KEY_NODE_INFORMATION, Name);
        r.resize(fixed + nameBytes);
        memcpy(r.data(), &n->LastWrite, 8);
        PutUlong(r.data(), 8, 0);
        // No class string is kept for a key, so the class offset is all ones and the class length
        // after it is 0.
        PutUlong(r.data(), 12, 0xFFFFFFFF);
        PutUlong(r.data(), 16, 0);
        PutUlong(r.data(), 20, nameBytes);
        memcpy(r.data() + fixed, n->Name.data(), nameBytes);
        break;
    }
    case KeyFullInformation: {
        fixed = offsetof(KEY_FULL_INFORMATION, Class);
        // The record has no variable part, so Emit either copies it whole or returns
        // STATUS_BUFFER_TOO_SMALL.
        r.resize(fixed);
        ULONG maxName = 0, maxValueName = 0, maxData = 0;
        for (auto& kv : n->Children)
            maxName = std::max<ULONG>(maxName, (ULONG)(kv.second->Name.size() * 2));
        for (auto& v : n->Values)
        {
            maxValueName = std::max<ULONG>(maxValueName, (ULONG)(v.Name.size() * 2));
            maxData = std::max<ULONG>(maxData, (ULONG)v.Data.size());
        }
        memcpy(r.data(), &n->LastWrite, 8);
        PutUlong(r.data(), 8, 0);
        PutUlong(r.data(), 12, 0xFFFFFFFF);
        PutUlong(r.data(), 16, 0);
        PutUlong(r.data(), 20, (ULONG)n->Children.size());
        PutUlong(r.data(), 24, maxName);
        PutUlong(r.data(), 28, 0);
        PutUlong(r.data(), 32, (ULONG)n->Values.size());
        PutUlong(r.data(), 36, maxValueName);
        PutUlong(r.data(), 40, maxData);
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return Emit(r, fixed, out, length, result);
}

// A null string becomes an empty one. As a path that resolves to the root key, and as a value name
// it means the unnamed value.
std::u16string W(PCWSTR s)
{
    return s ? std::u16string(s) : std::u16string();
}

// Marks the node and all keys below it as deleted, so that handles open on them fail with
// STATUS_KEY_DELETED_. It doesn't unlink n from its parent; the caller does that.
void DeleteTree(Node* n)
{
    for (auto& kv : n->Children)
        DeleteTree(kv.second);
    n->Children.clear();
    n->Deleted = true;
}

std::string Hex(const void* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    auto* b = static_cast<const UCHAR*>(p);
    for (size_t i = 0; i < n; ++i)
    {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    // A dash stands for no bytes, so the field is still there when the loader splits the line at
    // blanks.
    return s.empty() ? "-" : s;
}

// Reverses Hex: "4100" gives 0x41 and 0x00, and a dash gives nothing. A single digit left at the
// end is dropped.
std::vector<UCHAR> Unhex(const std::string& s)
{
    std::vector<UCHAR> v;
    if (s == "-")
        return v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((UCHAR)std::stoi(s.substr(i, 2), nullptr, 16));
    return v;
}

// Climbs the parents up to g_root, so the node must still be linked in the tree. The result is a
// path that Resolve accepts.
std::u16string PathOf(Node* n)
{
    if (n == g_root)
        return u"\\Registry";
    return PathOf(n->Parent) + u"\\" + n->Name;
}

// Writes a key, then its values, then its subkeys. KsimRegLoadFromFile relies on that order, since
// a V line belongs to the last K line before it. Names are saved as UTF-16 bytes: "V 46006f00 4
// 01000000" is a value Fo of type 4 with four bytes of data.
void Save(Node* n, std::ostream& out)
{
    std::u16string p = PathOf(n);
    out << "K " << Hex(p.data(), p.size() * 2) << "\n";
    for (auto& v : n->Values)
        out << "V " << Hex(v.Name.data(), v.Name.size() * 2) << " " << v.Type << " "
            << Hex(v.Data.data(), v.Data.size()) << "\n";
    for (auto& kv : n->Children)
        Save(kv.second, out);
}

} // namespace

namespace ksim
{
// Throws the whole tree away and builds the small set of standard keys that a fresh registry
// starts with. Injected write failures are dropped too.
void RegistryReset()
{
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    g_failedWrites.clear();
    // Frees all nodes, which leaves g_root dangling until the next statement replaces it.
    g_nodes.clear();
    g_root = NewNode(nullptr, u"REGISTRY");
    Node* m = NewNode(g_root, u"Machine");
    NewNode(g_root, u"User");
    Node* sys = NewNode(m, u"System");
    Node* ccs = NewNode(sys, u"CurrentControlSet");
    NewNode(ccs, u"Services");
    NewNode(ccs, u"Control");
    NewNode(m, u"Software");
}
} // namespace ksim

void KsimCloseKeyObject(void*) {}

// Opens a key by absolute path without an IRQL check. With Create it makes all missing levels,
// where ZwCreateKey makes just the last, and the handle is always a kernel handle.
NTSTATUS KsimOpenKeyPath(const std::u16string& Path, ACCESS_MASK Access, PHANDLE Handle, bool Create)
{
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    NTSTATUS st = Resolve(g_root, Path, Create, true, &n, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    return OpenHandle(n, Access, true, Handle);
}

extern "C" NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes)
{
    if (!CheckIrql("ZwOpenKey"))
        return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    NTSTATUS st = OpenByAttributes(ObjectAttributes, false, &n, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    // ObjectAttributes can be read here because OpenByAttributes has already turned a null pointer
    // away.
    return OpenHandle(n, DesiredAccess, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, KeyHandle);
}

extern "C" NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                      PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    if (!CheckIrql("ZwCreateKey"))
        return STATUS_INVALID_DEVICE_STATE;
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    bool created;
    NTSTATUS st = OpenByAttributes(ObjectAttributes, true, &n, &created);
    if (!NT_SUCCESS(st))
        return st;
    // Tells a new key from one that was already there; in both cases the caller gets a handle.
    if (Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return OpenHandle(n, DesiredAccess, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, KeyHandle);
}

extern "C" NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
    return WithKey("ZwDeleteKey", KeyHandle, DELETE, [](Node* n) {
        // A key with subkeys is refused, so callers delete from the leaves upward;
        // KsimRegDeleteTree has no such limit.
        if (!n->Children.empty() || n == g_root)
            return STATUS_CANNOT_DELETE_;
        // The node stays in memory, and later calls through this or another handle on it get
        // STATUS_KEY_DELETED_. Erasing the name from the parent lets a new key of that name be
        // created as a separate node.
        n->Deleted = true;
        if (n->Parent)
            n->Parent->Children.erase(Upper(n->Name));
        return STATUS_SUCCESS;
    });
}

extern "C" NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    return WithKey("ZwQueryValueKey", KeyHandle, KEY_QUERY_VALUE, [&](Node* n) {
        Value* v = FindValue(n, Wide(ValueName));
        if (!v)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return ValueRecord(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

extern "C" NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                        ULONG Type, PVOID Data, ULONG DataSize)
{
    return WithKey("ZwSetValueKey", KeyHandle, KEY_SET_VALUE, [&](Node* n) {
        // Null data is accepted with size 0, which stores an empty value.
        if (DataSize && !Data)
            return STATUS_INVALID_PARAMETER;
        std::u16string name = Wide(ValueName);
        // Looked up before PutValue, so an injected failure neither creates the value nor changes
        // an old one. The match is on the value name alone, whatever the key.
        auto failed = g_failedWrites.find(Upper(name));
        if (failed != g_failedWrites.end())
            return failed->second;
        Value* v = PutValue(n, name);
        v->Type = Type;
        auto* p = static_cast<const UCHAR*>(Data);
        v->Data.assign(p, p + DataSize);
        KeQuerySystemTime(&n->LastWrite);
        return STATUS_SUCCESS;
    });
}

extern "C" NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    return WithKey("ZwDeleteValueKey", KeyHandle, KEY_SET_VALUE,
                   [&](Node* n) { return EraseValue(n, Wide(ValueName)); });
}

// Subkeys come in order of their upper-case names, not of creation. Creating or deleting a subkey
// between calls can shift the indexes.
extern "C" NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                         KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                         ULONG Length, PULONG ResultLength)
{
    return WithKey("ZwEnumerateKey", KeyHandle, KEY_ENUMERATE_SUB_KEYS, [&](Node* n) {
        if (Index >= n->Children.size())
            return STATUS_NO_MORE_ENTRIES;
        auto it = n->Children.begin();
        std::advance(it, Index);
        return KeyRecord(it->second, KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

extern "C" NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                              KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                              PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    return WithKey("ZwEnumerateValueKey", KeyHandle, KEY_QUERY_VALUE, [&](Node* n) {
        if (Index >= n->Values.size())
            return STATUS_NO_MORE_ENTRIES;
        return ValueRecord(n->Values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                           ResultLength);
    });
}

extern "C" NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                     PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    return WithKey("ZwQueryKey", KeyHandle, KEY_QUERY_VALUE, [&](Node* n) {
        return KeyRecord(n, KeyInformationClass, KeyInformation, Length, ResultLength);
    });
}

extern "C" NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    // Changes are made straight in the tree, so there is nothing to flush; the call just checks
    // IRQL and the handle, and needs no particular right.
    return WithKey("ZwFlushKey", KeyHandle, 0, [](Node*) { return STATUS_SUCCESS; });
}

// ---- seeding and inspection ----
namespace
{
// The frame of every seeding call on an existing key named by its path.
template <class F> NTSTATUS WithPath(PCWSTR KeyPath, F body)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    // Doesn't create: a missing key ends the call with the status from Resolve before body runs.
    NTSTATUS st = Resolve(g_root, W(KeyPath), false, false, &n, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    return body(n);
}
} // namespace

// Seeds a value and makes all missing keys on the way. It doesn't consult g_failedWrites, so a
// test can set a value whose writes through ZwSetValueKey are made to fail.
extern "C" NTSTATUS KsimRegSetValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG Type, const VOID* Data,
                                    ULONG DataSize)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    NTSTATUS st = Resolve(g_root, W(KeyPath), true, true, &n, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    Value* v = PutValue(n, W(ValueName));
    v->Type = Type;
    auto* p = static_cast<const UCHAR*>(Data);
    v->Data.assign(p, p + DataSize);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KsimRegGetValue(PCWSTR KeyPath, PCWSTR ValueName, PULONG Type, PVOID Data,
                                    PULONG DataSize)
{
    return WithPath(KeyPath, [&](Node* n) {
        Value* v = FindValue(n, W(ValueName));
        if (!v)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (Type)
            *Type = v->Type;
        // The capacity has to be read before DataSize is overwritten with the real size. Without
        // DataSize it counts as 0.
        ULONG have = DataSize ? *DataSize : 0;
        if (DataSize)
            *DataSize = (ULONG)v->Data.size();
        // For an 8-byte value, null Data is a size query that succeeds with 8 in DataSize, while a
        // 4-byte buffer gets STATUS_BUFFER_OVERFLOW, the same 8, and no data.
        if (have < v->Data.size())
            return Data ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
        if (Data && !v->Data.empty())
            memcpy(Data, v->Data.data(), v->Data.size());
        return STATUS_SUCCESS;
    });
}

extern "C" NTSTATUS KsimRegDeleteValue(PCWSTR KeyPath, PCWSTR ValueName)
{
    return WithPath(KeyPath, [&](Node* n) { return EraseValue(n, W(ValueName)); });
}

// Succeeds for a key that already exists and leaves it unchanged.
extern "C" NTSTATUS KsimRegCreateKey(PCWSTR KeyPath)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    return Resolve(g_root, W(KeyPath), true, true, &n, nullptr);
}

extern "C" NTSTATUS KsimRegDeleteTree(PCWSTR KeyPath)
{
    return WithPath(KeyPath, [](Node* n) {
        // The root has no parent to be unlinked from, so it is refused before Parent is used.
        if (n == g_root)
            return STATUS_ACCESS_DENIED;
        n->Parent->Children.erase(Upper(n->Name));
        DeleteTree(n);
        return STATUS_SUCCESS;
    });
}

// Deleted keys are unlinked from their parents, so they count as missing here.
extern "C" BOOLEAN KsimRegKeyExists(PCWSTR KeyPath)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    Node* n;
    return (BOOLEAN)NT_SUCCESS(Resolve(g_root, W(KeyPath), false, false, &n, nullptr));
}

extern "C" NTSTATUS KsimRegSaveToFile(PCSTR HostPath)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    std::ofstream out(HostPath, std::ios::trunc);
    if (!out)
        return STATUS_ACCESS_DENIED;
    Save(g_root, out);
    // The stream remembers a failed write, so one test at the end covers the whole tree.
    return out ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Merges the file into the current tree: values it names are replaced and others stay. Lines are
// applied as they are read, so an error part way keeps the ones before it.
extern "C" NTSTATUS KsimRegLoadFromFile(PCSTR HostPath)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    std::ifstream in(HostPath);
    if (!in)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string line;
    Node* cur = nullptr;
    while (std::getline(in, line))
    {
        std::istringstream ls(line);
        std::string kind, a, b, c;
        ls >> kind >> a;
        auto bytes = Unhex(a);
        // Two bytes make one UTF-16 unit, so 46006f00 gives two characters.
        std::u16string text(bytes.size() / 2, u'\0');
        if (!bytes.empty())
            memcpy(text.data(), bytes.data(), text.size() * 2);
        if (kind == "K")
        {
            // Makes the key with all its missing parents and leaves it in cur for the V lines that
            // follow.
            if (!NT_SUCCESS(Resolve(g_root, text, true, true, &cur, nullptr)))
                return STATUS_DATA_ERROR;
        }
        else if (kind == "V" && cur)
        {
            ls >> b >> c;
            Value* v = PutValue(cur, text);
            v->Type = (ULONG)std::stoul(b);
            v->Data = Unhex(c);
        }
        else if (!line.empty())
            return STATUS_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

extern "C" VOID KsimRegFailWrites(PCWSTR ValueName, NTSTATUS Status)
{
    Cur();
    std::lock_guard<std::recursive_mutex> lk(g_regLock);
    std::u16string name = Upper(ValueName ? std::u16string(ValueName) : std::u16string());
    // A success status removes the injected failure. Otherwise it lasts until RegistryReset, and a
    // null name stands for the unnamed value.
    if (NT_SUCCESS(Status))
        g_failedWrites.erase(name);
    else
        g_failedWrites[name] = Status;
}
