/*
 * Starts a child program with pipes on its standard input and output and its standard error in a
 * file. The constructor makes the folder, the pipes and the child in that order and stores the
 * pipe ends only once the fork succeeded, so after a failed start sendLine and readLine return at
 * once. The destructor closes the pipes, stops and reaps the child, and only then removes the file
 * and its folder.
 */
#include "SpawnedProgram.h"

#include "StopChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvtest
{
std::string makeTempFolder(const char* prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp fills in the six X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv)
{
    tempFolder = makeTempFolder("spawned-");
    errorFile = tempFolder.empty() ? std::string("/dev/null") : tempFolder + "/stderr";
    int in[2];
    int out[2];
    if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // Built before the fork, so that the child allocates nothing between fork and execv. The
    // pointers borrow argv's strings.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl; if it died earlier, the
        // child already has another parent and must leave by itself.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            ::dup2(err, STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0)
    {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    input = in[1];
    output = out[0];
}

SpawnedProgram::~SpawnedProgram()
{
    if (input >= 0)
        ::close(input);
    if (output >= 0)
        ::close(output);
    stopChild(pid, 5000);
    if (! tempFolder.empty())
    {
        ::unlink(errorFile.c_str());
        ::rmdir(tempFolder.c_str());
    }
}

bool SpawnedProgram::sendLine(const std::string& line)
{
    if (input < 0)
        return false;
    const std::string text = line + "\n";
    return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string SpawnedProgram::readLine(int limitMs)
{
    // One deadline serves the whole call, however many partial reads a line takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (output >= 0)
    {
        if (const auto end = buffered.find('\n'); end != std::string::npos)
        {
            std::string line = buffered.substr(0, end);
            // Bytes after the newline stay for the next call: "a\nb" returns "a" and keeps "b".
            buffered.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return {};
        struct pollfd p = { output, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        char chunk[256];
        const ssize_t n = ::read(output, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        buffered.append(chunk, static_cast<size_t>(n));
    }
    return {};
}

std::string SpawnedProgram::errorText() const
{
    std::ifstream in(errorFile);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace qvtest
