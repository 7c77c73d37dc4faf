#include "FolderAccessSheet.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "PageSupport.h"

namespace cvapp {

QPixmap UsersAccountFolderHint() {
  // A folder panel drawn in the palette's colours: the home folder's Library opened in the
  // list, Accounts chosen, and Open marked.
  const QSize size(440, 210);
  // Drawn at the screen's pixel density: sharp at 200 %, not a small picture blown up.
  const qreal density = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(size * density);
  pixmap.setDevicePixelRatio(density);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette pal = QGuiApplication::palette();
  QFont font = QGuiApplication::font();
  font.setPixelSize(12);
  p.setFont(font);
  const QRectF frame(0.5, 0.5, size.width() - 1, size.height() - 1);
  p.setPen(pal.color(QPalette::Mid));
  p.setBrush(pal.color(QPalette::Base));
  p.drawRoundedRect(frame, 6, 6);
  // Title bar with the path of the folder shown.
  const QRectF bar(1, 1, size.width() - 2, 28);
  p.setPen(Qt::NoPen);
  p.setBrush(pal.color(QPalette::Window));
  p.drawRect(bar);
  p.setPen(pal.color(QPalette::WindowText));
  p.drawText(bar.adjusted(12, 0, 0, 0), Qt::AlignVCenter, QStringLiteral("Home  \u203A  Library  \u203A"));
  // Places at the side.
  const QRectF side(1, 29, 110, size.height() - 30);
  p.setPen(Qt::NoPen);
  p.setBrush(pal.color(QPalette::AlternateBase));
  p.drawRect(side);
  p.setPen(pal.color(QPalette::PlaceholderText));
  const QStringList places = {QStringLiteral("Home"), QStringLiteral("Desktop"), QStringLiteral("Documents"),
                              QStringLiteral("Downloads")};
  for (int i = 0; i < places.size(); ++i)
    p.drawText(QRectF(14, 40 + i * 24, 90, 20), Qt::AlignVCenter, places[i]);
  // The Library folder's contents, Accounts chosen.
  const QStringList folders = {QStringLiteral("Accounts"), QStringLiteral("Application Support"),
                               QStringLiteral("Caches"), QStringLiteral("Mail"), QStringLiteral("Preferences")};
  for (int i = 0; i < folders.size(); ++i) {
    const QRectF row(118, 36 + i * 24, 312, 22);
    if (i == 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(pal.color(QPalette::Highlight));
      p.drawRoundedRect(row, 3, 3);
    }
    const QColor ink = pal.color(i == 0 ? QPalette::HighlightedText : QPalette::Text);
    // A small folder shape before the name.
    QPainterPath folder;
    folder.addRoundedRect(QRectF(row.left() + 8, row.top() + 6, 16, 11), 2, 2);
    folder.addRect(QRectF(row.left() + 8, row.top() + 4, 7, 3));
    p.setPen(Qt::NoPen);
    p.setBrush(i == 0 ? ink : pal.color(QPalette::Mid));
    p.drawPath(folder.simplified());
    p.setPen(ink);
    p.drawText(row.adjusted(32, 0, 0, 0), Qt::AlignVCenter, folders[i]);
  }
  // The Open button, ringed.
  const QRectF open(size.width() - 110, size.height() - 40, 80, 26);
  p.setPen(pal.color(QPalette::Mid));
  p.setBrush(pal.color(QPalette::Button));
  p.drawRoundedRect(open, 4, 4);
  p.setPen(pal.color(QPalette::ButtonText));
  p.drawText(open, Qt::AlignCenter, QStringLiteral("Open"));
  QPen ring(QColor(214, 69, 65));
  ring.setWidthF(2.5);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(open.adjusted(-8, -6, 8, 6));
  p.drawRoundedRect(QRectF(114, 33, 320, 28), 5, 5);
  return pixmap;
}

FolderAccessSheet::FolderAccessSheet(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("folderAccessSheet"));
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  title_ = MakeTitle(QString(), this);
  title_->setTextFormat(Qt::PlainText);
  layout->addWidget(title_);
  image_ = new QLabel(this);
  image_->setAlignment(Qt::AlignCenter);
  layout->addWidget(image_);
  layout->addSpacing(6);
  description_ = new QLabel(this);
  description_->setWordWrap(true);
  layout->addWidget(description_);
  cancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
  browse_ = new QPushButton(QStringLiteral("&Browse..."), this);
  browse_->setDefault(true);
  layout->addLayout(MakeButtonRow({cancel_, browse_}));
  setFixedWidth(500);
}

void FolderAccessSheet::setContent(const QString& title, const QPixmap& image, const QString& description) {
  titleText_ = title;
  // Paths never break inside ("Library/" and "Accounts" on two lines): a word joiner after
  // each slash, in the title and the text.
  title_->setText(QString(title).replace(QLatin1Char('/'), QStringLiteral("/\u2060")));
  image_->setPixmap(image);
  descriptionText_ = description;
  description_->setText(QString(description).replace(QLatin1Char('/'), QStringLiteral("/\u2060")));
}

QString FolderAccessSheet::title() const { return titleText_; }
QString FolderAccessSheet::description() const { return descriptionText_; }

}  // namespace cvapp
