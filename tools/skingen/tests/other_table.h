// Another program's table, for the tests: ids of the tray program's table again, with other
// sizes, kinds or looks, and one id of its own.
#pragma once

#include "skin.h"

namespace skingen {

using enum Kind;
using enum Recipe;
using enum State;

inline constexpr Art kArt[] = {
    // The tray program's 142 and 177 are other sizes, its 153 a PNG, its 164 a PNG of 20 x 20.
    {142, kPng, 120, 40, kPopupButton, kNormal, "push button"},
    {177, kPng, 421, 12, kPopupBottom, kNormal, "panel bottom edge"},
    {153, kBitmap, 320, 200, kPopupBody, kNormal, "window background"},
    {164, kIcon, 32, 32, kProgramIcon, kNormal, "program icon"},
    // The tray program has no 900.
    {900, kPng, 16, 15, kNoticeInfo, kNormal, "bullet"},
};

}  // namespace skingen
