// The real orvikctl and tvxbus programs on a state directory of the test's own: a whole
// session from service start to a restart that brings the mount back, the error paths,
// the options and the help texts.
#include "ServiceFixture.h"

#include "Cli.h"
#include "Qvcdapi.h"
#include "disccore/TvxControl.h"
#include "user/User.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvik::cli::test {
namespace {

// Drives orvikctl as a user would, through its arguments, exit status, stdout and stderr, and
// checks the outcome by listing the drives again or reading the files it wrote. Tests that need
// drives first start the service and set the drive count, since commands that need the service
// fail while it is down. Successful steps go through Ok, and refusals through ExpectOneLineError,
// which holds them to one line on stderr. State lives in the test's own home directory, so it
// outlasts a service restart within a test but is not shared with other tests.
constexpr int kRestoreWaitMs = 10000;

class CliSession : public ServiceStateTest {
protected:
    // The base SetUp must run first, and its failure must be passed on here, because an ASSERT
    // inside it returns from that function alone. iso_ is just a path at this point; a test that
    // wants the image creates it with MakeIso.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceStateTest::SetUp());
        iso_ = temp_.Path() + "/disc.iso";
    }

    // The fields of each line of "orvikctl drives".
    std::vector<std::vector<std::string>> Drives() {
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : Lines(Ok({"drives"}).out)) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            // Cuts at each tab and keeps empty fields, so the column numbers stay fixed:
            // "1\tE:\tunlocked\tNo Media" gives id, letter, lock state and image as fields 0 to 3.
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
                 start = tab + 1)
                fields.push_back(line.substr(start, tab - start));
            // The last field has no tab after it, so the loop leaves it behind; without this the
            // image column would be missing.
            fields.push_back(line.substr(start));
            rows.push_back(fields);
        }
        return rows;
    }

    // The reply to count is compared as a whole, plural included: 1 gives "1 drive", while 0 and 2
    // give "0 drives" and "2 drives".
    void StartWithDrives(int count) {
        ASSERT_EQ(Ok({"service", "start"}).code, 0);
        ASSERT_EQ(Ok({"count", std::to_string(count)}).out,
                  std::to_string(count) + (count == 1 ? " drive\n" : " drives\n"));
    }

    std::string iso_;
};

// One line on stderr, nothing on stdout, the expected code.
void ExpectOneLineError(const RunResult& r, int code, const std::string& piece,
                        const std::string& what) {
    EXPECT_EQ(r.code, code) << what << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, "") << what;
    // Needed before the newline check: on empty text find returns npos and size() - 1 wraps round
    // to the same value, so the check would pass with no message at all.
    ASSERT_FALSE(r.err.empty()) << what;
    // The first newline must also be the last character, which proves there is exactly one line
    // and that it is finished.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
    EXPECT_NE(r.err.find(piece), std::string::npos) << what << ": " << r.err;
}

// The same file by a path longer than the manager's path buffer ("/./" repeated).
std::string LongPathTo(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string out = path.substr(0, slash);
    // Each "/." names the directory already reached, so the path still leads to the same file
    // while it grows. The directory part ends at 1100 or 1101 characters, depending on whether it
    // started even or odd, unless it was that long already.
    while (out.size() < 1100)
        out += "/.";
    return out + path.substr(slash);
}

TEST_F(CliSession, FullSessionFromStartToRestoredMount) {
    ASSERT_TRUE(MakeIso(iso_, "CLITEST"));
    std::string image;
    ASSERT_TRUE(ReadFile(iso_, &image));
    // Sector 16 starts at 16 * 2048 = 32768 and ends at 34816. A shorter image would make the
    // comparison with the sector read below meaningless.
    ASSERT_GE(image.size(), 34816u);

    StartWithDrives(2);
    RunResult status = Ok({"status"});
    EXPECT_NE(status.out.find("service: running"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("state directory: " + home_), std::string::npos) << status.out;

    std::vector<std::vector<std::string>> drives = Drives();
    ASSERT_EQ(drives.size(), 2u);
    // The id is taken from the listing rather than assumed, and is used to address the same drive
    // for the rest of the session.
    const std::string id = drives[0][0];
    EXPECT_EQ(drives[0][3], "No Media");
    Ok({"mount", id, iso_});

    drives = Drives();
    ASSERT_EQ(drives.size(), 2u);
    ASSERT_EQ(drives[0].size(), 4u);
    EXPECT_EQ(drives[0][0], id);
    EXPECT_EQ(drives[0][2], "unlocked");
    EXPECT_EQ(drives[0][3], iso_);
    EXPECT_EQ(drives[1][3], "No Media");
    // Read after the mount, because the later steps address this drive by the letter it has while
    // it holds the image.
    const std::string letter = drives[0][1];
    ASSERT_EQ(letter.size(), 2u) << "the mounted drive has no letter";
    EXPECT_TRUE(letter[0] >= 'A' && letter[0] <= 'Z' && letter[1] == ':') << letter;

    RunResult json = Ok({"drives", "--json"});
    // The path is pasted in unescaped, which works as long as the temporary folder's name holds no
    // quote, backslash or control character.
    EXPECT_NE(json.out.find("{\"id\": " + id + ", \"letter\": \"" + letter +
                            "\", \"locked\": false, \"image\": \"" + iso_ + "\"}"),
              std::string::npos)
        << json.out;
    // The second drive is still empty: JSON shows that as null, where the plain listing says "No
    // Media".
    EXPECT_NE(json.out.find("\"image\": null}"), std::string::npos) << json.out;

    // INQUIRY through the drive's letter: the reply in a file and as a hex dump.
    const std::string inquiry = temp_.Path() + "/inquiry.bin";
    // --in 36 matches the length byte 0x24 in the CDB. The raw reply goes to the file, the dump to
    // stdout and the status to stderr, which is why stdout can be compared with HexDump exactly.
    RunResult r =
        Ok({"scsi", letter, "12 00 00 00 24 00", "--in", "36", "--out", inquiry, "--hex"});
    std::string reply;
    ASSERT_TRUE(ReadFile(inquiry, &reply));
    ASSERT_EQ(reply.size(), 36u);
    // The identification texts have fixed places and widths in the reply: 8 bytes at offset 8, 16
    // at offset 16 and 4 at offset 32. The product name fills its field with a trailing space.
    EXPECT_EQ(reply.substr(8, 8), "OrvikISO");
    EXPECT_EQ(reply.substr(16, 16), "Virtual DVD-ROM ");
    EXPECT_EQ(reply.substr(32, 4), "1.0A");
    EXPECT_EQ(r.out, HexDump(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    EXPECT_NE(r.err.find("SCSI status: 0x00 (GOOD)"), std::string::npos) << r.err;

    // The same drive by id and by its SCSI target on the bus (the first slot).
    const std::string byTarget = temp_.Path() + "/inquiry-target.bin";
    // This call also covers the other spellings: the CDB as separate arguments and the option
    // value joined with "=".
    Ok({"scsi", "--target", "0", "12", "00", "00", "00", "24", "00", "--in=36", "--out", byTarget});
    std::string replyByTarget;
    ASSERT_TRUE(ReadFile(byTarget, &replyByTarget));
    EXPECT_EQ(replyByTarget, reply);

    // READ(10) of sector 16: the primary volume descriptor, as the file holds it.
    const std::string sector = temp_.Path() + "/sector16.bin";
    // In the CDB, 00 00 00 10 is the sector number, 16, and 00 01 the number of sectors, so one
    // sector of 2048 bytes comes back, as --in expects.
    Ok({"scsi", id, "28 00 00 00 00 10 00 00 01 00", "--in", "2048", "--out", sector});
    std::string sectorBytes;
    ASSERT_TRUE(ReadFile(sector, &sectorBytes));
    EXPECT_EQ(sectorBytes, image.substr(32768, 2048));
    // A symbolic link given as FILE stays a link; the file it names receives the reply.
    const std::string target = temp_.Path() + "/target.bin";
    const std::string link = temp_.Path() + "/link.bin";
    // The old content makes the check below meaningful: the target has to end up with the sector's
    // bytes in place of "old".
    ASSERT_TRUE(WriteFile(target, "old"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Ok({"scsi", id, "28 00 00 00 00 10 00 00 01 00", "--in", "2048", "--out", link});
    struct stat st;
    // lstat looks at the link itself. stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string linked;
    ASSERT_TRUE(ReadFile(target, &linked));
    EXPECT_EQ(linked, sectorBytes);

    Ok({"unmount", letter});
    EXPECT_EQ(Drives()[0][3], "No Media");
    // An empty drive answers TEST UNIT READY with NOT READY, medium not present.
    r = RunOrvikctl(home_, {"scsi", id, "00 00 00 00 00 00"});
    // A command that reached the drive but was answered with CHECK CONDITION has an exit status of
    // its own, so scripts can tell it from a failure of orvikctl.
    EXPECT_EQ(r.code, kExitCheckStatus);
    EXPECT_NE(r.err.find("CHECK CONDITION"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sense: key 0x2, ASC 0x3a"), std::string::npos) << r.err;

    // A restart brings the saved mount back (the automount option is on by default).
    Ok({"mount", letter, iso_});
    Ok({"service", "stop"});
    ExpectOneLineError(RunOrvikctl(home_, {"drives"}), kExitNotRunning, "does not run",
                       "drives while stopped");
    Ok({"service", "start"});
    std::string restored;
    // The start command may return before the image is back, so the listing is polled every 100
    // ms, for at most 100 tries. The time spent in the orvikctl runs is not counted, so the real
    // limit is somewhat longer.
    for (int waited = 0; waited < kRestoreWaitMs && restored != iso_; waited += 100) {
        drives = Drives();
        // An empty or incomplete listing counts as not restored yet, which keeps the index 3
        // within the row.
        restored = !drives.empty() && drives[0].size() == 4 ? drives[0][3] : "";
        if (restored != iso_)
            ::usleep(100 * 1000);
    }
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(restored, iso_);
    Ok({"service", "stop"});
}

TEST_F(CliSession, ServiceStartAndStopTwiceAreHarmless) {
    Ok({"service", "start"});
    const long pid = RunningServicePid(home_);
    EXPECT_GT(pid, 0);
    RunResult again = Ok({"service", "start"});
    EXPECT_NE(again.out.find("already runs"), std::string::npos) << again.out;
    // The same pid shows that the second start left the running process alone instead of replacing
    // it.
    EXPECT_EQ(RunningServicePid(home_), pid);
    RunResult json = Ok({"status", "--json"});
    EXPECT_NE(json.out.find("{\"running\": true, \"version\": \""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pid\": " + std::to_string(pid) +
                            ", \"driver_loaded\": true, "
                            "\"state_directory\": \"" +
                            home_ + "\"}"),
              std::string::npos)
        << json.out;
    Ok({"service", "stop"});
    EXPECT_EQ(RunningServicePid(home_), 0);
    // Stopping a stopped service still exits with 0. The fixture's TearDown relies on this: it
    // sends the same command after every test and looks for a process to kill when the command
    // fails.
    RunResult stopped = Ok({"service", "stop"});
    EXPECT_NE(stopped.out.find("does not run"), std::string::npos) << stopped.out;
    // Being down is an answer here rather than an error: the exit status says not running, yet
    // stdout still carries the full JSON object, with the same keys and null for what is unknown.
    RunResult status = RunOrvikctl(home_, {"status", "--json"});
    EXPECT_EQ(status.code, kExitNotRunning);
    EXPECT_EQ(status.out, "{\"running\": false, \"version\": null, \"protocol\": null, \"pid\": "
                          "null, \"driver_loaded\": false, \"state_directory\": \"" +
                              home_ + "\"}\n");
}

TEST_F(CliSession, AServiceThatCannotStartIsReported) {
    // A program that ends at once in place of tvxbus.
    const std::string fake = temp_.Path() + "/fake-tvxbus";
    ASSERT_TRUE(WriteFile(fake, "#!/bin/sh\necho cannot start >&2\nexit 1\n"));
    ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
    // The fake program is passed as the service to start. Its exit status, 1, must show up in the
    // message together with the path of the log.
    ExpectOneLineError(RunOrvikctl(home_, {"service", "start"}, nullptr, fake), kExitFailure,
                       "tvxbus ended at start (exit status 1); see " + home_ + "/tvxbus.log",
                       "failing service");
    std::string log;
    ASSERT_TRUE(ReadFile(home_ + "/tvxbus.log", &log));
    // What the program wrote to stderr has to reach the log, since the one-line error just points
    // there.
    EXPECT_NE(log.find("cannot start"), std::string::npos) << log;
    // Nothing exists at this path, so the start is refused before any program runs, with a
    // different message from the one above.
    ExpectOneLineError(RunOrvikctl(home_, {"service", "start"}, nullptr, home_ + "/none"),
                       kExitFailure, "not an executable file", "missing service program");
}

TEST_F(CliSession, EveryCommandNeedingTheServiceSaysItIsDown) {
    // The image really exists, so the mount in the list cannot fail for a missing file and has to
    // report the service.
    ASSERT_TRUE(MakeIso(iso_, "DOWN"));
    const std::vector<std::vector<std::string>> commands = {
        {"drives"},           {"drives", "--json"},
        {"count", "2"},       {"mount", "1", iso_},
        {"unmount", "1"},     {"unmount", "--all"},
        {"letter", "1", "F"}, {"automount", "off"},
        {"autoverify"},       {"scsi", "E:", "12 00 00 00 24 00", "--in", "36"},
    };
    for (const std::vector<std::string>& args : commands)
        ExpectOneLineError(RunOrvikctl(home_, args), kExitNotRunning, "does not run", Joined(args));
}

TEST_F(CliSession, BadRequestsGiveOneLineAndChangeNothing) {
    ASSERT_TRUE(MakeIso(iso_, "ERRORS"));
    StartWithDrives(2);
    const std::string id = Drives()[0][0];
    Ok({"mount", id, iso_});
    const std::string missing = temp_.Path() + "/missing.iso";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string piece;
    };
    // Each row breaks one thing and keeps the rest valid, so the message can be tied to that
    // mistake. Malformed arguments give kExitUsage, while well-formed requests that cannot be
    // carried out, such as an unknown drive or a missing file, give kExitFailure.
    const Case cases[] = {
        {{"mount", "99", iso_}, kExitFailure, "no drive 99"},
        {{"unmount", "99"}, kExitFailure, "no drive 99"},
        {{"letter", "99", "F"}, kExitFailure, "no drive 99"},
        {{"scsi", "99", "12 00 00 00 24 00"}, kExitFailure, "no drive 99"},
        {{"unmount", "Y:"}, kExitFailure, "no drive Y:"},
        {{"mount", id, missing}, kExitFailure, "'" + missing + "': No such file or directory"},
        {{"mount", "auto", missing}, kExitFailure, "'" + missing + "': No such file or directory"},
        {{"mount", "auto", temp_.Path()}, kExitFailure, "is a folder, not an image file"},
        {{"mount", "first", iso_}, kExitUsage, "'first' is not a drive"},
        {{"mount", id, temp_.Path()}, kExitFailure, "is a folder, not an image file"},
        {{"mount", id, LongPathTo(iso_)}, kExitFailure, "the path is too long"},
        {{"mount", id}, kExitUsage, "wants a drive and an image path"},
        {{"scsi", id, "12 00 0"}, kExitUsage, "bad CDB"},
        {{"scsi", id, "12 00 00 00 2g 00"}, kExitUsage, "'g' is not a hex digit"},
        {{"scsi", id, "1200"}, kExitUsage, "at least 6"},
        {{"scsi", id, "12 00 00 00 24 00", "--in", "lots"}, kExitUsage, "--in wants"},
        {{"scsi", id, "12 00 00 00 24 00", "--in"}, kExitUsage, "--in wants a value"},
        {{"scsi", "--target", "16", "12 00 00 00 24 00"}, kExitUsage, "target id"},
        {{"count", "16"}, kExitUsage, "from 0 to 15"},
        {{"count", "-1"}, kExitUsage, "'-1'"},
        {{"letter", id, "5"}, kExitUsage, "not a letter"},
        {{"automount", "maybe"}, kExitUsage, "neither on nor off"},
        {{"service", "restart"}, kExitUsage, "neither start nor stop"},
        {{"unmount", id, "--all"}, kExitUsage, "one drive, or --all"},
        {{"drives", "--all"}, kExitUsage, "unknown option '--all'"},
        {{"mount", id, iso_, "--password-stdin", "--password-file", iso_},
         kExitUsage,
         "exclude each other"},
        {{"mount", id, iso_, "--password-file", missing},
         kExitFailure,
         "cannot read the password file"},
        {{"frobnicate"}, kExitUsage, "unknown command 'frobnicate'"},
    };
    // All rows run against the same service with the image mounted, so the two checks after the
    // loop cover every one of them at once.
    for (const Case& c : cases)
        ExpectOneLineError(RunOrvikctl(home_, c.args), c.code, c.piece, Joined(c.args));
    // None of them touched the mounted drive or added one.
    EXPECT_EQ(Drives()[0][3], iso_);
    EXPECT_EQ(Drives().size(), 2u);

    // An image the driver cannot read leaves the drive empty, as the tray does.
    const std::string junk = temp_.Path() + "/junk.iso";
    ASSERT_TRUE(WriteFile(junk, std::string(64 * 1024, 'x')));
    ExpectOneLineError(RunOrvikctl(home_, {"mount", id, junk}), kExitFailure,
                       "Fail to mount CD/DVD image!", "mount junk");
    // The drive held iso_ until now. A refused image does not bring the previous one back.
    EXPECT_EQ(Drives()[0][3], "No Media");

    // A drive without a letter is reached with --target only.
    Ok({"letter", id, "--none"});
    // A drive without a letter shows "-" in the letter column, so the row keeps its four fields.
    EXPECT_EQ(Drives()[0][1], "-");
    ExpectOneLineError(RunOrvikctl(home_, {"scsi", id, "12 00 00 00 24 00", "--in", "36"}),
                       kExitFailure, "has no letter", "scsi without letter");
    // The letter may be typed in lower case; the listing shows it as "K:".
    Ok({"letter", id, "k"});
    EXPECT_EQ(Drives()[0][1], "K:");
    // A letter that the other drive holds is refused, and both drives keep theirs.
    const std::string other = Drives()[1][1];
    // Two characters mean a real letter such as "E:". With "-" there would be no conflict to test.
    ASSERT_EQ(other.size(), 2u);
    ExpectOneLineError(RunOrvikctl(home_, {"letter", id, other}), kExitFailure,
                       "belongs to drive " + Drives()[1][0], "letter in use");
    EXPECT_EQ(Drives()[0][1], "K:");
    EXPECT_EQ(Drives()[1][1], other);
}

TEST_F(CliSession, MountAutoTakesTheFirstEmptyDriveThenAddsOneThenSaysWhenFull) {
    const std::string first = temp_.Path() + "/first.iso";
    const std::string second = temp_.Path() + "/second.iso";
    ASSERT_TRUE(MakeIso(first, "FIRST"));
    ASSERT_TRUE(MakeIso(second, "SECOND"));
    StartWithDrives(2);
    std::vector<std::vector<std::string>> drives = Drives();
    // Filling the second drive first leaves the gap in front, so the test shows that auto looks
    // for an empty drive and does not simply add one at the end.
    Ok({"mount", drives[1][0], first});

    // The first drive is the empty one; the line names it and its letter.
    RunResult r = Ok({"mount", "auto", second});
    EXPECT_EQ(r.out, "mounted in drive " + drives[0][0] + " (" + Drives()[0][1] + ")\n");
    EXPECT_EQ(Drives()[0][3], second);
    EXPECT_EQ(Drives()[1][3], first);

    // Every drive holds an image: a third one is added, with a new id.
    r = Ok({"mount", "auto", first});
    // The list is read again because the mount grew it from two drives to three; the new one comes
    // last.
    drives = Drives();
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[2][3], first);
    EXPECT_NE(drives[2][0], drives[0][0]);
    EXPECT_NE(drives[2][0], drives[1][0]);
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    EXPECT_EQ(r.out.rfind("mounted in drive " + drives[2][0], 0), 0u) << r.out;

    // An image the driver refuses leaves the drive it chose empty, and says which.
    const std::string junk = temp_.Path() + "/junk.iso";
    ASSERT_TRUE(WriteFile(junk, std::string(64 * 1024, 'x')));
    // Three drives are full, so raising the count to 4 adds a single empty one, and auto has to
    // choose that for the junk image.
    Ok({"count", "4"});
    const std::string fourth = Drives()[3][0];
    ExpectOneLineError(RunOrvikctl(home_, {"mount", "auto", junk}), kExitFailure,
                       "drive " + fourth + " is empty", "mount auto junk");

    // The largest number of drives, each holding an image: refused, nothing changes.
    Ok({"count", std::to_string(TVX_MAX_DRIVE_COUNT)});
    // The loop walks a listing taken once before the first mount, so the mounts inside it do not
    // disturb it.
    for (const std::vector<std::string>& drive : Drives())
        if (drive[3] == "No Media")
            Ok({"mount", drive[0], second});
    const std::vector<std::vector<std::string>> full = Drives();
    ExpectOneLineError(RunOrvikctl(home_, {"mount", "auto", first}), kExitFailure,
                       "every drive holds an image", "mount auto when full");
    // Comparing the whole listing catches a changed letter or lock state as well as a replaced
    // image.
    EXPECT_EQ(Drives(), full);
}

TEST_F(CliSession, AutoMountsStartedTogetherTakeDifferentDrives) {
    // A file manager starts one mount per selected file, all at once.
    constexpr int kMounts = 4;
    std::vector<std::string> images;
    for (int i = 0; i < kMounts; i++) {
        images.push_back(temp_.Path() + "/disc" + std::to_string(i) + ".iso");
        ASSERT_TRUE(MakeIso(images.back(), "DISC" + std::to_string(i)));
    }
    // With no drives at the start every mount has to add one, which is where runs at the same time
    // could collide.
    StartWithDrives(0);
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves its storage.
    std::vector<RunResult> results(kMounts);
    std::vector<std::thread> runs;
    for (int i = 0; i < kMounts; i++)
        runs.emplace_back([&, i] {
            // i is captured by value because the loop changes it while the threads run. The exit
            // codes are checked after the join, in the main thread.
            results[i] = RunOrvikctl(home_, {"mount", "auto", images[i]});
        });
    for (std::thread& run : runs)
        run.join();
    for (const RunResult& r : results)
        EXPECT_EQ(r.code, 0) << r.err;
    // If two runs had taken the same drive, one image would be missing from this set. A set also
    // ignores which image landed in which drive, as that depends on timing.
    std::set<std::string> mounted;
    for (const std::vector<std::string>& drive : Drives())
        mounted.insert(drive[3]);
    EXPECT_EQ(mounted, std::set<std::string>(images.begin(), images.end()));
}

TEST_F(CliSession, PasswordComesFromStdinAndNeverFromArguments) {
    ASSERT_TRUE(MakeIso(iso_, "SECRET"));
    StartWithDrives(1);
    const std::string id = Drives()[0][0];
    // A plain image takes no password: the driver ignores it and mounts the image.
    const std::string password = "open sesame\n";
    // The password goes in through the input argument, which stands for stdin, and so stays out of
    // the argument list.
    RunResult r = RunOrvikctl(home_, {"mount", id, iso_, "--password-stdin"}, &password);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Drives()[0][3], iso_);
    ExpectOneLineError(RunOrvikctl(home_, {"mount", id, iso_, "--password", "x"}), kExitUsage,
                       "unknown option '--password'", "password argument");
}

TEST_F(CliSession, OptionsAreTheTrayOptions) {
    StartWithDrives(1);
    ::setenv("ORVIKDISC_HOME", home_.c_str(), 1);
    orvik::user::DropIdleConnections();
    EXPECT_EQ(Ok({"automount"}).out, "on\n");
    Ok({"automount", "off"});
    EXPECT_EQ(Ok({"automount"}).out, "off\n");
    // This call runs in the test process while orvikctl was a separate one, so agreement shows
    // that both use the same stored option.
    EXPECT_FALSE(VcdGetAutoMount());
    Ok({"autoverify", "OFF"});
    EXPECT_FALSE(VcdGetAutoVerify());
    VcdSetAutoVerify(true); // as the tray's menu item does
    // The other direction: a value set through the API is what orvikctl prints.
    EXPECT_EQ(Ok({"autoverify"}).out, "on\n");
    Ok({"automount", "on"});
    EXPECT_TRUE(VcdGetAutoMount());
    orvik::user::DropIdleConnections();
}

// An example line starting with the command and its name as a whole word.
bool HasExample(const std::string& text, const std::string& start) {
    for (std::size_t at = text.find(start); at != std::string::npos;
         at = text.find(start, at + 1)) {
        // The character after the match must end the word, so a search for "drive" would not
        // accept "drives". A match at the very end of the text counts as the end of a line.
        const char next = at + start.size() < text.size() ? text[at + start.size()] : '\n';
        if (next == ' ' || next == '\n')
            return true;
    }
    return false;
}

TEST(CliHelp, EveryCommandHasHelpWithAnExample) {
    TempDir temp;
    // A state directory of its own keeps these runs away from the user's real one, even though
    // help needs no service.
    const std::string home = temp.Path() + "/state";
    RunResult main = RunOrvikctl(home, {"--help"});
    EXPECT_EQ(main.code, 0);
    // Every command of the table, so that one added later is held to the same rules.
    for (const CommandHelp& command : CommandHelps()) {
        const char* name = command.name;
        // The newline and two spaces in front and the space behind pin the name to the start of a
        // row in the command list, so a mention within a sentence does not count.
        EXPECT_NE(main.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
        EXPECT_TRUE(HasExample(main.out, std::string("\n  orvikctl ") + name))
            << name << " has no example in the main help";
        RunResult r = RunOrvikctl(home, {name, "--help"});
        EXPECT_EQ(r.code, 0) << name;
        EXPECT_EQ(r.out.rfind(std::string("Usage: orvikctl ") + name, 0), 0u) << r.out;
        EXPECT_TRUE(HasExample(r.out, std::string("Example: orvikctl ") + name)) << r.out;
        for (const std::string& line : Lines(r.out))
            EXPECT_LE(line.size(), 90u) << line;
        // Both ways of asking must print the same text, so the checks above hold for "help <name>"
        // too.
        EXPECT_EQ(RunOrvikctl(home, {"help", name}).out, r.out);
    }
    RunResult bare = RunOrvikctl(home, {});
    EXPECT_EQ(bare.code, kExitUsage);
    // Without arguments the main help is printed as an error: the same text, but on stderr and
    // with the usage status.
    EXPECT_EQ(bare.err, main.out);
}

} // namespace
} // namespace orvik::cli::test
