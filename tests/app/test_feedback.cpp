// The feedback form against a loopback HTTPS server whose certificate the test makes with
// openssl: the fields that arrive, the answers that count as received, the time-out, and
// where the form leads afterwards; the feedback module that posts it missing or broken.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QLibraryInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QUrlQuery>

#include <iostream>

#include "AppTestSupport.h"
#include "Feedback.h"
#include "FeedbackTransport.h"
#include "Pages.h"
#include "TestSupport.h"
#include "Wizard.h"

namespace {

using namespace cvapp;

// One request at a time: records the body and answers with `status` (0: never answers; a 3xx
// redirects to another path of this server).
class StubServer : public QObject {
 public:
  // Returns false when either file can't be opened or the port can't be bound. The port is left to
  // the system, so address() is only meaningful after this has succeeded.
  bool start(const QString& certFile, const QString& keyFile) {
    QFile cert(certFile), key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return false;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setLocalCertificate(QSslCertificate(cert.readAll()));
    ssl.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    server.setSslConfiguration(ssl);
    // QSslServer queues a socket only once its TLS handshake is done, and this signal comes after
    // the queuing, so `connections` counts encrypted connections and not bare TCP attempts.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { ++disconnections; });
        // Each connection has its own buffer, since one request may arrive over several readyRead
        // signals. The lambda holds the shared pointer, so the buffer lives as long as the
        // socket's connection to it.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          *buffer += socket->readAll();
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0) return;
          const QByteArray head = buffer->left(end);
          qsizetype length = 0;
          // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes:
          // "Content-Length: 120\r" gives " 120\r" after the 15 characters of the name and colon,
          // then 120. Without such a header the length stays 0 and the request ends with its
          // headers.
          for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
          // The 4 is the blank line's "\r\n\r\n". With the headers ending at 200 and a length of
          // 120, nothing is counted until 324 bytes are in.
          if (buffer->size() < end + 4 + length) return;
          headers = head;
          body = buffer->mid(end + 4, length);
          ++requests;
          // The request is already counted and the socket stays open, so a test can see that it
          // arrived while the client is still waiting.
          if (status == 0) return;
          // A 3xx names a place on this same server, which a client that follows redirects
          // would ask next.
          const QByteArray location =
              status >= 300 && status < 400 ? "Location: " + address().toUtf8() + "elsewhere\r\n" : QByteArray();
          socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\n" + location +
                        "Content-Length: 2\r\nConnection: close\r\n\r\nok");
          // Closes only after the bytes written above have gone out, so the answer isn't cut off.
          socket->disconnectFromHost();
        });
      }
    });
    return server.listen(QHostAddress::LocalHost);
  }
  QString address() const { return QStringLiteral("https://127.0.0.1:%1/feedback/").arg(server.serverPort()); }

  QSslServer server;
  // Read when a request is complete, not when the server starts, so a test can change it between
  // cases and keep the same server and port.
  int status = 200;
  int connections = 0;
  int disconnections = 0;
  int requests = 0;
  QByteArray headers, body;
};

// The certificate is shared by the whole suite, while the server, the window and the wizard are
// new for each test. `wizard` and `form` are borrowed from the window and must not be used once it
// is reset.
class FeedbackTest : public ::testing::Test {
 protected:
  // If openssl fails, certFile stays empty, and SetUp turns that into a skip instead of a failure.
  static void SetUpTestSuite() {
    dir = new cvtest::TempDir;
    const std::string cert = (dir->path() / "cert.pem").string(), key = (dir->path() / "key.pem").string();
    const cvtest::CommandResult r = cvtest::RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        cvtest::ShellQuote(key) + " -out " + cvtest::ShellQuote(cert) + " 2>/dev/null");
    if (r.exitCode == 0) {
      certFile = QString::fromStdString(cert);
      keyFile = QString::fromStdString(key);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Settings, the extra certificate, the module folder and the server are all in place before the
  // window is made. Each test body then starts on the welcome page.
  void SetUp() override {
    if (certFile.isEmpty()) GTEST_SKIP() << "openssl could not make a certificate";
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "Qt has no TLS backend here";
    cvapptest::UseFreshSettings();
    AppSettings::Instance().setValue(kLicenseAgreed, true);
    QFile cert(certFile);
    ASSERT_TRUE(cert.open(QIODevice::ReadOnly));
    FeedbackViewController::setExtraTrustedCertificatesForTests({cert.readAll()});
    // The module as built, not beside this test program.
    FeedbackViewController::setModuleFoldersForTests({QStringLiteral(CV_FEEDBACK_MODULE_BUILD_DIR)});
    ASSERT_TRUE(server.start(certFile, keyFile));
    window = std::make_unique<MainWindowController>();
    window->show();
    wizard = window->wizard();
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return wizard->currentStateName() == kWelcomeView; }));
    form = static_cast<FeedbackViewController*>(wizard->page(kFeedbackView));
  }
  // Also runs after a skipped SetUp, when window is still null, which reset() accepts. The
  // overrides are static and would otherwise carry over into later tests.
  void TearDown() override {
    window.reset();
    FeedbackViewController::setExtraTrustedCertificatesForTests({});
    FeedbackViewController::setTimeoutForTests(0);
    FeedbackViewController::setModuleFoldersForTests({});
  }
  // Goes to the form through the wizard's state data. Calling it while the form is already showing
  // counts as a new visit, which the looping tests and LeavingWhileSendingDropsTheAnswer depend
  // on.
  void Open() {
    wizard->stateData()[kNextState] = kFeedbackView;
    wizard->SetNextStateLocal();
  }

  static inline cvtest::TempDir* dir = nullptr;
  static inline QString certFile, keyFile;
  cvapptest::ScopedRecordingServices services;
  // Declared before `window`, so it is destroyed after it.
  StubServer server;
  std::unique_ptr<MainWindowController> window;
  WizardController* wizard = nullptr;
  FeedbackViewController* form = nullptr;
};

const QString kReceived = QStringLiteral(
    "Thank you very much for your feedback. We have received your feedback and will make our best effort to "
    "improve our product and service.");
const QString kFailed = QStringLiteral(
    "We could not receive your feedback. Kindly make sure that you are connected to internet. We appreciate it "
    "very much.");

// Each case is one full visit: open, fill in, send, wait for the result, then compare what the
// server recorded and what the settings kept.
TEST_F(FeedbackTest, SendingAndTheAnswers) {
  const struct {
    const char* what;
    int status;  // 0: no answer (time-out)
    bool useAddress;
    QString result;
  } cases[] = {
      {"200 is received", 200, true, kReceived},
      {"204 is received", 204, true, kReceived},
      {"500 is a failure", 500, true, kFailed},
      {"404 is a failure", 404, true, kFailed},
      {"a redirect is not followed", 302, true, kFailed},
      {"a permanent redirect is not followed", 308, true, kFailed},
      {"no answer times out", 0, true, kFailed},
      {"no address sends nothing", 200, false, kFailed},
  };
  // Ends the case with status 0, where the server never answers.
  FeedbackViewController::setTimeoutForTests(1500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cvapptest::UseFreshSettings();
    AppSettings::Instance().setValue(kFeedbackAddress, c.useAddress ? server.address() : QString());
    server.status = c.status;
    server.requests = server.connections = 0;
    server.body.clear();
    Open();
    // The case before left the rating at 3, so a 5 here shows that opening the form resets it.
    EXPECT_EQ(form->rating(), 5);
    EXPECT_TRUE(form->sendButtonEnabled());
    form->setRating(3);
    // Has the characters that carry meaning in a form body (&, =, +, %), a space and a non-ASCII
    // letter, so missing escapes show up below.
    form->setFeedbackText(QStringLiteral("a&b=c+d% \u00e9"));
    form->setVisitorEmail(QStringLiteral("me@example.org"));
    const QDateTime before = QDateTime::currentDateTime();
    form->clickSend();
    EXPECT_FALSE(form->sendButtonEnabled());
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return form->feedbackSubmitted(); }, 20000));
    EXPECT_EQ(form->submissionResult(), c.result);
    EXPECT_FALSE(form->sendButtonEnabled());
    if (!c.useAddress) {
      // Lets events already waiting be handled first, so a connection under way would be counted
      // before the check for zero.
      cvapptest::Pump();
      EXPECT_EQ(server.connections, 0);
      continue;
    }
    // A followed redirect would make this 2.
    ASSERT_EQ(server.requests, 1);
    EXPECT_TRUE(server.headers.startsWith("POST /feedback/capture_app_feedback.php HTTP/1.1"));
    EXPECT_TRUE(server.headers.toLower().contains("content-type: application/x-www-form-urlencoded"));
    // Exactly the fields, in order, the text intact.
    const QList<QByteArray> fields = server.body.split('&');
    ASSERT_EQ(fields.size(), 7);
    const char* names[] = {"Number_Of_Categories", "Ease_Of_Use", "Reliability_And_Performance", "Suggestions",
                           "Visitor_Email", "Form_ID", "Overall_Rating"};
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(fields[i].startsWith(QByteArray(names[i]) + "=")) << fields[i].data();
    // QUrlQuery does not read + as a space, so the text compares equal only if its space was sent
    // as %20.
    const QUrlQuery query(QString::fromLatin1(server.body));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Suggestions"), QUrl::FullyDecoded),
              QStringLiteral("a&b=c+d% \u00e9"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Visitor_Email"), QUrl::FullyDecoded), "me@example.org");
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Number_Of_Categories")), "3");
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Ease_Of_Use")), "3");
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Overall_Rating")), "3");
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Form_ID")), "e8f4a2d0b7e6f1c9a5e2d8b4f0a7c3e9f6d2b8a4e1");
    // The settings were renewed for this case, so a date found here was written by this send.
    const QVariant stored = AppSettings::Instance().value(kLastFeedbackDate);
    if (c.result == kReceived) {
      // A real date about a year on, not a bare year.
      const QDateTime date = stored.toDateTime();
      ASSERT_TRUE(date.isValid());
      // A year is 365 or 366 days and daysTo counts calendar days, so passing midnight during the
      // send can add one: 366 + 1 = 367.
      EXPECT_GE(before.daysTo(date), 364);
      EXPECT_LE(before.daysTo(date), 367);
    } else {
      EXPECT_FALSE(stored.isValid());
    }
  }
}

// Qt's messages while it lives, kept: what the window logged.
class CapturedMessages {
 public:
  // Only one may live at a time, since `current` is shared. It is set before the handler is
  // installed and cleared after the old one is back, so Keep has a target throughout.
  CapturedMessages() {
    current = this;
    previous = qInstallMessageHandler(Keep);
  }
  ~CapturedMessages() {
    qInstallMessageHandler(previous);
    current = nullptr;
  }
  QStringList lines;

 private:
  // Static because Qt takes a plain function pointer, which is why the object is reached through
  // `current`. Messages are kept here and not passed on to the previous handler.
  static void Keep(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (current) current->lines.append(text);
  }
  static inline CapturedMessages* current = nullptr;
  QtMessageHandler previous = nullptr;
};

TEST_F(FeedbackTest, WithoutItsModuleNothingIsSentAndTheReasonIsShown) {
  const QString build = QStringLiteral(CV_FEEDBACK_MODULE_BUILD_DIR);
  // Taken from the program's own candidate list, so the fake files below bear the name it looks
  // for. value(0) of an empty list is an empty string, caught by the next line.
  const QString file = QFileInfo(FeedbackModuleCandidates().value(0)).fileName();
  ASSERT_FALSE(file.isEmpty());
  cvtest::TempDir scratch;
  const QString root = QString::fromStdString(scratch.path().string());
  const QString empty = root + QStringLiteral("/empty"), garbage = root + QStringLiteral("/garbage"),
                foreign = root + QStringLiteral("/foreign");
  for (const QString& folder : {empty, garbage, foreign}) ASSERT_TRUE(QDir().mkpath(folder));
  {
    // The enclosing block closes the file, so its bytes are on disk before anything tries to load
    // it.
    QFile notALibrary(garbage + QLatin1Char('/') + file);
    ASSERT_TRUE(notALibrary.open(QIODevice::WriteOnly));
    // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF"
    // would read the E as part of the number.
    notALibrary.write("\x7f" "ELF, but only these bytes\n");
  }
  // A real Qt plugin of another kind under the module's name: it loads, and is no feedback module.
  const QString gif = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/imageformats/libqgif.so");
  // A link can be made to a target that does not exist, hence the second check.
  const bool haveForeign = QFile::link(gif, foreign + QLatin1Char('/') + file) && QFileInfo::exists(gif);

  // An absent file lets the search go on to the next folder, as the last case shows. A file that
  // is there but won't load ends it, even with the good module in the second folder.
  const struct {
    const char* what;
    QStringList folders;
    const char* reason;  // empty: the module is found, the feedback received
  } cases[] = {
      {"no module in any folder", {empty, root + QStringLiteral("/missing")}, "the feedback module is not installed"},
      {"a file that is no library", {garbage, build}, "could not be loaded"},
      {"another Qt plugin", {foreign}, "is not the feedback module of this version"},
      {"found in the second folder", {empty, build}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folders == QStringList{foreign} && !haveForeign) {
      std::cout << "no " << gif.toStdString() << ": the case of another Qt plugin is left out\n";
      continue;
    }
    cvapptest::UseFreshSettings();
    AppSettings::Instance().setValue(kFeedbackAddress, server.address());
    server.status = 200;
    server.requests = server.connections = 0;
    FeedbackViewController::setModuleFoldersForTests(c.folders);
    Open();
    form->setFeedbackText(QStringLiteral("hello"));
    // Made after the form is open, so it holds only what is logged from the send onwards. It is
    // destroyed at the end of each round, which restores the handler.
    CapturedMessages log;
    form->clickSend();
    EXPECT_FALSE(form->sendButtonEnabled());
    if (!*c.reason) {
      ASSERT_TRUE(cvapptest::WaitUntil([&] { return form->feedbackSubmitted(); }, 20000));
      EXPECT_EQ(form->submissionResult(), kReceived);
      EXPECT_EQ(server.requests, 1);
      EXPECT_TRUE(AppSettings::Instance().value(kLastFeedbackDate).toDateTime().isValid());
      EXPECT_TRUE(log.lines.filter(QStringLiteral("feedback not sent")).isEmpty()) << log.lines.join('\n').toStdString();
      continue;
    }
    // Decided at once, before any connection: a failed send, never a success.
    ASSERT_TRUE(form->feedbackSubmitted());
    const QString shown = form->submissionResult();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Your feedback was not sent:"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8(c.reason))) << shown.toStdString();
    // The message must also name the folder, so the user can see where the module was looked for.
    EXPECT_TRUE(shown.contains(c.folders.first())) << shown.toStdString();
    EXPECT_FALSE(AppSettings::Instance().value(kLastFeedbackDate).isValid());
    const QStringList logged = log.lines.filter(QStringLiteral("corvane-mail-export: feedback not sent: "));
    ASSERT_EQ(logged.size(), 1) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(logged[0].contains(QString::fromUtf8(c.reason))) << logged[0].toStdString();
    cvapptest::Pump();
    EXPECT_EQ(server.connections, 0);
  }
}

// Calls the transport directly, without the form's own check of the address, so the module's
// refusal is tested by itself.
TEST_F(FeedbackTest, TheModulePostsToHttpsOnly) {
  QString path, reason;
  FeedbackTransport* transport = LoadFeedbackTransport(&path, &reason);
  ASSERT_NE(transport, nullptr) << reason.toStdString();
  // A plain listener: any connection at all is counted.
  QTcpServer plain;
  ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&plain, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = plain.nextPendingConnection()) {
      ++connections;
      socket->deleteLater();
    }
  });
  const QString port = QString::number(plain.serverPort());
  // The http and ftp addresses point at the plain listener, so an attempt to use them would be
  // counted. The other two are an empty address and an https one without a host.
  const QString addresses[] = {QStringLiteral("http://127.0.0.1:%1/capture_app_feedback.php").arg(port),
                               QStringLiteral("ftp://127.0.0.1:%1/x").arg(port), QString(),
                               QStringLiteral("https:///no-host")};
  for (const QString& address : addresses) {
    SCOPED_TRACE(address.toStdString());
    FeedbackRequest request;
    request.endpoint = QUrl(address);
    request.body = "Overall_Rating=5";
    int answers = 0;
    // Starts as true, so the false expected below can only come from the callback.
    bool received = true;
    QString why;
    // Declared after the variables the callback writes to, so it is destroyed before them.
    QObject owner;
    transport->post(request, &owner, [&](bool ok, const QString& text) {
      ++answers;
      received = ok;
      why = text;
    });
    EXPECT_EQ(answers, 0);  // never before post returns
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return answers > 0; }, 20000));
    // Gives a second, unwanted answer the chance to arrive before the count is checked.
    cvapptest::Pump();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(received);
    EXPECT_EQ(why, QStringLiteral("the feedback address is not an https address"));
  }
  EXPECT_EQ(connections, 0);
}

TEST_F(FeedbackTest, LeavingWhileSendingDropsTheAnswer) {
  AppSettings::Instance().setValue(kFeedbackAddress, server.address());
  server.status = 0;  // holds the request unanswered
  Open();
  form->clickSend();
  // Waits until the server has the whole request, so the second Open() interrupts a post that is
  // really under way.
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return server.requests == 1; }, 20000));
  // Back on the form (a new visit): the post is aborted, its connection closed, and no answer
  // of it reaches the new visit's form.
  Open();
  EXPECT_TRUE(form->sendButtonEnabled());
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return server.disconnections == 1; }, 20000));
  // The connection is closed by now; this lets a late answer from the aborted post reach the form
  // if one were coming.
  cvapptest::Pump();
  EXPECT_FALSE(form->feedbackSubmitted());
  EXPECT_TRUE(form->submissionResult().isEmpty());
  EXPECT_TRUE(form->sendButtonEnabled());
}

TEST_F(FeedbackTest, RatingWordsAndAddresses) {
  // Ratings outside 1 to 5 take the word of the nearest end: 0 reads as 1, and 9 as 5.
  const std::pair<int, const char*> words[] = {{0, "( Worse )"},   {1, "( Worse )"}, {2, "( Poor )"},
                                               {3, "( Average )"}, {4, "( Good )"},  {5, "( Excellent )"},
                                               {9, "( Excellent )"}};
  for (const auto& [rating, word] : words) EXPECT_EQ(RatingText(rating), QString::fromUtf8(word)) << rating;
  // The file name is appended with exactly one slash, whether or not the address ends in one. An
  // address that is not https gives an empty URL, which prints as "".
  const std::pair<const char*, const char*> addresses[] = {
      {"https://feedback.example", "https://feedback.example/capture_app_feedback.php"},
      {"https://feedback.example/app/", "https://feedback.example/app/capture_app_feedback.php"},
      {"http://feedback.example/", ""},
      {"ftp://feedback.example/", ""},
      {"", ""},
      {"not an address", ""},
  };
  for (const auto& [address, endpoint] : addresses)
    EXPECT_EQ(FeedbackViewController::Endpoint(QString::fromUtf8(address)).toString(), QString::fromUtf8(endpoint))
        << address;
}

// An action of 1 leads back to the welcome page and 0 quits. Only Remind stores a date; OK leaves
// the setting unset.
TEST_F(FeedbackTest, LeavingTheForm) {
  const struct {
    const char* what;
    int postFeedbackAction;
    bool remind;
    bool quits;
  } cases[] = {
      {"OK from the welcome page", 1, false, false},
      {"Remind from the welcome page", 1, true, false},
      {"OK from the report page", 0, false, true},
      {"Remind from the report page", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cvapptest::UseFreshSettings();
    // Quitting is only recorded by the services object, so the test goes on running and the wizard
    // is still on the form afterwards.
    services->quitCalls = 0;
    Open();
    wizard->stateData()[kPostFeedbackAction] = c.postFeedbackAction;
    // One second of slack, so a stored time that lost its fraction still passes: a click at
    // 12:00:00.700 kept as 12:00:00 is later than 11:59:59.700.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    if (c.remind) {
      form->clickRemind();
    } else {
      form->clickOk();
    }
    cvapptest::Pump();
    EXPECT_EQ(services->quitCalls, c.quits ? 1 : 0);
    EXPECT_EQ(wizard->currentStateName(), c.quits ? kFeedbackView : kWelcomeView);
    const QDateTime stored = AppSettings::Instance().value(kLastFeedbackDate).toDateTime();
    EXPECT_EQ(stored.isValid(), c.remind);
    if (c.remind) {
      EXPECT_GE(stored, before);
    }
  }
}

}  // namespace
