// A one-line text field of the server's dialogs in which Ctrl+A, C, V, X and Z do what they do
// in any text field (select all, copy, paste, cut, undo), whatever shortcuts the dialog or the
// desktop's key bindings give those keys. A password field hides its characters and gives none
// of them away through copy or cut. GUI thread only.
#pragma once

#include <QLineEdit>

class CEditEx : public QLineEdit {
  Q_OBJECT

 public:
  explicit CEditEx(QWidget* parent = nullptr);

  // The characters shown as bullets; copy and cut give nothing.
  void SetPassword(bool password);

 protected:
  bool event(QEvent* event) override;

 private:
  // Ctrl plus one of the five letters: handled here, true.
  bool PreTranslateKey(const QKeyEvent* key);
};
