// What the iSCSI target's tests share: a real tvxbus with drives holding an xorriso image,
// one of them shared on a loopback port; libiscsi sessions to it; and raw PDUs for what no
// initiator sends.
#pragma once

#include "CliRunner.h"
#include "iscsi/Pdu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace orvik::iscsi::test {

using cli::test::ReadFile;
using cli::test::RunOrvikctl;
using cli::test::RunResult;
using cli::test::TempDir;
using cli::test::WriteFile;

constexpr const char kInitiator[] = "iqn.2025-01.invalid.orvikdisc:test-initiator";
constexpr uint32_t kBlock = 2048;

// Runs a program with a time limit; stdout and stderr together.
RunResult RunTool(const std::vector<std::string>& args, int seconds = 120);
// A TCP port nobody listens on now.
uint16_t FreePort();
// An ISO image made by xorriso holding one file of `bytes` pseudo-random bytes (seed).
[[nodiscard]] bool MakeDataIso(const std::string& folder, const std::string& image, int bytes,
                               uint32_t seed);

// One service on a state directory of its own: two drives holding the same ISO image,
// drive 1 shared on a loopback port.
class IscsiTarget : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    RunResult Ctl(const std::vector<std::string>& args) { return RunOrvikctl(home_, args); }
    std::string Portal() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string Url(const std::string& credentials = "") const {
        return "iscsi://" + credentials + Portal() + "/" + target_ + "/0";
    }
    // Sets a DWORD value of the target's settings in the service's registry.
    void SetIscsiSetting(const char* name, uint32_t value);

    TempDir temp_;
    std::string home_, image_, imageBytes_, target_;
    uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// libiscsi sessions

struct Session {
    iscsi_context* ctx = nullptr;
    int lun = 0;
    ~Session();
};

// isid: a fixed ISID qualifier (random form) instead of libiscsi's own.
bool Connect(const std::string& url, Session* s, const char* initiator = kInitiator,
             int isid = -1);

struct Reply {
    int status = -1; // -1: no answer (the session failed)
    int key = 0;
    int ascq = 0;
    std::string data;
};

// One command; `in` bytes expected back, or `out` sent with it.
Reply Command(Session& s, std::vector<uint8_t> cdb, uint32_t in, const std::string& out = "");
std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks);
extern const std::vector<uint8_t> kTestUnitReady;

// Runs the session's events until done() or ten seconds.
bool Service(Session& s, const std::function<bool()>& done);

// ---------------------------------------------------------------------------
// Raw PDUs

// A connection to the port (from `source`, a loopback address, when given).
int Dial(uint16_t port, const char* source = nullptr);
std::string Pdu(uint8_t opcode, uint8_t flags, const std::string& data, uint32_t itt = 1,
                uint32_t cmdSn = 0, uint32_t declaredLength = 0xffffffff);
// Login text of a normal session to the target, without authentication.
std::string LoginText(const std::string& target);
// Reads one PDU's header (its data into *data when given); false when the target closed
// the connection or sent nothing.
bool ReadHeader(int fd, uint8_t* bhs, std::string* data = nullptr);
// True when the target ends the connection (after whatever it answered first).
bool Closed(int fd);
// Logs in on a raw connection (security straight to full feature phase); false when the
// login does not succeed.
bool RawLogin(int fd, const std::string& target, const std::string& extraKeys = "");

} // namespace orvik::iscsi::test
