#pragma once
// The folder tree's row cell: check box, icon, the name and its count.
#include <QPixmap>
#include <QStyledItemDelegate>

namespace cvapp {

// The row cell: [check box][gap 2][icon][gap 4][title][end slot]; with no check box a small
// header icon sits in the end slot. Clicks on the check box, the icon or the label's text
// toggle the row; clicks on empty space do not.
class CheckBoxWithImageCell : public QStyledItemDelegate {
  Q_OBJECT
 public:
  enum Hit { HitNone = 0, HitContent = 1, HitTrackable = 4 };
  static constexpr int kRowHeight = 22;

  struct Layout {
    QRect checkbox, icon, title, endDraw, endHit;
  };
  // Slices of a cell frame (see the class comment); the check-box slot is empty without one.
  static Layout layoutFor(const QRect& frame, bool drawCheckbox);
  // An image of `size` centred vertically (and horizontally by the same offset) in a square slot.
  static QRect placeInSlot(const QRect& slot, const QSize& size);
  // Where a click lands: the union of the placed icon, check box and label text (4), else the
  // part right of the end slot (1), else nothing (0); without a check box only the 24-point
  // square of the end slot counts.
  static int hitTest(const QPoint& point, const QRect& frame, bool drawCheckbox, const QSize& iconSize,
                     const QSize& checkboxSize, const QSize& titleSize);
  // The image darkened by 20% black over its own pixels only.
  static QPixmap highlightedImageForImage(const QPixmap& image);

  explicit CheckBoxWithImageCell(QObject* parent = nullptr);
  void setDrawCheckbox(bool draw) { drawCheckbox_ = draw; }
  void setHeaderIcon(const QPixmap& icon) { headerIcon_ = icon; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  static QSize checkboxSize(const QWidget* widget);
  static QSize titleSize(const QStyleOptionViewItem& option, const QModelIndex& index);

 private:
  bool drawCheckbox_ = true;
  QPixmap headerIcon_;
};

}  // namespace cvapp
