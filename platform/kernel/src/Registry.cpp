// Registry: a tree of keys with typed values, volatile keys, the kernel calls and the
// host's calls, one store. Non-volatile keys are saved to "registry.hive" in the state
// directory after every change: written to a temporary file, flushed, renamed over the old
// one, so that a crash leaves either the old or the new hive, never a torn one.
//
// Hive file (little-endian):
//   0  8  magic "ORVKHIVE"
//   8  4  format version (1)
//  12  4  payload length
//  16  4  CRC-32 of the payload
//  20     payload: the root key record
// Key record: u16 name length in characters, name (UTF-16LE), u32 value count, values
// (u16 name length, name, u32 type, u32 data length, data), u32 subkey count, subkeys.
#include "Internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

namespace orvik::kernel::detail {

// EqualNoCase decides whether two names are the same, and one key holds no two matching names. An
// empty name is valid: the Rtl calls use it when they are given a null value name.
struct RegValueData {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

// The subkeys list of the parent owns a node. The pointer back to the parent is raw, since two
// shared pointers would keep each other alive.
struct RegKeyNode {
    std::u16string name;
    // Not part of the key record. Volatile keys are left out when the hive is written, so a node
    // read from the hive correctly keeps the default false.
    bool isVolatile = false;
    // Set once the node is unlinked from its parent. A handle may still lead to it, so KeyOfHandle
    // and Resolve test this flag and answer STATUS_KEY_DELETED.
    bool deleted = false;
    // Null for the root and for a deleted key.
    RegKeyNode* parent = nullptr;
    std::vector<RegValueData> values;
    std::vector<std::shared_ptr<RegKeyNode>> subkeys;
};

} // namespace orvik::kernel::detail

namespace {

// Limits for the hive file, which is outside input.
constexpr uint32_t kHiveVersion = 1;
// 8 bytes of magic and three 4-byte fields: 8 + 3 * 4 = 20.
constexpr size_t kHiveHeader = 20;
// 64 MiB, compared with the size from fstat before the read buffer is allocated.
constexpr uint64_t kMaxHiveBytes = 64ull << 20;
// The root is depth 0, so a key may lie 64 levels below it. This bounds the recursion of
// Reader::Key.
constexpr uint32_t kMaxDepth = 64;
// Applied both when a path is split and when the hive is read. It must stay below 65536, because
// the record stores the length in 16 bits.
constexpr uint32_t kMaxKeyNameChars = 255;
constexpr uint32_t kMaxValueNameChars = 16383;
// 1048576 bytes. SetValueLocked and the reader use the same limit, so a value accepted here is not
// refused for its size at the next load.
constexpr uint32_t kMaxValueBytes = 1u << 20;
constexpr uint32_t kMaxChildren = 65536;
const char kHiveMagic[8] = {'O', 'R', 'V', 'K', 'H', 'I', 'V', 'E'};

// Guards the tree, g_root and g_hivePath. The helpers below expect it to be held. It is not
// recursive, so code running under it must not call a function that locks it again.
std::mutex g_regLock;
// Null until RegistryLoad has succeeded and again after RegistryUnload. Calls that start from a
// path then return STATUS_INVALID_DEVICE_STATE.
std::shared_ptr<RegKeyNode> g_root;
// Empty when there is no state directory; the registry then lives in memory only and SaveLocked
// succeeds without writing.
std::string g_hivePath;

// Keys every system has; "Hardware" lives only in memory.
const char16_t* const kStandardKeys[] = {
    u"\\Registry\\Machine\\SOFTWARE",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
    u"\\Registry\\Machine\\System\\MountedDevices",
    u"\\Registry\\User",
};
// RegistryLoad creates these after the standard keys. In the other order "Machine" would be
// created volatile here, and "SOFTWARE" below it would then fail with
// STATUS_CHILD_MUST_BE_VOLATILE.
const char16_t* const kVolatileStandardKeys[] = {
    u"\\Registry\\Machine\\Hardware\\DeviceMap\\Scsi",
};

// Splits "\A\B" or "A\B" into its components; an empty or over-long component is invalid.
std::vector<std::u16string> SplitPath(const std::u16string& path, bool* ok) {
    std::vector<std::u16string> parts;
    *ok = true;
    size_t i = (!path.empty() && path[0] == u'\\') ? 1 : 0;
    // Both "" and "\" give no components with ok still true, so callers that need a component must
    // check for an empty result.
    if (i >= path.size())
        return parts;
    for (;;) {
        size_t j = path.find(u'\\', i);
        if (j == std::u16string::npos)
            j = path.size();
        std::u16string part = path.substr(i, j - i);
        // "\A\B" gives A and B. "A\\B" has an empty component in the middle and "A\" has one at
        // the end, so both clear ok. The loop carries on after a bad component, so the result
        // means nothing unless ok is true.
        if (part.empty() || part.size() > kMaxKeyNameChars)
            *ok = false;
        else
            parts.push_back(part);
        if (j == path.size())
            break;
        i = j + 1;
    }
    return parts;
}

// The raw pointer is for a check under the lock; use ChildPtr where the node has to stay alive on
// its own.
RegKeyNode* FindChild(RegKeyNode* k, const std::u16string& name) {
    for (auto& s : k->subkeys)
        if (EqualNoCase(s->name, name))
            return s.get();
    return nullptr;
}

std::shared_ptr<RegKeyNode> ChildPtr(RegKeyNode* k, const std::u16string& name) {
    for (auto& s : k->subkeys)
        if (EqualNoCase(s->name, name))
            return s;
    return nullptr;
}

// The pointer goes into the values vector, so adding or erasing a value of this key can invalidate
// it.
RegValueData* FindValue(RegKeyNode* k, const std::u16string& name) {
    for (auto& v : k->values)
        if (EqualNoCase(v.name, name))
            return &v;
    return nullptr;
}

// Absolute paths start with "\Registry"; the root node is that key.
std::shared_ptr<RegKeyNode> Walk(const std::shared_ptr<RegKeyNode>& from,
                                 const std::vector<std::u16string>& parts, size_t count) {
    // With count 0 the result is the starting key itself. A missing component ends the loop with
    // null.
    std::shared_ptr<RegKeyNode> k = from;
    for (size_t i = 0; i < count && k; i++)
        k = ChildPtr(k.get(), parts[i]);
    return k;
}

// Resolves object attributes into a base key and the remaining path components.
NTSTATUS Resolve(POBJECT_ATTRIBUTES oa, std::shared_ptr<RegKeyNode>* base,
                 std::vector<std::u16string>* parts) {
    if (!oa || !oa->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = ToU16(oa->ObjectName);
    bool ok;
    // A relative name is looked up from the key of the handle. An empty one leaves no components
    // and so means that key itself, while a leading backslash is refused even though SplitPath
    // accepts it.
    if (oa->RootDirectory) {
        *base = LookupKey(oa->RootDirectory);
        if (!*base)
            return STATUS_INVALID_HANDLE;
        if ((*base)->deleted)
            return STATUS_KEY_DELETED;
        *parts = SplitPath(name, &ok);
        if (!ok || (!name.empty() && name[0] == u'\\'))
            return STATUS_OBJECT_NAME_INVALID;
        return STATUS_SUCCESS;
    }
    *parts = SplitPath(name, &ok);
    if (!ok || name.empty() || name[0] != u'\\' || parts->empty() ||
        !EqualNoCase((*parts)[0], u"Registry"))
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // The root node stands for "Registry", so that component is dropped: "\Registry\Machine"
    // leaves only "Machine" to walk from g_root.
    parts->erase(parts->begin());
    *base = g_root;
    return STATUS_SUCCESS;
}

// A test of the key alone is enough, because the create functions refuse a non-volatile key below
// a volatile one.
bool SubtreePersists(const RegKeyNode* k) {
    return !k->isVolatile;
}

// ---------------------------------------------------------------------------
// Hive writing

void PutU16(std::vector<uint8_t>* b, uint32_t v) {
    // Only the low 16 bits are kept; the name limits of 255 and 16383 characters fit.
    b->push_back((uint8_t)v);
    b->push_back((uint8_t)(v >> 8));
}
void PutU32(std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b->push_back((uint8_t)(v >> (8 * i)));
}
void PutName(std::vector<uint8_t>* b, const std::u16string& s) {
    PutU16(b, (uint32_t)s.size());
    for (char16_t c : s)
        PutU16(b, c);
}

// Must write the fields in the order Reader::Key reads them. An empty root takes 2 + 4 + 4 = 10
// bytes, which makes a hive of 30 bytes with the header.
void SerializeKey(const RegKeyNode* k, std::vector<uint8_t>* b) {
    PutName(b, k->name);
    PutU32(b, (uint32_t)k->values.size());
    for (const auto& v : k->values) {
        PutName(b, v.name);
        PutU32(b, v.type);
        PutU32(b, (uint32_t)v.data.size());
        b->insert(b->end(), v.data.begin(), v.data.end());
    }
    // The count comes before the records, so the persistent subkeys are counted in a first pass.
    // Both passes must use the same test, or the reader would lose its place.
    uint32_t n = 0;
    for (const auto& s : k->subkeys)
        n += SubtreePersists(s.get()) ? 1 : 0;
    PutU32(b, n);
    for (const auto& s : k->subkeys)
        if (SubtreePersists(s.get()))
            SerializeKey(s.get(), b);
}

// write may take only part of the buffer, so the loop advances by what was taken. An interrupted
// call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Writes the whole tree, not just the change, so the cost of each persistent change grows with the
// size of the registry. The caller holds g_regLock, which also keeps two writers off the one
// temporary name.
NTSTATUS SaveLocked() {
    if (g_hivePath.empty())
        return STATUS_SUCCESS;
    std::vector<uint8_t> payload;
    SerializeKey(g_root.get(), &payload);
    std::vector<uint8_t> file(kHiveMagic, kHiveMagic + 8);
    PutU32(&file, kHiveVersion);
    PutU32(&file, (uint32_t)payload.size());
    PutU32(&file, (uint32_t)crc32(0, payload.data(), (uInt)payload.size()));
    file.insert(file.end(), payload.begin(), payload.end());
    std::string tmp = g_hivePath + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return STATUS_REGISTRY_IO_FAILED;
    // The data must reach the disk before the rename. Otherwise a crash could leave the new name
    // pointing at incomplete contents.
    bool ok = WriteAll(fd, file.data(), file.size()) && fsync(fd) == 0;
    // close stands first so that it runs even when the write failed; its own error counts too.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), g_hivePath.c_str()) != 0) {
        unlink(tmp.c_str());
        return STATUS_REGISTRY_IO_FAILED;
    }
    // The rename is an entry in the directory, so the directory is flushed as well to make it
    // last. "state/registry.hive" gives "state/". A failure here does not change the result, since
    // the new hive is already in place.
    std::string dir = g_hivePath.substr(0, g_hivePath.rfind('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return STATUS_SUCCESS;
}

// A volatile key anywhere on the way up means that the change is not in the hive, so the write is
// skipped.
NTSTATUS SaveIfPersistent(const RegKeyNode* k) {
    for (const RegKeyNode* p = k; p; p = p->parent)
        if (p->isVolatile)
            return STATUS_SUCCESS;
    return SaveLocked();
}

// ---------------------------------------------------------------------------
// Hive reading: every length is checked against what is left of the payload.

struct Reader {
    const uint8_t* p;
    size_t left;
    std::string error;

    // Keeps the first reason and returns false, so callers can write "return Fail(...)" and the
    // innermost cause survives the unwinding.
    bool Fail(const std::string& why) {
        if (error.empty())
            error = why;
        return false;
    }
    bool U16(uint32_t* v) {
        if (left < 2)
            return Fail("truncated record");
        *v = p[0] | (p[1] << 8);
        p += 2;
        left -= 2;
        return true;
    }
    bool U32(uint32_t* v) {
        if (left < 4)
            return Fail("truncated record");
        *v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
             ((uint32_t)p[3] << 24);
        p += 4;
        left -= 4;
        return true;
    }
    // Both the limit and the bytes left are checked before the string is resized, so a false
    // length causes no large allocation. A name of 5 characters uses 2 + 10 bytes.
    bool Name(std::u16string* s, uint32_t maxChars) {
        uint32_t n;
        if (!U16(&n))
            return false;
        if (n > maxChars)
            return Fail("name longer than " + std::to_string(maxChars) + " characters");
        if (left < (size_t)n * 2)
            return Fail("truncated name");
        s->resize(n);
        for (uint32_t i = 0; i < n; i++)
            (*s)[i] = (char16_t)(p[2 * i] | (p[2 * i + 1] << 8));
        p += (size_t)n * 2;
        left -= (size_t)n * 2;
        return true;
    }
    // Reads one record and, by recursion, the records below it. On failure k is left partly
    // filled; ParseHive then drops the whole tree.
    bool Key(RegKeyNode* k, uint32_t depth) {
        if (depth > kMaxDepth)
            return Fail("keys nested deeper than " + std::to_string(kMaxDepth));
        if (!Name(&k->name, kMaxKeyNameChars))
            return false;
        // SplitPath never yields an empty name or one with a backslash, so no path could reach
        // such a key. The root is exempt because its name is empty.
        if (depth > 0 && (k->name.empty() || k->name.find(u'\\') != std::u16string::npos))
            return Fail("invalid key name");
        uint32_t nv;
        if (!U32(&nv))
            return false;
        if (nv > kMaxChildren)
            return Fail("too many values in one key");
        for (uint32_t i = 0; i < nv; i++) {
            RegValueData v;
            uint32_t len;
            if (!Name(&v.name, kMaxValueNameChars) || !U32(&v.type) || !U32(&len))
                return false;
            if (len > kMaxValueBytes)
                return Fail("value larger than " + std::to_string(kMaxValueBytes) + " bytes");
            if (len > left)
                return Fail("value data runs past the end");
            // Lookups stop at the first match, so a second value of the same name could never be
            // reached.
            if (FindValue(k, v.name))
                return Fail("duplicate value name");
            v.data.assign(p, p + len);
            p += len;
            left -= len;
            k->values.push_back(std::move(v));
        }
        uint32_t ns;
        if (!U32(&ns))
            return false;
        if (ns > kMaxChildren)
            return Fail("too many subkeys in one key");
        for (uint32_t i = 0; i < ns; i++) {
            auto child = std::make_shared<RegKeyNode>();
            // Nodes are allocated separately and held by shared pointers, so this address stays
            // good when the list that holds k grows.
            child->parent = k;
            if (!Key(child.get(), depth + 1))
                return false;
            // The name is known only after the child has been read, so the check comes here,
            // before the child joins the list.
            if (FindChild(k, child->name))
                return Fail("duplicate key name");
            k->subkeys.push_back(std::move(child));
        }
        return true;
    }
};

// Checks the cheap things first: signature, version, length, checksum, and only then the records.
// The root is handed over only on success, so a failed parse leaves the caller's pointer as it
// was.
NTSTATUS ParseHive(const std::vector<uint8_t>& file, std::shared_ptr<RegKeyNode>* root,
                   std::string* why) {
    if (file.size() < kHiveHeader || memcmp(file.data(), kHiveMagic, 8) != 0) {
        *why = "not a registry hive (bad signature)";
        return STATUS_REGISTRY_CORRUPT;
    }
    // Covers the 12 bytes after the magic. The size check above ensures that they exist.
    Reader header{file.data() + 8, 12, {}};
    uint32_t version, length, crc;
    if (!header.U32(&version) || !header.U32(&length) || !header.U32(&crc))
        return STATUS_REGISTRY_CORRUPT;
    if (version != kHiveVersion) {
        *why = "unsupported hive version " + std::to_string(version);
        return STATUS_REGISTRY_CORRUPT;
    }
    // The size is at least 20 here, so the subtraction cannot wrap. A file of 120 bytes must state
    // a length of 100.
    if ((uint64_t)length != file.size() - kHiveHeader) {
        *why = "payload length does not match the file size";
        return STATUS_REGISTRY_CORRUPT;
    }
    const uint8_t* payload = file.data() + kHiveHeader;
    if ((uint32_t)crc32(0, payload, length) != crc) {
        *why = "checksum mismatch";
        return STATUS_REGISTRY_CORRUPT;
    }
    auto r = std::make_shared<RegKeyNode>();
    Reader reader{payload, length, {}};
    if (!reader.Key(r.get(), 0)) {
        *why = reader.error;
        return STATUS_REGISTRY_CORRUPT;
    }
    // The root record has to use up the payload exactly, even when the checksum matches.
    if (reader.left != 0) {
        *why = "trailing bytes after the root key";
        return STATUS_REGISTRY_CORRUPT;
    }
    *root = r;
    return STATUS_SUCCESS;
}

// Appends at the end, which ZwCreateKey relies on to undo a creation. It checks neither for a
// duplicate nor the volatile rule; the caller does both first.
std::shared_ptr<RegKeyNode> CreateChild(RegKeyNode* parent, const std::u16string& name,
                                        bool isVolatile) {
    auto k = std::make_shared<RegKeyNode>();
    k->name = name;
    k->isVolatile = isVolatile;
    k->parent = parent;
    parent->subkeys.push_back(k);
    return k;
}

// Creates every missing component (host calls and the standard keys).
NTSTATUS CreatePathLocked(const std::u16string& path, bool isVolatile,
                          std::shared_ptr<RegKeyNode>* out) {
    bool ok;
    std::vector<std::u16string> parts = SplitPath(path, &ok);
    if (!ok || parts.empty() || path[0] != u'\\' || !EqualNoCase(parts[0], u"Registry"))
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::shared_ptr<RegKeyNode> k = g_root;
    bool created = false;
    // Starts at 1 because component 0 is "Registry", which is g_root.
    for (size_t i = 1; i < parts.size(); i++) {
        std::shared_ptr<RegKeyNode> c = ChildPtr(k.get(), parts[i]);
        if (!c) {
            // Can be hit only at the first missing component: keys created here get the requested
            // kind, so later ones have a matching parent. Nothing has been created when this
            // returns.
            if (k->isVolatile && !isVolatile)
                return STATUS_CHILD_MUST_BE_VOLATILE;
            c = CreateChild(k.get(), parts[i], isVolatile);
            created = true;
        }
        k = c;
    }
    if (out)
        *out = k;
    // One save covers the whole path, however many keys were added. If the path existed already,
    // nothing is written.
    return created ? SaveIfPersistent(k.get()) : STATUS_SUCCESS;
}

// Does not create anything. When a component is missing, the output is set to null along with
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS FindPathLocked(const std::u16string& path, std::shared_ptr<RegKeyNode>* out) {
    bool ok;
    std::vector<std::u16string> parts = SplitPath(path, &ok);
    if (!ok || parts.empty() || path[0] != u'\\' || !EqualNoCase(parts[0], u"Registry"))
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    parts.erase(parts.begin());
    *out = Walk(g_root, parts, parts.size());
    return *out ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// The registry calls wait on a mutex and may do file I/O, so a higher IRQL is treated as a fatal
// error of the caller and not as a status.
NTSTATUS CheckPassive() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0x40);
    return STATUS_SUCCESS;
}

NTSTATUS KeyOfHandle(HANDLE h, std::shared_ptr<RegKeyNode>* k) {
    *k = LookupKey(h);
    if (!*k)
        return STATUS_INVALID_HANDLE;
    if ((*k)->deleted)
        return STATUS_KEY_DELETED;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValueLocked(RegKeyNode* k, const std::u16string& name) {
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (EqualNoCase(it->name, name)) {
            // Erasing invalidates the iterator, so the function must leave the loop here.
            k->values.erase(it);
            return SaveIfPersistent(k);
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS SetValueLocked(RegKeyNode* k, const std::u16string& name, ULONG type, const void* data,
                        ULONG size) {
    // Null data is accepted only with size 0, which stores an empty value.
    if (size > kMaxValueBytes || name.size() > kMaxValueNameChars || (size && !data))
        return STATUS_INVALID_PARAMETER;
    RegValueData* v = FindValue(k, name);
    if (!v) {
        k->values.push_back({name, type, {}});
        // The new element is fetched again from the vector, since push_back may have moved its
        // contents.
        v = &k->values.back();
    }
    v->type = type;
    v->data.assign((const uint8_t*)data, (const uint8_t*)data + size);
    return SaveIfPersistent(k);
}

NTSTATUS DeleteKeyLocked(const std::shared_ptr<RegKeyNode>& k) {
    // Refuses the root, which has no parent, and keys directly below it such as "Machine" and
    // "User", whose parent has none.
    if (!k->parent || !k->parent->parent) // "\Registry" and its roots stay
        return STATUS_CANNOT_DELETE;
    // Only a key without subkeys can go, so a deletion never takes a subtree with it.
    if (!k->subkeys.empty())
        return STATUS_CANNOT_DELETE;
    // Kept in a local because k->parent is cleared below and the save still needs a key that is in
    // the tree.
    RegKeyNode* parent = k->parent;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (it->get() == k.get()) {
            parent->subkeys.erase(it);
            break;
        }
    }
    k->deleted = true;
    k->parent = nullptr;
    return SaveIfPersistent(parent);
}

// A null path gives the base key with a trailing backslash, which KeyForRtl removes. Other values
// of relativeTo return the path as given, which FindPathLocked then requires to be absolute.
std::u16string PathFor(ULONG relativeTo, PCWSTR path) {
    std::u16string p = path ? path : u"";
    switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_SERVICES:
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + p;
    case RTL_REGISTRY_CONTROL:
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\" + p;
    case RTL_REGISTRY_WINDOWS_NT:
        return u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\" + p;
    case RTL_REGISTRY_DEVICEMAP:
        return u"\\Registry\\Machine\\Hardware\\DeviceMap\\" + p;
    default:
        return p;
    }
}

NTSTATUS KeyForRtl(ULONG relativeTo, PCWSTR path, std::shared_ptr<RegKeyNode>* k) {
    // With this flag the path argument carries a key handle and not a string, so it must be tested
    // before anything reads the path.
    if (relativeTo & RTL_REGISTRY_HANDLE)
        return KeyOfHandle((HANDLE)path, k);
    std::u16string p = PathFor(relativeTo, path);
    // SplitPath would reject the empty component after a trailing backslash: "...\Services\"
    // becomes "...\Services".
    while (!p.empty() && p.back() == u'\\')
        p.pop_back();
    return FindPathLocked(p, k);
}

} // namespace

// ---------------------------------------------------------------------------
// Kernel calls

namespace {

// Runs `work` on the key of a handle under the registry lock; the handle's error when it
// names no key.
template <class Work> NTSTATUS OnKeyOfHandle(HANDLE h, Work work) {
    // The lock is held while work runs, so work may call the Locked helpers but not the public
    // registry functions. The local shared pointer keeps the node alive even if work deletes it.
    std::lock_guard<std::mutex> g(g_regLock);
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = KeyOfHandle(h, &k);
    return NT_SUCCESS(status) ? work(k) : status;
}

// The same for the key the Rtl registry calls name by a relative path.
template <class Work> NTSTATUS OnRtlKey(ULONG relativeTo, PCWSTR path, Work work) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = KeyForRtl(relativeTo, path, &k);
    return NT_SUCCESS(status) ? work(k) : status;
}

// A value in one of the three information forms. Each starts with TitleIndex and Type;
// the name and the data follow the fixed part where the form carries them (the full form's
// data 8-byte aligned after its name).
NTSTATUS WriteValueInformation(const RegValueData& v, KEY_VALUE_INFORMATION_CLASS infoClass,
                               PUCHAR out, ULONG length, PULONG resultLength) {
    const ULONG nameBytes = (ULONG)(v.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = (ULONG)v.data.size();
    // An offset of 0 means that the form does not carry that part; the partial form has no name
    // and the basic form has no data.
    ULONG fixed = 0, nameAt = 0, dataAt = 0;
    switch (infoClass) {
    case KeyValuePartialInformation:
        fixed = dataAt = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        break;
    case KeyValueBasicInformation:
        fixed = nameAt = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        break;
    case KeyValueFullInformation:
        fixed = nameAt = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // Rounds up to a multiple of 8. With a fixed part of 20 and the name "Start" of 10 bytes,
        // (20 + 10 + 7) & ~7 = 32, so 4 bytes of data make 36 in total.
        dataAt = (fixed + nameBytes + 7) & ~7u;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG needed = dataAt ? dataAt + dataBytes : nameAt + nameBytes;
    // Set before the length checks, so a caller can ask with a short buffer and learn the size to
    // allocate.
    if (resultLength)
        *resultLength = needed;
    // Nothing is written to the buffer in this case. From the fixed size up, the fixed fields are
    // filled in, but name and data are copied only if both fit, with STATUS_BUFFER_OVERFLOW
    // otherwise.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG head[2] = {0, v.type}; // TitleIndex, Type
    memcpy(out, head, sizeof head);
    if (infoClass == KeyValuePartialInformation)
        ((PKEY_VALUE_PARTIAL_INFORMATION)out)->DataLength = dataBytes;
    if (infoClass == KeyValueBasicInformation)
        ((PKEY_VALUE_BASIC_INFORMATION)out)->NameLength = nameBytes;
    if (infoClass == KeyValueFullInformation) {
        auto* p = (PKEY_VALUE_FULL_INFORMATION)out;
        p->DataOffset = dataAt;
        p->DataLength = dataBytes;
        p->NameLength = nameBytes;
    }
    const bool fits = length >= needed;
    if (fits && nameAt && nameBytes)
        memcpy(out + nameAt, v.name.data(), nameBytes);
    if (fits && dataAt && dataBytes)
        memcpy(out + dataAt, v.data.data(), dataBytes);
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

} // namespace

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES oa, ULONG, PUNICODE_STRING,
                     ULONG createOptions, PULONG disposition) {
    (void)CheckPassive();
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> base;
    std::vector<std::u16string> parts;
    NTSTATUS status = Resolve(oa, &base, &parts);
    if (!NT_SUCCESS(status))
        return status;
    if (parts.empty()) { // the base itself
        *keyHandle = InsertKeyHandle(base);
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    // Only the last component may be created here; the ones before it must exist. With a single
    // component the walk has length 0 and the parent is the base.
    std::shared_ptr<RegKeyNode> parent = Walk(base, parts, parts.size() - 1);
    if (!parent)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::shared_ptr<RegKeyNode> k = ChildPtr(parent.get(), parts.back());
    bool created = false;
    if (!k) {
        bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
        if (parent->isVolatile && !isVolatile)
            return STATUS_CHILD_MUST_BE_VOLATILE;
        k = CreateChild(parent.get(), parts.back(), isVolatile);
        created = true;
        status = SaveIfPersistent(k.get());
        if (!NT_SUCCESS(status)) {
            // Takes the new key out again if it could not be saved. It is still the last element,
            // because CreateChild appended it and the lock has been held since. No handle has been
            // made yet.
            parent->subkeys.pop_back();
            return status;
        }
    }
    *keyHandle = InsertKeyHandle(k);
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES oa) {
    (void)CheckPassive();
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> base;
    std::vector<std::u16string> parts;
    NTSTATUS status = Resolve(oa, &base, &parts);
    if (!NT_SUCCESS(status))
        return status;
    // With no components left this returns the base, so an empty relative name opens a second
    // handle to the same key.
    std::shared_ptr<RegKeyNode> k = Walk(base, parts, parts.size());
    if (!k)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *keyHandle = InsertKeyHandle(k);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
    (void)CheckPassive();
    return OnKeyOfHandle(keyHandle,
                         [](const std::shared_ptr<RegKeyNode>& k) { return DeleteKeyLocked(k); });
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                         PULONG resultLength) {
    (void)CheckPassive();
    return OnKeyOfHandle(keyHandle, [&](const std::shared_ptr<RegKeyNode>& k) {
        RegValueData* v = FindValue(k.get(), ToU16(valueName));
        if (!v)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        return WriteValueInformation(*v, infoClass, (PUCHAR)info, length, resultLength);
    });
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data,
                       ULONG dataSize) {
    (void)CheckPassive();
    return OnKeyOfHandle(keyHandle, [&](const std::shared_ptr<RegKeyNode>& k) {
        return SetValueLocked(k.get(), ToU16(valueName), type, data, dataSize);
    });
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    (void)CheckPassive();
    return OnKeyOfHandle(keyHandle, [&](const std::shared_ptr<RegKeyNode>& k) {
        return DeleteValueLocked(k.get(), ToU16(valueName));
    });
}

// Changes are written as part of the call that makes them, so only the handle is checked here.
NTSTATUS ZwFlushKey(HANDLE keyHandle) {
    return OnKeyOfHandle(keyHandle,
                         [](const std::shared_ptr<RegKeyNode>&) { return STATUS_SUCCESS; });
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
    (void)CheckPassive();
    return OnRtlKey(relativeTo, path, [&](const std::shared_ptr<RegKeyNode>& k) {
        return DeleteValueLocked(k.get(), valueName ? valueName : u"");
    });
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG type,
                               PVOID data, ULONG length) {
    (void)CheckPassive();
    return OnRtlKey(relativeTo, path, [&](const std::shared_ptr<RegKeyNode>& k) {
        return SetValueLocked(k.get(), valueName ? valueName : u"", type, data, length);
    });
}

// ---------------------------------------------------------------------------
// Host side

namespace orvik::kernel::detail {

// Reads the hive into a new tree, installs it as g_root, then adds the standard keys that are
// missing. A hive that exists but cannot be read or parsed is an error and is not replaced by an
// empty registry.
NTSTATUS RegistryLoad(const std::string& stateDir, std::string* error) {
    std::lock_guard<std::mutex> g(g_regLock);
    g_hivePath = stateDir.empty() ? std::string() : stateDir + "/registry.hive";
    std::shared_ptr<RegKeyNode> root = std::make_shared<RegKeyNode>();
    if (!g_hivePath.empty()) {
        unlink((g_hivePath + ".tmp").c_str()); // left by a write that was interrupted
        int fd = open(g_hivePath.c_str(), O_RDONLY | O_CLOEXEC);
        // A missing file is the normal first start and leaves the empty root in use.
        if (fd < 0 && errno != ENOENT) {
            *error = g_hivePath + ": cannot open: " + strerror(errno);
            return STATUS_REGISTRY_IO_FAILED;
        }
        if (fd >= 0) {
            struct stat st;
            std::vector<uint8_t> file;
            // The cast also turns a negative size into a huge one, so it fails the limit.
            bool ok = fstat(fd, &st) == 0 && (uint64_t)st.st_size <= kMaxHiveBytes;
            if (ok) {
                file.resize((size_t)st.st_size);
                size_t got = 0;
                while (got < file.size()) {
                    ssize_t n = read(fd, file.data() + got, file.size() - got);
                    if (n < 0 && errno == EINTR)
                        continue;
                    // End of file before the expected size also ends up here; the comparison of
                    // got with the size then reports it.
                    if (n <= 0)
                        break;
                    got += (size_t)n;
                }
                ok = got == file.size();
            }
            close(fd);
            if (!ok) {
                *error = g_hivePath + ": cannot read it whole, or larger than " +
                         std::to_string(kMaxHiveBytes) + " bytes";
                return STATUS_REGISTRY_CORRUPT;
            }
            std::string why;
            NTSTATUS status = ParseHive(file, &root, &why);
            if (!NT_SUCCESS(status)) {
                *error = g_hivePath + ": malformed registry hive: " + why;
                return status;
            }
        }
    }
    // The reader accepts any name on the root, so it is reset here.
    root->name = u"";
    root->parent = nullptr;
    g_root = root;
    g_root->isVolatile = false;
    NTSTATUS status = STATUS_SUCCESS;
    // After the first failure the remaining paths are skipped and its status is kept. With a
    // complete hive no key is created here, so nothing is written.
    for (auto* p : kStandardKeys)
        status = NT_SUCCESS(status) ? CreatePathLocked(p, false, nullptr) : status;
    for (auto* p : kVolatileStandardKeys)
        status = NT_SUCCESS(status) ? CreatePathLocked(p, true, nullptr) : status;
    if (!NT_SUCCESS(status)) {
        *error = g_hivePath + ": cannot write the registry hive";
        // Leaves no half-prepared registry behind: later calls by path see a null root and fail.
        g_root.reset();
        return status;
    }
    return STATUS_SUCCESS;
}

// Does not write the hive, since persistent changes are saved when they are made.
void RegistryUnload() {
    std::lock_guard<std::mutex> g(g_regLock);
    g_root.reset();
    g_hivePath.clear();
}

NTSTATUS RegistryCreatePath(const std::u16string& path, bool isVolatile) {
    std::lock_guard<std::mutex> g(g_regLock);
    return g_root ? CreatePathLocked(path, isVolatile, nullptr) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS RegistryDeletePath(const std::u16string& path) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = FindPathLocked(path, &k);
    return NT_SUCCESS(status) ? DeleteKeyLocked(k) : status;
}

// The key must exist already; RegistryCreatePath makes it. A value that exists has its type and
// data replaced.
NTSTATUS RegistrySet(const std::u16string& path, const std::u16string& name, ULONG type,
                     const void* data, ULONG size) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = FindPathLocked(path, &k);
    return NT_SUCCESS(status) ? SetValueLocked(k.get(), name, type, data, size) : status;
}

NTSTATUS RegistryQuery(const std::u16string& path, const std::u16string& name,
                       RegistryValue* value) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = FindPathLocked(path, &k);
    if (!NT_SUCCESS(status))
        return status;
    RegValueData* v = FindValue(k.get(), name);
    if (!v)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    value->type = v->type;
    value->data = v->data;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryDeleteValue(const std::u16string& path, const std::u16string& name) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = FindPathLocked(path, &k);
    return NT_SUCCESS(status) ? DeleteValueLocked(k.get(), name) : status;
}

NTSTATUS RegistryEnumKeys(const std::u16string& path, std::vector<std::u16string>* names) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = FindPathLocked(path, &k);
    if (!NT_SUCCESS(status))
        return status;
    // Cleared only after the key was found, so a failure leaves the caller's list as it was. Names
    // come in the order of the list, not sorted.
    names->clear();
    for (auto& s : k->subkeys)
        names->push_back(s->name);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryEnumValues(const std::u16string& path, std::vector<std::u16string>* names) {
    std::vector<std::pair<std::u16string, RegistryValue>> all;
    // Takes no lock of its own, because the function called here locks g_regLock and a second lock
    // by the same thread would not work. On failure the names end up empty.
    NTSTATUS status = RegistryEnumValuesWithData(path, &all);
    names->clear();
    for (auto& [n, v] : all)
        names->push_back(n);
    return status;
}

// Collects names, types and data under one lock, so the result is a single state of the key and no
// change can fall between the values.
NTSTATUS RegistryEnumValuesWithData(const std::u16string& path,
                                    std::vector<std::pair<std::u16string, RegistryValue>>* out) {
    std::lock_guard<std::mutex> g(g_regLock);
    if (!g_root)
        return STATUS_INVALID_DEVICE_STATE;
    std::shared_ptr<RegKeyNode> k;
    NTSTATUS status = FindPathLocked(path, &k);
    if (!NT_SUCCESS(status))
        return status;
    out->clear();
    for (auto& v : k->values)
        out->push_back({v.name, RegistryValue{v.type, v.data}});
    return STATUS_SUCCESS;
}

} // namespace orvik::kernel::detail
