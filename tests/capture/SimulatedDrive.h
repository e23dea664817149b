// A CD/DVD drive played behind the SG_IO seam of the pass-through layer: the Linux drive
// code opens a plain file standing for /dev/srN, and every SG_IO on it comes here. The
// drive answers from a small disc model (tracks, sectors with a known pattern, profiles
// and features) and can be told to misbehave: refuse commands, fail sectors, answer a
// command with bytes, status, sense or transport errors of the test's choosing.
#pragma once

#include "ServiceFixture.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace capture_test {

using Bytes = std::vector<std::uint8_t>;

using orvik::test::TempDir;

// What one SG_IO call answers instead of the model.
struct Scripted {
    Bytes data;              // reply bytes (data-in), cut to the transfer length
    std::uint8_t status = 0; // SCSI status byte
    Bytes sense;             // sense bytes written
    std::uint8_t host = 0;   // host adapter status
    std::uint8_t driver = 0; // kernel driver status
    int resid = -1;          // -1: what data leaves over
    bool ioctlFails = false; // the ioctl itself fails (ENODEV)
};

struct SimTrack {
    std::uint8_t number;
    std::uint8_t control; // 4: data track
    std::uint32_t start;  // logical block address
};

class SimulatedDrive {
public:
    // Registers the drive under a file name in folder (a plain file is made there).
    SimulatedDrive(const std::string& folder, const std::string& name);
    ~SimulatedDrive();
    SimulatedDrive(const SimulatedDrive&) = delete;
    SimulatedDrive& operator=(const SimulatedDrive&) = delete;
    const std::string& Path() const { return path_; }

    // The deterministic user data and whole raw mode 1 sector of a block.
    static Bytes UserData(std::uint32_t lba);
    static Bytes RawSector(std::uint32_t lba);

    // The disc.
    bool medium = true;
    std::uint32_t blocks = 1000; // READ CAPACITY answers blocks - 1
    std::vector<SimTrack> tracks = {{1, 4, 0}}; // one session, also in the full TOC and
                                                 // the disc and track information
    Bytes fullToc; // READ TOC format 2 answers these bytes when set
    std::uint16_t profile = 0x0008;
    bool rawReading = true;      // features 0x1D and 0x1E listed
    bool randomWritable = false; // feature 0x20 listed
    std::uint8_t headerMode = 1; // READ HEADER
    std::uint32_t writeSpeed = 5540, readSpeed = 11080, speedEnd = 2295103;
    std::string vendor = "SIMULATE";
    std::string product = "Optical Drive";

    // Misbehaviour.
    std::set<std::uint8_t> refused;        // opcodes answered ILLEGAL REQUEST
    std::set<std::uint32_t> badSectors;    // READ(10) and READ CD fail on them
    std::set<std::uint32_t> badRawSectors; // only READ CD fails on them
    int longWriteBusy = 0;                 // WRITE(10) says "long write in progress" so often
    std::map<std::uint8_t, std::deque<Scripted>> scripts; // per opcode, used in order
    std::map<std::uint8_t, Scripted> always;              // per opcode, every time

    // What happened.
    std::vector<Bytes> cdbs;                // every command block, in order
    std::map<std::uint32_t, Bytes> written; // 2048-byte blocks written, by address
    std::map<std::uint8_t, Bytes> dataOut;  // data of the last data-out command, by opcode
    std::vector<unsigned> directions;       // dxfer_direction of every command
    std::vector<unsigned> timeouts;         // timeout (ms) of every command
    std::vector<int> descriptors;           // file descriptor each command came on

    // Commands with this opcode received so far.
    std::size_t Count(std::uint8_t opcode) const;

private:
    friend struct SimDispatch;
    int Answer(int fd, void* header);

    std::string path_;
};

// Installs the SG_IO seam and points the pass-through layer's drive search at folder
// (sr files there, no generic devices); removed again at the end.
class SimulatedBus {
public:
    explicit SimulatedBus(const std::string& folder);
    ~SimulatedBus();
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;
};

// Appends a full-TOC descriptor (session, ADR/CONTROL, POINT, PMIN:PSEC:PFRAME from
// frames) to a READ TOC format 2 reply and sets the reply's length.
void AddFullTocDescriptor(Bytes& toc, std::uint8_t session, std::uint8_t adrControl,
                          std::uint8_t point, std::uint32_t frames);

// The full table of contents of a two-session disc of `blocks` sectors: session 1 holds a
// data track at 0 and an audio track at 300 with its lead-out at 450 and a multi-session
// pointer (ADR 5); session 2 a data track at 600 with its lead-out at the capacity.
Bytes TwoSessionFullToc(std::uint32_t blocks);

// Fixed-format sense data with a sense key, code and qualifier.
Bytes Sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

} // namespace capture_test
