#include "skin/dialog_templates.h"

#include <algorithm>

namespace {

constexpr uint32_t kVisible = WS_VISIBLE;

// One entry per dialog. Sub-forms fill the content area of the main window (542 x 359).
const std::vector<DlgTemplate>& Templates() {
  static const std::vector<DlgTemplate> templates = {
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
