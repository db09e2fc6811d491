#pragma once

#include <cstdint>
#include <string>

/** What the take listener learns of each newly stored take. */
struct RecentTake
{
    std::string takeId;
    std::string title;
    std::string path;
    int32_t durationMs = 0;
    std::string transferMethod;
    std::string createdAt;
    std::string noiseSuppressionMode;
    std::string noiseSuppressionEngine;
};
