// The core's rules under concurrency: one drain at a time picks up what arrives while
// it runs, cancelled requests never execute, the per-drive gate orders commands and
// exclusive holders, the worker runs and drops work items, unload ends the worker, and
// the failure paths are reached by the kernel layer's failure injection.
#include "DriverTestSupport.h"
#include "LayoutBuilder.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A reader whose reads wait until the test lets them go.
std::atomic<int> g_readsEntered{0};
std::atomic<bool> g_readsReleased{false};

BOOLEAN AlwaysOpen(PTVX_IMAGE_READER) {
    return TRUE;
}
void NothingToClose(PTVX_IMAGE_READER) {}
TVX_READER_RESULT BlockingReadCd(PTVX_IMAGE_READER, ULONG, ULONG, ULONG, ULONG count, PUCHAR buffer,
                                 ULONG length, PULONG sectors, PULONG bytes) {
    g_readsEntered++;
    while (!g_readsReleased)
        std::this_thread::sleep_for(1ms);
    ULONG n = std::min(length, count * 2048);
    std::memset(buffer, 0x42, n);
    *sectors = n / 2048;
    *bytes = n;
    return TvxReaderOk;
}

PTVX_IMAGE_READER MakeBlockingReader() {
    PTVX_IMAGE_READER r = AllocateReader(TvxReaderFileBase);
    r->IsOpen = AlwaysOpen;
    r->Destroy = NothingToClose;
    r->ReadCd = BlockingReadCd;
    return r;
}

void WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

// An internal device-control request sent without waiting.
struct AsyncRequest {
    SCSI_REQUEST_BLOCK srb = {};
    Bytes data;
    Bytes sense = Bytes(18, 0xEE);
    KEVENT done;
    PIRP irp = nullptr;
    PMDL mdl = nullptr;
    NTSTATUS returned = STATUS_UNSUCCESSFUL;
    ULONG mdlLength = 0; // bytes the list describes; 0: the whole buffer
    std::thread::id completedOn;

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* self = (AsyncRequest*)context;
        self->completedOn = std::this_thread::get_id();
        KeSetEvent(&self->done, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    void Send(PDEVICE_OBJECT device, const std::vector<std::uint8_t>& cdb, ULONG length,
              UCHAR major = IRP_MJ_SCSI, bool withMdl = true) {
        data.assign(length, 0xEE);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        if (!cdb.empty())
            std::memcpy(srb.Cdb, cdb.data(), cdb.size());
        srb.CdbLength = (UCHAR)cdb.size();
        srb.DataTransferLength = length;
        srb.DataBuffer = length ? data.data() : nullptr;
        srb.SrbFlags = length ? SRB_FLAGS_DATA_IN : 0;
        srb.SenseInfoBuffer = sense.data();
        srb.SenseInfoBufferLength = (UCHAR)sense.size();
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(2, FALSE);
        IoSetNextIrpStackLocation(irp);
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->Parameters.Scsi.Srb = &srb;
        if (length && withMdl) {
            mdl = IoAllocateMdl(data.data(), mdlLength ? mdlLength : length, FALSE, FALSE, irp);
            EXPECT_EQ(MmProbeAndLockPagesEx(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
        }
        returned = IoCallDriver(device, irp);
    }
    bool Wait(int ms) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000LL * ms;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }
    NTSTATUS Status() const { return irp->IoStatus.Status; }
    ~AsyncRequest() {
        if (mdl) {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        if (irp)
            IoFreeIrp(irp);
    }
};

class CoreTest : public DriverFixture {
protected:
    void SetUp() override {
        g_readsEntered = 0;
        g_readsReleased = false;
        DriverFixture::SetUp();
        Bytes image(200 * 2048);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i / 2048 + i % 13);
        PutDescriptor(image, 16 * 2048, 1, "CD001");
        PutDescriptor(image, 17 * 2048, 255, "CD001");
        WriteFile(PathOf("cd.iso"), image);
        image_ = image;
        slow_ = AddDrive();
        fast_ = AddDrive();
        other_ = AddDrive();
        ReplaceReader(slow_, MakeBlockingReader());
        ASSERT_EQ(Mount(fast_, PathOf("cd.iso")), TvxReaderOk);
        ASSERT_EQ(Mount(other_, PathOf("cd.iso")), TvxReaderOk);
    }
    void TearDown() override {
        g_readsReleased = true;
        DriverFixture::TearDown();
    }
    // Starts a drain in a thread of its own that stays inside a read of the slow drive.
    std::thread HoldDrain(AsyncRequest* request) {
        std::thread t([this, request] { request->Send(slow_->Self, Read10(0, 1), 2048); });
        WaitFor([] { return g_readsEntered == 1; });
        return t;
    }
    Bytes image_;
    PTVX_DRIVE_EXTENSION slow_ = nullptr;
    PTVX_DRIVE_EXTENSION fast_ = nullptr;
    PTVX_DRIVE_EXTENSION other_ = nullptr;
};

TEST_F(CoreTest, ARequestArrivingDuringADrainIsPickedUpByIt) {
    AsyncRequest holder;
    std::thread drainer = HoldDrain(&holder);
    const std::thread::id drainerId = drainer.get_id();

    AsyncRequest late;
    late.Send(fast_->Self, Read10(20, 2), 4096);
    EXPECT_EQ(late.returned, STATUS_PENDING);
    EXPECT_FALSE(late.Wait(30)); // nobody else drains meanwhile

    g_readsReleased = true;
    drainer.join();
    EXPECT_EQ(holder.returned, STATUS_SUCCESS); // executed inline, its own status
    ASSERT_TRUE(late.Wait(5000));
    EXPECT_EQ(late.Status(), STATUS_SUCCESS);
    EXPECT_EQ(late.irp->IoStatus.Information, 4096u);
    EXPECT_EQ(late.data, Slice(image_, 20 * 2048, 4096));
    EXPECT_EQ(late.completedOn, drainerId);
}

TEST_F(CoreTest, ACancelledQueuedRequestNeverExecutes) {
    AsyncRequest holder;
    std::thread drainer = HoldDrain(&holder);

    AsyncRequest queued;
    queued.Send(fast_->Self, Read10(20, 1), 2048);
    ASSERT_EQ(queued.returned, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(queued.irp));
    ASSERT_TRUE(queued.Wait(1000));
    EXPECT_EQ(queued.Status(), STATUS_CANCELLED);
    EXPECT_EQ(queued.irp->IoStatus.Information, 0u);

    // The running one cannot be cancelled any more and completes normally.
    EXPECT_FALSE(IoCancelIrp(holder.irp));
    g_readsReleased = true;
    drainer.join();
    EXPECT_EQ(holder.Status(), STATUS_SUCCESS);
    EXPECT_EQ(holder.data, Bytes(2048, 0x42));
    // Never executed: buffer and block untouched.
    EXPECT_EQ(queued.data, Bytes(2048, 0xEE));
    EXPECT_EQ(queued.srb.SrbStatus, 0);
}

TEST_F(CoreTest, CleanupCancelsTheQueuedRequestsOfThatDriveOnly) {
    AsyncRequest holder;
    std::thread drainer = HoldDrain(&holder);
    AsyncRequest a, b, c;
    a.Send(fast_->Self, Read10(20, 1), 2048);
    b.Send(other_->Self, Read10(21, 1), 2048);
    c.Send(fast_->Self, {0x00, 0, 0, 0, 0, 0}, 0);

    AsyncRequest cleanup;
    cleanup.Send(fast_->Self, {}, 0, IRP_MJ_CLEANUP);
    ASSERT_TRUE(cleanup.Wait(1000));
    EXPECT_EQ(cleanup.Status(), STATUS_SUCCESS);
    ASSERT_TRUE(a.Wait(1000));
    ASSERT_TRUE(c.Wait(1000));
    EXPECT_EQ(a.Status(), STATUS_CANCELLED);
    EXPECT_EQ(c.Status(), STATUS_CANCELLED);
    EXPECT_FALSE(b.Wait(20));

    g_readsReleased = true;
    drainer.join();
    ASSERT_TRUE(b.Wait(5000));
    EXPECT_EQ(b.Status(), STATUS_SUCCESS);
    EXPECT_EQ(b.data, Slice(image_, 21 * 2048, 2048));
    EXPECT_EQ(a.data, Bytes(2048, 0xEE));
}

TEST_F(CoreTest, AnExclusiveHolderWaitsForARunningCommandAndHoldsNewOnes) {
    std::atomic<int> step{0};
    std::atomic<int> readDoneAt{0}, exclusiveAt{0}, newCommandAt{0};
    std::atomic<LONG> commandsAtEntry{-1};
    std::atomic<bool> letGo{false};

    std::thread reader([&] {
        ScsiReply r = Execute(slow_, Read10(0, 1), 2048);
        EXPECT_EQ(r.srbStatus, TVX_SRB_SUCCESS);
        readDoneAt = ++step;
    });
    WaitFor([] { return g_readsEntered == 1; });

    std::thread holder([&] {
        BeginExclusive(slow_);
        commandsAtEntry = ReadNoFence(&slow_->CommandsInProgress);
        exclusiveAt = ++step;
        while (!letGo)
            std::this_thread::sleep_for(1ms);
        ++step;
        EndExclusive(slow_);
    });
    WaitFor([&] { return ReadNoFence(&slow_->ExclusiveHolders) == 1; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(exclusiveAt, 0); // a command is running

    std::thread newcomer([&] {
        ScsiReply r = Execute(slow_, {0x00, 0, 0, 0, 0, 0}, 0);
        EXPECT_EQ(r.srbStatus, TVX_SRB_SUCCESS);
        newCommandAt = ++step;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(newCommandAt, 0);

    g_readsReleased = true;
    reader.join();
    WaitFor([&] { return exclusiveAt != 0; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(newCommandAt, 0); // held while the exclusive holder is in
    letGo = true;
    holder.join();
    newcomer.join();
    // The read left the gate before the holder got in; whether the reader thread or the
    // holder thread counts its step first after that is up to the scheduler.
    EXPECT_EQ(commandsAtEntry, 0);
    EXPECT_NE(readDoneAt, 0);
    EXPECT_NE(exclusiveAt, 0);
    EXPECT_EQ(newCommandAt, 4);
    EXPECT_EQ(ReadNoFence(&slow_->CommandsInProgress), 0);
    EXPECT_EQ(ReadNoFence(&slow_->ExclusiveHolders), 0);
}

TEST_F(CoreTest, TwoExclusiveHoldersNeverHoldTheGateTogether) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto worker = [&] {
        for (int i = 0; i < 50; ++i) {
            BeginExclusive(fast_);
            int now = ++inside;
            most = std::max(most.load(), now);
            std::this_thread::yield();
            --inside;
            EndExclusive(fast_);
            // Commands never run together: each under the drain's exclusion, as a
            // pass-through runs.
            TvxAcquireDrainExclusion();
            ScsiReply r = Execute(fast_, Read10(16, 1), 2048);
            TvxReleaseDrainExclusion();
            EXPECT_EQ(r.srbStatus, TVX_SRB_SUCCESS);
        }
    };
    std::thread a(worker), b(worker), c(worker);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(most, 1);
}

TEST_F(CoreTest, PassThroughExclusionHoldsDrainsOff) {
    TvxAcquireDrainExclusion();
    AsyncRequest queued;
    queued.Send(fast_->Self, Read10(30, 1), 2048);
    EXPECT_EQ(queued.returned, STATUS_PENDING);
    EXPECT_FALSE(queued.Wait(30));
    TvxReleaseDrainExclusion(); // wakes the worker, which drains
    ASSERT_TRUE(queued.Wait(5000));
    EXPECT_EQ(queued.Status(), STATUS_SUCCESS);
    EXPECT_NE(queued.completedOn, std::this_thread::get_id());
    EXPECT_EQ(queued.data, Slice(image_, 30 * 2048, 2048));
}

TEST_F(CoreTest, RequestsFromRaisedLevelGoToTheWorker) {
    AsyncRequest queued;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    queued.Send(fast_->Self, Read10(31, 1), 2048);
    KeLowerIrql(old);
    EXPECT_EQ(queued.returned, STATUS_PENDING);
    ASSERT_TRUE(queued.Wait(5000));
    EXPECT_EQ(queued.Status(), STATUS_SUCCESS);
    EXPECT_NE(queued.completedOn, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------
// Failure paths

TEST_F(CoreTest, NoMemoryForAQueueEntry) {
    host_.FailNthAllocation("tvxb", 1);
    ScsiReply r = SendQueued(fast_->Self, Read10(16, 1), 2048);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(r.data, Bytes(2048, 0xEE));
    // The next one goes through.
    EXPECT_EQ(SendQueued(fast_->Self, Read10(16, 1), 2048).status, STATUS_SUCCESS);
}

TEST_F(CoreTest, DataMovingBlocksNeedAMappableList) {
    AsyncRequest noList;
    noList.Send(fast_->Self, Read10(16, 1), 2048, IRP_MJ_SCSI, false);
    ASSERT_TRUE(noList.Wait(5000));
    EXPECT_EQ(noList.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(noList.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(noList.srb.DataTransferLength, 0u);
    EXPECT_EQ(noList.data, Bytes(2048, 0xEE));

    host_.FailNthAllocation("MmMp", 1);
    AsyncRequest unmapped;
    unmapped.Send(fast_->Self, Read10(16, 1), 2048);
    ASSERT_TRUE(unmapped.Wait(5000));
    EXPECT_EQ(unmapped.Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unmapped.srb.SrbStatus, SRB_STATUS_ERROR);

    // A block claiming more than the list describes is refused, not overrun.
    AsyncRequest overrun;
    overrun.mdlLength = 2048;
    overrun.Send(fast_->Self, Read10(16, 2), 4096);
    ASSERT_TRUE(overrun.Wait(5000));
    EXPECT_EQ(overrun.Status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(overrun.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(overrun.data, Bytes(4096, 0xEE));
}

// Out of memory inside a command answers the no-memory outcome (SRB status 0x02,
// STATUS_INSUFFICIENT_RESOURCES, no sense), whatever reader or command ran out, on a plain
// image and on a disc layout alike.
TEST_F(CoreTest, AllocationFailuresInsideCommands) {
    layout_test::LayoutBuilder layout;
    layout.dataName = PathOf("cd.iso");
    layout.SessionHead(1, 1, 1);
    layout.Track(1, 1, TVX_TRACK_MODE1, 150, 200, 0, 2048);
    layout.LeadOut(1, 150 + 200);
    const Bytes layoutBytes = layout.Layout();
    PTVX_DRIVE_EXTENSION layoutDrive = AddDrive();
    PTVX_IMAGE_READER layoutReader =
        OpenLayoutImage(reinterpret_cast<const TVX_DISC_LAYOUT*>(layoutBytes.data()));
    ASSERT_NE(layoutReader, nullptr);
    ReplaceReader(layoutDrive, layoutReader);

    const struct {
        const char* name;
        std::vector<std::uint8_t> cdb;
    } rows[] = {
        {"READ CD work sector", {0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0xF8, 0, 0}},
        {"MODE SENSE scratch", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 100, 0}},
        {"GET CONFIGURATION scratch", {0x46, 0, 0, 0, 0, 0, 0, 0, 100, 0}},
        {"READ DISC INFORMATION scratch", {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}},
        {"READ TRACK INFORMATION scratch", {0x52, 1, 0, 0, 0, 1, 0, 0, 34, 0}},
    };
    for (PTVX_DRIVE_EXTENSION drive : {fast_, layoutDrive}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (drive == fast_ ? " (plain)" : " (layout)"));
            host_.FailNthAllocation("tvxb", 1);
            ScsiReply r = Execute(drive, row.cdb, 2352);
            host_.FailNthAllocation("tvxb", 0);
            EXPECT_EQ(r.srbStatus, TVX_SRB_NO_MEMORY);
            EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(r.transfer, 0u);
            EXPECT_EQ(r.sense, Bytes(18, 0xEE));
            // With memory the same command succeeds.
            EXPECT_EQ(Execute(drive, row.cdb, 2352).srbStatus, TVX_SRB_SUCCESS);
        }
    }
}

TEST_F(CoreTest, NoMemoryWhileDetectingFailsTheOpen) {
    // Allocations of an open: path text, file record, name copy, scan buffer. Before
    // them: the kinds' probe opens the file (path text, file record), then the reader
    // object itself.
    host_.FailNthAllocation("tvxb", 7);
    PTVX_IMAGE_READER reader = CreateReaderForFile(PathOf("cd.iso").c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Open(reader, PathOf("cd.iso").c_str()), TvxReaderNoMemory);
    EXPECT_FALSE(reader->IsOpen(reader));
    DestroyReader(reader);
}

TEST_F(CoreTest, WorkItemsRunOnTheWorkerAndFlushedOnesNever) {
    struct Context {
        std::atomic<int> runs{0};
        std::atomic<bool> block{false};
        PDEVICE_OBJECT seen = nullptr;
        std::thread::id thread;
    } first, second;
    auto routine = [](PDEVICE_OBJECT device, PVOID context) {
        auto* c = (Context*)context;
        c->seen = device;
        c->thread = std::this_thread::get_id();
        c->runs++;
        while (c->block)
            std::this_thread::sleep_for(1ms);
    };
    first.block = true;
    QueueWorkItem(bus_, routine, 7, &first);
    WaitFor([&] { return first.runs == 1; });
    QueueWorkItem(bus_, routine, 8, &second);
    FlushWorkItems(bus_);
    first.block = false;
    // A third one still runs after the flush.
    Context third;
    QueueWorkItem(bus_, routine, 9, &third);
    WaitFor([&] { return third.runs == 1; });
    EXPECT_EQ(second.runs, 0);
    EXPECT_EQ(first.seen, busDevice_);
    EXPECT_NE(first.thread, std::this_thread::get_id());

    host_.FailNthAllocation("tvxb", 1);
    Context dropped;
    QueueWorkItem(bus_, routine, 10, &dropped);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dropped.runs, 0);
}

TEST_F(CoreTest, UnloadWithAnEmptyQueueEndsTheWorker) {
    auto unloaded = std::async(std::launch::async, [this] { TvxUnload(&driverObject_); });
    ASSERT_EQ(unloaded.wait_for(5s), std::future_status::ready);
    loaded_ = false;
    const uint64_t readerBlocks = host_.PoolInUse("tvxb").blocks; // the mounted readers
    EXPECT_EQ(TvxGlobals.WorkerThread, nullptr);
    EXPECT_EQ(TvxGlobals.ServiceKeyPath.Buffer, nullptr);

    // Load fails cleanly without memory for the service key path, then loads again.
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvxbus");
    host_.FailNthAllocation("tvxb", 1);
    EXPECT_EQ(TvxLoadDriver(&driverObject_, &path, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host_.PoolInUse("tvxb").blocks, readerBlocks);
    ASSERT_EQ(TvxLoadDriver(&driverObject_, &path, nullptr), STATUS_SUCCESS);
    loaded_ = true;
    EXPECT_EQ(TvxGlobals.WdmVersion, 0x130);
    EXPECT_EQ(TvxGlobals.LegacyPlatform, 0);
    EXPECT_EQ(
        std::u16string(TvxGlobals.ServiceKeyPath.Buffer, TvxGlobals.ServiceKeyPath.Length / 2),
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvxbus");
}

TEST_F(CoreTest, OlderPlatformsKeepNoServiceKeyPath) {
    TvxUnload(&driverObject_);
    loaded_ = false;
    const struct {
        USHORT offered;
        USHORT recorded;
        UCHAR legacy;
    } rows[] = {{0x120, 0x120, 0}, {0x110, 0x110, 0}, {0x105, 0x105, 1}, {0x100, 0x100, 1}};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvxbus");
    for (const auto& row : rows) {
        host_.SetWdmVersion(row.offered);
        ASSERT_EQ(TvxLoadDriver(&driverObject_, &path, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(TvxGlobals.WdmVersion, row.recorded);
        EXPECT_EQ(TvxGlobals.LegacyPlatform, row.legacy);
        EXPECT_EQ(TvxGlobals.ServiceKeyPath.Buffer == nullptr, row.legacy == 1);
        // The worker runs on every platform.
        AsyncRequest r;
        r.Send(fast_->Self, Read10(16, 1), 2048);
        ASSERT_TRUE(r.Wait(5000));
        EXPECT_EQ(r.Status(), STATUS_SUCCESS);
        TvxUnload(&driverObject_);
    }
    host_.SetWdmVersion(0x130);
    ASSERT_EQ(TvxLoadDriver(&driverObject_, &path, nullptr), STATUS_SUCCESS);
    loaded_ = true;
}

} // namespace
