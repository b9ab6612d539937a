/*
 * Checks the Win32-style helpers on Qt widgets: control lookup by id, one pair of text calls for
 * different widget kinds, and packed colours.
 */
#include "win_ui.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace zelnor::pc;

// Both widgets carry 1033. The dialog's direct child must win although the nested one was created
// first; searching from form reaches only the nested one.
TEST(WinUi, ItemsAreFoundByIdBeforeTheirChildrensItems) {
  QDialog dialog;
  auto* form = new QWidget(&dialog);
  auto* inner = new QPushButton("inner", form);
  SetDlgCtrlID(inner, 1033);
  auto* outer = new QLabel("outer", &dialog);
  SetDlgCtrlID(outer, 1033);
  EXPECT_EQ(FindDlgItem(&dialog, 1033), outer);
  EXPECT_EQ(FindDlgItem(form, 1033), inner);
  EXPECT_EQ(FindDlgItem(&dialog, 1034), nullptr);
  EXPECT_EQ(FindDlgItem(&dialog, 0), nullptr);
}

TEST(WinUi, WindowTextIsTheControlsOwnText) {
  QDialog dialog;
  QPushButton button("OK", &dialog);
  QWidget plain(&dialog);
  EXPECT_EQ(GetWindowText(&button), "OK");
  SetWindowText(&button, "Cancel");
  EXPECT_EQ(button.text(), "Cancel");
  SetWindowText(&plain, "kept");
  EXPECT_EQ(GetWindowText(&plain), "kept");
  SetWindowText(&dialog, "Zelnor PC Program");
  EXPECT_EQ(dialog.windowTitle(), "Zelnor PC Program");
}

// Blue sits highest: 0x33 + (0x44 << 8) + (0x55 << 16) = 0x554433.
TEST(WinUi, ColorRefKeepsRedInTheLowByte) {
  EXPECT_EQ(MakeColorRef(0x33, 0x44, 0x55), 0x554433u);
  EXPECT_EQ(ColorFromRef(0x0000FF), QColor(255, 0, 0));
  EXPECT_EQ(RefFromColor(QColor(0, 128, 64)), 0x408000u);
}
