// Window messages from other processes.
//
// On the system this layer stands in for, another program ends the manager
// by posting a message to its main window. Here a program opens a message
// port, a local stream socket, and every record another process of the same
// user writes to it is posted to the main form (TApplication::PostMessage).
// Connections from other user ids are refused.
//
// Wire record, little-endian, one per connection:
//   offset 0  u32 message
//   offset 4  u32 reserved, 0
//   offset 8  u64 wParam
//   offset 16 i64 lParam
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvik::forms {

struct TPortRecord {
    uint8_t Message[4];
    uint8_t Reserved[4];
    uint8_t WParam[8];
    uint8_t LParam[8];
};
static_assert(sizeof(TPortRecord) == 24, "port record is 24 bytes");

class TMessagePort {
public:
    TMessagePort() = default;
    ~TMessagePort() { Close(); }
    TMessagePort(const TMessagePort&) = delete;
    TMessagePort& operator=(const TMessagePort&) = delete;

    // Listens at socketPath (its folder must exist). A socket file left by a
    // program that is gone is replaced; one that still answers belongs to a
    // running program and makes Open fail. On failure error names the path
    // and the reason, and nothing is left behind.
    [[nodiscard]] bool Open(const std::string& socketPath, std::string& error);
    // Stops listening and removes the socket file. Safe to call twice.
    void Close();
    [[nodiscard]] bool IsOpen() const { return FListen >= 0; }
    // Records that were refused (other user, short or malformed record).
    [[nodiscard]] int Refused() const { return FRefused.load(); }

private:
    void Serve();
    void HandleConnection(int fd);

    std::string FPath;
    int FListen = -1;
    int FWakePipe[2] = {-1, -1};
    std::thread FThread;
    std::atomic<int> FRefused{0};
};

// Sends one message to the program listening at socketPath.
[[nodiscard]] bool PostMessageToPort(const std::string& socketPath, uint32_t msg, uint64_t wParam,
                                     int64_t lParam, std::string& error);

} // namespace orvik::forms
