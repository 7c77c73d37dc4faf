/*
 * Draws and sizes the rows of a folder tree and turns clicks and the Space key into toggles of a
 * row. Painting, size hints and hit tests all measure a row by the same slot widths, and the same
 * measured label is used for the hint and for the clicks, so a change to one must be carried to
 * the others. Input goes from editorEvent through hitTest to the model's clickRow; the delegate
 * itself keeps no check state and reads it afresh from the index each time.
 */
#include "CheckBoxWithImageCell.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>

#include "FolderTree.h"

namespace cvapp {

namespace {

const QColor kCountColour = QColor::fromRgbF(0.22f, 0.48f, 0.74f, 1.0f);

// A font set in pixels reports a point size of -1, so 9 stands in for it. Otherwise the size is
// capped at 12: a base of 15 gives 12, a base of 10 stays 10.
QFont CountFont(const QFont& base) {
  QFont font(base);
  font.setBold(true);
  font.setPointSize(std::max(1, base.pointSize() > 0 ? std::min(base.pointSize(), 12) : 9));
  return font;
}

// The mark of a folder that cannot be read: italic, in a red that reads on light and dark rows.
const QColor kNoteColour = QColor::fromRgbF(0.80f, 0.18f, 0.12f, 1.0f);

QFont NoteFont(const QFont& base) {
  QFont font(base);
  font.setItalic(true);
  return font;
}

}  // namespace

CheckBoxWithImageCell::CheckBoxWithImageCell(QObject* parent) : QStyledItemDelegate(parent) {}

// Walks x from left to right, each square slot as wide as the row is high. A frame 200 wide and 22
// high with a check box gives the check box at 0, the icon at 24, the title at 50 with a width of
// 200 - 50 - 40 = 110, and the end slot at 160.
CheckBoxWithImageCell::Layout CheckBoxWithImageCell::layoutFor(const QRect& frame, bool drawCheckbox) {
  const int h = frame.height();
  const int top = frame.top();
  int x = frame.left();
  Layout l;
  if (drawCheckbox) {
    l.checkbox = QRect(x, top, h, h);
    x += h + 2;
  }
  l.icon = QRect(x, top, h, h);
  x += h + 4;
  // In a frame too narrow for the fixed slots the title shrinks to nothing instead of taking a
  // negative width. The end slot then starts right after the icon and may reach past the frame.
  const int titleWidth = std::max(0, frame.left() + frame.width() - x - 40);
  l.title = QRect(x, top, titleWidth, h);
  x += titleWidth;
  l.endDraw = QRect(x, top, 40, h);
  l.endHit = QRect(x, top, 24, h);
  return l;
}

// The offset comes from the heights alone and is used for x too: a 16-pixel image in a 22-pixel
// slot moves by 3 both ways. An image higher than the slot gets a negative offset and sticks out
// evenly.
QRect CheckBoxWithImageCell::placeInSlot(const QRect& slot, const QSize& size) {
  const int offset = (slot.height() - size.height()) / 2;
  return QRect(slot.topLeft() + QPoint(offset, offset), size);
}

int CheckBoxWithImageCell::hitTest(const QPoint& point, const QRect& frame, bool drawCheckbox,
                                   const QSize& iconSize, const QSize& checkboxSize, const QSize& titleSize) {
  const Layout l = layoutFor(frame, drawCheckbox);
  if (!drawCheckbox) {
    // In a row 22 high the 24-pixel square has the offset (22 - 24) / 2 = -1, so it begins one
    // pixel above and to the left of the slot.
    const QRect square = placeInSlot(QRect(l.endHit.topLeft(), QSize(24, frame.height())), QSize(24, 24));
    return square.contains(point) ? HitTrackable : HitNone;
  }
  QRect area;
  // Uniting rectangles gives their bounding box, so the gaps between check box, icon and label
  // count as hits too. Empty parts are left out so that a row without an icon or text does not
  // stretch the box.
  if (!iconSize.isEmpty()) area |= placeInSlot(l.icon, iconSize);
  if (!checkboxSize.isEmpty()) area |= placeInSlot(l.checkbox, checkboxSize);
  if (!titleSize.isEmpty()) area |= QRect(l.title.topLeft(), titleSize);
  if (area.contains(point)) return HitTrackable;
  // What is left of the 40-pixel end slot after its 24-pixel hit part: in a frame 200 wide that is
  // 184 to 200.
  const int restLeft = l.endHit.left() + l.endHit.width();
  const QRect rest(restLeft, frame.top(), frame.left() + frame.width() - restLeft, frame.height());
  return rest.contains(point) ? HitContent : HitNone;
}

QPixmap CheckBoxWithImageCell::highlightedImageForImage(const QPixmap& image) {
  if (image.isNull()) return {};
  QPixmap out(image.size());
  // Set before the painter opens, so that drawing works in the same logical units as the source
  // image and the copy fills the whole pixmap on high-density screens.
  out.setDevicePixelRatio(image.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawPixmap(0, 0, image);
  // SourceAtop keeps the alpha of the pixels already there, so the black (51 of 255, or 20%)
  // leaves transparent corners transparent.
  p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  p.fillRect(QRectF(QPointF(0, 0), image.deviceIndependentSize()), QColor(0, 0, 0, 51));
  return out;
}

QSize CheckBoxWithImageCell::checkboxSize(const QWidget* widget) {
  const QStyle* style = widget ? widget->style() : QApplication::style();
  return QSize(style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget),
               style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, widget));
}

// Adds up the widths of the three texts, each in the font it is painted with. The name is measured
// in full, not elided, so that sizeHint asks for enough room to show all of it.
QSize CheckBoxWithImageCell::titleSize(const QStyleOptionViewItem& option, const QModelIndex& index) {
  const QString name = index.data(FolderViewController::NameRole).toString();
  const QString count = index.data(FolderViewController::CountTextRole).toString();
  const QString note = index.data(FolderViewController::NoteRole).toString();
  const QFontMetrics nameMetrics(option.font);
  const QFontMetrics countMetrics(CountFont(option.font));
  const QFontMetrics noteMetrics(NoteFont(option.font));
  return QSize(nameMetrics.horizontalAdvance(name) + (count.isEmpty() ? 0 : countMetrics.horizontalAdvance(count)) +
                   (note.isEmpty() ? 0 : noteMetrics.horizontalAdvance(note)),
               nameMetrics.height());
}

QSize CheckBoxWithImageCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  // Must mirror layoutFor at the standard row height: 24 for the check box and its gap, 26 for the
  // icon and its gap, 40 for the end slot, so 90 with a check box and 66 without.
  const int fixed = (drawCheckbox_ ? kRowHeight + 2 : 0) + kRowHeight + 4 + 40;
  return QSize(fixed + titleSize(opt, index).width(), kRowHeight);
}

void CheckBoxWithImageCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QWidget* widget = opt.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // Row background (selection, hover) without the default text and icon.
  QStyleOptionViewItem background(opt);
  background.text.clear();
  background.icon = QIcon();
  background.features &= ~QStyleOptionViewItem::HasCheckIndicator;
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

  const QRect frame = opt.rect;
  const Layout l = layoutFor(frame, drawCheckbox_);
  const bool highlighted = opt.state & QStyle::State_Sunken;
  const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
  if (!icon.isNull()) painter->drawPixmap(placeInSlot(l.icon, icon.deviceIndependentSize().toSize()), icon);
  if (drawCheckbox_) {
    const QSize size = checkboxSize(widget);
    QStyleOptionViewItem box(opt);
    box.rect = QRect(QPoint(0, 0), size);
    // Hover, focus and selection are dropped from the box's state, and a partly checked row is
    // drawn as unchecked.
    box.state = (opt.state & QStyle::State_Enabled) | (opt.checkState == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
    // The indicator is drawn into its own pixmap first, because the darkening works on an image;
    // taking the target's pixel ratio keeps it sharp.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap image(size * dpr);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
      // The inner block ends this painter before the pixmap is read or copied below.
      QPainter p(&image);
      style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, &p, widget);
    }
    painter->drawPixmap(placeInSlot(l.checkbox, size), highlighted ? highlightedImageForImage(image) : image);
  } else if (!headerIcon_.isNull()) {
    // The header icon is centred in a square at the left of the end slot and scaled to 20 by 20
    // whatever its own size.
    const QRect slot = QRect(l.endDraw.topLeft(), QSize(frame.height(), frame.height()));
    const QPixmap header = highlighted ? highlightedImageForImage(headerIcon_) : headerIcon_;
    painter->drawPixmap(placeInSlot(slot, QSize(20, 20)), header);
  }

  // The label: the name, then the count in bold blue and the mark of a folder that cannot be
  // read, cut at the end of the title slot (the name gives way first).
  const QString name = index.data(FolderViewController::NameRole).toString();
  const QString count = index.data(FolderViewController::CountTextRole).toString();
  const QString note = index.data(FolderViewController::NoteRole).toString();
  const QFont countFont = CountFont(opt.font);
  const QFont noteFont = NoteFont(opt.font);
  const QFontMetrics nameMetrics(opt.font), countMetrics(countFont), noteMetrics(noteFont);
  const int countWidth = count.isEmpty() ? 0 : countMetrics.horizontalAdvance(count);
  const int noteWidth = note.isEmpty() ? 0 : noteMetrics.horizontalAdvance(note);
  // Count and note get their full width first: in a title slot of 110 with a count of 30 and no
  // note, the name is elided to 80.
  const int nameRoom = std::max(0, l.title.width() - countWidth - noteWidth);
  const QString shownName = nameMetrics.elidedText(name, Qt::ElideRight, nameRoom);
  const QPalette::ColorRole textRole = (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
  painter->save();
  // When count and note alone are wider than the slot, the name has no room and the clip keeps the
  // rest out of the end slot.
  painter->setClipRect(l.title);
  painter->setFont(opt.font);
  painter->setPen(opt.palette.color(QPalette::Active, textRole));
  QRect nameRect = l.title;
  painter->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft, shownName);
  if (!count.isEmpty()) {
    // Placed after the width of the elided name, not the full one, so that the count follows
    // directly on what is shown.
    QRect countRect(l.title.left() + nameMetrics.horizontalAdvance(shownName), l.title.top(), countWidth,
                    l.title.height());
    painter->setFont(countFont);
    // On a selected row the blue gives way to the palette's highlighted text colour, which is made
    // to read on the selection.
    painter->setPen((opt.state & QStyle::State_Selected) ? opt.palette.color(QPalette::Active, textRole) : kCountColour);
    painter->drawText(countRect, Qt::AlignVCenter | Qt::AlignLeft, count);
  }
  if (!note.isEmpty()) {
    QRect noteRect(l.title.left() + nameMetrics.horizontalAdvance(shownName) + countWidth, l.title.top(), noteWidth,
                   l.title.height());
    painter->setFont(noteFont);
    painter->setPen((opt.state & QStyle::State_Selected) ? opt.palette.color(QPalette::Active, textRole) : kNoteColour);
    painter->drawText(noteRect, Qt::AlignVCenter | Qt::AlignLeft, note);
  }
  painter->restore();
}

bool CheckBoxWithImageCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
  auto* controller = qobject_cast<FolderViewController*>(model);
  if (!controller || !index.isValid()) return QStyledItemDelegate::editorEvent(event, model, option, index);
  // A partly checked row counts as unchecked, so a click on it asks for checked.
  const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Space) return false;
    // Control is passed on as a flag of its own; what it changes is up to the controller's
    // clickRow.
    controller->clickRow(index, !checked, key->modifiers() & Qt::ControlModifier);
    return true;
  }
  // A press returns false, which leaves it to the view; the toggle waits for the release.
  if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonDblClick) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
  const int hit = hitTest(mouse->position().toPoint(), opt.rect, drawCheckbox_,
                          icon.isNull() ? QSize() : icon.deviceIndependentSize().toSize(), checkboxSize(opt.widget),
                          titleSize(opt, index));
  if (hit != HitTrackable) return false;
  // The double-click event itself is taken, so that a double click on the label does not also
  // fold the row; each release still toggles, as two clicks do.
  if (event->type() == QEvent::MouseButtonDblClick) return true;
  controller->clickRow(index, !checked, mouse->modifiers() & Qt::ControlModifier);
  return true;
}

}  // namespace cvapp
