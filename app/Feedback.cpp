/*
 * Shows a feedback form and posts its contents to the HTTPS address kept in the settings, through
 * a transport that is loaded from a plugin file at run time. Sending checks the address, finds the
 * plugin, builds the form body and hands both over; the answer arrives later from the event loop.
 * Early failures and the answer alike end in finish, which shows the result. Leaving the page is
 * separate from sending and either steps the wizard back or quits. File-level variables hold test
 * overrides shared by every page in the process.
 */
#include "Feedback.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPluginLoader>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>

#include "AppStartup.h"
#include "FeedbackTransport.h"
#include "PageSupport.h"

namespace cvapp {

namespace {

// These three are read at the time of sending, so a change applies from the next send on. An empty
// folder list means the default places.
QList<QByteArray> gExtraCertificates;
int gTimeout = 10000;
QStringList gModuleFolders;

const QString kReceivedText = QStringLiteral(
    "Thank you very much for your feedback. We have received your feedback and will make our best effort to "
    "improve our product and service.");
const QString kFailedText = QStringLiteral(
    "We could not receive your feedback. Kindly make sure that you are connected to internet. We appreciate it "
    "very much.");
// %1 takes the reason. The claim that nothing left the computer holds because finish gets a reason
// only on the path where no transport was obtained, before anything is posted.
const QString kNotSentText = QStringLiteral(
    "Your feedback was not sent: the part of Corvane Mail Export that sends it could not be used "
    "(%1). Nothing left your computer; kindly reinstall the application.");

}  // namespace

// Applies the same tests as Endpoint, so a form that is offered has an address to post to. A blank
// setting gives an invalid URL and so false.
bool FeedbackEnabled() {
  const QUrl address(AppSettings::Instance().value(kFeedbackAddress).toString().trimmed());
  return address.isValid() && address.scheme() == QStringLiteral("https") && !address.host().isEmpty();
}

// Total over all integers: below 2 gives the lowest text and above 5 the highest, so 0 reads as 1
// does and 9 as 5 does.
QString RatingText(int rating) {
  if (rating < 2) return QStringLiteral("( Worse )");
  switch (rating) {
    case 2: return QStringLiteral("( Poor )");
    case 3: return QStringLiteral("( Average )");
    case 4: return QStringLiteral("( Good )");
    default: return QStringLiteral("( Excellent )");
  }
}

// Order matters, as LoadFeedbackTransport settles on the first file that exists. By default that
// is the folder given relative to the program, then the program's own folder; test folders replace
// both.
QStringList FeedbackModuleCandidates() {
  const QString file = QStringLiteral(CV_FEEDBACK_MODULE_FILE);
  QStringList folders = gModuleFolders;
  if (folders.isEmpty()) {
    const QDir program(QCoreApplication::applicationDirPath());
    folders = {QDir::cleanPath(program.filePath(QStringLiteral(CV_FEEDBACK_MODULE_FROM_PROGRAM))), program.path()};
  }
  QStringList candidates;
  for (const QString& folder : folders) candidates.append(QDir(folder).filePath(file));
  return candidates;
}

// On success `path` names the file used and `reason` is left alone. On failure the result is null
// and `reason` is set, with `path` empty only if no candidate exists. The transport belongs to the
// loaded plugin, so callers must not delete it.
FeedbackTransport* LoadFeedbackTransport(QString* path, QString* reason) {
  const QStringList candidates = FeedbackModuleCandidates();
  for (const QString& candidate : candidates) {
    if (!QFileInfo::exists(candidate)) continue;
    *path = candidate;
    // Loaded once per process by Qt's library registry: the loader going out of scope does not
    // unload it (requests in flight keep running its code).
    QPluginLoader loader(candidate);
    QObject* root = loader.instance();
    if (!root) {
      *reason = QStringLiteral("%1 could not be loaded: %2").arg(candidate, loader.errorString());
      // A file that exists but fails ends the search: later candidates are not tried, so the
      // reason names the file at fault.
      return nullptr;
    }
    // The cast succeeds only if the plugin declares the same interface identifier as this program,
    // which turns away a plugin built for another interface.
    if (auto* transport = qobject_cast<FeedbackTransport*>(root)) return transport;
    *reason = QStringLiteral("%1 is not the feedback module of this version").arg(candidate);
    return nullptr;
  }
  path->clear();
  *reason = QStringLiteral("the feedback module is not installed (looked for %1)")
                .arg(candidates.join(QStringLiteral(", ")));
  return nullptr;
}

void FeedbackViewController::setExtraTrustedCertificatesForTests(const QList<QByteArray>& pemCertificates) {
  gExtraCertificates = pemCertificates;
}

// Zero or a negative value restores the default of 10000 ms.
void FeedbackViewController::setTimeoutForTests(int milliseconds) { gTimeout = milliseconds > 0 ? milliseconds : 10000; }

void FeedbackViewController::setModuleFoldersForTests(const QStringList& folders) { gModuleFolders = folders; }

// The one rating fills three fields. With rating 4 and suggestions "a&b", both category fields and
// Overall_Rating are 4 and Suggestions is "a%26b". Text becomes UTF-8 before escaping, so a
// non-ASCII letter yields one escape per byte.
QByteArray FeedbackViewController::FormBody(int rating, const QString& suggestions, const QString& visitorEmail) {
  // Everything but the unreserved characters is escaped, so "&", "=", "+" and "%" stay inside
  // their field.
  auto encode = [](const QString& value) { return value.toUtf8().toPercentEncoding(); };
  const QByteArray r = QByteArray::number(rating);
  return "Number_Of_Categories=3&Ease_Of_Use=" + r + "&Reliability_And_Performance=" + r +
         "&Suggestions=" + encode(suggestions) + "&Visitor_Email=" + encode(visitorEmail) +
         "&Form_ID=e8f4a2d0b7e6f1c9a5e2d8b4f0a7c3e9f6d2b8a4e1&Overall_Rating=" + r;
}

// Returns an empty URL for an address that is not usable HTTPS, which clickSend tests for. The
// slash is added only if absent: path "/api" becomes "/api/capture_app_feedback.php", and an empty
// path becomes "/capture_app_feedback.php".
QUrl FeedbackViewController::Endpoint(const QString& serviceAddress) {
  QUrl base(serviceAddress.trimmed());
  if (!base.isValid() || base.scheme() != QStringLiteral("https") || base.host().isEmpty()) return {};
  QString path = base.path();
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  base.setPath(path + QStringLiteral("capture_app_feedback.php"));
  return base;
}

FeedbackViewController::FeedbackViewController(QWidget* parent)
    : WizardSubViewControllerBase(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Your Feedback"), this);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.35);
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  auto* intro = new QLabel(QStringLiteral("How do you like this application? Your rating and your suggestions help "
                                          "us to improve it."),
                           this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* ratingRow = new QHBoxLayout;
  ratingRow->addWidget(new QLabel(QStringLiteral("Rating:"), this));
  rating_ = new QSlider(Qt::Horizontal, this);
  rating_->setRange(1, 5);
  rating_->setFixedWidth(200);
  ratingLabel_ = new QLabel(this);
  ratingRow->addWidget(rating_);
  ratingRow->addWidget(ratingLabel_);
  ratingRow->addStretch(1);
  layout->addLayout(ratingRow);
  layout->addWidget(new QLabel(QStringLiteral("Suggestions:"), this));
  text_ = new QPlainTextEdit(this);
  layout->addWidget(text_, 1);
  auto* emailRow = new QHBoxLayout;
  emailRow->addWidget(new QLabel(QStringLiteral("Your e-mail address (optional, for an answer):"), this));
  email_ = new QLineEdit(this);
  emailRow->addWidget(email_, 1);
  layout->addLayout(emailRow);
  result_ = new QLabel(this);
  result_->setWordWrap(true);
  result_->setTextFormat(Qt::PlainText);  // a reason may hold a path
  layout->addWidget(result_);
  send_ = new QPushButton(QStringLiteral("&Send"), this);
  auto* remind = new QPushButton(QStringLiteral("&Remind Me Later"), this);
  auto* ok = new QPushButton(QStringLiteral("&OK"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(send_);
  buttons->addStretch(1);
  buttons->addWidget(remind);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  connect(rating_, &QSlider::valueChanged, this, [this](int value) { ratingLabel_->setText(RatingText(value)); });
  connect(send_, &QPushButton::clicked, this, &FeedbackViewController::clickSend);
  connect(ok, &QPushButton::clicked, this, &FeedbackViewController::clickOk);
  connect(remind, &QPushButton::clicked, this, &FeedbackViewController::clickRemind);
  setFocusProxy(rating_);
  // Must come last, since the reset writes to widgets created above.
  postLoadSubView(false);
}

// Deleting a request aborts it without an answer.
FeedbackViewController::~FeedbackViewController() { delete request_; }

// Dropping a pending request comes first, or its late answer would write a result into the fresh
// form. The e-mail address is not cleared and stays for the next visit.
void FeedbackViewController::postLoadSubView(bool) {
  delete request_;
  text_->clear();
  send_->setEnabled(true);
  submitted_ = false;
  result_->clear();
  setRating(5);
}

void FeedbackViewController::setRating(int rating) {
  rating_->setValue(rating);
  // Set directly because the slider signals only a changed value: setting 5 on a slider already at
  // 5 would leave the label as it was. For a value out of range the slider clamps, and RatingText
  // gives the matching end text.
  ratingLabel_->setText(RatingText(rating));
}
int FeedbackViewController::rating() const { return rating_->value(); }
QString FeedbackViewController::ratingText() const { return ratingLabel_->text(); }
void FeedbackViewController::setFeedbackText(const QString& text) { text_->setPlainText(text); }
void FeedbackViewController::setVisitorEmail(const QString& address) { email_->setText(address); }
bool FeedbackViewController::sendButtonEnabled() const { return send_->isEnabled(); }
QString FeedbackViewController::submissionResult() const { return result_->text(); }

void FeedbackViewController::clickSend() {
  // Disabled before anything else so that a second click cannot start a second request. Only
  // postLoadSubView enables it again, so a failed attempt also leaves it off.
  send_->setEnabled(false);
  const QUrl endpoint = Endpoint(AppSettings::Instance().value(kFeedbackAddress).toString());
  if (endpoint.isEmpty()) {  // no https address: nothing leaves the machine
    finish(false);
    return;
  }
  QString modulePath, reason;
  FeedbackTransport* transport = LoadFeedbackTransport(&modulePath, &reason);
  if (!transport) {
    finish(false, reason);
    return;
  }
  FeedbackRequest request;
  request.endpoint = endpoint;
  request.body = FormBody(rating(), text_->toPlainText(), email_->text().trimmed());
  request.timeoutMs = gTimeout;
  request.extraTrustedCertificatesPem = gExtraCertificates;
  // The answer comes later, from the event loop: request_ is set by then.
  request_ = transport->post(request, this, [this](bool received, const QString&) {
    // Deletion is deferred because this callback may be running from within the request itself.
    // Clearing the pointer keeps the reset and the destructor from deleting it again.
    if (request_) request_->deleteLater();
    request_ = nullptr;
    finish(received);
  });
}

// A non-empty `failure` means the transport could not be used and selects its own text; otherwise
// `received` picks between thanks and the connection message. The stored date changes only on
// success.
void FeedbackViewController::finish(bool received, const QString& failure) {
  if (received) {
    // Not asked again for a year.
    AppSettings::Instance().setValue(kLastFeedbackDate, QDateTime::currentDateTime().addYears(1));
  }
  if (!failure.isEmpty()) {
    // Not the connection's fault: the user is told what is missing, and the log says it whole.
    qWarning("corvane-mail-export: feedback not sent: %s", qUtf8Printable(ShownText(failure)));
    result_->setText(kNotSentText.arg(ShownText(failure)));
  } else {
    result_->setText(received ? kReceivedText : kFailedText);
  }
  // Marks the attempt as ended, whether or not it was received.
  submitted_ = true;
}

void FeedbackViewController::clickOk() { proceedToNextState(); }

// Stores the present moment in the same setting where a received feedback puts a date one year
// ahead.
void FeedbackViewController::clickRemind() {
  AppSettings::Instance().setValue(kLastFeedbackDate, QDateTime::currentDateTime());
  proceedToNextState();
}

// A non-zero post-feedback action leads back to the welcome page, whose state is stored before the
// wizard is told to step back. With no wizard, or an action of zero, the application quits.
void FeedbackViewController::proceedToNextState() {
  WizardController* wizard = WizardController::getSingleton();
  if (wizard && wizard->stateData().value(kPostFeedbackAction).toInt() != 0) {
    wizard->stateData()[kPreviousState] = kWelcomeView;
    wizard->SetPreviousState();
    return;
  }
  AppServices().Quit();
}

}  // namespace cvapp
