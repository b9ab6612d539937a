// Read-only text box that shows a text wrapped to its width (release notes in the updater):
// lines indented by two spaces unless they start with "-", each ended by CR LF. Its window text
// is that text as set; the box shows it with plain line breaks. GUI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QPlainTextEdit>
#include <QString>

#include "win_ui.h"

class CAutoWrapEdit : public QPlainTextEdit, public IWindowText {
  Q_OBJECT

 public:
  explicit CAutoWrapEdit(QWidget* parent = nullptr);
  ~CAutoWrapEdit() override;

  // Always 15 pixels, weight 600, the face of the current language (AppFontFace): the
  // arguments are not used.
  BOOL SetEditFont(const QString& face = QString(), int size = 0, int weight = 0);
  void SetWrapText(const QString& text);

  QString WindowText() const override { return m_sWindowText; }
  void SetWindowTextOf(const QString& text) override;

  LOGFONT m_lfEdit{};
  QFont m_fontEdit;
  bool m_bHasFontEdit = false;
  // Set by the owner; they take effect at the next paint (or the next SetWrapText).
  COLORREF m_crEditText = 0x000000;
  COLORREF m_crEditBack = 0xFFFFFF;
  QBrush m_brEditBack;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ApplyColors();

  QString m_sWindowText;
};
