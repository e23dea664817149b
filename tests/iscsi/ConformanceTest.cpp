// Independent initiators against the target: libiscsi's conformance suites (iscsi-test-cu)
// and a virtual machine that boots from a shared drive.
#include "IscsiFixture.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <map>
#include <set>

namespace orvik::iscsi::test {
namespace {

// The tests of iscsi-test-cu's SCSI and iSCSI families that do not apply to a read-only
// CD/DVD unit, with why, and what the suite prints for them: a test counts as not
// applying only while its run shows that, so that one which starts to run for real, or
// fails another way, is seen. Every other test must pass.
struct NotApplicable {
    const char* tests; // Suite.Test, as a shell pattern
    const char* why;
    const char* shows;
};
// The first entry whose pattern and text fit a test gives its reason.
const NotApplicable kNotApplicable[] = {
    {"Prin*", "no persistent reservations", "PERSISTENT RESERVE IN is not implemented"},
    {"Prout*", "no persistent reservations (and PERSISTENT RESERVE OUT needs --dataloss)",
     "Skipping PROUT"},
    {"Reserve6.*", "no reservations (RESERVE(6))", "RESERVE6 is not implemented"},
    {"Sanitize.*", "data loss: SANITIZE erases the medium", "--allow-sanitize flag is not set"},
    {"Read6.*", "not SBC: READ(6)", "READ6 is not implemented"},
    {"Prefetch1[06].*", "not SBC: PRE-FETCH", "is not implemented"},
    {"Verify1[26].*", "not SBC: VERIFY(12) and VERIFY(16) (the unit has VERIFY(10))",
     "is not implemented"},
    {"GetLBAStatus.*", "not SBC: GET LBA STATUS", "GET_LBA_STATUS is not implemented"},
    {"ReadDefectData1[02].*", "not SBC: READ DEFECT DATA", "is not implemented"},
    {"ReceiveCopyResults.*", "no third-party copy", "RECEIVECOPYRESULT is not implemented"},
    {"ReportSupportedOpcodes.*", "optional command the unit does not offer",
     "REPORT_SUPPORTED_OPCODES is not implemented"},
    {"ModeSense6.Control-D_SENSE", "not SBC: provokes its sense with READ(16)",
     "READ16 is not implemented"},
    {"iSCSIResiduals.Read16Residuals", "not SBC: READ(16)", "READ16 is not implemented"},
    {"*", "data loss: the test writes or changes the unit, which the suite does only with "
          "--dataloss", "--dataloss flag is not set"},
    {"*", "not SBC: a block device (disk) feature", "Not SBC device"},
};

struct SuiteTest {
    std::string name; // Suite.Test
    bool passed = false;
    bool skipped = false;
    std::string output; // what the test printed before its verdict
};

// iscsi-test-cu's verbose output: "Suite: S", then per test "  Test: T ..." followed by
// what the test logs ("[SKIPPED] ...", "[FAILED] ...") and CUnit's verdict, "passed" or
// "FAILED" without brackets.
std::vector<SuiteTest> ParseRun(const std::string& out) {
    std::vector<SuiteTest> tests;
    std::string suite;
    size_t at = 0;
    while (true) {
        size_t suiteAt = out.find("Suite: ", at), testAt = out.find("  Test: ", at);
        if (testAt == std::string::npos)
            return tests;
        if (suiteAt < testAt) {
            size_t end = out.find('\n', suiteAt);
            suite = out.substr(suiteAt + 7, end - suiteAt - 7);
            at = end;
            continue;
        }
        size_t dots = out.find(" ...", testAt);
        if (dots == std::string::npos)
            return tests;
        SuiteTest t;
        t.name = suite + "." + out.substr(testAt + 8, dots - testAt - 8);
        size_t next = std::min(out.find("Suite: ", dots), out.find("  Test: ", dots));
        std::string segment = out.substr(dots, next == std::string::npos ? next : next - dots);
        size_t verdict = std::string::npos;
        for (size_t v = 0; v < segment.size(); v++) {
            bool word = segment.compare(v, 6, "passed") == 0 || segment.compare(v, 6, "FAILED") == 0;
            if (word && (v == 0 || segment[v - 1] != '[')) {
                verdict = v;
                break;
            }
        }
        t.output = segment.substr(0, verdict);
        t.passed = verdict != std::string::npos && segment.compare(verdict, 6, "passed") == 0;
        t.skipped = t.output.find("[SKIPPED]") != std::string::npos;
        tests.push_back(t);
        at = dots;
    }
}

TEST_F(IscsiTarget, ConformanceSuitesPassWhereverTheyApply) {
    RunResult list = RunTool({"iscsi-test-cu", "-l"});
    size_t listed = 0;
    for (const std::string& line : cli::test::Lines(list.out))
        if ((line.rfind("SCSI.", 0) == 0 || line.rfind("iSCSI.", 0) == 0) &&
            std::count(line.begin(), line.end(), '.') == 2)
            listed++;
    ASSERT_GT(listed, 200u) << list.out;

    RunResult run = RunTool({"iscsi-test-cu", "-v", "-t", "SCSI,iSCSI", Url()}, 240);
    ASSERT_NE(run.out.find("Run Summary"), std::string::npos) << run.out;
    std::vector<SuiteTest> tests = ParseRun(run.out);
    EXPECT_EQ(tests.size(), listed);
    std::map<std::string, int> used; // reason -> tests it covers
    int passed = 0;
    for (const SuiteTest& t : tests) {
        if (t.passed && !t.skipped) {
            passed++;
            continue;
        }
        const NotApplicable* why = nullptr;
        for (const NotApplicable& n : kNotApplicable)
            if (why == nullptr && ::fnmatch(n.tests, t.name.c_str(), 0) == 0 &&
                t.output.find(n.shows) != std::string::npos)
                why = &n;
        if (why == nullptr) {
            ADD_FAILURE() << t.name << (t.passed ? " was skipped" : " failed")
                          << " and is not one that does not apply:" << t.output;
            continue;
        }
        used[why->why]++;
    }
    for (const NotApplicable& n : kNotApplicable)
        EXPECT_GT(used[n.why], 0) << "no test is left out for: " << n.why;
    // The commands a read-only CD/DVD unit has are run, not skipped.
    EXPECT_GE(passed, 30);
}

// A virtual machine boots a GRUB rescue image from a shared drive, the drive attached to
// it in each of the ways QEMU offers, and GRUB prints its line on the serial console.
TEST_F(IscsiTarget, VirtualMachineBootsGrubFromASharedDrive) {
    const std::string kLine = "OrvikDisc iSCSI boot: GRUB is running";
    std::string root = temp_.Path() + "/grub";
    for (const char* folder : {"", "/boot", "/boot/grub"})
        ASSERT_EQ(::mkdir((root + folder).c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(root + "/boot/grub/grub.cfg",
                          "serial --unit=0 --speed=115200\n"
                          "terminal_input serial\n"
                          "terminal_output serial\n"
                          "echo \"" + kLine + "\"\n"
                          "halt\n"));
    std::string iso = temp_.Path() + "/grub.iso";
    RunResult made = RunTool({"grub-mkrescue", "-o", iso, root});
    ASSERT_EQ(made.code, 0) << made.out;
    ASSERT_EQ(Ctl({"mount", "1", iso}).code, 0);
    struct Attachment {
        const char* device;
        bool onVirtioScsi;
    };
    const Attachment attachments[] = {
        {"scsi-block", true}, {"scsi-generic", true}, {"scsi-cd", true}, {"ide-cd", false}};
    for (const Attachment& a : attachments) {
        std::vector<std::string> args = {"qemu-system-x86_64", "-nographic", "-nic", "none",
                                         "-m", "128", "-no-reboot"};
        if (a.onVirtioScsi)
            args.insert(args.end(), {"-device", "virtio-scsi-pci,id=scsi0"});
        args.insert(args.end(),
                    {"-drive", "if=none,id=cd,format=raw,readonly=on,file=" + Url(), "-device",
                     std::string(a.device) + ",drive=cd,bootindex=0"});
        RunResult boot = RunTool(args, 60); // GRUB halts the machine after its line
        EXPECT_EQ(boot.code, 0) << a.device << "\n" << boot.out;
        EXPECT_NE(boot.out.find(kLine), std::string::npos) << a.device << "\n" << boot.out;
    }
}

} // namespace
} // namespace orvik::iscsi::test
