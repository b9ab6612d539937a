// A captionless window dragged by its body where no window manager moves it (offscreen): once
// the pointer has gone the drag distance it follows the mouse, from the press on, while the left
// button is down, and only then; a child moves in its parent.
#include "shell/window_drag.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A widget that hands its mouse to the drag, as CDialogSK does with the presses in its band.
class DraggedWidget : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) drag_.Start(event->position().toPoint());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!drag_.Move(event)) QWidget::mouseMoveEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override { drag_.Release(event); }

 private:
  WindowDrag drag_{this};
};

struct DragCase {
  const char* name;
  bool child;
};

class WindowDragTest : public ::testing::TestWithParam<DragCase> {};

TEST_P(WindowDragTest, FollowsTheMouseOnlyWhileTheLeftButtonIsDown) {
  QWidget parent;
  parent.resize(400, 300);
  std::unique_ptr<DraggedWidget> own;
  DraggedWidget* widget = nullptr;
  if (GetParam().child) {
    widget = new DraggedWidget(&parent);
    parent.show();
  } else {
    own = std::make_unique<DraggedWidget>();
    widget = own.get();
    widget->setWindowFlag(Qt::FramelessWindowHint);
  }
  widget->resize(120, 80);
  widget->move(50, 40);
  widget->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(widget->window()));
  const QPoint start = widget->pos();

  // A move without a press, and one with only the right button down, leave it where it is.
  QTest::mouseMove(widget, QPoint(30, 30));
  QTest::mousePress(widget, Qt::RightButton, {}, QPoint(10, 10));
  QTest::mouseMove(widget, QPoint(40, 20));
  QTest::mouseRelease(widget, Qt::RightButton, {}, QPoint(40, 20));
  EXPECT_EQ(widget->pos(), start);

  QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseMove(widget, QPoint(10 + QApplication::startDragDistance() - 1, 10));
  EXPECT_EQ(widget->pos(), start) << "moved before the pointer went the drag distance";
  QTest::mouseMove(widget, QPoint(40, 15));
  EXPECT_EQ(widget->pos(), start + QPoint(30, 5));
  QTest::mouseMove(widget, QPoint(20, 25));
  EXPECT_EQ(widget->pos(), start + QPoint(40, 20));
  QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(20, 25));

  const QPoint dropped = widget->pos();
  QTest::mouseMove(widget, QPoint(60, 60));
  EXPECT_EQ(widget->pos(), dropped) << "the drag ended with the release";
}

INSTANTIATE_TEST_SUITE_P(Widgets, WindowDragTest,
                         ::testing::Values(DragCase{"Window", false}, DragCase{"Child", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
