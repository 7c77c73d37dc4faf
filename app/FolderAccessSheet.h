#pragma once
// The sheet that shows how to give the application the accounts folder, with its picture.
#include <QDialog>
#include <QPixmap>
#include <QString>

class QLabel;
class QPushButton;

namespace cvapp {

// The picture of the accounts-access sheet: a folder panel that has the home folder's
// "Library/Accounts" chosen.
QPixmap UsersAccountFolderHint();

// The sheet that explains how to give the application the accounts folder.
class FolderAccessSheet : public QDialog {
 public:
  explicit FolderAccessSheet(QWidget* parent = nullptr);
  void setContent(const QString& title, const QPixmap& image, const QString& description);
  QString title() const;
  QString description() const;
  QPushButton* browseButton() const { return browse_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QLabel* title_;
  QString titleText_;
  QLabel* image_;
  QLabel* description_;
  QString descriptionText_;
  QPushButton* browse_;
  QPushButton* cancel_;
};

}  // namespace cvapp
