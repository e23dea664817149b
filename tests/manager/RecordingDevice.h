// A stand-in for the user-mode layer's device calls: records every request the control
// client sends on "\\\\.\\tvxbus", byte for byte, and answers from a script.
#pragma once

#include "Qvcdapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace orvik::manager::test {

using Bytes = std::vector<std::uint8_t>;

struct TSent {
    DWORD Code = 0;
    Bytes Input;
    DWORD OutputLength = 0;
};

// What the stand-in answers: success, and the reply bytes copied into the output.
struct TReply {
    bool Ok = true;
    Bytes Output;
};

struct TDevice {
    std::string OpenedName;
    DWORD Access = 0, Share = 0, Disposition = 0, Flags = 0;
    int Closes = 0;
    std::vector<TSent> Sent;
    std::deque<TReply> Replies; // one per request; none left: success without data
};
inline TDevice* gDevice = nullptr;
inline HANDLE const kHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x77));

inline HANDLE FakeCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                             DWORD disposition, DWORD flags, HANDLE) {
    gDevice->OpenedName = name;
    gDevice->Access = access;
    gDevice->Share = share;
    gDevice->Disposition = disposition;
    gDevice->Flags = flags;
    return kHandle;
}

inline BOOL FakeCloseHandle(HANDLE handle) {
    EXPECT_EQ(handle, kHandle);
    ++gDevice->Closes;
    return TRUE;
}

inline BOOL FakeDeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD inputLength,
                                LPVOID output, DWORD outputLength, LPDWORD returned, LPOVERLAPPED) {
    EXPECT_EQ(handle, kHandle);
    const auto* in = static_cast<const std::uint8_t*>(input);
    gDevice->Sent.push_back({code, in ? Bytes(in, in + inputLength) : Bytes(), outputLength});
    TReply reply;
    if (!gDevice->Replies.empty()) {
        reply = gDevice->Replies.front();
        gDevice->Replies.pop_front();
    }
    const DWORD bytes =
        static_cast<DWORD>(std::min<std::size_t>(reply.Output.size(), outputLength));
    if (bytes > 0)
        std::memcpy(output, reply.Output.data(), bytes);
    *returned = bytes;
    return reply.Ok ? TRUE : FALSE;
}

inline const VcdDeviceCalls kFakeCalls = {FakeCreateFile, FakeDeviceIoControl, FakeCloseHandle};

inline Bytes Words(std::initializer_list<std::uint32_t> words) {
    Bytes out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

inline Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Installs the stand-in for the life of the object.
class TRecordingScope {
public:
    explicit TRecordingScope(TDevice& device) {
        gDevice = &device;
        VcdSetDeviceCalls(&kFakeCalls);
    }
    ~TRecordingScope() {
        VcdCloseControl();
        VcdSetDeviceCalls(nullptr);
        gDevice = nullptr;
    }
    TRecordingScope(const TRecordingScope&) = delete;
    TRecordingScope& operator=(const TRecordingScope&) = delete;
};

} // namespace orvik::manager::test
