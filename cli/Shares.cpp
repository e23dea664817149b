// "orvikctl share", "unshare" and "shares": the drives as iSCSI targets of the service.
// A drive is shared by its slot (its SCSI target id), which stays the same across
// restarts, so the target's name does too.
#include "Cli.h"

#include "DriveReader.h"
#include "user/User.h"
#include "wire/Wire.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvik::cli {

namespace {

// The slot of a drive named by id or letter, or given with --target.
int SlotOf(const char* command, const char* drive, const char* target, std::uint32_t* slot) {
    // A slot given as a number is taken without asking the service or the driver, so this way
    // works for a drive without a letter. Whether the slot holds a drive is not checked here.
    if (target != nullptr) {
        std::uint64_t n = 0;
        if (!ParseUnsigned(target, TVX_DRIVE_SLOTS - 1, &n))
            return Usage(command, std::string("'") + target +
                                      "' is not a drive slot (SCSI target id) from 0 to 15");
        *slot = static_cast<std::uint32_t>(n);
        return kExitOk;
    }
    // Resolving and querying a drive go through the control device, so it has to be open first.
    // Its error is already printed; the code is just passed on.
    if (int code = OpenControl(); code != kExitOk)
        return code;
    std::uint32_t id = 0;
    if (int code = ResolveDrive(drive, &id); code != kExitOk)
        return code;
    // The drive can be removed between resolving its name and this query, hence the separate
    // message.
    DriveInfo info;
    if (!QueryDrive(id, &info))
        return Fail(kExitFailure, "drive " + std::to_string(id) + " went away");
    // The slot is derived from the drive letter. Letter 0 means the drive has none, and then
    // --target is the remaining way to name it.
    char letter = static_cast<char>(info.Head()->DriveLetter);
    std::uint8_t found = 0;
    if (letter == 0 || !TargetOfLetter(letter, &found))
        return Fail(kExitFailure, "cannot find the slot of drive " + std::to_string(id) +
                                      " without a letter: give it one ('orvikctl letter') or "
                                      "name the slot with --target");
    *slot = found;
    return kExitOk;
}

// Tells two failures apart: no reply from the service gives kExitNotRunning, while a reply with a
// nonzero status gives kExitFailure and the service's own message, or a general one if that is
// empty. The reply's shares are of use only after kExitOk.
int Call(const wire::ShareRequest& request, wire::ShareReply* reply) {
    if (!user::CallShares(request, reply))
        return Fail(kExitNotRunning,
                    "the tvxbus service does not run for " + wire::StateDirectory());
    if (reply->status != 0)
        return Fail(kExitFailure,
                    reply->message.empty() ? "the service refused the request" : reply->message);
    return kExitOk;
}

// A CHAP file wins over the insecure flag, so an entry with both reads "chap". The three words are
// the ones kSharesUsage lists.
std::string Auth(const wire::ShareEntry& e) {
    if (!e.chapFile.empty())
        return "chap";
    return e.insecure ? "insecure" : "none";
}

// "a" and "b" become "a,b". An empty list becomes "-", so that the column in the tab-separated
// output is never blank.
std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ",") + n;
    return s.empty() ? "-" : s;
}

} // namespace

// Builds the request from the options, has the service carry it out and prints the resulting
// target. Options are checked before Call, so a usage error changes nothing in the service.
int RunShare(const Args& args) {
    // With --target the slot already names the drive and no word may follow; otherwise exactly one
    // is needed. This check also makes words[0] valid below.
    if (args.words.size() != (args.target ? 0u : 1u))
        return Usage("share", args.target ? "takes no DRIVE with --target" : "wants a DRIVE");
    wire::ShareRequest request;
    request.action = wire::ShareAction::Share;
    if (int code =
            SlotOf("share", args.target ? nullptr : args.words[0], args.target, &request.slot);
        code != kExitOk)
        return code;
    // Without --address the field keeps its default, and the choice of address is left to the
    // receiver.
    if (args.address)
        request.address = args.address;
    if (args.chapFile) {
        // The service runs elsewhere: it gets the file by its absolute name.
        char real[PATH_MAX];
        // A relative name would be looked up in the service's own working directory. realpath also
        // resolves symbolic links and fails for a file that does not exist, so a mistyped name is
        // caught before the request is sent.
        if (::realpath(args.chapFile, real) == nullptr)
            return Fail(kExitFailure,
                        std::string("cannot find the CHAP file '") + args.chapFile + "'");
        request.chapFile = real;
    }
    request.insecure = args.insecure ? 1 : 0;
    for (const char* name : args.allow)
        request.allow.push_back(name);
    // Refused here by the limit from the wire header, with a message that names the option.
    if (request.allow.size() > wire::kMaxShareAllow)
        return Usage("share", "at most " + std::to_string(wire::kMaxShareAllow) + " --allow names");
    wire::ShareReply reply;
    if (int code = Call(request, &reply); code != kExitOk)
        return code;
    // The reply may list other shares too; only the line for the requested slot is printed, as
    // target name, tab and address.
    for (const wire::ShareEntry& e : reply.shares)
        if (e.slot == request.slot)
            std::printf("%s\t%s\n", e.target.c_str(), e.address.c_str());
    return kExitOk;
}

// Prints nothing on success; the exit status is the result.
int RunUnshare(const Args& args) {
    wire::ShareRequest request;
    if (args.all) {
        // --all and a named drive exclude each other, so a stray word cannot turn the end of one
        // share into the end of every share.
        if (!args.words.empty() || args.target)
            return Usage("unshare", "takes either DRIVE or --all");
        // The slot is left at its default, since this action is not about a single drive.
        request.action = wire::ShareAction::UnshareAll;
    } else {
        if (args.words.size() != (args.target ? 0u : 1u))
            return Usage("unshare", "wants a DRIVE or --all");
        request.action = wire::ShareAction::Unshare;
        if (int code = SlotOf("unshare", args.target ? nullptr : args.words[0], args.target,
                              &request.slot);
            code != kExitOk)
            return code;
    }
    wire::ShareReply reply;
    return Call(request, &reply);
}

// Asks the service alone and does not open the control device, so the list does not depend on the
// driver being reachable.
int RunShares(const Args& args) {
    if (!args.words.empty())
        return Usage("shares", "takes no arguments");
    // No field is set: the request goes out with the default action of ShareRequest, and the
    // shares are read from its reply.
    wire::ShareRequest request;
    wire::ShareReply reply;
    if (int code = Call(request, &reply); code != kExitOk)
        return code;
    // Builds the whole array before printing, so the output is one JSON value; with no shares it
    // is "[]".
    if (args.json) {
        std::string out = "[";
        for (size_t i = 0; i < reply.shares.size(); i++) {
            const wire::ShareEntry& e = reply.shares[i];
            std::string allow = "[";
            for (size_t j = 0; j < e.allow.size(); j++)
                allow += (j ? "," : "") + JsonString(e.allow[j].c_str());
            allow += "]";
            // The explicit std::string matters: the separator and the literal after it are both
            // plain char pointers, which cannot be added. "problem" is written for listening
            // shares as well, so each object has the same keys.
            out += (i ? "," : "") + std::string("{\"slot\":") + std::to_string(e.slot) +
                   ",\"target\":" + JsonString(e.target.c_str()) +
                   ",\"address\":" + JsonString(e.address.c_str()) +
                   ",\"auth\":" + JsonString(Auth(e).c_str()) + ",\"allow\":" + allow +
                   ",\"listening\":" + (e.active ? "true" : "false") +
                   ",\"problem\":" + JsonString(e.problem.c_str()) + "}";
        }
        std::printf("%s]\n", out.c_str());
        return kExitOk;
    }
    // The strings made in the argument list live until printf returns, which is why their c_str
    // pointers may be passed. With no shares nothing is printed and the exit status is still
    // kExitOk.
    for (const wire::ShareEntry& e : reply.shares)
        std::printf("%u\t%s\t%s\t%s\t%s\t%s\n", e.slot, e.target.c_str(), e.address.c_str(),
                    Auth(e).c_str(), Joined(e.allow).c_str(),
                    e.active ? "listening" : ("not listening: " + e.problem).c_str());
    return kExitOk;
}

// The slot range and the allowed options repeated here are plain text; keep them in step with
// SlotOf and RunShare.
const char kShareUsage[] =
    "Usage: orvikctl share DRIVE [--address ADDR:PORT] [--chap-file FILE] [--allow IQN]...\n"
    "       orvikctl share --target SLOT [options]\n"
    "\n"
    "Shares a drive as an iSCSI target of the service, the drive at LUN 0, so that the\n"
    "kernel's initiator (iscsiadm, giving a /dev/srN), QEMU or other machines can use it.\n"
    "The target's name follows the drive's slot and stays the same across restarts; it\n"
    "is printed with the address. Shares are kept and come back when the service starts.\n"
    "\n"
    "  --address ADDR:PORT  where to listen (default 127.0.0.1:3260); another address than\n"
    "                       the loopback one needs --chap-file or --insecure\n"
    "  --chap-file FILE     one-way CHAP: a file in the state directory with mode 0600\n"
    "                       holding the lines user=NAME and secret=SECRET (12+ characters)\n"
    "  --allow IQN          only this initiator name may log in (repeatable)\n"
    "  --insecure           allow other machines without CHAP\n"
    "  --target SLOT        name the drive by its slot (0 to 15) instead\n"
    "\n"
    "Example: orvikctl share E:\n"
    "Example: orvikctl share 1 --address 0.0.0.0:3260 --chap-file ~/.local/state/orvikdisc/chap\n";

const char kUnshareUsage[] =
    "Usage: orvikctl unshare DRIVE | --all | --target SLOT\n"
    "\n"
    "Ends the iSCSI share of a drive, or every share; sessions on it are closed.\n"
    "\n"
    "Example: orvikctl unshare E:\n";

// The column order described here is that of the printf in RunShares, and scripts split on it;
// change both together.
const char kSharesUsage[] =
    "Usage: orvikctl shares [--json]\n"
    "\n"
    "One line per shared drive, fields separated by tabs: slot, target name, address,\n"
    "authentication (chap, insecure or none), allowed initiators (- for any), and\n"
    "whether it listens (or why not).\n"
    "\n"
    "Example: orvikctl shares --json\n";

} // namespace orvik::cli
