// The program's dialog resources on Qt: for each dialog id, the client size and the controls
// the dialog gets when its window is created (id, kind, place, text, style bits, visible).
// A dialog binds its member controls to these entries (CDialogSK::DDX_Control); entries no
// member binds become plain widgets with their ids.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

#include "win_ui.h"

enum class DlgCtrlKind { Button, Static, Edit, Picture, Browser, ComboBox };

struct DlgControlTemplate {
  int id;
  DlgCtrlKind kind;
  QRect rect;  // in the dialog's client coordinates, pixels
  QString text;
  uint32_t style;
  bool visible;
};

struct DlgTemplate {
  UINT id;
  QSize clientSize;
  std::vector<DlgControlTemplate> controls;
};

// The template of dialog `id`; null when the program has none.
const DlgTemplate* FindDialogTemplate(UINT id);

// Dialog ids.
constexpr UINT IDD_MAIN_DIALOG = 102;
constexpr UINT IDD_HOME_FORM = 146;
constexpr UINT IDD_OPTION_FORM = 147;
constexpr UINT IDD_DISPLAY_SETTING_FORM = 148;
constexpr UINT IDD_GOOGLE_FORM = 149;
constexpr UINT IDD_INFORMATION_FORM = 150;
constexpr UINT IDD_AGREEMENT_FORM = 151;
constexpr UINT IDD_SELECT_POPUP = 169;

// Control ids of the popup.
constexpr int IDC_BUTTON_OK = 1033;
constexpr int IDC_BUTTON_CANCEL = 1034;
constexpr int IDC_STATIC_MESSAGE = 1038;
