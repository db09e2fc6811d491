#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest
{
/** A new empty folder under $TMPDIR (else /tmp) named prefix plus six random characters;
    empty when it cannot be made. */
std::string makeTempFolder(const char* prefix);

/** A program of the test's own with pipes to its standard input and output; stopped
    (SIGTERM, then SIGKILL) and reaped by the destructor, and killed when the test dies. */
class SpawnedProgram
{
public:
    explicit SpawnedProgram(const std::vector<std::string>& argv);
    ~SpawnedProgram();

    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    bool isRunning() const { return pid > 0; }
    /** Writes one line to the program's input. */
    bool sendLine(const std::string& line);
    /** The next line of its output, or empty when none came within limitMs or it ended. */
    std::string readLine(int limitMs = 10000);
    /** Everything it wrote to standard error so far (kept in a file of the temp folder). */
    std::string errorText() const;

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
    std::string tempFolder;
    std::string errorFile;
};
} // namespace qvtest
