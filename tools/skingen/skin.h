// What a table of images is made of. A table is a header that includes this one and defines
// skingen::kArt, one line per resource id; zelnor_skin_resources (skin_resources.cmake) draws
// it and embeds the images in one program. skingen writes each line where the program reads it:
//   kPng     ":/PNG/<id>.png"          (CGdiPlusBitmapResource::Load)
//   kBitmap  ":/BITMAP/<id>.bmp"       (LoadBitmapResource), opaque
//   kIcon    ":/ICON/<id>_<size>.png"  for every size of kIconSizes up to the line's width
//            (LoadIconResource)
// A new image of an existing recipe is one more line; a new look is a recipe here and its
// drawing in skingen.cpp.
#pragma once

namespace skingen {

enum class Kind { kPng, kBitmap, kIcon };

// The states of one control's images, all drawn from the normal look: hover lighter, pressed
// darker and one pixel lower, disabled grey and faded, checked in the selection colour.
enum class State { kNormal, kHover, kPressed, kDisabled, kChecked };

enum class Recipe {
  kMainBackground,  // main window: title band, navigation column, content area, ticker strip
  kNavButton,       // a navigation button's plate (its caption is drawn by the button)
  kTitleMinimise,   // title bar buttons, over the title band
  kTitleExit,
  kNextNotice,      // round "next" button on the ticker strip
  kPopupButton,     // the popups' and the updater's push buttons
  kSwitchOff,       // on/off switch: knob at the left and "OFF", or at the right and "ON";
  kSwitchOn,        //   disabled greyed and faded
  kCheckBox,        // check box: an empty box, ticked when checked
  kPopupTitle,      // popup: title band, body and bottom edge, stacked
  kPopupBody,
  kPopupBottom,
  kOptionTitle,     // option pages: title band in the colour of their titles
  kPageBody,        // an option page's body below its band: the frame's sides and bottom
  kCard,            // a form's card or panel: framed on all four sides
  kHomeCard,        // the home form's card, with the line before its value column
  kInformationCard, // the information form's card, with the program's tile before its name
  kField,           // behind a text: plain, no line for the text to run into
  kUpdateButton,    // a push button's plate, 36 high, 5 px down in a higher image (see skingen.cpp)
  kNoticeNotice,    // ticker icons by notice type
  kNoticeEvent,
  kNoticeInfo,
  kProgramIcon,     // program and tray icons
  kTrayUsb,
  kTrayWireless,
  kTrayOff,
  // the standalone server's windows
  kServerBackground,  // its main window: title band, body, button strip
  kServerPopup,       // a popup: title band over a framed body
  kTitleLink,         // title bar button: the link to the maker's page
  kLamp,              // connection lamp: grey, or green when checked
  kIndicator,         // option indicator: knob at the left, or at the right and green when checked
};

struct Art {
  unsigned id;
  Kind kind;
  int width;
  int height;
  Recipe recipe;
  State state;
  const char* what;  // what the image is, for people
};

inline constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48};

}  // namespace skingen
