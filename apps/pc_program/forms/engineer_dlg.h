// The engineer window (dialog 175): a plain dialog, modeless and hidden until the hidden key
// sequence shows it.
#pragma once

#include <QDialog>

#include "win_ui.h"

constexpr UINT IDD_ENGINEER = 175;

class CEngineerDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CEngineerDlg(QWidget* parent);
  ~CEngineerDlg() override;

  // Creates the modeless window (hidden).
  BOOL Create();
  // The window's content: graphs, meter, statistics and tuning values.
  BOOL OnInitDialog();
  bool HasWindow() const { return m_bWindow; }

 private:
  bool m_bWindow = false;
};
