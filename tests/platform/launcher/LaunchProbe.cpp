// Started by the launcher tests: writes what it was given into the file named by its
// first argument (argument vector, session, process group, parent, working folder,
// descriptors and where they lead, blocked and ignored signals), then ends at once or,
// with "wait" as its second argument, waits to be killed.

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
std::string statusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return line.substr(std::strlen(name));
    return {};
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string report;
    for (int i = 0; i < argc; ++i)
        report += "arg " + std::string(argv[i]) + "\n";
    report += "pid " + std::to_string(getpid()) + "\n";
    report += "sid " + std::to_string(getsid(0)) + "\n";
    report += "pgid " + std::to_string(getpgid(0)) + "\n";
    report += "ppid " + std::to_string(getppid()) + "\n";
    char cwd[PATH_MAX] = {};
    report += "cwd " + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (dirent* entry = readdir(dir))
        {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir))
                continue;
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            report += "fd " + std::string(entry->d_name) + " " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
        }
        closedir(dir);
    }
    report += "sigblk " + statusField("SigBlk:\t") + "\n";
    report += "sigign " + statusField("SigIgn:\t") + "\n";

    const std::string path = argv[1];
    {
        std::ofstream out(path + ".part");
        out << report;
    }
    std::rename((path + ".part").c_str(), path.c_str());

    if (argc > 2 && std::strcmp(argv[2], "wait") == 0)
        while (true)
            pause();
    return 0;
}
