/*
 * Builds the question with blank labels, which SetTexts must fill before DoModal shows it. DoModal
 * then blocks in a nested event loop until done() ends it, and the code given to done() becomes
 * the answer.
 */
#include "srv_question.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
}  // namespace

CSrvQuestionDlg::CSrvQuestionDlg(QWidget* parent) : QDialog(parent) {
  setModal(true);
  setFixedSize(370, 154);
  m_text = new QLabel(this);
  m_text->setWordWrap(true);
  m_text->setAlignment(Qt::AlignCenter);
  m_ok = new QPushButton(this);
  m_cancel = new QPushButton(this);
  m_ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_text, 1);
  layout->addLayout(buttons);
  connect(m_ok, &QPushButton::clicked, this, [this] { done(IDOK); });
  connect(m_cancel, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

void CSrvQuestionDlg::SetTexts(const QString& title, const QString& prefix, const QString& message, const QString& ok,
                               const QString& cancel) {
  setWindowTitle(title);
  m_text->setText(prefix + message);
  m_ok->setText(ok);
  m_cancel->setText(cancel);
}

int CSrvQuestionDlg::DoModal() {
  if (QWidget* owner = parentWidget()) {
    const QRect area = owner->frameGeometry();
    // Half the fixed 370 x 154 size is (185, 77): an owner frame of 800 x 600 at (0, 0) has its
    // centre at (399, 299), which puts the window at (214, 222).
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  // The codes 1, 2 and 10 pass through unchanged; only Qt's Rejected, 0, becomes 2.
  const int result = exec();
  // The close box and Escape reject: the same as Cancel.
  return result == QDialog::Rejected ? IDCANCEL : result;
}

QString CSrvQuestionDlg::Text() const { return m_text->text(); }
