/*
 * Queues PDUs under one mutex and writes them from a single thread in posting order. An item
 * carries either its own copy of the data or a pointer into a counted buffer: Lend takes a hold,
 * PostPiece adds one per PDU, and GiveBack and the loop drop them. After a failed send, posting is
 * refused and waiting lenders are woken.
 */
#include "Outbox.h"

namespace orvik::iscsi {

void Outbox::Start() {
    thread_ = std::thread([this] { Loop(); });
}

void Outbox::Stop() {
    // A second call, such as the destructor's after an explicit Stop, ends here.
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    posted_.notify_all();
    thread_.join();
}

bool Outbox::Failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_;
}

void Outbox::Release(int piece) {
    if (piece >= 0 && --pieces_[piece].users == 0)
        freed_.notify_all();
}

void Outbox::Loop() {
    std::unique_lock<std::mutex> hold(mutex_);
    std::vector<Item> batch;
    OutPdu pdus[kMaxBatch];
    while (true) {
        posted_.wait(hold, [this] { return !items_.empty() || stopping_; });
        if (items_.empty())
            return; // stopping, and everything is out
        batch.clear();
        while (!items_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        // After a failure, batches are still taken off and their pieces released, just not sent.
        bool ok = !failed_;
        if (ok) {
            // Others can post and lend during the send; the batch's holds keep Lend from reusing
            // or resizing its pieces.
            hold.unlock();
            for (size_t i = 0; i < batch.size(); i++) {
                pdus[i] = batch[i].pdu;
                // Post leaves the pointer null; it is set once the item has stopped moving.
                if (!batch[i].own.empty())
                    pdus[i].data = batch[i].own.data();
            }
            ok = send_(pdus, batch.size());
            hold.lock();
        }
        if (!ok && !failed_) {
            failed_ = true;
            freed_.notify_all(); // a lender waiting for a piece gives up
        }
        for (const Item& item : batch)
            Release(item.piece);
    }
}

bool Outbox::Post(const Bhs& bhs, const uint8_t* data, uint32_t size) {
    Item item;
    item.pdu.bhs = bhs;
    item.pdu.size = size;
    item.own.assign(data, data + size);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (failed_)
            return false;
        items_.push_back(std::move(item));
    }
    posted_.notify_one();
    return true;
}

bool Outbox::PostPiece(const Bhs& bhs, const uint8_t* data, uint32_t size, int piece) {
    Item item;
    item.pdu.bhs = bhs;
    item.pdu.data = data;
    item.pdu.size = size;
    item.piece = piece;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (failed_)
            return false;
        // With the lender's hold this makes 2: GiveBack leaves 1, and the loop's Release after the
        // send reaches 0.
        pieces_[piece].users++;
        items_.push_back(std::move(item));
    }
    posted_.notify_one();
    return true;
}

int Outbox::Lend(uint32_t size) {
    std::unique_lock<std::mutex> hold(mutex_);
    int found = -1;
    freed_.wait(hold, [&] {
        for (int i = 0; i < kPieceBuffers && found < 0; i++)
            if (pieces_[i].users == 0)
                found = i;
        return found >= 0 || failed_;
    });
    // Failure wins even if a free buffer was found; its count is still 0.
    if (failed_)
        return -1;
    Piece& p = pieces_[found];
    p.users = 1;
    if (p.bytes.size() < size)
        p.bytes.resize(size); // nobody uses it: it may move
    return found;
}

void Outbox::GiveBack(int piece) {
    std::lock_guard<std::mutex> hold(mutex_);
    Release(piece);
}

} // namespace orvik::iscsi
