/*
 * Owns the sub-forms and moves the current index, the checked button and the visibility together
 * from one form to the next. AddForm builds each window inside m_rcPlacement, which must therefore
 * be set beforehand. Entries are QPointers, so a form that Qt has already deleted reads as null.
 */
#include "forms/sub_form_collection.h"

#include "controls/gdip_button.h"
#include "forms/sub_form_factory.h"

namespace {

void SetNavChecked(CDialogSK* form, BOOL checked) {
  if (!form->m_pNavButton) return;
  form->m_pNavButton->m_bChecked = checked;
  form->m_pNavButton->repaint();
}

bool HasWindow(const CDialogSK* form) { return form && form->HasWindow(); }

}  // namespace

CSubFormCollection::~CSubFormCollection() { RemoveAll(); }

bool CSubFormCollection::AddForm(UINT dialogId, CGdipButton* navButton, CDialogSK* parent) {
  CDialogSK* form = CreateSubFormObject(dialogId);
  if (!form) return false;
  form->m_pNavButton = navButton;
  m_arrForms.emplace_back(form);
  // QRect wants a width and height, not a right and bottom edge: {189, 37, 731, 396} becomes 542 x
  // 359 at (189, 37).
  const QRect place(m_rcPlacement.left, m_rcPlacement.top, m_rcPlacement.right - m_rcPlacement.left,
                    m_rcPlacement.bottom - m_rcPlacement.top);
  form->CreateForm(dialogId, parent, place);
  form->setGeometry(place);
  form->update();
  form->LayoutForm();
  if (dialogId == 151) form->LayoutForm();  // the agreement form lays out its page twice
  return true;
}

bool CSubFormCollection::ShowForm(int index) {
  const int count = static_cast<int>(m_arrForms.size());
  if (count == 0 || index < -1 || index >= count) return false;
  const int old = m_nCurrent;
  // With -1, no current form gives 0, while a current form 2 gives 2 again.
  const int next = index >= 0 ? index : (old == -1 ? 0 : old);
  // The target is checked before anything changes: a form without a window leaves the
  // current one as it is, and the next switch still works.
  CDialogSK* target = m_arrForms[next];
  if (!HasWindow(target)) return false;
  if (index >= 0 && old != -1) {
    CDialogSK* previous = m_arrForms[old];
    if (!HasWindow(previous)) return false;
    SetNavChecked(previous, FALSE);
    if (index != old) {
      previous->hide();
      previous->OnFormDeactivate();
    }
  }
  m_nCurrent = next;
  SetNavChecked(target, TRUE);
  if (m_nCurrent != old) {
    // Activation runs before show(), so the form can prepare itself unseen; reselecting the
    // current form skips both.
    target->OnFormActivate();
    target->show();
  }
  return true;
}

void CSubFormCollection::RemoveAll() {
  // Deleting a null pointer does nothing, so entries already gone need no test.
  for (QPointer<CDialogSK>& form : m_arrForms) delete form.data();
  m_arrForms.clear();
  m_nCurrent = -1;
}
