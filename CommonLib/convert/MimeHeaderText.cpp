#include "convert/MimeHeaderText.h"

#include <gmime/gmime.h>

#include "convert/HeaderText.h"
#include "core/text/AsciiCase.h"
#include "core/io/GObjectPtr.h"
#include "core/text/TextEncoding.h"

namespace CorvaneMIMEEngineCommon {

namespace {

bool IsHeaderNamed(GMimeHeader* header, const char* name) {
  const char* own = header ? g_mime_header_get_name(header) : nullptr;
  return EqualsIgnoreCase(own, name);
}

std::string Unfolded(const char* raw) { return raw ? TakeGString(g_mime_utils_header_unfold(raw)) : std::string(); }

}  // namespace

bool FirstHeaderRaw(GMimeObject* object, const char* name, std::string& value) {
  GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
  if (!list) return false;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (!IsHeaderNamed(header, name)) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    value = raw ? raw : "";
    return true;
  }
  return false;
}

bool FirstHeaderValue(GMimeObject* object, const char* name, std::string& value) {
  std::string raw;
  if (!FirstHeaderRaw(object, name, raw)) return false;
  value = Unfolded(raw.c_str());
  return true;
}

std::wstring DecodedHeaderText(GMimeObject* object, const char* name) {
  std::string value;
  if (!FirstHeaderValue(object, name, value)) return {};
  return DecodeHeaderTextWide(value);
}

std::wstring PartFileName(GMimeObject* part) {
  std::string value, found;
  if (FirstHeaderValue(part, "Content-Disposition", value) && FindHeaderParameter(value, "filename", found) &&
      !found.empty())
    return CorvaneStringUtilities::UTF8ToWString(found);
  if (FirstHeaderValue(part, "Content-Type", value) && FindHeaderParameter(value, "name", found))
    return CorvaneStringUtilities::UTF8ToWString(found);
  return {};
}

InternetAddressList* ParseAddressListValue(const std::string& value) {
  // The item's summary and its PST draft both read the sender, one after the other on the
  // same thread: the last value parsed on a thread is kept with its list, which nobody
  // changes, so the second reading shares the first one's list.
  struct LastParsed {
    std::string value;
    GObjectPtr<InternetAddressList> list;
  };
  thread_local LastParsed last;
  if (!last.list || last.value != value) {
    InternetAddressList* list = internet_address_list_parse(nullptr, JoinEncodedWordRuns(value).c_str());
    last.list.reset(list ? list : internet_address_list_new());
    last.value = value;
  }
  return static_cast<InternetAddressList*>(g_object_ref(last.list.get()));
}

InternetAddressList* AddressListOfHeaders(GMimeObject* object, const char* name) {
  std::string joined;
  GMimeHeaderList* headers = object ? g_mime_object_get_header_list(object) : nullptr;
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (!IsHeaderNamed(header, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += Unfolded(g_mime_header_get_raw_value(header));
  }
  return ParseAddressListValue(joined);
}

std::string MessageSenderText(GMimeObject* message) {
  for (const char* name : {"From", "Sender"}) {
    std::string value;
    if (!FirstHeaderValue(message, name, value)) continue;
    GObjectPtr<InternetAddressList> list(ParseAddressListValue(value));
    std::string text;
    if (internet_address_list_length(list.get()) > 0)
      text = TakeGString(internet_address_list_to_string(list.get(), nullptr, FALSE));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace CorvaneMIMEEngineCommon
