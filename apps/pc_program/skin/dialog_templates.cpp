#include "skin/dialog_templates.h"

#include <algorithm>

namespace {

constexpr uint32_t kVisible = WS_VISIBLE;

// One entry per dialog. Sub-forms fill the content area of the main window (542 x 359).
const std::vector<DlgTemplate>& Templates() {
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
      {IDD_HOME_FORM, {542, 359}, {}},
      {IDD_OPTION_FORM, {542, 359}, {}},
      {IDD_DISPLAY_SETTING_FORM, {542, 359}, {}},
      {IDD_GOOGLE_FORM, {542, 359}, {}},
      {IDD_INFORMATION_FORM, {542, 359}, {}},
      {IDD_AGREEMENT_FORM, {542, 359}, {}},
      {IDD_SELECT_POPUP,
       {421, 233},
       {
           {IDC_BUTTON_OK, DlgCtrlKind::Button, {25, 181, 183, 36}, "OK", BS_OWNERDRAW | kVisible, true},
           {IDC_BUTTON_CANCEL, DlgCtrlKind::Button, {215, 181, 183, 36}, "Cancel", BS_OWNERDRAW | kVisible, true},
           {IDC_STATIC_MESSAGE, DlgCtrlKind::Static, {26, 56, 377, 109}, "Static", SS_LEFT | kVisible, true},
       }},
  };
  return templates;
}

}  // namespace

const DlgTemplate* FindDialogTemplate(UINT id) {
  const auto& all = Templates();
  auto it = std::find_if(all.begin(), all.end(), [id](const DlgTemplate& t) { return t.id == id; });
  return it == all.end() ? nullptr : &*it;
}
