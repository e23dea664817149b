// Worker threads: Synchronize, Queue, end handlers, self-release, and
// ProcessMessages inside long main-thread work.
#include "FormsFixture.h"

#include "Threads.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace orvik::forms::test {
namespace {

using namespace std::chrono_literals;

// Checks how worker threads and the main thread hand work to each other, using a thread whose body
// is a lambda chosen by each test. Calls marshalled by the worker run only when the main thread
// pumps them, which the tests do through WaitFor, ProcessMessages, RunQueued or the destructor.
// Locals shared with the worker are captured by reference, so each must stay valid until the
// thread has ended.
class TLambdaThread : public TThread {
public:
    explicit TLambdaThread(std::function<void(TLambdaThread&)> body) : FBody(std::move(body)) {}
    ~TLambdaThread() override {
        // Execute uses FBody: stop before it goes.
        Terminate();
        WaitFor();
        // Set only after the join, so a true flag also means that Execute has returned.
        if (Freed)
            *Freed = true;
    }
    using TThread::Queue;
    using TThread::Synchronize;
    // Optional. The bool belongs to the test and must outlive this object, since the destructor
    // writes to it.
    bool* Freed = nullptr;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TLambdaThread&)> FBody;
};

TEST_F(FormsTest, SynchronizeRunsOnTheMainThreadWhileTheWorkerWaits) {
    const auto mainId = std::this_thread::get_id();
    std::thread::id ranOn;
    std::atomic<bool> callDone{false};
    bool workerSawDone = false;
    TLambdaThread thread([&](TLambdaThread& self) {
        self.Synchronize([&] {
            ranOn = std::this_thread::get_id();
            std::this_thread::sleep_for(30ms); // the worker must still be waiting
            callDone = true;
        });
        // If Synchronize returned early, this load would run during the 30 ms sleep and read
        // false.
        workerSawDone = callDone.load();
        self.ReturnValue = 7;
    });
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    // Runs the pending call while it waits, then gives back the ReturnValue set by the body.
    EXPECT_EQ(thread.WaitFor(), 7);
    EXPECT_EQ(ranOn, mainId);
    EXPECT_TRUE(workerSawDone);
}

TEST_F(FormsTest, SynchronizeHandsExceptionsBackToTheWorker) {
    std::string caught;
    TLambdaThread thread([&](TLambdaThread& self) {
        try {
            self.Synchronize([] { throw std::runtime_error("no drive"); });
        } catch (const std::exception& e) {
            // The throw happens on the main thread; Synchronize raises it again here, in the
            // worker.
            caught = e.what();
        }
    });
    ASSERT_TRUE(thread.Start());
    thread.WaitFor();
    EXPECT_EQ(caught, "no drive");
    EXPECT_TRUE(H->MessageBoxes.empty()); // the worker handled it
}

TEST_F(FormsTest, ProcessMessagesLetsPendingCallsRunInsideLongWork) {
    std::atomic<int> progress{0};
    std::atomic<bool> workerDone{false};
    TLambdaThread thread([&](TLambdaThread& self) {
        for (int i = 1; i <= 5; ++i)
            self.Synchronize([&progress, i] { progress = i; });
        workerDone = true;
    });
    ASSERT_TRUE(thread.Start());
    // Long work on the main thread, as the verification before mounting is:
    // without ProcessMessages the worker could not get past its first call.
    int seenBeforeEnd = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!workerDone && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        Application->ProcessMessages();
        // Read after the pump. workerDone can turn true only once the fifth call has run inside
        // ProcessMessages, so the last pass through here stores 5.
        seenBeforeEnd = progress;
    }
    EXPECT_TRUE(workerDone);
    EXPECT_EQ(seenBeforeEnd, 5);
    thread.WaitFor();
}

TEST_F(FormsTest, WithoutProcessMessagesTheWorkerStaysBlocked) {
    std::atomic<bool> passed{false};
    TLambdaThread thread([&](TLambdaThread& self) {
        self.Synchronize([] {});
        passed = true;
    });
    ASSERT_TRUE(thread.Start());
    // Sleeping pumps nothing, so the worker stays inside Synchronize until the WaitFor below
    // serves it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(passed) << "the call cannot run while the main thread is busy";
    thread.WaitFor();
    EXPECT_TRUE(passed);
}

TEST_F(FormsTest, EndHandlerRunsOnTheMainThreadAfterExecute) {
    const auto mainId = std::this_thread::get_id();
    std::vector<std::string> order;
    // note is called from the worker ("execute") and from the main thread ("queued", "end").
    std::mutex lock;
    auto note = [&](std::string what) {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(std::move(what));
    };
    TLambdaThread thread([&](TLambdaThread& self) {
        note("execute");
        // Queue does not wait, so Execute may return before this call runs; the expected order
        // shows that it still comes before the end handler.
        self.Queue([&] { note("queued"); });
    });
    std::thread::id endOn;
    thread.OnTerminate = [&](TObject* sender) {
        endOn = std::this_thread::get_id();
        EXPECT_TRUE(static_cast<TThread*>(sender)->Finished());
        note("end");
    };
    ASSERT_TRUE(thread.Start());
    thread.WaitFor();
    EXPECT_EQ(endOn, mainId);
    EXPECT_EQ(order, (std::vector<std::string>{"execute", "queued", "end"}));
}

TEST_F(FormsTest, FreeOnTerminateThreadReleasesItselfAfterItsEndHandler) {
    bool freed = false;
    bool endRan = false;
    auto* thread = new TLambdaThread([](TLambdaThread& self) {
        // Leaves Execute uncaught: the text ends up in FatalMessage, and the end handler still
        // runs.
        throw std::runtime_error("read error at sector 16");
        (void)self;
    });
    thread->Freed = &freed;
    thread->FreeOnTerminate = true;
    thread->OnTerminate = [&](TObject* sender) {
        endRan = true;
        EXPECT_FALSE(freed);
        EXPECT_EQ(static_cast<TThread*>(sender)->FatalMessage(), "read error at sector 16");
    };
    ASSERT_TRUE(thread->Start());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Watches the flag instead of calling WaitFor, because the object deletes itself while this
    // loop pumps; the thread pointer must not be used after Start.
    while (!freed && std::chrono::steady_clock::now() < deadline) {
        Application->WaitForWork(10ms);
        Application->RunQueued();
    }
    EXPECT_TRUE(endRan);
    EXPECT_TRUE(freed);
}

TEST_F(FormsTest, WorkerAsksTheUserThroughAModalFormInOneMarshalledCall) {
    auto* ask = CreateOwnedForm<TForm>(Application);
    auto* ok = new TBitBtn(ask);
    ok->SetParent(ask);
    ok->SetKind(TBitBtnKind::OK);
    // Both answers are set up before the worker starts, because the dialogs open inside WaitFor on
    // this same thread, where the test cannot act.
    H->AnswerMessageBox("Information", IDOK);
    // Enter triggers the OK button, which closes the form with mrOk.
    H->AnswerForm("TForm", [](TForm& f) { f.KeyPress(TKey::Enter); });
    TModalResult answer = mrNone;
    TLambdaThread thread([&](TLambdaThread& self) {
        self.Synchronize([&] {
            MessageBox(nullptr,
                       "This is a multi-session disc, please select tract you want to "
                       "export!",
                       "Information", MB_OK);
            answer = ask->ShowModal();
        });
    });
    ASSERT_TRUE(thread.Start());
    thread.WaitFor();
    EXPECT_EQ(answer, mrOk);
    EXPECT_EQ(H->ModalForms, (std::vector<std::string>{"TForm"}));
}

TEST_F(FormsTest, FreeingARunningThreadStopsAndJoinsIt) {
    bool freed = false;
    auto* thread = new TLambdaThread([](TLambdaThread& self) {
        while (!self.Terminated()) {
            // The worker is probably blocked here when the delete begins, as the main thread has
            // pumped nothing since Start. The destructor has to serve this call, or the join would
            // never end; the loop then sees Terminated and leaves.
            self.Synchronize([] {});
            std::this_thread::sleep_for(1ms);
        }
    });
    thread->Freed = &freed;
    ASSERT_TRUE(thread->Start());
    std::this_thread::sleep_for(10ms);
    delete thread; // pumps the worker's pending calls while it stops
    EXPECT_TRUE(freed);
}

} // namespace
} // namespace orvik::forms::test
