#pragma once
// The feedback form's one request, made by a module the window loads only when the user sends
// feedback (FeedbackModule.cpp): Qt's network module brings Kerberos and TLS libraries that the
// window would otherwise load at every start. Nothing of the network module is named here.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtPlugin>

#include <functional>

namespace cvapp {

struct FeedbackRequest {
  QUrl endpoint;             // https only; anything else is refused without a connection
  QByteArray body;           // application/x-www-form-urlencoded
  int timeoutMs = 10000;     // for the whole transfer
  QList<QByteArray> extraTrustedCertificatesPem;  // trusted besides the system's (tests)
};

class FeedbackTransport {
 public:
  virtual ~FeedbackTransport() = default;
  // Posts the request without following redirects. `done(received, reason)` comes once, later,
  // on the calling thread: received is a 2xx answer; reason says why not otherwise. The returned
  // object (a child of `parent`) is the request: deleting it first aborts it, and `done` never
  // comes.
  virtual QObject* post(const FeedbackRequest& request, QObject* parent,
                        std::function<void(bool received, const QString& reason)> done) = 0;
};

}  // namespace cvapp

#define CV_FEEDBACK_TRANSPORT_IID "org.corvane.MailExport.FeedbackTransport/1"
Q_DECLARE_INTERFACE(cvapp::FeedbackTransport, CV_FEEDBACK_TRANSPORT_IID)
