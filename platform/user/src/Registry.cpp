// Registry calls, carried to the service's hive. A key handle here is the key's kernel
// path; every call names the key by that path.
#include "Client.h"

#include <cstring>
#include <map>
#include <string>

using namespace orvik;

namespace {

constexpr uint32_t kStatusNameNotFound = 0xC0000034;

struct Root {
    HKEY key;
    const char* path;
};

const Root kRoots[] = {
    {HKEY_LOCAL_MACHINE, "\\Registry\\Machine"},
    {HKEY_CURRENT_USER, "\\Registry\\User\\CurrentUser"},
    {HKEY_CLASSES_ROOT, "\\Registry\\Machine\\SOFTWARE\\Classes"},
};

std::mutex gKeysMutex;
std::map<uintptr_t, std::string> gKeys;
uintptr_t gNextKey = 0x2000;

bool PathOf(HKEY key, std::string* path) {
    for (const Root& root : kRoots) {
        if (root.key == key) {
            *path = root.path;
            return true;
        }
    }
    std::lock_guard<std::mutex> hold(gKeysMutex);
    auto it = gKeys.find(reinterpret_cast<uintptr_t>(key));
    if (it == gKeys.end())
        return false;
    *path = it->second;
    return true;
}

HKEY NewKey(const std::string& path) {
    std::lock_guard<std::mutex> hold(gKeysMutex);
    uintptr_t value = gNextKey;
    gNextKey += 4;
    gKeys[value] = path;
    return reinterpret_cast<HKEY>(value);
}

// Backslash-separated names without empty, "." or ".." components.
bool SubKeyIsValid(const char* subKey) {
    const char* p = subKey;
    while (true) {
        const char* end = std::strchr(p, '\\');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (end == nullptr)
            return true;
        p = end + 1;
    }
}

// The path of key + subKey into *path; an error code when either is wrong.
LSTATUS Resolve(HKEY key, const char* subKey, std::string* path) {
    if (!PathOf(key, path))
        return ERROR_INVALID_HANDLE;
    if (subKey == nullptr || subKey[0] == '\0')
        return ERROR_SUCCESS;
    if (!SubKeyIsValid(subKey))
        return ERROR_BAD_PATHNAME;
    *path += '\\';
    *path += subKey;
    return path->size() > wire::kMaxText ? ERROR_BAD_PATHNAME : ERROR_SUCCESS;
}

template <typename Request, typename Reply>
LSTATUS Call(wire::Op op, const Request& request, Reply* reply) {
    wire::Writer body;
    wire::Encode(body, request);
    std::vector<uint8_t> bytes;
    DWORD error = 0;
    if (!user::detail::PooledCall(op, body, &bytes, &error))
        return static_cast<LSTATUS>(error);
    if (!user::detail::DecodeReply(bytes, reply))
        return ERROR_DEV_NOT_EXIST;
    if (reply->status == 0)
        return ERROR_SUCCESS;
    if (static_cast<uint32_t>(reply->status) == kStatusNameNotFound)
        return ERROR_FILE_NOT_FOUND;
    return static_cast<LSTATUS>(user::detail::ErrorFromStatus(reply->status));
}

std::string ValueName(const char* name) {
    return name != nullptr ? name : "";
}

// Copies a name into a caller's buffer of *length characters (terminator included).
LSTATUS PutName(const std::string& name, char* buffer, DWORD* length) {
    if (buffer == nullptr || length == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *length)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Answers type and data of a query into the caller's fields.
LSTATUS PutValue(const wire::QueryValueReply& reply, DWORD* type, BYTE* data, DWORD* dataSize) {
    if (type != nullptr)
        *type = reply.type;
    DWORD size = static_cast<DWORD>(reply.data.size());
    if (dataSize == nullptr)
        return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    if (data == nullptr) {
        *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0)
        std::memcpy(data, reply.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

// The names a key lists (op: its subkeys or its values), with the key's path; the index
// must name one of them.
LSTATUS ListNames(HKEY key, wire::Op op, DWORD index, std::string* path, wire::EnumReply* reply) {
    if (!PathOf(key, path))
        return ERROR_INVALID_HANDLE;
    const LSTATUS error = Call(op, wire::KeyRequest{*path, 0}, reply);
    if (error != ERROR_SUCCESS)
        return error;
    return index < reply->names.size() ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

// Opens or creates (op) the key key + subKey in the service's hive and gives it a handle.
template <typename Reply>
LSTATUS OpenKey(HKEY key, const char* subKey, wire::Op op, uint8_t isVolatile, PHKEY result,
                Reply* reply) {
    std::string path;
    LSTATUS error = Resolve(key, subKey, &path);
    if (error == ERROR_SUCCESS)
        error = Call(op, wire::KeyRequest{path, isVolatile}, reply);
    if (error == ERROR_SUCCESS)
        *result = NewKey(path);
    return error;
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    (void)options;
    (void)access;
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    wire::StatusReply reply;
    return OpenKey(key, subKey, wire::Op::RegOpenKey, 0, result, &reply);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition) {
    (void)reserved;
    (void)keyClass;
    (void)access;
    (void)security;
    if (result == nullptr || (options & ~REG_OPTION_VOLATILE) != 0)
        return ERROR_INVALID_PARAMETER;
    wire::CreateKeyReply reply;
    const uint8_t isVolatile = (options & REG_OPTION_VOLATILE) ? 1 : 0;
    const LSTATUS error = OpenKey(key, subKey, wire::Op::RegCreateKey, isVolatile, result, &reply);
    if (error == ERROR_SUCCESS && disposition != nullptr)
        *disposition = reply.disposition;
    return error;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    if (reserved != nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!PathOf(key, &path))
        return ERROR_INVALID_HANDLE;
    wire::QueryValueReply reply;
    LSTATUS error =
        Call(wire::Op::RegQueryValue, wire::ValueRequest{path, ValueName(valueName)}, &reply);
    if (error != ERROR_SUCCESS)
        return error;
    return PutValue(reply, type, data, dataSize);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    (void)reserved;
    if ((data == nullptr && dataSize != 0) || dataSize > wire::kMaxTransfer)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!PathOf(key, &path))
        return ERROR_INVALID_HANDLE;
    wire::SetValueRequest request{path, ValueName(valueName), type, {}};
    if (dataSize != 0)
        request.data.assign(data, data + dataSize);
    wire::StatusReply reply;
    return Call(wire::Op::RegSetValue, request, &reply);
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::string path;
    if (!PathOf(key, &path))
        return ERROR_INVALID_HANDLE;
    wire::StatusReply reply;
    return Call(wire::Op::RegDeleteValue, wire::ValueRequest{path, ValueName(valueName)}, &reply);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (subKey == nullptr || subKey[0] == '\0')
        return ERROR_INVALID_PARAMETER;
    std::string path;
    LSTATUS error = Resolve(key, subKey, &path);
    if (error != ERROR_SUCCESS)
        return error;
    wire::StatusReply reply;
    return Call(wire::Op::RegDeleteKey, wire::KeyRequest{path, 0}, &reply);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPSTR keyClass, LPDWORD classLength, PFILETIME lastWriteTime) {
    (void)reserved;
    std::string path;
    wire::EnumReply reply;
    LSTATUS error = ListNames(key, wire::Op::RegEnumKeys, index, &path, &reply);
    if (error != ERROR_SUCCESS)
        return error;
    error = PutName(reply.names[index], name, nameLength);
    if (error != ERROR_SUCCESS)
        return error;
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0)
        keyClass[0] = '\0';
    if (classLength != nullptr)
        *classLength = 0;
    if (lastWriteTime != nullptr)
        *lastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (reserved != nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string path;
    wire::EnumReply names;
    LSTATUS error = ListNames(key, wire::Op::RegEnumValues, index, &path, &names);
    if (error != ERROR_SUCCESS)
        return error;
    if (type == nullptr && data == nullptr && dataSize == nullptr)
        return PutName(names.names[index], name, nameLength);
    wire::QueryValueReply value;
    error = Call(wire::Op::RegQueryValue, wire::ValueRequest{path, names.names[index]}, &value);
    if (error != ERROR_SUCCESS)
        return error;
    error = PutName(names.names[index], name, nameLength);
    if (error != ERROR_SUCCESS)
        return error;
    return PutValue(value, type, data, dataSize);
}

LSTATUS RegCloseKey(HKEY key) {
    for (const Root& root : kRoots)
        if (root.key == key)
            return ERROR_SUCCESS;
    std::lock_guard<std::mutex> hold(gKeysMutex);
    return gKeys.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS
                                                              : ERROR_INVALID_HANDLE;
}
