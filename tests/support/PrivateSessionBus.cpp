#include "PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvtest
{
namespace
{
std::string makeTempFolder(const char* prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}
} // namespace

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
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
    if (pid > 0)
    {
        ::kill(pid, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 500 && ! reaped; ++i)
        {
            reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
            if (! reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (! reaped)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (output >= 0)
    {
        if (const auto end = buffered.find('\n'); end != std::string::npos)
        {
            std::string line = buffered.substr(0, end);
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

PrivateSessionBus::PrivateSessionBus() : folder(makeTempFolder("session-bus-"))
{
    if (folder.empty())
        return;
    const std::string socketPath = folder + "/bus";
    const std::string config = folder + "/session.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
            << socketPath
            << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
    }
    daemon = new SpawnedProgram({ "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address" });
    // The daemon prints its address once it listens.
    const std::string printed = daemon->readLine(15000);
    if (printed.rfind("unix:", 0) == 0)
        busAddress = "unix:path=" + socketPath;
}

PrivateSessionBus::~PrivateSessionBus()
{
    delete daemon;
    if (! folder.empty())
    {
        ::unlink((folder + "/bus").c_str());
        ::unlink((folder + "/session.conf").c_str());
        ::rmdir(folder.c_str());
    }
}

FakePortal::FakePortal(const PrivateSessionBus& bus, bool silent, const std::vector<std::string>& values)
    : program([&] {
          std::vector<std::string> argv { "/usr/bin/python3", QV_FAKE_PORTAL_SCRIPT, bus.address(), silent ? "silent" : "answer" };
          argv.insert(argv.end(), values.begin(), values.end());
          return argv;
      }())
{
    ready = program.readLine(15000) == "ready";
}

bool FakePortal::set(const std::string& space, const std::string& key, const std::string& typedValue)
{
    return program.sendLine("set " + space + " " + key + " " + typedValue) && program.readLine() == "ok";
}
} // namespace qvtest
