// Test support for orvikctl (see CliRunner.h).
#include "CliRunner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik::cli::test {

namespace {

// Gives the orvikctl tests temporary folders, small ISO images and runs of real programs with
// captured output. RunOrvikctl and MakeIso both go through Run, which forks, sends the program's
// output to files and turns its end into one number. RunOrvikctl keeps those files in a TempDir of
// its own and reads them back before the folder is removed. RemoveEntry is what nftw calls for
// each entry when a TempDir is destroyed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// Runs argv with the environment additions, stdin from inPath (or /dev/null), stdout and
// stderr into files. Answers the exit code.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& inPath, const std::string& outPath, const std::string& errPath) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before the fork: the child only calls async-signal-safe
    // functions.
    std::vector<std::string> keep;
    for (char** e = environ; *e != nullptr; e++) {
        bool replaced = false;
        // The comparison includes the '=', so an addition for ORVIKDISC_HOME does not drop a
        // longer name that begins the same way. Each addition must contain a '='; without one the
        // compared length is 0 and every inherited variable would be dropped.
        for (const std::string& add : env)
            replaced = replaced || std::strncmp(*e, add.c_str(), add.find('=') + 1) == 0;
        if (!replaced)
            keep.push_back(*e);
    }
    keep.insert(keep.end(), env.begin(), env.end());
    // envp points into the strings of keep, so it is filled only once keep has its final size;
    // growing keep afterwards could move them.
    std::vector<char*> envp;
    for (const std::string& e : keep)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int in = ::open(inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 means that a stream could not be opened and 127 that the program could not be
        // started. _exit leaves out the parent's exit handlers and buffered output, which the
        // child has copies of.
        if (in < 0 || out < 0 || err < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A program ended by SIGINT (2), for example, gives 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvik-cli-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a folder's contents before the folder, which remove needs because it only
    // takes empty ones. FTW_PHYS does not follow symbolic links, so nothing outside the folder is
    // deleted.
    if (!path_.empty())
        ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write, and because buffered
    // data may only fail to be written at that point.
    return std::fclose(f) == 0 && ok;
}

bool ReadFile(const std::string& path, std::string* bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bytes->clear();
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes->append(buffer, n);
    std::fclose(f);
    return true;
}

bool MakeIso(const std::string& path, const std::string& label) {
    const std::string folder = path + ".content";
    // Fails if the folder exists, so a second call with the same path returns false.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return false;
    std::string payload;
    // The text comes to 79890 bytes, so the file spans 40 sectors of the image.
    for (int i = 0; i < 3000; i++)
        payload += "line " + std::to_string(i) + " of the test file\n";
    if (!WriteFile(folder + "/readme.txt", payload))
        return false;
    const int code =
        Run({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-V", label, "-o", path, folder}, {},
            "", path + ".out", path + ".err");
    return code == 0;
}

RunResult RunOrvikctl(const std::string& home, const std::vector<std::string>& args,
                      const std::string* input, const std::string& service) {
    // Declared before the run and destroyed on return, after both output files have been read into
    // result.
    TempDir io;
    RunResult result;
    std::vector<std::string> argv = {ORVIK_ORVIKCTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string inPath;
    if (input != nullptr) {
        inPath = io.Path() + "/in";
        if (!WriteFile(inPath, *input))
            return result;
    }
    result.code =
        Run(argv,
            {"ORVIKDISC_HOME=" + home,
             "ORVIKDISC_TVXBUS=" + (service.empty() ? std::string(ORVIK_TVXBUS_BINARY) : service)},
            inPath, io.Path() + "/out", io.Path() + "/err");
    (void)ReadFile(io.Path() + "/out", &result.out);
    (void)ReadFile(io.Path() + "/err", &result.err);
    return result;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps past the newline, so a final one adds no empty line, while an empty line in the
        // middle is kept: "a\n\nb\n" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}

} // namespace orvik::cli::test
