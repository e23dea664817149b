// The command set of the capture (see CdcCommands.h): one function per command, each
// building its command block, sending it and reading the reply within what came back.
#include "CdcCommands.h"

#include "disccore/ByteOrder.h"
#include "disccore/CdAddress.h"

#include <cstring>

namespace {

// Operation codes.
constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpReadCapacity = 0x25;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpWrite10 = 0x2A;
constexpr std::uint8_t kOpReadToc = 0x43;
constexpr std::uint8_t kOpReadHeader = 0x44;
constexpr std::uint8_t kOpGetConfiguration = 0x46;
constexpr std::uint8_t kOpReadDiscInfo = 0x51;
constexpr std::uint8_t kOpReadTrackInfo = 0x52;
constexpr std::uint8_t kOpGetPerformance = 0xAC;
constexpr std::uint8_t kOpSetStreaming = 0xB6;
constexpr std::uint8_t kOpReadCd = 0xBE;

// Reply buffers and allocation lengths.
constexpr std::uint32_t kCapacityBufferSize = 200;
constexpr std::uint32_t kCapacityReplySize = 8;
constexpr std::uint32_t kDiscInfoBufferSize = 255;
// Room for the header and 24 descriptors (4 + 24 * 8 = 196 bytes), so 23 tracks and the lead-out.
// A disc with more tracks costs a second request, made by ReadTocOnce.
constexpr std::uint32_t kTocAllocation = 200;
constexpr std::uint32_t kTocHeaderSize = 4;
constexpr std::uint32_t kTocDescriptorSize = 8;
constexpr std::uint32_t kTocMaxTracks = 99;
// 99 tracks and the lead-out: the largest format 0 reply.
constexpr std::uint32_t kTocLargestReply =
    kTocHeaderSize + (kTocMaxTracks + 1) * kTocDescriptorSize;
constexpr std::uint32_t kSessionsAllocation = 32;
constexpr std::uint32_t kFullTocAllocation = 1024;
constexpr std::uint32_t kTrackInfoBufferSize = 255;
// One byte wide because it goes into the low byte of the 16-bit allocation length in the command
// block; the high byte stays zero.
constexpr std::uint8_t kTrackInfoAllocation = 64;
constexpr std::uint32_t kConfigurationSize = 1024;
constexpr std::uint32_t kConfigurationHeaderSize = 8;
constexpr std::uint32_t kFeatureHeaderSize = 4;
constexpr std::uint32_t kProfileDescriptorSize = 4;
constexpr std::uint32_t kHeaderBufferSize = 1024;
constexpr std::uint32_t kHeaderReplySize = 8;
constexpr std::uint32_t kPerformanceSize = 1024;
constexpr std::uint32_t kWriteSpeedReplyMin = 20; // data length of one write-speed descriptor
constexpr std::uint32_t kStreamingSize = 28;
constexpr std::uint32_t kInquiryNameEnd = 32; // vendor and product end at byte 31

// GET CONFIGURATION request types.
constexpr std::uint8_t kConfigurationCurrent = 1;
constexpr std::uint8_t kConfigurationOne = 2;
constexpr std::uint16_t kFeatureProfileList = 0x0000;

// READ CD: sync, all headers, user data, EDC/ECC; any sector type; no subchannel.
constexpr std::uint8_t kReadCdWholeSector = 0xF8;
// The limits are the widths of the block-count fields: 24 bits in READ CD and 16 bits in READ(10).
constexpr std::uint32_t kReadCdMaxBlocks = 0xFFFFFF;
constexpr std::uint32_t kRead10MaxBlocks = 0xFFFF;

// Sense keys and codes.
constexpr std::uint8_t kSenseKeyNotReady = 0x02;
constexpr std::uint8_t kAscNotReady = 0x04;
constexpr std::uint8_t kAscqLongWriteInProgress = 0x08;
// A drive that keeps saying "long write in progress" is given up on after this many
// repeats of the same write.
constexpr int kLongWriteRepeats = 10000;

template <typename T> T Smaller(T a, T b) {
    return a < b ? a : b;
}

// One command on its way: the record, the command block and the sense buffer.
class Exchange {
public:
    // The rest of the record and the command block start as zero, so a caller sets just the bytes
    // its command uses. The direction begins as kCdcDataOut, which also stands for no data, so a
    // command without data calls neither In nor Out.
    Exchange(std::uint8_t opcode, std::uint32_t blockLength) {
        command_.Size = kCdcCommandSize;
        command_.Timeout = kCdcTimeoutSeconds;
        command_.Direction = kCdcDataOut;
        command_.CommandLength = blockLength;
        command_.CommandBlock[0] = opcode;
        command_.SenseLength = kCdcSenseSize;
        command_.Sense = sense_;
    }
    std::uint8_t* Block() { return command_.CommandBlock; }
    // Data from the drive into buffer, zeroed first.
    void In(void* buffer, std::uint32_t length) {
        // Bytes the drive does not send read as zero afterwards. Several callers rely on this: a
        // command that returns nothing leaves a length field of 0, which they reject. It also
        // means the old buffer contents are gone even when the command fails.
        std::memset(buffer, 0, length);
        command_.Direction = kCdcDataIn;
        command_.Data = buffer;
        command_.DataLength = length;
    }
    // Data to the drive from buffer.
    void Out(const void* buffer, std::uint32_t length) {
        command_.Direction = kCdcDataOut;
        // The record has one non-const pointer for both directions; with kCdcDataOut the buffer is
        // the source of the transfer. It must stay alive until the last Send.
        command_.Data = const_cast<void*>(buffer);
        command_.DataLength = length;
    }
    void WithoutSense() {
        // With no sense buffer attached, sense_ stays zero and Clean says no more than Sent. A
        // caller that uses this has to judge the reply by its contents.
        command_.SenseLength = 0;
        command_.Sense = nullptr;
    }
    bool Send(_CDC_HANDLE1* dev) {
        // One Exchange may be sent many times, as cdcWrite10 does. Sense bytes left from an
        // earlier attempt would make Clean report a failure for a command that succeeded, so all
        // results are reset before each send.
        std::memset(sense_, 0, sizeof(sense_));
        command_.Status = 0;
        command_.Transferred = 0;
        sent_ = cdcExecute(dev, &command_);
        return sent_;
    }
    bool Sent() const { return sent_; }
    // cdcExecute also returns true for CHECK CONDITION with sense data, so a true result alone
    // does not mean the command worked. Byte 2 holds the sense key in its low four bits and flags
    // above it; here the whole byte must be zero.
    bool Clean() const { return sent_ && sense_[2] == 0; }
    // Drops the two flag bits: 0x84, an error with valid sense, becomes 0x04 and compares equal to
    // kCdcStatusError.
    std::uint32_t Status() const { return command_.Status & ~kCdcStatusFlags; }
    // Success, or a reply shorter than asked.
    bool StatusGood() const {
        return sent_ && (Status() == kCdcStatusSuccess || Status() == kCdcStatusDataOverrun);
    }
    // Every byte asked for moved.
    bool Complete() const { return sent_ && Status() == kCdcStatusSuccess; }
    std::uint32_t Transferred() const { return command_.Transferred; }
    // The reply of `stated` bytes (from its length field) as far as the buffer of
    // `room` bytes holds it; false when the drive transferred less than that.
    bool Covers(std::uint64_t stated, std::uint32_t room, std::uint32_t* usable) const {
        // The comparison is made in 64 bits because callers add the size of the length field to a
        // 32-bit value from the drive, which could wrap. Stated 34 with room 255 gives 34; stated
        // 2000 with room 1024 gives 1024. The result therefore never exceeds room and fits 32
        // bits.
        const std::uint32_t within =
            static_cast<std::uint32_t>(Smaller<std::uint64_t>(stated, room));
        // A drive may state a longer reply than it delivered. Accepting that would let callers
        // parse the zero filling as data. *usable is left unchanged on failure.
        if (within > command_.Transferred)
            return false;
        *usable = within;
        return true;
    }
    const std::uint8_t* Sense() const { return sense_; }

private:
    _CDC_COMMAND command_ = {};
    std::uint8_t sense_[kCdcSenseSize] = {};
    bool sent_ = false;
};

// A READ TOC/PMA/ATIP command block.
Exchange TocRequest(std::uint8_t format, bool msf, std::uint8_t number, std::uint32_t allocation) {
    Exchange x(kOpReadToc, 10);
    x.Block()[1] = msf ? 0x02 : 0x00;
    // The format occupies the low four bits of its byte; higher bits of the argument are dropped.
    x.Block()[2] = format & 0x0F;
    x.Block()[6] = number;
    StoreBe16(x.Block() + 7, allocation);
    return x;
}

// The reply of a format 1 or 2 READ TOC as transferred, or an empty buffer.
_bufferPtr<unsigned char> TocReply(_CDC_HANDLE1* dev, std::uint8_t format, std::uint8_t number,
                                   std::uint32_t allocation) {
    _bufferPtr<unsigned char> reply;
    // The local buffer sets the upper limit for allocation: In zeroes that many bytes, so a caller
    // must not pass more than kFullTocAllocation.
    std::uint8_t buffer[kFullTocAllocation];
    Exchange x = TocRequest(format, false, number, allocation);
    x.In(buffer, allocation);
    // A reply shorter than the allocation is the normal case and arrives as an overrun status,
    // which StatusGood accepts. The length stated inside the reply is not compared with the bytes
    // received; the user of the buffer has to do that.
    if (!x.Send(dev) || !x.StatusGood() || x.Transferred() == 0)
        return reply;
    if (reply.Allocate(x.Transferred()))
        std::memcpy(reply.Data(), buffer, x.Transferred());
    return reply;
}

// A READ TRACK INFORMATION command block.
Exchange TrackInfoRequest(std::uint32_t number, std::uint8_t type) {
    Exchange x(kOpReadTrackInfo, 10);
    x.Block()[1] = type & 0x0F;
    StoreBe32(x.Block() + 2, number);
    x.Block()[8] = kTrackInfoAllocation;
    return x;
}

// Entries of one READ TOC format 0 reply: how many it holds from `start` on.
struct TocCount {
    std::uint8_t first;
    std::uint8_t last;
    std::uint32_t entries;
};

// One READ TOC format 0 request into buffer; false for a reply that does not hold its
// tracks. *allocation grows once when the table is longer than the first allocation.
bool ReadTocOnce(_CDC_HANDLE1* dev, std::uint8_t start, bool msf, std::uint8_t* buffer,
                 std::uint32_t* allocation, TocCount* count) {
    // Two rounds at most: one with the given allocation and one with the size the drive stated. A
    // drive that states a still larger table the second time is refused, so the loop cannot go on
    // forever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Exchange x = TocRequest(0, msf, start, *allocation);
        x.In(buffer, *allocation);
        if (!x.Send(dev) || !x.StatusGood() || x.Transferred() < kTocHeaderSize)
            return false;
        // The length field does not count its own two bytes. A disc with 24 tracks has 25
        // descriptors with the lead-out, states 202 and needs 204 bytes, which is more than the
        // first allocation of 200.
        const std::uint32_t stated = LoadBe16(buffer) + 2;
        if (stated > *allocation) {
            // The caller's buffers hold kTocLargestReply bytes, so the allocation must never grow
            // past that.
            if (attempt != 0 || stated > kTocLargestReply)
                return false;
            *allocation = stated; // ask again with room for the whole table
            continue;
        }
        std::uint32_t usable = 0;
        if (!x.Covers(stated, *allocation, &usable))
            return false;
        const std::uint8_t first = buffer[2];
        const std::uint8_t last = buffer[3];
        // When the request starts after the first track, the reply begins at the requested track.
        // With tracks 1 to 12 and start 5, the table holds tracks 5 to 12: 8 entries.
        const std::uint32_t from = start > first ? start : first;
        // The order test comes first because last - from is unsigned arithmetic once converted and
        // would wrap if start lay beyond the last track. The limit of 99 keeps the entries within
        // the buffer.
        if (last < from || last - from + 1 > kTocMaxTracks)
            return false;
        count->first = first;
        count->last = last;
        count->entries = last - from + 1;
        // The track numbers are the drive's claim; the descriptors must really have arrived. Eight
        // entries need 4 + 8 * 8 = 68 bytes. The lead-out descriptor is neither counted nor
        // required.
        return kTocHeaderSize + count->entries * kTocDescriptorSize <= usable;
    }
    return false;
}

// Walks the feature descriptors of a GET CONFIGURATION reply of current features; true
// when one has the wanted code (or, with a second code, either of them).
bool ListsFeature(_CDC_HANDLE1* dev, std::uint16_t code, std::uint16_t other) {
    std::uint8_t reply[kConfigurationSize];
    Exchange x(kOpGetConfiguration, 10);
    // Asks for features that are active now, so the answer depends on the medium in the drive as
    // well as on the drive itself.
    x.Block()[1] = kConfigurationCurrent;
    StoreBe16(x.Block() + 7, kConfigurationSize);
    x.In(reply, kConfigurationSize);
    if (!x.Send(dev) || !x.Clean())
        return false;
    std::uint32_t end = 0;
    // This length field does not count its own four bytes. A reply longer than the buffer is
    // searched as far as the buffer goes.
    if (!x.Covers(static_cast<std::uint64_t>(LoadBe32(reply)) + 4, kConfigurationSize, &end))
        return false;
    // Each descriptor is four bytes plus the additional length in its fourth byte. A first
    // descriptor at 8 with additional length 8 puts the next one at 20. The loop condition keeps
    // the code and length bytes inside the reply, and the step is at least four, so the walk ends.
    for (std::uint32_t at = kConfigurationHeaderSize; at + kFeatureHeaderSize <= end;
         at += kFeatureHeaderSize + reply[at + 3]) {
        const std::uint32_t feature = LoadBe16(reply + at);
        if (feature == code || feature == other)
            return true;
    }
    return false;
}

// READ(10) or READ CD of min(count, len / size) blocks.
bool ReadBlocks(_CDC_HANDLE1* dev, bool raw, std::uint32_t address, std::uint32_t count, void* buf,
                std::uint32_t len) {
    const std::uint32_t size = raw ? kCdRawSectorSize : kCdUserDataSize;
    const std::uint32_t most = raw ? kReadCdMaxBlocks : kRead10MaxBlocks;
    // Count is cut down without telling the caller, who must know how many blocks fit. With
    // 2048-byte blocks, count 40 and len 65536 read 32 blocks. Because blocks is at most len /
    // size, blocks * size cannot overflow or pass the end of buf.
    const std::uint32_t blocks = Smaller(Smaller(count, len / size), most);
    // A count of 0, or a buffer smaller than one block, succeeds without a command and leaves buf
    // untouched.
    if (blocks == 0)
        return true;
    Exchange x(raw ? kOpReadCd : kOpRead10, raw ? 12 : 10);
    StoreBe32(x.Block() + 2, address);
    if (raw) {
        StoreBe24(x.Block() + 6, blocks);
        x.Block()[9] = kReadCdWholeSector;
    } else {
        StoreBe16(x.Block() + 7, blocks);
    }
    x.In(buf, blocks * size);
    // A reply with blocks missing is a failed read, whatever the sense says.
    return x.Send(dev) && x.Clean() && x.Complete();
}

} // namespace

bool cdcInquiry(_CDC_HANDLE1* dev, std::uint8_t* buf) {
    if (buf == nullptr)
        return false;
    Exchange x(kOpInquiry, 6);
    x.Block()[4] = 255;
    // buf must hold kCdcInquirySize bytes, since that many are zeroed before the command goes out.
    x.In(buf, kCdcInquirySize);
    // A short reply is accepted once the vendor and product fields are complete; whatever follows
    // them may still be zero.
    return x.Send(dev) && x.Clean() && x.Transferred() >= kInquiryNameEnd;
}

bool cdcTestUnitReady(_CDC_HANDLE1* dev, std::uint8_t& ready) {
    Exchange x(kOpTestUnitReady, 6);
    // The return value tells whether the drive gave a usable answer; the answer itself is in
    // ready. A drive without a disc typically reports sense key 2, which gives true with ready 0.
    // Other sense keys, such as unit attention, give false and leave ready as it was, so the
    // caller may simply ask again.
    if (!x.Send(dev))
        return false;
    if (x.Status() == kCdcStatusSuccess && x.Sense()[2] == 0) {
        ready = 1;
        return true;
    }
    if ((x.Sense()[2] & 0x0F) == kSenseKeyNotReady) {
        ready = 0;
        return true;
    }
    return false;
}

bool cdcReadCapacity(_CDC_HANDLE1* dev, std::uint32_t& last, std::uint32_t& blockSize) {
    std::uint8_t reply[kCapacityBufferSize];
    Exchange x(kOpReadCapacity, 10);
    x.In(reply, kCapacityBufferSize);
    if (!x.Send(dev) || !x.StatusGood() || !x.Clean() || x.Transferred() < kCapacityReplySize)
        return false;
    const std::uint32_t value = LoadBe32(reply);
    // All ones is the standard's mark for a capacity that does not fit 32 bits, not a real
    // address. Otherwise the value is the address of the last block, one less than the number of
    // blocks.
    if (value == 0xFFFFFFFFu)
        return false;
    last = value;
    blockSize = LoadBe32(reply + 4);
    return true;
}

bool cdcReadDiscInfo(_CDC_HANDLE1* dev, _CDC_DISC_INFO& info) {
    std::uint8_t r[kDiscInfoBufferSize];
    Exchange x(kOpReadDiscInfo, 10);
    StoreBe16(x.Block() + 7, kDiscInfoBufferSize);
    x.In(r, kDiscInfoBufferSize);
    x.WithoutSense();
    if (!x.Send(dev))
        return false;
    const std::uint32_t length = LoadBe16(r);
    std::uint32_t usable = 0;
    // Without a sense buffer, an unanswered command shows as the zero length left by In. The field
    // does not count its own two bytes, hence length + 2.
    if (length == 0 || !x.Covers(length + 2, kDiscInfoBufferSize, &usable))
        return false;
    info = _CDC_DISC_INFO{};
    // Three values share this byte: 0x1E gives status 2, last session state 3 and erasable 1.
    // Fields past the end of a short reply come out as zero.
    info.DiscStatus = r[2] & 0x03;
    info.LastSessionState = (r[2] >> 2) & 0x03;
    info.Erasable = (r[2] >> 4) & 0x01;
    info.FirstTrack = r[3];
    info.Sessions = r[4];
    info.FirstTrackLastSession = r[5];
    info.LastTrackLastSession = r[6];
    info.DiscType = r[8];
    info.DiscId = LoadBe32(r + 12);
    info.Zero = 0;
    info.LeadInMinute = r[17];
    info.LeadInSecond = r[18];
    info.LeadInFrame = r[19];
    info.LeadOutZero = r[20];
    info.LastLeadOutMinute = r[21];
    info.LastLeadOutSecond = r[22];
    info.LastLeadOutFrame = r[23];
    info.BackgroundFormat = r[7] & 0x03;
    return true;
}

bool cdcReadToc(_CDC_HANDLE1* dev, std::uint8_t& first, std::uint8_t& last,
                _Array<_CDC_TOC_DESC>& toc) {
    (void)toc.SetCount(0);
    // first is both input and output: the track to start from, then the first track of the disc.
    // It and last change only on success, while toc is emptied on every failure.
    const std::uint8_t start = first;
    std::uint8_t lba[kTocLargestReply];
    std::uint8_t msf[kTocLargestReply];
    std::uint32_t allocation = kTocAllocation;
    TocCount addresses = {};
    TocCount times = {};
    if (!ReadTocOnce(dev, start, false, lba, &allocation, &addresses))
        return false;
    // The MSF reply must describe the same tracks.
    if (!ReadTocOnce(dev, start, true, msf, &allocation, &times) ||
        times.entries < addresses.entries)
        return false;
    for (std::uint32_t i = 0; i < addresses.entries; ++i) {
        // The addresses are fetched twice, as block numbers and as minute, second and frame, and
        // the two tables are joined by position. The loop stops before the lead-out descriptor.
        const std::uint8_t* d = lba + kTocHeaderSize + i * kTocDescriptorSize;
        const std::uint8_t* m = msf + kTocHeaderSize + i * kTocDescriptorSize;
        _CDC_TOC_DESC entry = {};
        entry.Adr = d[1] >> 4;
        entry.Control = d[1] & 0x0F;
        entry.TrackNumber = d[2];
        entry.StartAddress = LoadBe32(d + 4);
        entry.StartMinute = m[5];
        entry.StartSecond = m[6];
        entry.StartFrame = m[7];
        if (!toc.Add(entry)) {
            (void)toc.SetCount(0);
            return false;
        }
    }
    first = addresses.first;
    last = addresses.last;
    return true;
}

_bufferPtr<unsigned char> cdcReadTocSessions(_CDC_HANDLE1* dev, std::uint8_t number) {
    // A format 1 reply is a header and one descriptor, 12 bytes, so the allocation leaves ample
    // room.
    return TocReply(dev, 1, number, kSessionsAllocation);
}

_bufferPtr<unsigned char> cdcReadFullToc(_CDC_HANDLE1* dev, std::uint8_t session) {
    // Format 2 descriptors are 11 bytes long, so 1024 bytes hold 92 whole ones; a longer table
    // arrives cut off.
    return TocReply(dev, 2, session, kFullTocAllocation);
}

bool cdcReadTocRaw(_CDC_HANDLE1* dev, std::uint8_t format, std::uint8_t number, std::uint8_t* buf,
                   std::uint32_t len) {
    if (buf == nullptr || len == 0)
        return false;
    // The allocation field has 16 bits. Of a larger buffer the first 65535 bytes are used and the
    // rest is neither zeroed nor filled.
    const std::uint32_t allocation = Smaller<std::uint32_t>(len, 0xFFFF);
    Exchange x = TocRequest(format, false, number, allocation);
    x.In(buf, allocation);
    // A short reply also counts as success; the caller has to read the length field in buf to see
    // how much is valid.
    return x.Send(dev) && x.Clean();
}

bool cdcReadTrackInfo(_CDC_HANDLE1* dev, std::uint32_t number, std::uint8_t type,
                      _CDC_TRACK_INFO& info) {
    info = _CDC_TRACK_INFO{};
    std::uint8_t r[kTrackInfoBufferSize];
    Exchange x = TrackInfoRequest(number, type);
    x.In(r, kTrackInfoBufferSize);
    if (!x.Send(dev))
        return false;
    // A drive that rejects the track number with sense data still yields true, with info all zero.
    // Callers have to look at info to tell this from a real track; false is kept for a command
    // that did not complete or a malformed reply.
    if (!x.Clean())
        return true;
    const std::uint32_t length = LoadBe16(r);
    std::uint32_t usable = 0;
    if (length == 0 || !x.Covers(length + 2, kTrackInfoBufferSize, &usable))
        return false;
    info.TrackNumber = r[2];
    info.SessionNumber = r[3];
    // Byte 5 packs two flags above a four-bit mode: 0x24 gives Damage 1, Copy 0 and TrackMode 4.
    info.Damage = (r[5] >> 5) & 0x01;
    info.Copy = (r[5] >> 4) & 0x01;
    info.TrackMode = r[5] & 0x0F;
    info.DataMode = r[6] & 0x0F;
    info.Flags = r[6] >> 4;
    info.LraValid = (r[7] >> 1) & 0x01;
    info.NwaValid = r[7] & 0x01;
    info.TrackStart = LoadBe32(r + 8);
    info.NextWritable = LoadBe32(r + 12);
    info.FreeBlocks = LoadBe32(r + 16);
    info.PacketSize = LoadBe32(r + 20);
    info.TrackSize = LoadBe32(r + 24);
    info.LastRecorded = LoadBe32(r + 28);
    return true;
}

bool cdcReadTrackInfoRaw(_CDC_HANDLE1* dev, std::uint32_t number, std::uint8_t type,
                         std::uint8_t* buf, std::uint32_t len) {
    // Two bytes are the minimum because the length field is read from buf afterwards.
    if (buf == nullptr || len < 2)
        return false;
    Exchange x = TrackInfoRequest(number, type);
    x.In(buf, len);
    if (!x.Send(dev))
        return false;
    // As in cdcReadTrackInfo, a reply with sense data counts as true. False here means that the
    // drive reported no error and yet stated an empty reply.
    return !(x.Clean() && LoadBe16(buf) == 0);
}

bool cdcHasFeature(_CDC_HANDLE1* dev, std::uint16_t code) {
    // Passing the code twice makes the second comparison redundant. False covers a failed command
    // as well as an absent feature.
    return ListsFeature(dev, code, code);
}

bool cdcCanReadCD(_CDC_HANDLE1* dev) {
    return ListsFeature(dev, kCdcFeatureMultiRead, kCdcFeatureCdRead);
}

bool cdcGetProfiles(_CDC_HANDLE1* dev, _Array<_CDC_DEVICE_PROFILE>& profiles,
                    std::uint16_t& current) {
    (void)profiles.SetCount(0);
    std::uint8_t r[kConfigurationSize];
    Exchange x(kOpGetConfiguration, 10);
    // Asks for one feature by number. The number bytes stay zero, which is the code of the profile
    // list.
    x.Block()[1] = kConfigurationOne;
    StoreBe16(x.Block() + 7, kConfigurationSize);
    x.In(r, kConfigurationSize);
    if (!x.Send(dev))
        return false;
    const std::uint32_t length = LoadBe32(r);
    std::uint32_t usable = 0;
    // Sense is not tested here: a refused command leaves the zeroed length and is rejected by it.
    // The feature code is checked as well, before the bytes behind it are taken for profiles.
    if (length == 0 ||
        !x.Covers(static_cast<std::uint64_t>(length) + 4, kConfigurationSize, &usable) ||
        usable < kConfigurationHeaderSize + kFeatureHeaderSize ||
        LoadBe16(r + kConfigurationHeaderSize) != kFeatureProfileList)
        return false;
    // Byte 11 is the additional length of the descriptor that starts at 8. A value of 8 means two
    // profiles, at 12 and 16, and needs 20 usable bytes.
    const std::uint32_t count = r[11] / kProfileDescriptorSize;
    const std::uint32_t listStart = kConfigurationHeaderSize + kFeatureHeaderSize;
    if (listStart + count * kProfileDescriptorSize > usable)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* d = r + listStart + i * kProfileDescriptorSize;
        _CDC_DEVICE_PROFILE profile = {};
        profile.Profile = static_cast<std::uint16_t>(LoadBe16(d));
        profile.Current = d[2] & 0x01;
        if (!profiles.Add(profile)) {
            (void)profiles.SetCount(0);
            return false;
        }
    }
    // The current profile comes from the reply header, not from the list, and is stored after the
    // whole list was copied, so a failure leaves current unchanged.
    current = static_cast<std::uint16_t>(LoadBe16(r + 6));
    return true;
}

bool cdcRead10(_CDC_HANDLE1* dev, std::uint32_t address, std::uint32_t count, void* buf,
               std::uint32_t len) {
    return ReadBlocks(dev, false, address, count, buf, len);
}

bool cdcReadCD(_CDC_HANDLE1* dev, std::uint32_t address, std::uint32_t count, void* buf,
               std::uint32_t len) {
    return ReadBlocks(dev, true, address, count, buf, len);
}

bool cdcReadHeader(_CDC_HANDLE1* dev, std::uint32_t address, std::uint8_t& mode) {
    std::uint8_t reply[kHeaderBufferSize];
    Exchange x(kOpReadHeader, 12);
    StoreBe32(x.Block() + 2, address);
    StoreBe16(x.Block() + 7, kHeaderBufferSize);
    x.In(reply, kHeaderBufferSize);
    // mode is written only when the full eight-byte reply has arrived without sense data.
    if (!x.Send(dev) || !x.Clean() || x.Transferred() < kHeaderReplySize)
        return false;
    mode = reply[0];
    return true;
}

bool cdcGetWriteSpeed(_CDC_HANDLE1* dev, _CDC_WRITE_SPEED& speed) {
    std::uint8_t r[kPerformanceSize];
    Exchange x(kOpGetPerformance, 12);
    x.Block()[9] = 50; // descriptors wanted
    x.Block()[10] = 3; // write speed
    x.In(r, kPerformanceSize);
    if (!x.Send(dev))
        return false;
    const std::uint32_t length = LoadBe32(r);
    std::uint32_t usable = 0;
    // The length field leaves out its own four bytes: the smallest useful reply is an 8-byte
    // header and one 16-byte descriptor, 24 bytes in all, stated as 20. Further descriptors are
    // ignored and the first one is returned.
    if (length < kWriteSpeedReplyMin ||
        !x.Covers(static_cast<std::uint64_t>(length) + 4, kPerformanceSize, &usable) ||
        usable < kWriteSpeedReplyMin + 4)
        return false;
    speed.Flags = r[8];
    speed.EndAddress = LoadBe32(r + 12);
    speed.ReadSpeed = LoadBe32(r + 16);
    speed.WriteSpeed = LoadBe32(r + 20);
    return true;
}

bool cdcSetStreaming(_CDC_HANDLE1* dev, const _CDC_STREAMING& streaming) {
    std::uint8_t list[kStreamingSize] = {};
    list[0] = streaming.Flags;
    StoreBe32(list + 4, streaming.StartAddress);
    StoreBe32(list + 8, streaming.EndAddress);
    StoreBe32(list + 12, streaming.ReadSize);
    StoreBe32(list + 16, streaming.ReadTime);
    StoreBe32(list + 20, streaming.WriteSize);
    StoreBe32(list + 24, streaming.WriteTime);
    Exchange x(kOpSetStreaming, 12);
    x.Block()[1] = 0x11;
    // The parameter list length must match the bytes passed to Out, which is why both use
    // kStreamingSize.
    StoreBe16(x.Block() + 9, kStreamingSize);
    x.Out(list, kStreamingSize);
    return x.Send(dev) && x.Clean();
}

bool cdcWrite10(_CDC_HANDLE1* dev, std::uint32_t address, std::uint32_t count, const void* buf,
                std::uint32_t len) {
    Exchange x(kOpWrite10, 10);
    StoreBe32(x.Block() + 2, address);
    // The count field has 16 bits, and neither count nor len is checked or adjusted here. The
    // caller must pass a count that fits and a len that matches that many blocks.
    StoreBe16(x.Block() + 7, count);
    x.Out(buf, len);
    // The same block is sent again while the drive says it is busy writing, up to 10001 times in
    // total and with no pause between attempts.
    for (int repeat = 0; repeat <= kLongWriteRepeats; ++repeat) {
        if (!x.Send(dev))
            return false;
        if (x.Clean())
            return true;
        const std::uint8_t* s = x.Sense();
        // Sense key 2 with codes 4 and 8 is the one condition worth repeating. Other errors end
        // the write at once, since repeating would hide them until the loop ran out.
        if ((s[2] & 0x0F) != kSenseKeyNotReady || s[12] != kAscNotReady ||
            s[13] != kAscqLongWriteInProgress)
            return false;
    }
    return false;
}

std::uint32_t cdcLbaToMsf(std::uint32_t count, std::uint8_t* addr) {
    // 4500 is 60 seconds of 75 frames. A count of 10000 gives 2, 13 and 25 in addr[1] to addr[3]
    // and returns 133 whole seconds. addr needs four bytes, of which addr[0] is left alone. No
    // 150-frame offset is added, so a caller that needs it adds it first.
    addr[1] = static_cast<std::uint8_t>(count / 4500);
    addr[2] = static_cast<std::uint8_t>((count / 75) % 60);
    addr[3] = static_cast<std::uint8_t>(count % 75);
    return count / 75;
}

std::uint32_t cdcToBcd(std::uint32_t value) {
    // Puts the tens in the high four bits: 45 becomes 5 + 4 * 16 = 69, which is 0x45. Meant for 0
    // to 99, the range two decimal digits can hold.
    return value % 10 + (value / 10) * 16;
}
