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

int Fail(int code, const std::string& text) {
    std::fprintf(stderr, "orvikctl: %s\n", text.c_str());
    return code;
}

int UsageError(const char* command, const std::string& what) {
    std::fprintf(stderr, "orvikctl %s: %s (try 'orvikctl %s --help')\n", command, what.c_str(),
                 command);
    return kExitUsage;
}

// The slot of a drive named by id or letter, or given with --target.
int SlotOf(const char* command, const char* drive, const char* target, std::uint32_t* slot) {
    if (target != nullptr) {
        std::uint64_t n = 0;
        if (!ParseUnsigned(target, TVX_DRIVE_SLOTS - 1, &n))
            return UsageError(command, std::string("'") + target +
                                           "' is not a drive slot (SCSI target id) from 0 to 15");
        *slot = static_cast<std::uint32_t>(n);
        return kExitOk;
    }
    if (int code = OpenControl(); code != kExitOk)
        return code;
    std::uint32_t id = 0;
    if (int code = ResolveDriveId(drive, &id); code != kExitOk)
        return code;
    DriveInfo info;
    if (!QueryDrive(id, &info))
        return Fail(kExitFailure, "drive " + std::to_string(id) + " went away");
    char letter = static_cast<char>(info.Head()->DriveLetter);
    std::uint8_t found = 0;
    if (letter == 0 || !TargetOfLetter(letter, &found))
        return Fail(kExitFailure, "cannot find the slot of drive " + std::to_string(id) +
                                      " without a letter: give it one ('orvikctl letter') or "
                                      "name the slot with --target");
    *slot = found;
    return kExitOk;
}

int Call(const wire::ShareRequest& request, wire::ShareReply* reply) {
    if (!user::CallShares(request, reply))
        return Fail(kExitNotRunning, "the tvxbus service does not run for " +
                                         wire::StateDirectory());
    if (reply->status != 0)
        return Fail(kExitFailure, reply->message.empty() ? "the service refused the request"
                                                         : reply->message);
    return kExitOk;
}

std::string Auth(const wire::ShareEntry& e) {
    if (!e.chapFile.empty())
        return "chap";
    return e.insecure ? "insecure" : "none";
}

std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ",") + n;
    return s.empty() ? "-" : s;
}

} // namespace

int RunShare(const ShareArgs& args) {
    if (args.words.size() != (args.target ? 0u : 1u))
        return UsageError("share", args.target ? "takes no DRIVE with --target" : "wants a DRIVE");
    wire::ShareRequest request;
    request.action = wire::ShareAction::Share;
    if (int code = SlotOf("share", args.target ? nullptr : args.words[0], args.target,
                          &request.slot);
        code != kExitOk)
        return code;
    if (args.address)
        request.address = args.address;
    if (args.chapFile) {
        // The service runs elsewhere: it gets the file by its absolute name.
        char real[PATH_MAX];
        if (::realpath(args.chapFile, real) == nullptr)
            return Fail(kExitFailure,
                        std::string("cannot find the CHAP file '") + args.chapFile + "'");
        request.chapFile = real;
    }
    request.insecure = args.insecure ? 1 : 0;
    for (const char* name : args.allow)
        request.allow.push_back(name);
    if (request.allow.size() > wire::kMaxShareAllow)
        return UsageError("share", "at most " + std::to_string(wire::kMaxShareAllow) +
                                       " --allow names");
    wire::ShareReply reply;
    if (int code = Call(request, &reply); code != kExitOk)
        return code;
    for (const wire::ShareEntry& e : reply.shares)
        if (e.slot == request.slot)
            std::printf("%s\t%s\n", e.target.c_str(), e.address.c_str());
    return kExitOk;
}

int RunUnshare(const ShareArgs& args) {
    wire::ShareRequest request;
    if (args.all) {
        if (!args.words.empty() || args.target)
            return UsageError("unshare", "takes either DRIVE or --all");
        request.action = wire::ShareAction::UnshareAll;
    } else {
        if (args.words.size() != (args.target ? 0u : 1u))
            return UsageError("unshare", "wants a DRIVE or --all");
        request.action = wire::ShareAction::Unshare;
        if (int code = SlotOf("unshare", args.target ? nullptr : args.words[0], args.target,
                              &request.slot);
            code != kExitOk)
            return code;
    }
    wire::ShareReply reply;
    return Call(request, &reply);
}

int RunShares(const ShareArgs& args) {
    if (!args.words.empty())
        return UsageError("shares", "takes no arguments");
    wire::ShareRequest request;
    wire::ShareReply reply;
    if (int code = Call(request, &reply); code != kExitOk)
        return code;
    if (args.json) {
        std::string out = "[";
        for (size_t i = 0; i < reply.shares.size(); i++) {
            const wire::ShareEntry& e = reply.shares[i];
            std::string allow = "[";
            for (size_t j = 0; j < e.allow.size(); j++)
                allow += (j ? "," : "") + JsonString(e.allow[j].c_str());
            allow += "]";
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
    for (const wire::ShareEntry& e : reply.shares)
        std::printf("%u\t%s\t%s\t%s\t%s\t%s\n", e.slot, e.target.c_str(), e.address.c_str(),
                    Auth(e).c_str(), Joined(e.allow).c_str(),
                    e.active ? "listening" : ("not listening: " + e.problem).c_str());
    return kExitOk;
}

} // namespace orvik::cli
