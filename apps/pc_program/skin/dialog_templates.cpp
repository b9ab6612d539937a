/*
 * Keeps the dialogs' layouts as one constant table and hands out single layouts by dialog id. The
 * table is built on the first lookup and stays unchanged until the program ends, so a caller may
 * keep the pointer it gets and must neither free nor alter what it points to. A lookup walks the
 * table from the front and stops at the first entry with the wanted id. The entries are plain data
 * and no widget is made here; dialog code reaches a control by its number, so an id changed in the
 * table has to change in that code too.
 */
#include "skin/dialog_templates.h"

#include <algorithm>

namespace {

// Goes together with the last field of an entry: the entries that carry this bit have true there,
// and those without it have false. To make a control start hidden, change both, as the Logout
// button shows, which has BS_OWNERDRAW alone and false. The type is that of
// DlgControlTemplate::style, which receives the combined bits.
constexpr uint32_t kVisible = WS_VISIBLE;

// One entry per dialog. Sub-forms fill the content area of the main window (542 x 359).
const std::vector<DlgTemplate>& Templates() {
  // Control ids are unique only within one dialog. 1059, for example, is the Create button of the
  // Google form and also a 92 x 25 button on page 189, while 1009 is a button of the main window
  // and the Login button of the Google form. An id therefore means nothing without its dialog, and
  // a new control needs a number that is free in its own list only. Login (1009) and Logout (1079)
  // lie on the same rectangle, {290, 177, 183, 36}, and only Login starts visible; whoever moves
  // one of them has to move the other.
  static const std::vector<DlgTemplate> templates = {
      // The main window: client size of its background (PNG 153); LayoutForm places the controls.
      {IDD_MAIN_DIALOG,
       {742, 445},
       {
           {1000, DlgCtrlKind::Button, {675, 10, 27, 27}, "", BS_OWNERDRAW | kVisible, true},
           {1001, DlgCtrlKind::Button, {705, 10, 27, 27}, "", BS_OWNERDRAW | kVisible, true},
           {1002, DlgCtrlKind::Button, {699, 412, 20, 20}, "", BS_OWNERDRAW | kVisible, true},
           {1006, DlgCtrlKind::Button, {0, 37, 189, 60}, "Home", BS_OWNERDRAW | kVisible, true},
           {1007, DlgCtrlKind::Button, {0, 97, 189, 60}, "Option", BS_OWNERDRAW | kVisible, true},
           {1008, DlgCtrlKind::Button, {0, 157, 189, 60}, "Display", BS_OWNERDRAW | kVisible, true},
           {1009, DlgCtrlKind::Button, {0, 217, 189, 60}, "Google", BS_OWNERDRAW | kVisible, true},
           {1010, DlgCtrlKind::Button, {0, 277, 189, 60}, "Information", BS_OWNERDRAW | kVisible, true},
           {1011, DlgCtrlKind::Button, {0, 337, 189, 60}, "Agreement", BS_OWNERDRAW | kVisible, true},
           {1070, DlgCtrlKind::Static, {20, 412, 670, 20}, "", SS_LEFT | kVisible, true},
           {1095, DlgCtrlKind::Browser, {0, 37, 1, 1}, "", 0, false},
           {1096, DlgCtrlKind::Browser, {0, 37, 1, 1}, "", 0, false},
       }},
      {IDD_HOME_FORM,
       {542, 359},
       {
           {1016, DlgCtrlKind::Button, {31, 268, 183, 36}, "Disconnect", BS_OWNERDRAW | kVisible, true},
           {1042, DlgCtrlKind::Static, {110, 42, 400, 45}, "Static", SS_LEFT | kVisible, true},
           // Rows: label and value written on the row's middle, where its bullet is.
           {1043, DlgCtrlKind::Static, {60, 105, 110, 40}, "Static", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
           {1044, DlgCtrlKind::Static, {60, 147, 110, 40}, "Static", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
           {1045, DlgCtrlKind::Static, {60, 188, 110, 40}, "Static", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
           {1046, DlgCtrlKind::Static, {195, 105, 318, 39}, "Static", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
           {1047, DlgCtrlKind::Static, {195, 147, 318, 39}, "", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
           {1048, DlgCtrlKind::Static, {195, 188, 318, 39}, "", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
       }},
      {IDD_OPTION_FORM, {542, 359}, {}},
      {IDD_DISPLAY_SETTING_FORM,
       {542, 359},
       {
           {1040, DlgCtrlKind::Static, {65, 23, 428, 70}, "Static", SS_LEFT | SS_CENTERIMAGE | kVisible, true},
           {1041, DlgCtrlKind::Button, {170, 110, 183, 36}, "Display", BS_OWNERDRAW | kVisible, true},
       }},
      {IDD_GOOGLE_FORM,
       {542, 359},
       {
           {1071, DlgCtrlKind::Static, {55, 40, 420, 65}, "Static", SS_LEFT | kVisible, true},
           {1075, DlgCtrlKind::Static, {22, 246, 493, 65}, "", SS_CENTER | kVisible, true},
           {1074, DlgCtrlKind::Static, {92, 134, 150, 65}, "Static", SS_LEFT | kVisible, true},
           {1078, DlgCtrlKind::Button, {62, 130, 22, 22}, "", BS_OWNERDRAW | kVisible, true},
           {1059, DlgCtrlKind::Button, {62, 177, 183, 36}, "Create", BS_OWNERDRAW | kVisible, true},
           {1009, DlgCtrlKind::Button, {290, 177, 183, 36}, "Login", BS_OWNERDRAW | kVisible, true},
           {1079, DlgCtrlKind::Button, {290, 177, 183, 36}, "Logout", BS_OWNERDRAW, false},
       }},
      {IDD_INFORMATION_FORM,
       {542, 359},
       {
           {1046, DlgCtrlKind::Static, {178, 30, 320, 100}, "Static", SS_LEFT | kVisible, true},
           {1047, DlgCtrlKind::Button, {35, 200, 154, 46}, "", BS_OWNERDRAW | kVisible, true},
           {1048, DlgCtrlKind::Button, {198, 205, 150, 36}, "", BS_OWNERDRAW | kVisible, true},
           {1049, DlgCtrlKind::Button, {357, 205, 150, 36}, "", BS_OWNERDRAW | kVisible, true},
           {1050, DlgCtrlKind::Static, {22, 275, 493, 40}, "", SS_LEFT | kVisible, true},
       }},
      {IDD_AGREEMENT_FORM,
       {542, 359},
       {
           {1024, DlgCtrlKind::Browser, {11, 11, 443, 265}, "", kVisible, true},
       }},
      // Engineer window, virtual-extend page, screen-mode page, Google sign-in browser.
      {175, {760, 560}, {}},
      {189,
       {493, 177},
       {
           {1060, DlgCtrlKind::Static, {20, 10, 300, 40}, "Static", SS_LEFT | kVisible, true},
           {1061, DlgCtrlKind::Static, {45, 57, 420, 150}, "Static", SS_LEFT | kVisible, true},
           {1059, DlgCtrlKind::Button, {377, 10, 92, 25}, "", BS_OWNERDRAW | kVisible, true},
       }},
      {209,
       {493, 258},
       {
           {1067, DlgCtrlKind::Static, {20, 10, 200, 40}, "Static", SS_LEFT | kVisible, true},
           {1059, DlgCtrlKind::Button, {27, 53, 17, 18}, "", BS_OWNERDRAW | kVisible, true},
           {1068, DlgCtrlKind::Button, {180, 53, 17, 18}, "", BS_OWNERDRAW | kVisible, true},
           {1069, DlgCtrlKind::Button, {333, 53, 17, 18}, "", BS_OWNERDRAW | kVisible, true},
           {1070, DlgCtrlKind::Static, {50, 54, 120, 20}, "Static", SS_LEFT | kVisible, true},
           {1071, DlgCtrlKind::Static, {203, 54, 120, 20}, "Static", SS_LEFT | kVisible, true},
           {1072, DlgCtrlKind::Static, {356, 54, 120, 20}, "Static", SS_LEFT | kVisible, true},
           {1073, DlgCtrlKind::Static, {43, 110, 460, 80}, "Static", SS_LEFT | kVisible, true},
           {1074, DlgCtrlKind::Static, {38, 190, 430, 40}, "Static", SS_LEFT | kVisible, true},
       }},
      // The option form's other pages: automatic connection, start with Windows, auto tilt,
      // automatic update, language, cursor fix.
      {190,
       {493, 259},
       {
           {1053, DlgCtrlKind::Static, {20, 10, 150, 40}, "Static", SS_LEFT | kVisible, true},
           {1055, DlgCtrlKind::Static, {45, 57, 440, 65}, "Static", SS_LEFT | kVisible, true},
           {1052, DlgCtrlKind::Button, {374, 10, 92, 25}, "", BS_OWNERDRAW | kVisible, true},
           {1054, DlgCtrlKind::Static, {45, 128, 150, 20}, "Static", SS_LEFT | kVisible, true},
           {1036, DlgCtrlKind::Edit, {240, 119, 235, 29}, "", kVisible, true},
           {1051, DlgCtrlKind::Button, {160, 215, 120, 30}, "Set", BS_OWNERDRAW | kVisible, true},
           {1056, DlgCtrlKind::Static, {45, 171, 420, 20}, "Static", SS_LEFT | kVisible, true},
       }},
      {191,
       {493, 105},
       {
           {1068, DlgCtrlKind::Static, {20, 10, 150, 40}, "Static", SS_LEFT | kVisible, true},
           {1069, DlgCtrlKind::Static, {45, 57, 420, 65}, "Static", SS_LEFT | kVisible, true},
           {1059, DlgCtrlKind::Button, {377, 10, 92, 25}, "", BS_OWNERDRAW | kVisible, true},
       }},
      {192,
       {493, 105},
       {
           {1060, DlgCtrlKind::Static, {20, 10, 150, 40}, "Static", SS_LEFT | kVisible, true},
           {1061, DlgCtrlKind::Static, {45, 57, 420, 65}, "Static", SS_LEFT | kVisible, true},
           {1062, DlgCtrlKind::Button, {377, 10, 92, 25}, "", BS_OWNERDRAW | kVisible, true},
       }},
      {193,
       {493, 105},
       {
           {1062, DlgCtrlKind::Static, {20, 10, 300, 40}, "Static", SS_LEFT | kVisible, true},
           {1063, DlgCtrlKind::Static, {45, 57, 420, 65}, "Static", SS_LEFT | kVisible, true},
           {1059, DlgCtrlKind::Button, {377, 10, 92, 25}, "", BS_OWNERDRAW | kVisible, true},
       }},
      {195,
       {493, 105},
       {
           {1065, DlgCtrlKind::Static, {20, 10, 220, 40}, "Static", SS_LEFT | kVisible, true},
           {1066, DlgCtrlKind::Static, {45, 57, 420, 65}, "Static", SS_LEFT | kVisible, true},
           {1064, DlgCtrlKind::ComboBox, {287, 10, 180, 16}, "", kVisible, true},
       }},
      {196,
       {493, 105},
       {
           {1057, DlgCtrlKind::Static, {20, 10, 220, 40}, "Static", SS_LEFT | kVisible, true},
           {1058, DlgCtrlKind::Static, {45, 57, 420, 65}, "Static", SS_LEFT | kVisible, true},
           {1059, DlgCtrlKind::Button, {377, 10, 92, 25}, "", BS_OWNERDRAW | kVisible, true},
       }},
      {233,
       {480, 640},
       {
           {1100, DlgCtrlKind::Browser, {10, 48, 460, 582}, "", kVisible, true},
           {1101, DlgCtrlKind::Button, {443, 5, 27, 27}, "", BS_OWNERDRAW | kVisible, true},
       }},
      {IDD_SELECT_POPUP,
       {421, 233},
       {
           {IDC_BUTTON_OK, DlgCtrlKind::Button, {25, 181, 183, 36}, "OK", BS_OWNERDRAW | kVisible, true},
           {IDC_BUTTON_CANCEL, DlgCtrlKind::Button, {215, 181, 183, 36}, "Cancel", BS_OWNERDRAW | kVisible, true},
           {IDC_STATIC_MESSAGE, DlgCtrlKind::Static, {26, 56, 377, 109}, "Static", SS_LEFT | kVisible, true},
       }},
      {214,
       {421, 328},
       {
           {IDOK, DlgCtrlKind::Button, {25, 276, 183, 36}, "OK", BS_OWNERDRAW | kVisible, true},
           {IDCANCEL, DlgCtrlKind::Button, {221, 276, 183, 36}, "Cancel", BS_OWNERDRAW | kVisible, true},
           {1050, DlgCtrlKind::Static, {26, 53, 377, 39}, "Static", SS_LEFT | kVisible, true},
           {1036, DlgCtrlKind::Edit, {26, 106, 377, 160}, "", kVisible, true},
           {1065, DlgCtrlKind::Static, {26, 61, 377, 25}, "", 0, false},
       }},
  };
  // Returned by reference to the function's static table, so no call copies the nested lists and
  // strings. Being local to the function, the table is built when first asked for and does not
  // depend on the order in which the globals of other source files are set up; the language also
  // makes that first construction happen once even if two threads arrive together.
  return templates;
}

}  // namespace

// A dialog without controls still has a template: the option form and dialog 175 give a non-null
// result with a client size and an empty control list. Null therefore means an unknown id and
// never an empty dialog. Id 0 is in no entry and gives null, so a caller that uses 0 for "the
// dialog's own template" has to put the real id in its place before calling.
const DlgTemplate* FindDialogTemplate(UINT id) {
  // Bound as a reference on purpose: with a plain auto the vector would be copied, and the pointer
  // returned below would point into a local that is gone after the return.
  const auto& all = Templates();
  // The first match wins, so a second entry with the same id would never be found; keep the dialog
  // ids unique. The table is not sorted (209 stands before 190), which rules out a binary search,
  // and a new entry can go anywhere. Looking for 148 passes 102, 146 and 147 and stops at the
  // fourth entry.
  auto it = std::find_if(all.begin(), all.end(), [id](const DlgTemplate& t) { return t.id == id; });
  // The end iterator must not be dereferenced, hence the test before the address is taken; 194,
  // for instance, is in no entry and ends here as null. For a hit, the address is that of the
  // element inside the static table, which is never resized, so it stays good across later
  // lookups.
  return it == all.end() ? nullptr : &*it;
}
