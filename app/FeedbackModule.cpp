// The module that sends the feedback form (FeedbackTransport.h): the only code of the window's
// that links Qt's network module, loaded when the user sends feedback and never at start-up.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <utility>

#include "FeedbackTransport.h"

namespace {

using Done = std::function<void(bool received, const QString& reason)>;

// One post in flight, owning its manager and reply; deleting it aborts the post silently.
class PostInFlight final : public QObject {
 public:
  PostInFlight(QObject* parent, Done done) : QObject(parent), network_(new QNetworkAccessManager(this)), done_(std::move(done)) {}
  ~PostInFlight() override {
    if (reply_) {
      reply_->disconnect(this);
      reply_->abort();
    }
  }

  void start(const cvapp::FeedbackRequest& request) {
    if (!request.endpoint.isValid() || request.endpoint.scheme() != QStringLiteral("https") ||
        request.endpoint.host().isEmpty()) {
      // Said later, as every answer is: the caller has the request in hand before `done` runs.
      QMetaObject::invokeMethod(
          this, [this] { complete(false, QStringLiteral("the feedback address is not an https address")); },
          Qt::QueuedConnection);
      return;
    }
    QNetworkRequest post(request.endpoint);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    post.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
    post.setTransferTimeout(request.timeoutMs);
    // Never follow a redirect: it could leave https.
    post.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!request.extraTrustedCertificatesPem.isEmpty()) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      for (const QByteArray& pem : request.extraTrustedCertificatesPem)
        ssl.addCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
      post.setSslConfiguration(ssl);
    }
    reply_ = network_->post(post, request.body);
    connect(reply_, &QNetworkReply::finished, this, [this] {
      QNetworkReply* reply = reply_;
      reply_ = nullptr;
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() != QNetworkReply::NoError) {
        complete(false, reply->errorString());
      } else if (status < 200 || status >= 300) {
        complete(false, QStringLiteral("the service answered HTTP status %1").arg(status));
      } else {
        complete(true, {});
      }
    });
  }

 private:
  // Last: `done` may delete this request.
  void complete(bool received, const QString& reason) {
    Done done = std::move(done_);
    if (done) done(received, reason);
  }

  QNetworkAccessManager* network_;
  QPointer<QNetworkReply> reply_;
  Done done_;
};

class FeedbackModule final : public QObject, public cvapp::FeedbackTransport {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.corvane.MailExport.FeedbackTransport/1")
  Q_INTERFACES(cvapp::FeedbackTransport)

 public:
  QObject* post(const cvapp::FeedbackRequest& request, QObject* parent, Done done) override {
    auto* inFlight = new PostInFlight(parent, std::move(done));
    inFlight->start(request);
    return inFlight;
  }
};

}  // namespace

#include "FeedbackModule.moc"
