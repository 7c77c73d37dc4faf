// MIME to PST: signed and PKCS#7 messages checked with openssl, and parts that cannot be
// converted reported to the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeToPSTSupport.h"

using namespace CorvaneMIMEEngineCommon;
using namespace mimetest;
using cvpst::prop_tag;

namespace {

// The signed text has a quoted-printable part with a Content-Transfer-Encoding of its own; the
// top-level part gets one too, which the stored entity leaves out.
const char kInner[] =
    "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Hello signed =C3=A9\n";

// Fixture for the tests that use openssl. Each test gets its own key, certificate and inner text
// as files in dir_, feeds openssl's output to pst, then writes the stored attachment back to dir_
// for openssl to check.
class SMime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for openssl.
    if (!cvtest::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    // One self-signed pair serves for signing, encrypting and decrypting. The key has no
    // passphrase (-nodes), so later commands do not stop to ask for one.
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=corvane-test -days 2 -keyout " + Q("k.pem") +
          " -out " + Q("c.pem") + " 2>/dev/null");
    cvtest::WriteFileBytes(dir_ / "inner.txt", kInner);
  }

  std::string Q(const std::string& name) { return cvtest::ShellQuote((dir_ / name).string()); }
  cvtest::CommandResult Shell(const std::string& command) { return cvtest::RunCommand(command); }
  std::string Read(const std::string& name) { return cvtest::ReadFileBytes(dir_ / name); }

  // Returns the data of the message's sole attachment and fills in its name and MIME tag. With any
  // other number of attachments it records a failure, returns no bytes and leaves both strings as
  // they were.
  std::vector<unsigned char> OnlyAttachment(const std::shared_ptr<cvpst::message>& m, std::wstring* name,
                                            std::wstring* mimeTag) {
    // EXPECT with a separate return, because gtest's ASSERT macros work only in functions that
    // return void.
    EXPECT_EQ(m->get_attachment_rows(), 1u);
    if (m->get_attachment_rows() != 1) return {};
    auto a = m->make_attachment(0);
    *name = Text(a->get_property_bag(), cvpst::pr_attach_filename);
    *mimeTag = Text(a->get_property_bag(), cvpst::pr_attach_mime_tag);
    return a->get_property_bag().get_value_variable(cvpst::pr_attach_data_bin);
  }

  cvtest::TempDir dir_;
  PSTTarget pst;
};

}  // namespace

TEST_F(SMime, SignedMessageKeepsAVerifiableEntity) {
  Shell("openssl smime -sign -in " + Q("inner.txt") + " -signer " + Q("c.pem") + " -inkey " + Q("k.pem") +
        " -from a@x.org -to b@x.org -subject Signed > " + Q("signed.eml"));
  std::string signedText = Read("signed.eml");
  const size_t at = signedText.find("MIME-Version: 1.0\n");
  // Stops here if the line is not found, since insert at npos would throw.
  ASSERT_NE(at, std::string::npos) << signedText;
  signedText.insert(at, "Content-Transfer-Encoding: 7bit\n");

  ConvertResult result = ConvertResult::kNoMessage;
  auto m = pst.Convert(signedText, &result);
  EXPECT_EQ(result, ConvertResult::kOK);
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, cvpst::pr_message_class), L"IPM.Note.SMIME.MultipartSigned");
  EXPECT_EQ(Text(bag, cvpst::pr_subject), L"Signed");
  EXPECT_EQ(Text(bag, cvpst::pr_sent_representing_email_address), L"a@x.org");
  EXPECT_EQ(m->get_recipient_table()->size(), 1u);
  EXPECT_FALSE(bag.prop_exists(cvpst::pr_body));
  std::wstring name, tag;
  const std::vector<unsigned char> data = OnlyAttachment(m, &name, &tag);
  EXPECT_EQ(name, L"SMIME.p7m");
  EXPECT_EQ(tag, L"multipart/signed");
  const std::string entity(data.begin(), data.end());
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(entity.rfind("Content-Type: multipart/signed;", 0), 0u) << entity.substr(0, 200);
  // The search covers the whole entity. The inner part's own field says quoted-printable, so only
  // the 7bit line inserted above could match.
  EXPECT_EQ(entity.find("Content-Transfer-Encoding: 7bit"), std::string::npos);
  // Every line ends in CRLF, the preamble's included.
  for (size_t i = entity.find('\n'); i != std::string::npos; i = entity.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && entity[i - 1] == '\r') << "bare LF at " << i;
  cvtest::WriteFileBytes(dir_ / "smime.p7m", entity);
  // -noverify skips the check of the certificate chain, which a self-signed certificate would not
  // pass; the signature over the content is still checked.
  auto verify = Shell("openssl smime -verify -noverify -in " + Q("smime.p7m") + " -out " + Q("verified.txt") + " 2>&1");
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  // The text must still be in its quoted-printable form: the signature covers the encoded bytes,
  // so decoding the part on the way would break it.
  EXPECT_NE(Read("verified.txt").find("Hello signed =C3=A9"), std::string::npos);
}

TEST_F(SMime, EncryptedMessageDecryptsFromThePST) {
  Shell("openssl smime -encrypt -aes256 -in " + Q("inner.txt") + " -from a@x.org -to b@x.org -subject Secret " +
        Q("c.pem") + " > " + Q("enc.eml"));
  const std::string encrypted = Read("enc.eml");
  ASSERT_NE(encrypted.find("application/x-pkcs7-mime"), std::string::npos) << encrypted;
  // openssl's decryption of the source message is the reference that each stored attachment's
  // decryption is compared with below.
  auto expected = Shell("openssl smime -decrypt -in " + Q("enc.eml") + " -inkey " + Q("k.pem"));
  ASSERT_EQ(expected.exitCode, 0);

  struct Case {
    std::string what, text;
    std::wstring name, mimeTag;
  } cases[] = {
      {"as written", encrypted, L"smime.p7m", L"application/x-pkcs7-mime"},
      {"type without x- and a name of its own", encrypted, L"letter.p7m", L"application/pkcs7-mime"},
      {"no file name", encrypted, L"smime.p7m", L"application/x-pkcs7-mime"},
  };
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so the loop ends even if the replacement
    // contains what it replaces.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  };
  replace(cases[1].text, "application/x-pkcs7-mime", "application/pkcs7-mime");
  replace(cases[1].text, "smime.p7m", "letter.p7m");
  // The filename parameter has to go first: name="smime.p7m" is also the tail of
  // filename="smime.p7m", and replacing it first would leave "filex=2". With both gone, the
  // attachment is still expected to be called smime.p7m.
  replace(cases[2].text, "filename=\"smime.p7m\"", "x=1");
  replace(cases[2].text, "name=\"smime.p7m\"", "x=2");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = pst.Convert(c.text);
    auto& bag = m->get_property_bag();
    EXPECT_EQ(Text(bag, cvpst::pr_message_class), L"IPM.Note.SMIME");
    EXPECT_EQ(Text(bag, cvpst::pr_subject), L"Secret");
    // The semicolon ends the compared prefix, so the whole media type has to match, not just its
    // beginning.
    EXPECT_EQ(Text(bag, pst.NamedTag(cvpst::ps_internet_headers, L"content-type", 0x001F)).rfind(c.mimeTag + L";", 0),
              0u);
    std::wstring name, tag;
    const std::vector<unsigned char> der = OnlyAttachment(m, &name, &tag);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(tag, c.mimeTag);
    cvtest::WriteFileBytes(dir_ / "att.p7m", std::string(der.begin(), der.end()));
    // The attachment holds the bare PKCS#7 structure, with neither MIME header nor base64, hence
    // -inform DER.
    auto decrypted = Shell("openssl smime -decrypt -inform DER -in " + Q("att.p7m") + " -inkey " + Q("k.pem"));
    EXPECT_EQ(decrypted.exitCode, 0);
    EXPECT_EQ(decrypted.output, expected.output);
  }
}

TEST(ConversionProblems, TooDeeplyNestedMessagesAreReported) {
  PSTTarget pst;
  std::string text = "From: deep@x.org\nSubject: level 40\n\ninnermost\n";
  // Built from the inside out: the first pass wraps level 40 in level 39, the last one adds level
  // 0, so the outermost message has 40 others nested in it.
  for (int level = 39; level >= 0; --level)
    text = "From: a@x.org\nSubject: level " + std::to_string(level) + "\nContent-Type: message/rfc822\n\n" + text;
  cvtest::CapturedErrors errors;
  ConvertResult result = ConvertResult::kNoMessage;
  auto m = pst.Convert(text, &result);
  EXPECT_EQ(result, ConvertResult::kWithProblems);
  EXPECT_NE(errors.Text().find("ERROR: MIME : an attached message is not converted"), std::string::npos) << errors.Text();
  // What could be converted stays.
  auto inner = m->make_attachment(0)->open_attached_message();
  // Level 0 is the converted message itself, so its first attachment is level 1.
  EXPECT_EQ(Text(inner->get_property_bag(), cvpst::pr_subject), L"level 1");
}

namespace {

// Gives each bare LF a CR and leaves existing CRLF pairs alone: "a\nb\r\n" becomes "a\r\nb\r\n".
// Text already in CRLF lines comes back unchanged.
std::string CRLFLines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// The body of a message: what follows its header's blank line.
std::string BodyOf(const std::string& mime) {
  const size_t crlf = mime.find("\r\n\r\n"), lf = mime.find("\n\n");
  // Whichever blank line comes first ends the header, so a CRLF pair later in the body of an LF
  // message is not taken for it. Without a blank line the body is empty.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return mime.substr(crlf + 4);
  return lf == std::string::npos ? std::string() : mime.substr(lf + 2);
}

}  // namespace

// The stored entity is the signed multipart as the source holds it: its Content-Type, the blank
// line, then the body (preamble or none, boundaries, parts) in CRLF lines. Without the blank line
// a multipart with no preamble had its first boundary read as a header line.
TEST_F(SMime, SignedEntitiesWithAndWithoutPreamble) {
  Shell("openssl smime -sign -in " + Q("inner.txt") + " -signer " + Q("c.pem") + " -inkey " + Q("k.pem") +
        " -from a@x.org -to b@x.org -subject Signed > " + Q("signed.eml"));
  const std::string withPreamble = Read("signed.eml");
  const size_t preamble = withPreamble.find("This is an S/MIME signed message");
  ASSERT_NE(preamble, std::string::npos) << withPreamble;
  std::string withoutPreamble = withPreamble;
  // Erases up to and including the newline before the first boundary. In "This\n\n--b" the match
  // is at 5, so six characters go and "--b" is left, directly after the header's blank line.
  withoutPreamble.erase(preamble, withPreamble.find("\n--", preamble) + 1 - preamble);
  const std::string pgp =
      "From: a@x.org\nTo: b@x.org\nSubject: PGP signed\nMIME-Version: 1.0\n"
      "Content-Type: multipart/signed; micalg=pgp-sha256;\n protocol=\"application/pgp-signature\"; boundary=\"pgp\"\n\n"
      "--pgp\nContent-Type: text/plain; charset=us-ascii\n\nSigned by PGP.\n\n--pgp\n"
      "Content-Type: application/pgp-signature; name=\"signature.asc\"\n\n"
      "-----BEGIN PGP SIGNATURE-----\n\niQEzBAEBCAAdFiEE\n=abcd\n-----END PGP SIGNATURE-----\n\n--pgp--\n";
  const struct {
    const char* what;
    std::string mime;
    bool smime;
  } cases[] = {
      {"S/MIME with its preamble, LF lines", withPreamble, true},
      {"S/MIME with its preamble, CRLF lines", CRLFLines(withPreamble), true},
      {"S/MIME without a preamble, LF lines", withoutPreamble, true},
      {"S/MIME without a preamble, CRLF lines", CRLFLines(withoutPreamble), true},
      {"PGP/MIME without a preamble", pgp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = pst.NewMessage();
    EXPECT_EQ(ConvertMIMEBytes(c.mime, &pst.file(), m), ConvertResult::kOK);
    cvpst::save_message(*m);
    std::wstring name, tag;
    const std::vector<unsigned char> data = OnlyAttachment(m, &name, &tag);
    const std::string entity(data.begin(), data.end());
    const size_t headerEnd = entity.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << entity.substr(0, 300);
    EXPECT_EQ(entity.find("Content-Type:"), 0u);
    // Compares the body byte for byte, so a first boundary lost to the header, or a changed line,
    // shows up here. LF sources are brought to CRLF first; CRLF sources pass through as they are.
    EXPECT_EQ(entity.substr(headerEnd + 4), CRLFLines(BodyOf(c.mime)));
    // The PGP case ends with the byte comparison, as openssl smime cannot check a PGP signature.
    if (!c.smime) continue;
    cvtest::WriteFileBytes(dir_ / "stored.p7m", entity);
    // Entities from LF sources verify too, because openssl signs text in its CRLF form unless told
    // to treat it as binary.
    auto verify = Shell("openssl smime -verify -noverify -in " + Q("stored.p7m") + " -out " + Q("out.txt") + " 2>&1");
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_NE(Read("out.txt").find("Hello signed =C3=A9"), std::string::npos);
  }
}
