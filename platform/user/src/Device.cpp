// Device handles: CreateFileA, DeviceIoControl, ReadFile, CloseHandle.
#include "Client.h"
#include "user/PassThroughRecords.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

using namespace orvik;
using orvik::user::detail::Connection;

namespace {

using orvik::passthrough::ScsiPassThroughDirect;

// What a handle stands for. Calls share ownership, so when one thread closes the handle while
// another is in a request, the connection lives until that request is done.
struct DeviceRecord {
    std::unique_ptr<Connection> connection;
    uint64_t serviceHandle = 0;
    // Guards position, and is taken before the connection's own mutex. Only reads without an
    // overlapped record use either member.
    std::mutex positionMutex;
    uint64_t position = 0;
};

// Guards the table and gNextHandle, and is not held during a request to the service.
std::mutex gHandlesMutex;
std::map<uintptr_t, std::shared_ptr<DeviceRecord>> gHandles;
// Handles are table keys, not addresses: 0x1000, then 0x1004 and so on. A closed value is not
// handed out again, so a stale handle is not found instead of naming a newer device.
uintptr_t gNextHandle = 0x1000;

// Null for a handle that is closed or was not issued here, INVALID_HANDLE_VALUE included. The
// pointer is copied under the lock, so a close right after cannot free the record.
std::shared_ptr<DeviceRecord> FindHandle(HANDLE handle) {
    std::lock_guard<std::mutex> hold(gHandlesMutex);
    auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
    return it == gHandles.end() ? nullptr : it->second;
}

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// "\\.\NAME" -> "\DosDevices\NAME"; empty when the name is not of that form.
std::string DeviceNameFor(const char* fileName) {
    if (std::strncmp(fileName, "\\\\.\\", 4) != 0 || fileName[4] == '\0')
        return std::string();
    return std::string("\\DosDevices\\") + (fileName + 4);
}

// Reduces the access mask to bit 1 for reading and bit 2 for writing: GENERIC_READ | GENERIC_WRITE
// gives 3. Other bits are dropped, so a mask with neither right goes out as 0.
uint32_t AccessFor(DWORD access) {
    uint32_t granted = 0;
    if (access & (GENERIC_READ | 0x0001u)) // generic read or read data
        granted |= 1;
    if (access & (GENERIC_WRITE | 0x0002u))
        granted |= 2;
    return granted;
}

// The direct pass-through record's data area, taken out of the request and put back
// into the caller's buffer afterwards.
struct DirectArea {
    bool present = false;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    uint8_t dataIn = 0;
};

// Another control code, or an input shorter than the 56-byte record, leaves `present` false and
// the request goes as a plain one.
DirectArea FindDirectArea(DWORD code, const uint8_t* input, DWORD inputLength) {
    DirectArea area;
    if (code != orvik::passthrough::kIoctlScsiPassThroughDirect || input == nullptr ||
        inputLength < sizeof(ScsiPassThroughDirect))
        return area;
    ScsiPassThroughDirect record;
    // Copied instead of cast, because the caller's input need not be aligned for the record.
    std::memcpy(&record, input, sizeof(record));
    area.present = true;
    area.buffer = static_cast<uint8_t*>(record.DataBuffer);
    area.length = record.DataTransferLength;
    area.dataIn = record.DataIn;
    if (area.buffer == nullptr)
        area.length = 0;
    return area;
}

// The count and status are stored before the status is judged, so a failing call reports them too.
// Status 0x80000005 has top bits 2, a warning: the answer is FALSE with ERROR_MORE_DATA, while the
// count still tells how many bytes arrived. Success leaves the last error alone.
BOOL Finish(int32_t status, DWORD bytes, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (bytesReturned != nullptr)
        *bytesReturned = bytes;
    if (overlapped != nullptr) {
        // Going through uint32_t keeps the upper half of the 64-bit field zero; a negative status
        // would otherwise be sign-extended.
        overlapped->Internal = static_cast<uint32_t>(status);
        overlapped->InternalHigh = bytes;
    }
    if (user::detail::StatusIsError(status) || user::detail::StatusIsWarning(status)) {
        SetLastError(user::detail::ErrorFromStatus(status));
        return FALSE;
    }
    return TRUE;
}

} // namespace

// The arguments are checked before connecting, so a bad name gets its own error even when the
// service is not running. On each later failure the connection closes as its pointer goes out of
// scope.
HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    (void)shareMode;
    (void)security;
    (void)flagsAndAttributes;
    (void)templateFile;
    if (fileName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string device = DeviceNameFor(fileName);
    if (device.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    if (creationDisposition != OPEN_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER);
    if (device.size() > wire::kMaxText)
        return Fail(ERROR_INVALID_NAME);
    DWORD error = 0;
    std::unique_ptr<Connection> connection = Connection::Open(&error);
    if (!connection)
        return Fail(error);
    wire::Writer body;
    wire::Encode(body, wire::OpenRequest{device, AccessFor(access)});
    std::vector<uint8_t> bytes;
    wire::OpenReply reply;
    if (connection->Call(wire::Op::Open, body, &bytes) != wire::IoResult::Ok ||
        !user::detail::DecodeReply(bytes, &reply))
        return Fail(ERROR_DEV_NOT_EXIST);
    // An open has no partial success: a warning status fails it as well.
    if (reply.status != 0)
        return Fail(user::detail::ErrorFromStatus(reply.status));
    auto record = std::make_shared<DeviceRecord>();
    record->connection = std::move(connection);
    record->serviceHandle = reply.handle;
    std::lock_guard<std::mutex> hold(gHandlesMutex);
    uintptr_t value = gNextHandle;
    gNextHandle += 4;
    gHandles[value] = std::move(record);
    return reinterpret_cast<HANDLE>(value);
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<DeviceRecord> record;
    {
        std::lock_guard<std::mutex> hold(gHandlesMutex);
        auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == gHandles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Out of the table first, so a second close of the same value fails with
        // ERROR_INVALID_HANDLE and new calls no longer find it. The close request below then waits
        // for a call still running on the connection.
        record = std::move(it->second);
        gHandles.erase(it);
    }
    // The service closes every handle of a connection when it ends; saying so first lets
    // the driver see the close before this call returns.
    wire::Writer body;
    wire::Encode(body, wire::CloseRequest{record->serviceHandle});
    std::vector<uint8_t> bytes;
    (void)record->connection->Call(wire::Op::Close, body, &bytes);
    return TRUE;
}

// Sends the input, and for a direct pass-through the caller's data area beside it, then copies the
// reply's output back. A lost or malformed reply leaves *bytesReturned and the overlapped record
// untouched, since only Finish writes them.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                     DWORD outputLength, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceRecord> record = FindHandle(device);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0) ||
        inputLength > wire::kMaxTransfer || outputLength > wire::kMaxTransfer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint8_t* in = static_cast<const uint8_t*>(input);
    DirectArea area = FindDirectArea(code, in, inputLength);
    // The area is limited separately, because its length comes from inside the record and the
    // check above does not see it.
    if (area.length > wire::kMaxTransfer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wire::DeviceControlRequest request;
    request.handle = record->serviceHandle;
    request.code = code;
    request.outputLength = outputLength;
    if (inputLength != 0)
        request.input.assign(in, in + inputLength);
    // DataIn 0 sends the area and 1 only receives it. With 2 it travels both ways: its bytes are
    // sent here, and the reply may overwrite them.
    if (area.present) {
        request.direct = wire::DirectKind::PassThroughDirect;
        request.directLength = area.length;
        if (area.dataIn != orvik::passthrough::kPassThroughDataIn && area.length != 0)
            request.directData.assign(area.buffer, area.buffer + area.length);
    }
    wire::Writer body;
    wire::Encode(body, request);
    // Data coming back goes straight into the caller's area.
    bool areaComesBack =
        area.present && area.dataIn != orvik::passthrough::kPassThroughDataOut && area.length != 0;
    wire::DeviceControlReply reply;
    uint32_t areaBack = 0;
    wire::IoResult result =
        record->connection->Exchange(wire::Op::DeviceControl, body, [&](int fd, uint32_t length) {
            return wire::ReceiveDeviceControlReply(fd, length, &reply,
                                                   areaComesBack ? area.buffer : nullptr,
                                                   areaComesBack ? area.length : 0, &areaBack);
        });
    // More output than the caller made room for counts as a broken reply; the copy below relies on
    // this check.
    if (result != wire::IoResult::Ok || reply.output.size() > outputLength) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    if (!reply.output.empty())
        std::memcpy(output, reply.output.data(), reply.output.size());
    // The record that comes back names the caller's own buffer again.
    constexpr size_t kDataBuffer = offsetof(ScsiPassThroughDirect, DataBuffer);
    // The pointer occupies bytes 24 to 31, so it is restored only when at least 32 bytes came
    // back.
    if (area.present && reply.output.size() >= kDataBuffer + sizeof(area.buffer))
        std::memcpy(static_cast<uint8_t*>(output) + kDataBuffer, &area.buffer,
                    sizeof(area.buffer));
    return Finish(reply.status, static_cast<DWORD>(reply.output.size()), bytesReturned, overlapped);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceRecord> record = FindHandle(file);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((buffer == nullptr && length != 0) || length > wire::kMaxTransfer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Locked only for reads at the handle's position, and then held until return: two such reads
    // at once would otherwise start at the same offset.
    std::unique_lock<std::mutex> position(record->positionMutex, std::defer_lock);
    wire::ReadRequest request{record->serviceHandle, 0, length};
    if (overlapped != nullptr) {
        // The two halves form one 64-bit offset: OffsetHigh 1 and Offset 0x800 give 0x100000800.
        request.offset = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    } else {
        position.lock();
        request.offset = record->position;
    }
    wire::Writer body;
    wire::Encode(body, request);
    wire::ReadReply reply;
    uint32_t got = 0;
    wire::IoResult result =
        record->connection->Exchange(wire::Op::Read, body, [&](int fd, uint32_t size) {
            return wire::ReceiveReadReply(fd, size, &reply, buffer, length, &got);
        });
    if (result != wire::IoResult::Ok) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    // Moves by the bytes received, not those asked for: a read of 4096 that gets 2048 advances
    // 2048. An overlapped read leaves the position alone.
    if (position.owns_lock())
        record->position += got;
    // Reading at the end is not an error for a synchronous read.
    int32_t status = reply.status == static_cast<int32_t>(0xC0000011) ? 0 : reply.status;
    // The end-of-file status was replaced by 0 for overlapped reads as well, so their Internal
    // holds 0 and the call answers TRUE.
    return Finish(status, got, bytesRead, overlapped);
}
