#pragma once

// The stand-in phone of tests/blackbox/test_editor_live_mic.py, driven through the two FIFOs
// in the folder that QV_PHONE_CONTROL names: one command a line ("start", "sine",
// "silence", "pause", "stop"), one answer a line ("ok" or "error ...").

#include <cstdlib>
#include <fstream>
#include <string>

namespace qvtest
{
class PhoneControl
{
public:
    std::string send(const std::string& command)
    {
        if (! commands.is_open())
        {
            const char* folder = std::getenv("QV_PHONE_CONTROL");
            if (folder == nullptr)
                return "error no QV_PHONE_CONTROL";
            commands.open(std::string(folder) + "/cmd");
            answers.open(std::string(folder) + "/ack");
        }
        commands << command << std::endl;
        std::string answer;
        std::getline(answers, answer);
        return answer;
    }

private:
    std::ofstream commands;
    std::ifstream answers;
};
} // namespace qvtest
