// The sub-forms of the main window: created by dialog id, placed in one rectangle, each with
// its navigation button, one of them current at a time. GUI thread only.
#pragma once

#include <QPointer>
#include <QRect>

#include <vector>

#include "skin/dialog_sk.h"
#include "win_ui.h"

class CGdipButton;

class CSubFormCollection {
 public:
  CSubFormCollection() = default;
  virtual ~CSubFormCollection();
  CSubFormCollection(const CSubFormCollection&) = delete;
  CSubFormCollection& operator=(const CSubFormCollection&) = delete;

  // Creates the form of `dialogId` as a child of `parent` at m_rcPlacement, with its
  // navigation button. False only when the form object cannot be made; a form whose window
  // could not be made stays, and ShowForm refuses it.
  bool AddForm(UINT dialogId, CGdipButton* navButton, CDialogSK* parent);
  // Makes form `index` current (-1: the first when none is, else the current one again).
  // False for an index out of range or a form without a window; nothing changes then.
  bool ShowForm(int index);
  // Deletes every form (and its window) and empties the collection.
  void RemoveAll();

  // The forms in the order they were added (owned; an entry is null once its window's parent
  // has deleted it).
  std::vector<QPointer<CDialogSK>> m_arrForms;
  int m_nCurrent = -1;
  RECT m_rcPlacement;
};
