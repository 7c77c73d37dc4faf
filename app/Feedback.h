#pragma once
// The feedback form: a rating and a text, posted as an HTML form over HTTPS to the address of
// the settings; without an address the form is never offered.
#include <QList>
#include <QPointer>

#include "Wizard.h"

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QSslCertificate;

namespace cvapp {

// Settings key of the feedback service's address (HTTPS); empty turns the feedback off.
inline const QString kFeedbackAddress = QStringLiteral("feedbackAddress");

// Whether the feedback form is offered at all.
bool FeedbackEnabled();

// The word shown beside a rating.
QString RatingText(int rating);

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

  // Test hooks: certificates trusted besides the system's, and the time-out (10 s otherwise).
  static void setExtraTrustedCertificatesForTests(const QList<QSslCertificate>& certificates);
  static void setTimeoutForTests(int milliseconds);

 private:
  void finish(bool received);
  void proceedToNextState();
  QSlider* rating_;
  QLabel* ratingLabel_;
  QPlainTextEdit* text_;
  QLineEdit* email_;
  QPushButton* send_;
  QLabel* result_;
  QNetworkAccessManager* network_;
  QPointer<QNetworkReply> reply_;
  bool submitted_ = false;
};

}  // namespace cvapp
