/*
 * Keeps Win32-style control ids, style bits and texts on Qt widgets, as dynamic properties or in
 * the widget's own text. Ids stored by SetDlgCtrlID are what FindDlgItem matches as it walks the
 * widget tree. A property that was not set reads back as 0 or an empty string.
 */
#include "win_ui.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <deque>

namespace zelnor::pc {
namespace {
constexpr char kCtrlId[] = "zelnorCtrlId";
constexpr char kStyle[] = "zelnorStyle";
constexpr char kExStyle[] = "zelnorExStyle";
constexpr char kText[] = "zelnorText";
}  // namespace

int GetDlgCtrlID(const QWidget* control) {
  return control ? control->property(kCtrlId).toInt() : 0;
}

void SetDlgCtrlID(QWidget* control, int id) { control->setProperty(kCtrlId, id); }

QWidget* FindDlgItem(const QWidget* dialog, int id) {
  // 0 is also what GetDlgCtrlID gives for a widget without an id, so searching for it would match
  // the first unmarked child.
  if (!dialog || id == 0) return nullptr;
  // Breadth first: a dialog's own items before those of its child forms.
  std::deque<const QWidget*> pending{dialog};
  while (!pending.empty()) {
    const QWidget* w = pending.front();
    pending.pop_front();
    for (QObject* child : w->children()) {
      auto* widget = qobject_cast<QWidget*>(child);
      if (!widget) continue;
      // Tested before queueing, so the dialog itself is not returned; of duplicate ids the
      // shallowest wins, then the earlier sibling.
      if (GetDlgCtrlID(widget) == id) return widget;
      pending.push_back(widget);
    }
  }
  return nullptr;
}

uint32_t GetWindowStyle(const QWidget* control) { return control->property(kStyle).toUInt(); }
void SetWindowStyle(QWidget* control, uint32_t style) { control->setProperty(kStyle, style); }
uint32_t GetWindowExStyle(const QWidget* control) { return control->property(kExStyle).toUInt(); }
void SetWindowExStyle(QWidget* control, uint32_t exStyle) { control->setProperty(kExStyle, exStyle); }

QString GetWindowText(const QWidget* window) {
  // The interface goes first, so a control that is also a QLabel, say, answers with its own text.
  // The window must not be null: the casts accept that, the calls after them do not.
  if (auto* own = dynamic_cast<const IWindowText*>(window)) return own->WindowText();
  if (auto* b = qobject_cast<const QAbstractButton*>(window)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(window)) return l->text();
  if (auto* e = qobject_cast<const QLineEdit*>(window)) return e->text();
  if (auto* e = qobject_cast<const QPlainTextEdit*>(window)) return e->toPlainText();
  if (auto* e = qobject_cast<const QTextEdit*>(window)) return e->toPlainText();
  if (window->isWindow()) return window->windowTitle();
  return window->property(kText).toString();
}

void SetWindowText(QWidget* window, const QString& text) {
  // Same order of cases as GetWindowText, so a text is read back from where it was set.
  if (auto* own = dynamic_cast<IWindowText*>(window)) return own->SetWindowTextOf(text);
  if (auto* b = qobject_cast<QAbstractButton*>(window)) return b->setText(text);
  if (auto* l = qobject_cast<QLabel*>(window)) return l->setText(text);
  if (auto* e = qobject_cast<QLineEdit*>(window)) return e->setText(text);
  if (auto* e = qobject_cast<QPlainTextEdit*>(window)) return e->setPlainText(text);
  if (auto* e = qobject_cast<QTextEdit*>(window)) return e->setPlainText(text);
  if (window->isWindow()) return window->setWindowTitle(text);
  // A plain child widget only stores the text; nothing here displays it.
  window->setProperty(kText, text);
}

}  // namespace zelnor::pc
