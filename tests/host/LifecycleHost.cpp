// A DAW stand-in for the engine lifecycle tests: loads plug-in instances from a bundle
// and drives them by commands read line by line from standard input, answering each on
// standard output. The plug-in's own log goes to standard error.
//
//   load <bundle path>   a new instance             -> "loaded <index>"
//   prepare <index>      prepareToPlay (48 kHz, 512) -> "prepared <index>"
//   destroy <index>      deletes the instance        -> "destroyed <index> <ms it took>"
//   marker <path>        opens a file without close-on-exec -> "marker <fd>"
//   fds                  -> "fds <count of open descriptors>"
//   children             -> "children <pid>:<state> ..." (our child processes)
//   quit                 ends the process the ordinary way (static destructors run)

#include "NoDisplay.h"
#include "PluginHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
void answer(const std::string& line)
{
    std::cout << line << std::endl;
}

int descriptorCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
                ++count;
        ::closedir(dir);
    }
    return count;
}

std::string children()
{
    std::string text;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (dirent* task = ::readdir(tasks))
        {
            if (task->d_name[0] == '.')
                continue;
            std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
            int pid = 0;
            while (in >> pid)
            {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const auto close = all.rfind(')');
                const char state = close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
                text += " " + std::to_string(pid) + ":" + state;
            }
        }
        ::closedir(tasks);
    }
    return text;
}
} // namespace

int main()
{
    qvtest::detachFromDisplays();
    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "load")
        {
            std::string path;
            std::getline(words >> std::ws, path);
            juce::String error;
            auto plugin = qvtest::loadPlugin(path, 48000.0, 512, error);
            if (plugin == nullptr)
            {
                answer("error " + error.toStdString());
                continue;
            }
            instances.push_back(std::move(plugin));
            answer("loaded " + std::to_string(instances.size() - 1));
        }
        else if (command == "prepare" || command == "destroy")
        {
            size_t index = 0;
            words >> index;
            if (index >= instances.size() || instances[index] == nullptr)
            {
                answer("error no instance " + std::to_string(index));
                continue;
            }
            if (command == "prepare")
            {
                instances[index]->prepareToPlay(48000.0, 512);
                answer("prepared " + std::to_string(index));
            }
            else
            {
                const auto start = std::chrono::steady_clock::now();
                instances[index].reset();
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                answer("destroyed " + std::to_string(index) + " " + std::to_string(ms.count()));
            }
        }
        else if (command == "marker")
        {
            std::string path;
            std::getline(words >> std::ws, path);
            answer("marker " + std::to_string(::open(path.c_str(), O_RDWR | O_CREAT, 0600)));
        }
        else if (command == "fds")
        {
            answer("fds " + std::to_string(descriptorCount()));
        }
        else if (command == "children")
        {
            answer("children" + children());
        }
        else if (command == "quit")
        {
            break;
        }
        else
        {
            answer("error unknown command " + command);
        }
    }
    instances.clear();
    return 0;
}
