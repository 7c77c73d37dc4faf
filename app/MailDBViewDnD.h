#pragma once
// The drop target of the pages that take a library folder, and what it hands the folder to.
#include <QFrame>
#include <QString>

#include <functional>

class QMimeData;

namespace cvapp {

// Receives the folder dropped on a page's drop target.
class MailDBPathDnDHandler {
 public:
  virtual ~MailDBPathDnDHandler() = default;
  virtual void setPath(const QString& path) = 0;
};

// A drop target for one folder: it takes a drag of exactly one existing local folder and hands
// it to its controller; two items, a file or anything else are refused.
class MailDBViewDnD : public QFrame {
 public:
  MailDBViewDnD(MailDBPathDnDHandler* controller, const QString& text, QWidget* parent);
  // The one folder a drag offers; empty when it offers anything else.
  static QString OfferedFolder(const QMimeData* data);
  // Narrows the folders taken (by default any one folder): a folder the target will not use
  // is neither lit nor accepted.
  void setAcceptsFolder(std::function<bool(const QString& folder)> accepts) { accepts_ = std::move(accepts); }
  // True while an acceptable drag is over the target.
  bool isHighlighted() const { return highlighted_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void setHighlighted(bool on);
  QString answerDrag(QDropEvent* event) const;
  MailDBPathDnDHandler* controller_;
  std::function<bool(const QString&)> accepts_;
  bool highlighted_ = false;
};

}  // namespace cvapp
