// The admission question: a plain modal window over the main window that asks whether a tablet
// may connect. Its text is the tablet's name in parentheses followed by the question; OK gives
// IDOK, Cancel and the close box IDCANCEL, an end from outside (the tablet went) kClosedFromOutside.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

class CSrvQuestionDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kClosedFromOutside = 10;

  explicit CSrvQuestionDlg(QWidget* parent);
  // prefix + message, no blank between (the tablet's name in parentheses, then the question).
  void SetTexts(const QString& title, const QString& prefix, const QString& message, const QString& ok,
                const QString& cancel);
  // Shows it modally, centred over the parent; received messages keep being handled meanwhile.
  int DoModal();
  // Ends an open question as the tablet's disconnect does.
  void CloseFromOutside() { done(kClosedFromOutside); }

  QString Text() const;
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* CancelButton() const { return m_cancel; }

 private:
  QLabel* m_text;
  QPushButton* m_ok;
  QPushButton* m_cancel;
};
