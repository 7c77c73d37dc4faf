#pragma once
// The feedback form: a rating and a text, posted as an HTML form over HTTPS to the address of
// the settings; without an address the form is never offered. The post itself is made by the
// feedback module (FeedbackTransport.h), loaded when the user sends.
#include <QList>
#include <QPointer>
#include <QStringList>

#include "Wizard.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;

namespace cvapp {

class FeedbackTransport;

// Settings key of the feedback service's address (HTTPS); empty turns the feedback off.
inline const QString kFeedbackAddress = QStringLiteral("feedbackAddress");

// Whether the feedback form is offered at all.
bool FeedbackEnabled();

// The word shown beside a rating.
QString RatingText(int rating);

// The feedback module's paths, in the order they are tried: the installed private library
// folder (found from the program's own folder), then the program's own folder (the build tree).
QStringList FeedbackModuleCandidates();
// The feedback module, loaded on the first call that finds it and never unloaded; null when no
// candidate exists ("not installed") or the one found cannot be loaded, with `reason` saying
// which. `path` is the file found, if any.
FeedbackTransport* LoadFeedbackTransport(QString* path, QString* reason);

class FeedbackViewController : public WizardSubViewControllerBase {
  Q_OBJECT
 public:
  explicit FeedbackViewController(QWidget* parent = nullptr);
  ~FeedbackViewController() override;
  void postLoadSubView(bool back) override;

  void setRating(int rating);
  int rating() const;
  QString ratingText() const;
  void setFeedbackText(const QString& text);
  void setVisitorEmail(const QString& address);

  void clickSend();
  void clickOk();
  void clickRemind();

  bool sendButtonEnabled() const;
  bool feedbackSubmitted() const { return submitted_; }
  QString submissionResult() const;

  // The form's body for these values, each value form-encoded over its UTF-8 bytes.
  static QByteArray FormBody(int rating, const QString& suggestions, const QString& visitorEmail);
  // Where the form goes for a service address; empty unless it is an https address.
  static QUrl Endpoint(const QString& serviceAddress);

  // Test hooks: certificates (PEM) trusted besides the system's, the time-out (10 s otherwise),
  // and the folders searched for the feedback module in place of the program's (empty: those).
  static void setExtraTrustedCertificatesForTests(const QList<QByteArray>& pemCertificates);
  static void setTimeoutForTests(int milliseconds);
  static void setModuleFoldersForTests(const QStringList& folders);

 private:
  // `failure` set: the send failed before anything left the machine, for this reason.
  void finish(bool received, const QString& failure = {});
  void proceedToNextState();
  QSlider* rating_;
  QLabel* ratingLabel_;
  QPlainTextEdit* text_;
  QLineEdit* email_;
  QPushButton* send_;
  QLabel* result_;
  QPointer<QObject> request_;  // the post in flight, made by the feedback module
  bool submitted_ = false;
};

}  // namespace cvapp
