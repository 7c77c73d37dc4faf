/*
 * Offers a framed area that takes a drag of one local folder and passes the folder to a
 * controller. Enter, move and drop events go through answerDrag, which gets the folder from
 * OfferedFolder, lets accepts_ veto it and answers the drag. Only a drop calls the controller's
 * setPath.
 */
#include "MailDBViewDnD.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

namespace cvapp {

MailDBViewDnD::MailDBViewDnD(MailDBPathDnDHandler* controller, const QString& text, QWidget* parent)
    : QFrame(parent), controller_(controller) {
  // The style sheets in setHighlighted select by this name, which keeps the border off the label
  // inside; the two must match.
  setObjectName(QStringLiteral("mailDropTarget"));
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  auto* label = new QLabel(text, this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  layout->addWidget(label);
  setHighlighted(false);
}

QString MailDBViewDnD::OfferedFolder(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls[0].isLocalFile()) return {};
  const QString path = QDir::cleanPath(urls[0].toLocalFile());
  return QFileInfo(path).isDir() ? path : QString();
}

void MailDBViewDnD::setHighlighted(bool on) {
  highlighted_ = on;
  // A dashed frame marks the target; an acceptable drag over it fills it.
  setStyleSheet(on ? QStringLiteral("#mailDropTarget { border: 2px solid palette(highlight); border-radius: 6px; "
                                    "background: palette(alternate-base); }")
                   : QStringLiteral("#mailDropTarget { border: 2px dashed palette(mid); border-radius: 6px; }"));
}

// Answers a drag: a copy of its one folder, or a refusal. Returns the folder taken.
QString MailDBViewDnD::answerDrag(QDropEvent* event) const {
  QString path = MailDBViewDnD::OfferedFolder(event->mimeData());
  // Calling an empty std::function throws, so it is tested first; with none set, any one folder
  // passes.
  if (!path.isEmpty() && accepts_ && !accepts_(path)) path.clear();
  if (path.isEmpty()) {
    event->ignore();
    return {};
  }
  // Fixed to a copy whatever the source proposes: a source told that its folder was moved may
  // delete the original.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  return path;
}

void MailDBViewDnD::dragEnterEvent(QDragEnterEvent* event) {
  // Refused at once, a drag sends no moves and no drop.
  if (!answerDrag(event).isEmpty()) setHighlighted(true);
}

void MailDBViewDnD::dragMoveEvent(QDragMoveEvent* event) { answerDrag(event); }

void MailDBViewDnD::dragLeaveEvent(QDragLeaveEvent* event) {
  setHighlighted(false);
  event->accept();
}

void MailDBViewDnD::dropEvent(QDropEvent* event) {
  // A drop ends the drag without a leave event, so the highlight has to be cleared here, even if
  // the drop is then refused.
  setHighlighted(false);
  const QString path = answerDrag(event);
  if (!path.isEmpty() && controller_) controller_->setPath(path);
}

}  // namespace cvapp
