/*
 * Reduces a JSON probe's samples to the distinct writes they saw, with strictly rising frame
 * numbers, and throws when the file cannot be used.
 */
#include "ProbeWrites.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace qvbench
{
std::vector<ProbeWrite> readProbeWrites(const std::string& path)
{
    std::ifstream in(path);
    if (! in)
        throw std::runtime_error("cannot open " + path);
    const auto probe = nlohmann::json::parse(in);
    std::vector<ProbeWrite> writes;
    // Each sample: steady ns, output frames, writeIndex, readIndex, framesRead, the write
    // stamp, underruns, trims.
    for (const auto& row : probe.at("samples"))
    {
        const auto frame = row.at(2).get<int64_t>();
        const auto ns = row.at(5).get<int64_t>();
        // Samples without a stamp, or that saw no newer write, are skipped: stamped frames 960,
        // 960, 1920 give two writes.
        if (ns != 0 && (writes.empty() || frame > writes.back().frame))
            writes.push_back({ frame, ns });
    }
    if (writes.size() < 100)
        throw std::runtime_error(path + ": fewer than 100 writes");
    return writes;
}
} // namespace qvbench
