/*
 * Checks how the collection creates, switches and deletes its forms, mostly by the order of
 * events. Probe forms and button filters write what happens to them into one shared log, and a
 * test compares that log after each call. The forms come from a factory function defined here,
 * which also gives a null object or a form without a window for two special ids. The fixture fills
 * a collection with six forms and seven buttons, lets the first paints pass and empties the log,
 * so a test starts from silence.
 */
#include "forms/sub_form_collection.h"

#include <QTest>
#include <QWidget>

#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/gdip_button.h"
#include "forms/sub_form_factory.h"
#include "skin/dialog_templates.h"

namespace {

// Shared by forms, button filters and tests, so that the order between them can be seen. SetUp
// clears it, since forms deleted at the end of one test still write to it.
std::vector<std::string> g_log;

// A form that says what happens to it.
class ProbeForm : public CDialogSK {
 public:
  explicit ProbeForm(UINT id) : CDialogSK(id, nullptr), id_(id) {}
  ~ProbeForm() override { g_log.push_back("delete " + std::to_string(id_)); }
  void LayoutForm() override { g_log.push_back("layout " + std::to_string(id_)); }
  void OnFormActivate() override { g_log.push_back("activate " + std::to_string(id_)); }
  void OnFormDeactivate() override { g_log.push_back("deactivate " + std::to_string(id_)); }

 protected:
  // Show and hide are logged apart from activate and deactivate, so the tests can hold the
  // collection to their order.
  void showEvent(QShowEvent*) override { g_log.push_back("show " + std::to_string(id_)); }
  void hideEvent(QHideEvent*) override { g_log.push_back("hide " + std::to_string(id_)); }

 private:
  UINT id_;
};

constexpr UINT kNoObject = 998;  // the object cannot be made
constexpr UINT kNoWindow = 999;  // no template: the form gets no window

// Records each repaint of a navigation button with its checked state.
class PaintProbe : public QObject {
 public:
  explicit PaintProbe(int index) : index_(index) {}

 protected:
  // The filter sees the event before the button does, and returns false so that the button still
  // paints. The cast relies on the filter being installed on CGdipButton objects only.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      g_log.push_back("paint " + std::to_string(index_) + " " +
                      std::to_string(static_cast<CGdipButton*>(watched)->m_bChecked));
    return false;
  }

 private:
  int index_;
};

}  // namespace

// The collection's tests make their own forms.
CDialogSK* CreateSubFormObject(UINT dialogId) {
  // This function stands outside the unnamed namespaces so that the collection's calls link to it.
  if (dialogId == kNoObject) return nullptr;
  return new ProbeForm(dialogId);
}

namespace {

using Log = std::vector<std::string>;

class SubForms : public ::testing::Test {
 protected:
  void SetUp() override {
    main.resize(800, 500);
    main.show();
    // Left, top, right and bottom, not a size: the forms become 731 - 189 = 542 wide and 396 - 37
    // = 359 high.
    forms.m_rcPlacement = {189, 37, 731, 396};
    // One button more than there are forms; the seventh is for tests that add a form of their own.
    for (int i = 0; i < 7; ++i) {
      buttons.push_back(new CGdipButton(&main));
      buttons.back()->setGeometry(10, 40 + 40 * i, 100, 30);
      buttons.back()->show();
      probes.push_back(std::make_unique<PaintProbe>(i));
      buttons.back()->installEventFilter(probes.back().get());
    }
    // Ids 146 to 151 take the indexes 0 to 5, so id - 146 finds the matching button and form n
    // logs as 146 + n.
    for (UINT id = 146; id <= 151; ++id) ASSERT_TRUE(forms.AddForm(id, buttons[id - 146], &main));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    QCoreApplication::processEvents();  // the first paints are done
    g_log.clear();
  }
  // Deletes the forms while main, their parent, still exists.
  void TearDown() override { forms.RemoveAll(); }
  // Hands over the log and leaves it empty, so each comparison covers only what happened since the
  // last call.
  Log Take() {
    Log taken;
    taken.swap(g_log);
    return taken;
  }

  CDialogSK main;
  std::vector<CGdipButton*> buttons;
  std::vector<std::unique_ptr<PaintProbe>> probes;
  CSubFormCollection forms;
};

TEST_F(SubForms, FormsArePlacedAndLaidOut) {
  CSubFormCollection more;
  more.m_rcPlacement = {189, 37, 731, 396};
  for (UINT id : {146u, 151u}) ASSERT_TRUE(more.AddForm(id, nullptr, &main));
  EXPECT_EQ(Take(), (Log{"layout 146", "layout 151", "layout 151"}));
  for (CDialogSK* form : more.m_arrForms) {
    EXPECT_EQ(form->parentWidget(), &main);
    EXPECT_FALSE(form->isWindow());
    EXPECT_EQ(form->geometry(), QRect(189, 37, 542, 359));
    EXPECT_EQ(form->m_rcForm, QRect(189, 37, 542, 359));
    EXPECT_TRUE(form->HasWindow());
    EXPECT_FALSE(form->isVisible());
  }
  EXPECT_EQ(forms.m_arrForms[3]->m_pNavButton, buttons[3]);
  // Adding forms shows none of them: the current index stays -1 until the first ShowForm.
  EXPECT_EQ(forms.m_nCurrent, -1);
}

// -1 means the current form, or form 0 if there is none yet. No events are processed before the
// log is taken, so the button must be repainted within ShowForm itself.
TEST_F(SubForms, FirstShowPicksFormZeroAndASecondOnlyRepaintsItsButton) {
  ASSERT_TRUE(forms.ShowForm(-1));
  EXPECT_EQ(Take(), (Log{"paint 0 1", "activate 146", "show 146"}));
  EXPECT_EQ(forms.m_nCurrent, 0);
  EXPECT_TRUE(buttons[0]->m_bChecked);
  ASSERT_TRUE(forms.ShowForm(-1));
  EXPECT_EQ(Take(), (Log{"paint 0 1"}));
  EXPECT_EQ(forms.m_nCurrent, 0);
}

TEST_F(SubForms, SwitchingDeactivatesTheOldAndActivatesTheNew) {
  ASSERT_TRUE(forms.ShowForm(0));
  Take();
  ASSERT_TRUE(forms.ShowForm(2));
  // The old form is left completely before the new one starts: its button is cleared, it is hidden
  // and then deactivated. The new form is activated before it is shown, so it can prepare itself
  // unseen.
  EXPECT_EQ(Take(), (Log{"paint 0 0", "hide 146", "deactivate 146", "paint 2 1", "activate 148", "show 148"}));
  EXPECT_EQ(forms.m_nCurrent, 2);
  EXPECT_FALSE(buttons[0]->m_bChecked);
  EXPECT_TRUE(buttons[2]->m_bChecked);
  EXPECT_FALSE(forms.m_arrForms[0]->isVisible());
  EXPECT_TRUE(forms.m_arrForms[2]->isVisible());
}

TEST_F(SubForms, ShowingTheCurrentFormAgainOnlyRechecksItsButton) {
  ASSERT_TRUE(forms.ShowForm(2));
  Take();
  ASSERT_TRUE(forms.ShowForm(2));
  // Naming the current index clears the button and checks it again, two paints against the one for
  // -1. The form itself is neither hidden nor activated again.
  EXPECT_EQ(Take(), (Log{"paint 2 0", "paint 2 1"}));
  EXPECT_TRUE(forms.m_arrForms[2]->isVisible());
}

TEST_F(SubForms, IndexOutOfRangeChangesNothing) {
  ASSERT_TRUE(forms.ShowForm(1));
  Take();
  // 6 is the first index past the six forms. Of the negative numbers tried in these tests only -1
  // has a meaning, so -2 is refused.
  for (int index : {6, 7, -2}) {
    EXPECT_FALSE(forms.ShowForm(index)) << index;
    EXPECT_EQ(Take(), Log{}) << index;
    EXPECT_EQ(forms.m_nCurrent, 1);
  }
  CSubFormCollection empty;
  // With no forms there is nothing for -1 to fall back on, so it fails like an index out of range.
  EXPECT_FALSE(empty.ShowForm(-1));
  EXPECT_FALSE(empty.ShowForm(0));
  EXPECT_EQ(empty.m_nCurrent, -1);
}

// A switch to a form without a window fails and changes nothing: the current form stays
// current and shown, and the next switch works.
TEST_F(SubForms, FormWithoutWindowIsRefusedAndSwitchingStillWorks) {
  // Adding succeeds and the form takes index 6; the lack of a window is only refused when it is to
  // be shown.
  ASSERT_TRUE(forms.AddForm(kNoWindow, buttons[6], &main));
  ASSERT_EQ(forms.m_arrForms.size(), 7u);
  EXPECT_FALSE(forms.m_arrForms[6]->HasWindow());
  ASSERT_TRUE(forms.ShowForm(0));
  Take();
  EXPECT_FALSE(forms.ShowForm(6));
  EXPECT_EQ(Take(), Log{});
  EXPECT_EQ(forms.m_nCurrent, 0);
  EXPECT_TRUE(buttons[0]->m_bChecked);
  EXPECT_TRUE(forms.m_arrForms[0]->isVisible());
  ASSERT_TRUE(forms.ShowForm(3));
  EXPECT_EQ(forms.m_nCurrent, 3);
  // The same sequence as a switch straight from form 0, so the refused one left no trace.
  EXPECT_EQ(Take(), (Log{"paint 0 0", "hide 146", "deactivate 146", "paint 3 1", "activate 149", "show 149"}));
}

TEST_F(SubForms, FormObjectThatCannotBeMadeIsNotAdded) {
  EXPECT_FALSE(forms.AddForm(kNoObject, buttons[6], &main));
  // The collection holds no null entry for the object that could not be made, so later indexes do
  // not shift.
  EXPECT_EQ(forms.m_arrForms.size(), 6u);
  EXPECT_EQ(Take(), Log{});
}

TEST_F(SubForms, RemoveAllDeletesEveryForm) {
  ASSERT_TRUE(forms.ShowForm(4));
  Take();
  forms.RemoveAll();
  Log log = Take();
  // rfind with position 0 tests for the prefix only. Just the deletions are counted, because the
  // form on screen may log other events as it goes.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("delete", 0) == 0; }), 6);
  EXPECT_TRUE(forms.m_arrForms.empty());
  EXPECT_EQ(forms.m_nCurrent, -1);
  EXPECT_FALSE(forms.ShowForm(-1));
  // Filled again, it starts over.
  ASSERT_TRUE(forms.AddForm(146, buttons[0], &main));
  // The new form takes index 0 again, and showing it works as on a fresh collection.
  ASSERT_TRUE(forms.ShowForm(0));
  EXPECT_EQ(forms.m_nCurrent, 0);
}

}  // namespace
