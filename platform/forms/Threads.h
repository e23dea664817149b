// Worker threads whose calls into the forms are marshalled to the main
// thread.
//
// Life of a thread: built on the main thread, Start() runs Execute() on a
// new thread; when Execute returns (or throws: the message is kept in
// FatalMessage), the end handler OnTerminate runs on the main thread. With
// FreeOnTerminate the thread object then frees itself; never touch it after
// Start() in that case. Without it, free it on the main thread, normally
// after WaitFor(). A derived class whose members Execute uses stops the
// thread in its own destructor (Terminate(); WaitFor();), since those
// members are gone by the time this base destructor runs.
#pragma once

#include "Forms.h"

#include <atomic>
#include <thread>

namespace orvik::forms {

class TThread : public TObject {
public:
    TThread();
    // Asks the thread to stop and waits for it (and for its end handler).
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts Execute on a new thread. False when already started.
    [[nodiscard]] bool Start();
    // Sets Terminated; Execute is expected to poll it.
    void Terminate() { FTerminated.store(true); }
    [[nodiscard]] bool Terminated() const { return FTerminated.load(); }
    // Execute has returned.
    [[nodiscard]] bool Finished() const { return FFinished.load(); }
    // On the main thread: runs marshalled calls until Execute has returned
    // and the end handler has run. Elsewhere: waits until Execute returned.
    // Returns ReturnValue. Not for FreeOnTerminate threads.
    int WaitFor();

    bool FreeOnTerminate = false;
    TNotifyEvent OnTerminate;
    int ReturnValue = 0;
    // The message of an exception that escaped Execute, empty otherwise.
    [[nodiscard]] const std::string& FatalMessage() const { return FFatal; }

protected:
    virtual void Execute() = 0;
    // Runs fn on the main thread while this thread waits.
    void Synchronize(std::function<void()> fn) { Application->Synchronize(std::move(fn)); }
    // Runs fn on the main thread later without waiting.
    void Queue(std::function<void()> fn) { Application->Queue(std::move(fn)); }

private:
    static void Body(TThread* self);
    void EndOnMainThread();

    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FEndHandled{false};
    std::mutex FLock;
    std::condition_variable FDone;
    std::string FFatal;
};

} // namespace orvik::forms
