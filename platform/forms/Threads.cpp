#include "Threads.h"

#include <chrono>

namespace orvik::forms {

namespace {
constexpr std::chrono::milliseconds kPumpSlice{20};
} // namespace

TThread::TThread() = default;

TThread::~TThread() {
    if (!FThread.joinable())
        return;
    Terminate();
    if (Application->IsMainThread()) {
        while (!FEndHandled.load()) {
            Application->RunQueued();
            if (!FEndHandled.load())
                Application->WaitForWork(kPumpSlice);
        }
    }
    FThread.join();
}

bool TThread::Start() {
    if (FThread.joinable() || FFinished.load())
        return false;
    FThread = std::thread(&TThread::Body, this);
    return true;
}

void TThread::Body(TThread* self) {
    try {
        self->Execute();
    } catch (const std::exception& e) {
        self->FFatal = e.what();
    } catch (...) {
        self->FFatal = "unknown exception";
    }
    {
        std::lock_guard<std::mutex> guard(self->FLock);
        self->FFinished.store(true);
    }
    self->FDone.notify_all();
    // The last touch of the object from this thread: after this call the
    // main thread may free it.
    Application->Queue([self] { self->EndOnMainThread(); });
}

void TThread::EndOnMainThread() {
    if (OnTerminate) {
        try {
            OnTerminate(this);
        } catch (...) {
            Application->HandleException();
        }
    }
    FEndHandled.store(true);
    if (!FreeOnTerminate)
        return;
    if (FThread.joinable())
        FThread.join();
    delete this;
}

int TThread::WaitFor() {
    if (!FThread.joinable() && !FFinished.load())
        return ReturnValue; // never started
    if (Application->IsMainThread()) {
        while (!FEndHandled.load()) {
            Application->RunQueued();
            if (!FEndHandled.load())
                Application->WaitForWork(kPumpSlice);
        }
        return ReturnValue;
    }
    std::unique_lock<std::mutex> lock(FLock);
    FDone.wait(lock, [&] { return FFinished.load(); });
    return ReturnValue;
}

} // namespace orvik::forms
