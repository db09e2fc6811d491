#pragma once

#include "DesktopAppearance.h"

#include <string>

namespace qvtest
{
/** A desktop appearance as four letters, one a setting: "D" dark, "T" reduce transparency,
    "C" increase contrast, "M" reduce motion; "-" for one that is off. */
inline std::string flags(const qvplatform::DesktopAppearance& a)
{
    std::string s;
    s += a.dark ? "D" : "-";
    s += a.reduceTransparency ? "T" : "-";
    s += a.increaseContrast ? "C" : "-";
    s += a.reduceMotion ? "M" : "-";
    return s;
}
} // namespace qvtest
