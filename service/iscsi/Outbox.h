// The PDUs a connection sends in its full feature phase, in order, on a thread of their
// own: the connection reads the next piece of data (or the next command's) while the last
// one goes out. Command data lies in piece buffers the outbox lends and takes back once
// what was sent from them is out; other PDUs' data is copied when they are posted.
#pragma once

#include "Pdu.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik::iscsi {

constexpr int kPieceBuffers = 4; // two the connection may hold, two on their way out
constexpr size_t kMaxBatch = 16;  // PDUs written at once when several wait

// A PDU to send: its header (the data segment length is set when it is sent), and its data.
struct OutPdu {
    Bhs bhs;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

class Outbox {
public:
    // send: writes the PDUs to the socket in one go; false when it failed.
    using SendFunction = std::function<bool(OutPdu* pdus, size_t count)>;
    explicit Outbox(SendFunction send) : send_(std::move(send)) {}
    ~Outbox() { Stop(); }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void Start();
    // Sends what is posted, then ends the thread.
    void Stop();
    bool Running() const { return thread_.joinable(); }
    // False once a send has failed: nothing more goes out.
    bool Failed();

    // Posts a PDU; its data is copied. False once a send has failed.
    bool Post(const Bhs& bhs, const uint8_t* data, uint32_t size);
    // Posts a PDU whose data lies in lent buffer `piece`, which stays lent until it is out.
    bool PostPiece(const Bhs& bhs, const uint8_t* data, uint32_t size, int piece);

    // Lends a buffer of at least size bytes, waiting for one to come free; -1 once a send
    // has failed.
    int Lend(uint32_t size);
    uint8_t* Data(int piece) { return pieces_[piece].bytes.data(); }
    void GiveBack(int piece);

private:
    struct Item {
        OutPdu pdu;
        std::vector<uint8_t> own; // data of a posted PDU
        int piece = -1;
    };
    struct Piece {
        std::vector<uint8_t> bytes;
        int users = 0; // the lender's hold and the items posted from it
    };
    void Loop();
    void Release(int piece); // mutex_ held

    SendFunction send_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable posted_; // an item, or stop
    std::condition_variable freed_;  // a piece came free, or a send failed
    std::deque<Item> items_;
    Piece pieces_[kPieceBuffers];
    bool stopping_ = false;
    bool failed_ = false;
};

} // namespace orvik::iscsi
