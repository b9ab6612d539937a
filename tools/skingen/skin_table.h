// The tray program's images: one line per resource id (skin.h says what a line is).
#pragma once

#include "skin.h"

namespace skingen {

// clang-format off
inline constexpr Art kArt[] = {
  // id  kind          w    h    recipe                    state             what
  {128, Kind::kIcon,   48,  48, Recipe::kProgramIcon,     State::kNormal,   "program icon"},
  {130, Kind::kIcon,   48,  48, Recipe::kTrayUsb,         State::kNormal,   "tray: connected over USB"},
  {131, Kind::kIcon,   48,  48, Recipe::kTrayWireless,    State::kNormal,   "tray: connected over Wi-Fi or the tunnel"},
  {132, Kind::kIcon,   48,  48, Recipe::kTrayOff,         State::kNormal,   "tray: not connected"},
  {134, Kind::kPng,    27,  27, Recipe::kTitleMinimise,   State::kHover,    "minimise, hover"},
  {135, Kind::kPng,    27,  27, Recipe::kTitleMinimise,   State::kPressed,  "minimise, pressed"},
  {136, Kind::kPng,    27,  27, Recipe::kTitleMinimise,   State::kNormal,   "minimise"},
  {137, Kind::kPng,    27,  27, Recipe::kTitleExit,       State::kHover,    "exit, hover"},
  {138, Kind::kPng,    27,  27, Recipe::kTitleExit,       State::kPressed,  "exit, pressed"},
  {139, Kind::kPng,    27,  27, Recipe::kTitleExit,       State::kNormal,   "exit"},
  {142, Kind::kPng,   189,  60, Recipe::kNavButton,       State::kNormal,   "navigation button"},
  {144, Kind::kPng,   189,  60, Recipe::kNavButton,       State::kChecked,  "navigation button, selected"},
  {153, Kind::kPng,   742, 445, Recipe::kMainBackground,  State::kNormal,   "main window background"},
  {164, Kind::kPng,    20,  20, Recipe::kNextNotice,      State::kDisabled, "next notice, disabled"},
  {165, Kind::kPng,    20,  20, Recipe::kNextNotice,      State::kPressed,  "next notice, pressed"},
  {166, Kind::kPng,    20,  20, Recipe::kNextNotice,      State::kNormal,   "next notice"},
  {171, Kind::kPng,   183,  36, Recipe::kPopupButton,     State::kPressed,  "popup button, pressed"},
  {172, Kind::kPng,   183,  36, Recipe::kPopupButton,     State::kNormal,   "popup button"},
  {173, Kind::kPng,   421, 284, Recipe::kPopupBody,       State::kNormal,   "popup body"},
  {176, Kind::kPng,   421,  38, Recipe::kPopupTitle,      State::kNormal,   "popup title band"},
  {177, Kind::kPng,   421,   6, Recipe::kPopupBottom,     State::kNormal,   "popup bottom edge"},
  {228, Kind::kPng,    16,  15, Recipe::kNoticeEvent,     State::kNormal,   "ticker icon: event and other notices"},
  {229, Kind::kPng,    16,  15, Recipe::kNoticeNotice,    State::kNormal,   "ticker icon: notice"},
  {232, Kind::kPng,    16,  15, Recipe::kNoticeInfo,      State::kNormal,   "ticker icon: info"},
  // sub-forms and option pages
  {152, Kind::kPng,   493, 300, Recipe::kHomeCard,        State::kNormal,   "home form: card"},
  {154, Kind::kPng,   183,  36, Recipe::kNavButton,       State::kNormal,   "home form: disconnect (light caption)"},
  {157, Kind::kPng,   183,  36, Recipe::kNavButton,       State::kDisabled, "home form: disconnect, disabled"},
  {163, Kind::kBitmap, 542, 359, Recipe::kPopupBody,      State::kNormal,   "sub-form background"},
  {179, Kind::kPng,   493, 140, Recipe::kCard,            State::kNormal,   "display-setting form: card"},
  {180, Kind::kPng,    16,  15, Recipe::kNoticeInfo,      State::kNormal,   "page bullet"},
  {181, Kind::kPng,    56,  56, Recipe::kTrayOff,         State::kNormal,   "home form: not connected"},
  {182, Kind::kPng,    56,  56, Recipe::kTrayUsb,         State::kNormal,   "home form: connected over USB"},
  {183, Kind::kPng,    56,  56, Recipe::kTrayWireless,    State::kNormal,   "home form: connected over Wi-Fi or the tunnel"},
  {184, Kind::kPng,    10,  10, Recipe::kNoticeInfo,      State::kNormal,   "home form: row bullet"},
  {198, Kind::kPng,    92,  25, Recipe::kSwitchOff,       State::kNormal,   "on/off switch: off"},
  {199, Kind::kPng,    92,  25, Recipe::kSwitchOn,        State::kNormal,   "on/off switch: on"},
  {204, Kind::kPng,   493,  40, Recipe::kOptionTitle,     State::kNormal,   "option page: title band"},
  {210, Kind::kPng,   493, 218, Recipe::kPageBody,        State::kNormal,   "screen-mode page: body"},
  {211, Kind::kPng,    17,  18, Recipe::kNextNotice,      State::kChecked,  "radio: on"},
  {212, Kind::kPng,     8,   8, Recipe::kNoticeInfo,      State::kNormal,   "screen-mode page: small bullet"},
  {213, Kind::kPng,    17,  18, Recipe::kNextNotice,      State::kNormal,   "radio: off"},
  {215, Kind::kPng,    92,  25, Recipe::kSwitchOff,       State::kDisabled, "on/off switch: off, disabled"},
  {216, Kind::kPng,    92,  25, Recipe::kSwitchOn,        State::kDisabled, "on/off switch: on, disabled"},
  {218, Kind::kPng,   493, 137, Recipe::kPageBody,        State::kNormal,   "virtual-extend page: body"},
  {222, Kind::kBitmap, 318, 39, Recipe::kField,           State::kNormal,   "home form: value field"},
  {223, Kind::kPng,   493, 210, Recipe::kCard,            State::kNormal,   "Google form: panel"},
  {224, Kind::kPng,    22,  22, Recipe::kCheckBox,        State::kChecked,  "Google form: auto-login checked"},
  {225, Kind::kPng,    22,  22, Recipe::kCheckBox,        State::kNormal,   "Google form: auto-login"},
  {226, Kind::kPng,   183,  36, Recipe::kPopupButton,     State::kPressed,  "Google form: logout, pressed"},
  {227, Kind::kPng,   183,  36, Recipe::kPopupButton,     State::kNormal,   "Google form: logout"},
  {229, Kind::kBitmap, 400, 45, Recipe::kField,           State::kNormal,   "home form: device-name field"},
  {205, Kind::kPng,   493,  65, Recipe::kPageBody,        State::kNormal,   "option page: body"},
  {214, Kind::kPng,   493, 219, Recipe::kPageBody,        State::kNormal,   "automatic-connection page: body"},
  {200, Kind::kPng,   120,  30, Recipe::kPopupButton,     State::kPressed,  "automatic-connection page: Set, pressed"},
  {201, Kind::kPng,   120,  30, Recipe::kPopupButton,     State::kNormal,   "automatic-connection page: Set"},
  {202, Kind::kPng,    16,  15, Recipe::kNoticeInfo,      State::kNormal,   "automatic-connection page: code bullet, on"},
  {220, Kind::kPng,    16,  15, Recipe::kNoticeInfo,      State::kDisabled, "automatic-connection page: code bullet, off"},
  {185, Kind::kPng,   493, 113, Recipe::kInformationCard, State::kNormal,   "information form: card"},
  {186, Kind::kPng,   493,  71, Recipe::kCard,            State::kNormal,   "information form: lower panel"},
  {206, Kind::kPng,   154,  46, Recipe::kUpdateButton,    State::kDisabled, "information form: software update, disabled"},
  {207, Kind::kPng,   154,  46, Recipe::kUpdateButton,    State::kPressed,  "information form: software update, pressed"},
  {208, Kind::kPng,   154,  46, Recipe::kUpdateButton,    State::kNormal,   "information form: software update"},
  {187, Kind::kPng,   150,  36, Recipe::kPopupButton,     State::kPressed,  "information form: create log and customer centre, pressed"},
  {188, Kind::kPng,   150,  36, Recipe::kPopupButton,     State::kNormal,   "information form: create log and customer centre"},
};
// clang-format on

}  // namespace skingen
