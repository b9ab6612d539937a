// The standalone server's images: one line per resource id (tools/skingen/skin.h says what a
// line is). Its ids repeat some of the tray program's with other images: each program embeds
// its own table. Every image is a bitmap at the size its window or control has.
#pragma once

#include "skin.h"

namespace skingen {

// clang-format off
inline constexpr Art kArt[] = {
  // id   kind           w    h  recipe                      state             what
  // program and tray icons
  {274,  Kind::kIcon,    48,  48, Recipe::kProgramIcon,      State::kNormal,   "program icon (window and tray at start-up)"},
  {1209, Kind::kIcon,    48,  48, Recipe::kTrayOff,          State::kNormal,   "tray: no tablet"},
  {1210, Kind::kIcon,    48,  48, Recipe::kTrayWireless,     State::kNormal,   "tray: a tablet on Wi-Fi or the tunnel"},
  {1211, Kind::kIcon,    48,  48, Recipe::kTrayUsb,          State::kNormal,   "tray: a USB tablet"},
  // main window
  {1036, Kind::kBitmap, 400, 193, Recipe::kServerBackground, State::kNormal,   "main window background"},
  {145,  Kind::kBitmap,  88,  28, Recipe::kPopupButton,      State::kNormal,   "Option"},
  {160,  Kind::kBitmap,  88,  28, Recipe::kPopupButton,      State::kPressed,  "Option, pressed"},
  {159,  Kind::kBitmap,  88,  28, Recipe::kPopupButton,      State::kHover,    "Option, hover"},
  {146,  Kind::kBitmap,  98,  28, Recipe::kPopupButton,      State::kNormal,   "Display and Google"},
  {162,  Kind::kBitmap,  98,  28, Recipe::kPopupButton,      State::kPressed,  "Display and Google, pressed"},
  {161,  Kind::kBitmap,  98,  28, Recipe::kPopupButton,      State::kHover,    "Display and Google, hover"},
  {147,  Kind::kBitmap,  88,  28, Recipe::kNavButton,        State::kNormal,   "Disconnect (white caption)"},
  {158,  Kind::kBitmap,  88,  28, Recipe::kNavButton,        State::kPressed,  "Disconnect, pressed"},
  {163,  Kind::kBitmap,  88,  28, Recipe::kNavButton,        State::kHover,    "Disconnect, hover"},
  {153,  Kind::kBitmap,  88,  28, Recipe::kNavButton,        State::kDisabled, "Disconnect, disabled"},
  {144,  Kind::kBitmap,  75,  18, Recipe::kNavButton,        State::kNormal,   "program information (white caption, on the band)"},
  {164,  Kind::kBitmap,  75,  18, Recipe::kNavButton,        State::kPressed,  "program information, pressed"},
  {165,  Kind::kBitmap,  75,  18, Recipe::kNavButton,        State::kHover,    "program information, hover"},
  {175,  Kind::kBitmap,  16,  16, Recipe::kTitleLink,        State::kNormal,   "link"},
  {177,  Kind::kBitmap,  16,  16, Recipe::kTitleLink,        State::kPressed,  "link, pressed"},
  {176,  Kind::kBitmap,  16,  16, Recipe::kTitleLink,        State::kHover,    "link, hover"},
  {178,  Kind::kBitmap,  16,  16, Recipe::kTitleMinimise,    State::kNormal,   "minimise"},
  {180,  Kind::kBitmap,  16,  16, Recipe::kTitleMinimise,    State::kPressed,  "minimise, pressed"},
  {179,  Kind::kBitmap,  16,  16, Recipe::kTitleMinimise,    State::kHover,    "minimise, hover"},
  {181,  Kind::kBitmap,  16,  16, Recipe::kTitleExit,        State::kNormal,   "hide to tray"},
  {174,  Kind::kBitmap,  16,  16, Recipe::kTitleExit,        State::kPressed,  "hide to tray, pressed"},
  {182,  Kind::kBitmap,  16,  16, Recipe::kTitleExit,        State::kHover,    "hide to tray, hover"},
  {142,  Kind::kBitmap,  23,  14, Recipe::kIndicator,        State::kNormal,   "indicator: option off"},
  {143,  Kind::kBitmap,  23,  14, Recipe::kIndicator,        State::kChecked,  "indicator: option on"},
  {155,  Kind::kBitmap,  29,  19, Recipe::kLamp,             State::kNormal,   "lamp: no tablet"},
  {154,  Kind::kBitmap,  29,  19, Recipe::kLamp,             State::kChecked,  "lamp: a tablet is connected"},
  // Google account dialog (Close uses the Option skins)
  {287,  Kind::kBitmap, 400, 310, Recipe::kServerPopup,      State::kNormal,   "Google account dialog"},
  {289,  Kind::kBitmap, 140,  28, Recipe::kPopupButton,      State::kNormal,   "Login and Create Account"},
  {288,  Kind::kBitmap, 140,  28, Recipe::kPopupButton,      State::kPressed,  "Login and Create Account, pressed"},
  {290,  Kind::kBitmap, 140,  28, Recipe::kPopupButton,      State::kHover,    "Login and Create Account, hover"},
  {292,  Kind::kBitmap, 140,  28, Recipe::kNavButton,        State::kNormal,   "Logout (white caption)"},
  {291,  Kind::kBitmap, 140,  28, Recipe::kNavButton,        State::kPressed,  "Logout, pressed"},
  {293,  Kind::kBitmap, 140,  28, Recipe::kNavButton,        State::kHover,    "Logout, hover"},
  // program information dialog (OK uses the popup buttons, Create log those of Display)
  {212,  Kind::kBitmap, 400, 230, Recipe::kServerPopup,      State::kNormal,   "program information dialog"},
  {278,  Kind::kBitmap,  80,  20, Recipe::kPopupButton,      State::kNormal,   "Update"},
  {281,  Kind::kBitmap,  80,  20, Recipe::kPopupButton,      State::kPressed,  "Update, pressed"},
  {283,  Kind::kBitmap,  80,  20, Recipe::kPopupButton,      State::kHover,    "Update, hover"},
  // option window (OK and Close use the Option skins) and the code entry
  {296,  Kind::kBitmap, 432, 390, Recipe::kServerPopup,      State::kNormal,   "option window"},
  {284,  Kind::kBitmap,   9,  15, Recipe::kLamp,             State::kChecked,  "option row bullet"},
  {205,  Kind::kBitmap,  16,  15, Recipe::kTitleLink,        State::kNormal,   "option help"},
  {204,  Kind::kBitmap,  16,  15, Recipe::kTitleLink,        State::kPressed,  "option help, pressed"},
  {206,  Kind::kBitmap,  16,  15, Recipe::kTitleLink,        State::kHover,    "option help, hover"},
  {244,  Kind::kBitmap, 370, 154, Recipe::kServerPopup,      State::kNormal,   "connection-code entry"},
  // display arrangement dialog (OK and Cancel use the Option skins)
  {222,  Kind::kBitmap, 400, 290, Recipe::kServerPopup,      State::kNormal,   "display arrangement dialog"},
  // popups
  {285,  Kind::kBitmap, 370, 204, Recipe::kServerPopup,      State::kNormal,   "message popup"},
  {211,  Kind::kBitmap, 370, 154, Recipe::kServerPopup,      State::kNormal,   "OK popup"},
  {245,  Kind::kBitmap, 370, 154, Recipe::kServerPopup,      State::kNormal,   "OK popup of the code entry"},
  {214,  Kind::kBitmap, 370, 154, Recipe::kServerPopup,      State::kNormal,   "admission question"},
  {252,  Kind::kBitmap, 370, 154, Recipe::kServerPopup,      State::kNormal,   "disconnect confirmation"},
  {254,  Kind::kBitmap, 370, 154, Recipe::kServerPopup,      State::kNormal,   "exit confirmation"},
  {286,  Kind::kBitmap, 320, 244, Recipe::kCard,             State::kNormal,   "help bubble"},
  {220,  Kind::kBitmap, 320, 150, Recipe::kCard,             State::kNormal,   "small and large help bubbles"},
  {198,  Kind::kBitmap,  70,  28, Recipe::kPopupButton,      State::kNormal,   "popup button"},
  {197,  Kind::kBitmap,  70,  28, Recipe::kPopupButton,      State::kPressed,  "popup button, pressed"},
  {199,  Kind::kBitmap,  70,  28, Recipe::kPopupButton,      State::kHover,    "popup button, hover"},
  {202,  Kind::kBitmap,  59,  25, Recipe::kPopupButton,      State::kNormal,   "help button"},
  {201,  Kind::kBitmap,  59,  25, Recipe::kPopupButton,      State::kPressed,  "help button, pressed"},
  {203,  Kind::kBitmap,  59,  25, Recipe::kPopupButton,      State::kHover,    "help button, hover"},
  {208,  Kind::kBitmap,  16,  16, Recipe::kTitleExit,        State::kNormal,   "help close box"},
  {207,  Kind::kBitmap,  16,  16, Recipe::kTitleExit,        State::kPressed,  "help close box, pressed"},
  {209,  Kind::kBitmap,  16,  16, Recipe::kTitleExit,        State::kHover,    "help close box, hover"},
};
// clang-format on

}  // namespace skingen
