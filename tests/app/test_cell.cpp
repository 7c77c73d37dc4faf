// The row cell: slot geometry, where clicks toggle, the darkened images, and real clicks
// through a tree view.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>
#include <QTreeView>

#include "../core/AssetTestSupport.h"
#include "AppTestSupport.h"
#include "CheckBoxWithImageCell.h"
#include "FolderTree.h"

namespace {

using namespace cvapp;
using Cell = CheckBoxWithImageCell;

// Slots run from left to right with fixed widths, and the title takes what is left. With a check
// box the title starts at 50 and the 40 px end slot is cut from the right edge, so its width is
// 200 - 40 - 50 = 110.
TEST(CheckBoxWithImageCell, SlotsOfA22PointRow) {
  const Cell::Layout with = Cell::layoutFor(QRect(0, 0, 200, 22), true);
  EXPECT_EQ(with.checkbox, QRect(0, 0, 22, 22));
  EXPECT_EQ(with.icon, QRect(24, 0, 22, 22));
  EXPECT_EQ(with.title, QRect(50, 0, 110, 22));
  EXPECT_EQ(with.endDraw, QRect(160, 0, 40, 22));
  // The area that is hit is narrower than the one drawn: 24 px of the 40, so it ends at x 184.
  // HitAreas probes both sides of that edge.
  EXPECT_EQ(with.endHit, QRect(160, 0, 24, 22));
  // Without the check box the icon moves to x 0 and the title gains the 24 px set free: 110 + 24 =
  // 134. The end slot stays at 160.
  const Cell::Layout without = Cell::layoutFor(QRect(0, 0, 200, 22), false);
  EXPECT_TRUE(without.checkbox.isEmpty());
  EXPECT_EQ(without.icon, QRect(0, 0, 22, 22));
  EXPECT_EQ(without.title, QRect(26, 0, 134, 22));
  // A frame that does not start at the origin (an indented row) moves every slot along.
  EXPECT_EQ(Cell::layoutFor(QRect(40, 66, 200, 22), true).title, QRect(90, 66, 110, 22));
  // An image is centred by the same offset both ways.
  EXPECT_EQ(Cell::placeInSlot(QRect(24, 0, 22, 22), QSize(18, 18)), QRect(26, 2, 18, 18));
}

// With a check box, the box, icon and label text form one toggling area. Without one, only the end
// square toggles. The text starts at 50 and is 60 wide, so x 100 hits and x 130, still inside the
// title slot, does not.
TEST(CheckBoxWithImageCell, HitAreas) {
  const QRect frame(0, 0, 200, 22);
  const QSize icon(18, 18), box(16, 16), title(60, 16);  // the label's text ends at x 110
  const struct {
    const char* what;
    QPoint at;
    bool drawCheckbox;
    QSize icon;
    int hit;
  } cases[] = {
      {"check box", {10, 11}, true, icon, Cell::HitTrackable},
      {"icon", {35, 11}, true, icon, Cell::HitTrackable},
      {"label text", {100, 8}, true, icon, Cell::HitTrackable},
      {"gap between box and icon is inside the union", {23, 11}, true, icon, Cell::HitTrackable},
      {"title slot right of the text", {130, 11}, true, icon, Cell::HitNone},
      {"end slot", {170, 11}, true, icon, Cell::HitNone},
      {"right of the end slot", {190, 11}, true, icon, Cell::HitContent},
      {"no icon: the empty icon slot still counts between box and text", {35, 11}, true, QSize(), Cell::HitTrackable},
      {"no check box: label does not toggle", {40, 11}, false, icon, Cell::HitNone},
      {"no check box: end square toggles", {170, 11}, false, icon, Cell::HitTrackable},
      {"no check box: right of the end square", {186, 11}, false, icon, Cell::HitNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Cell::hitTest(c.at, frame, c.drawCheckbox, c.icon, box, title), c.hit) << c.what;
}

// Each colour channel drops to about four fifths (200 to 160, 100 to 80, 50 to 40) while alpha is
// kept. The tolerance of 2 allows for rounding.
TEST(CheckBoxWithImageCell, DarkenedImageKeepsTransparencyAndDoesNotAccumulate) {
  QImage image(4, 4, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixelColor(1, 1, QColor(200, 100, 50));
  const QPixmap original = QPixmap::fromImage(image);
  const QImage once = Cell::highlightedImageForImage(original).toImage();
  // Darkening must follow the image's own alpha: a dark layer laid over the whole rectangle would
  // show up here as a visible box around the icon.
  EXPECT_EQ(once.pixelColor(0, 0).alpha(), 0);
  const QColor dark = once.pixelColor(1, 1);
  EXPECT_NEAR(dark.red(), 160, 2);
  EXPECT_NEAR(dark.green(), 80, 2);
  EXPECT_NEAR(dark.blue(), 40, 2);
  EXPECT_EQ(dark.alpha(), 255);
  // Highlighting again starts from the stored image, so it darkens no further.
  EXPECT_EQ(Cell::highlightedImageForImage(original).toImage(), once);
  EXPECT_TRUE(Cell::highlightedImageForImage(QPixmap()).isNull());
}

// A click delivered to the cell the way the view delivers it.
bool ClickCell(QTreeView& view, Cell& cell, const QModelIndex& index, QPoint at, Qt::KeyboardModifiers mods) {
  // The point `at` is relative to the row's top left corner, while the option's rectangle and the
  // event use viewport coordinates, hence the additions below. Only the release is sent, straight
  // to the delegate, and its answer says whether the cell used the click.
  QStyleOptionViewItem option;
  option.initFrom(view.viewport());
  option.rect = view.visualRect(index);
  option.widget = &view;
  option.font = view.font();
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(option.rect.topLeft() + at),
                      view.viewport()->mapToGlobal(QPointF(option.rect.topLeft() + at)), Qt::LeftButton, Qt::NoButton,
                      mods);
  return cell.editorEvent(&release, view.model(), option, index);
}

TEST(CheckBoxWithImageCell, ClicksOnLabelToggleAndEmptySpaceDoesNot) {
  auto store = cvassettest::TestStore::Make(L"Store");
  auto inbox = store->Add(store->Root(), L"Inbox");
  inbox->SetItemCount(3);
  store->Add(inbox, L"Child")->SetItemCount(1);
  FolderViewController tree;
  QTreeView view;
  view.setHeaderHidden(true);
  view.setModel(&tree);
  // A view does not take ownership of its delegate, so the cell is given the view as its parent
  // and is deleted with it.
  auto* cell = new Cell(&view);
  view.setItemDelegate(cell);
  tree.setFolderView(&view);
  view.resize(400, 200);
  view.show();
  tree.addStoreToFolderView(store.get());
  cvapptest::Pump();
  const QModelIndex row = tree.index(0, 0, tree.index(0, 0));
  ASSERT_EQ(row.data(FolderViewController::NameRole).toString(), "Inbox");
  const QModelIndex child = tree.index(0, 0, row);
  const QRect rect = view.visualRect(row);
  // visualRect is empty for a row that is not laid out, for instance under a collapsed parent, so
  // this also proves that Inbox is on show before it is clicked.
  ASSERT_EQ(rect.height(), Cell::kRowHeight);
  // Laid out from the origin, because ClickCell adds the row's own position.
  const Cell::Layout l = Cell::layoutFor(QRect(QPoint(0, 0), rect.size()), true);

  // Into the label's text: the row and its child are unchecked.
  EXPECT_TRUE(ClickCell(view, *cell, row, l.title.topLeft() + QPoint(3, 11), Qt::NoModifier));
  EXPECT_EQ(row.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(child.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  // Empty space at the end of the title slot changes nothing.
  EXPECT_FALSE(ClickCell(view, *cell, row, QPoint(l.title.right() - 2, 11), Qt::NoModifier));
  EXPECT_EQ(row.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  // Ctrl-click on the check box: the row alone.
  EXPECT_TRUE(ClickCell(view, *cell, row, l.checkbox.center(), Qt::ControlModifier));
  EXPECT_EQ(row.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  // This tells the row alone from the whole branch only because the first click left the child
  // unchecked.
  EXPECT_EQ(child.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // The cell paints a row of its height without complaint, highlighted or not.
  QPixmap canvas(rect.size());
  // No pixels are compared. The two paint calls cover both layouts: first with the check box, then
  // pressed, without it and with a header icon.
  QPainter painter(&canvas);
  QStyleOptionViewItem option;
  option.initFrom(view.viewport());
  option.rect = QRect(QPoint(0, 0), rect.size());
  option.widget = &view;
  cell->paint(&painter, option, row);
  option.state |= QStyle::State_Sunken;
  cell->setDrawCheckbox(false);
  cell->setHeaderIcon(FolderIconNamed(QStringLiteral("Close.png")));
  cell->paint(&painter, option, row);
  EXPECT_EQ(cell->sizeHint(option, row).height(), Cell::kRowHeight);
}

TEST(FolderIcons, EveryNamedIconExistsAndUnknownNamesGiveNone) {
  for (const char* name : {"Folder.png", "Calendar.png", "Contact.png", "AssetFolder.png", "FolderGroup.png",
                           "AppleMailLogo.png", "Close.png"}) {
    const QPixmap icon = FolderIconNamed(QString::fromLatin1(name));
    // The size is divided by the pixel ratio, so high-density icons pass too. A name that gives no
    // icon fails here as well, since a null pixmap has no size.
    EXPECT_EQ(icon.deviceIndependentSize().toSize(), QSize(18, 18)) << name;
  }
  EXPECT_TRUE(FolderIconNamed(QStringLiteral("Missing.png")).isNull());
}

}  // namespace
