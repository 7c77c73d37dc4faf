/*
 * Turns one contact of a PST store into the text of a vCard 3.0 card. ResolveNamedProperties has
 * to run for the open file first, since the tags it keeps in named_ are how BuildVCard finds the
 * work address, e-mail, category and list member fields. BuildVCard appends the standard lines to
 * one string and then passes that string through WriteExtraFields, WriteNote and WritePhoto;
 * noteText carries the fields that got no line of their own from the first of these to the second.
 * The finished text is folded as a whole, and WriteVCard sends it to the stream in one write.
 */
#include "convert/PSTContactToVCF.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <vector>

#include "convert/MailTextCodecs.h"
#include "convert/PSTItemIdentity.h"
#include "convert/PropertyStreamWriters.h"
#include "core/runtime/ErrorStream.h"
#include "core/text/TextEncoding.h"
#include "core/runtime/UUID.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/nameid.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/ndb_types.h"

namespace CorvaneMIMEEngineCommon {

namespace {

using cvpst::prop_tag;
constexpr const char* kCharset = "UTF-8";

// Contact properties of their own.
constexpr prop_tag kHomeAddress[6] = {
    cvpst::pr_home_address_post_office_box,   cvpst::pr_home_address_street,      cvpst::pr_home_address_city,
    cvpst::pr_home_address_state_or_province, cvpst::pr_home_address_postal_code, cvpst::pr_home_address_country};
// The order of the six tags matters, here and in kHomeAddress: the address lambda in BuildVCard
// takes entry 0 as the post office box and entries 1 to 5 as street, city, state, postal code and
// country.
constexpr prop_tag kOtherAddress[6] = {
    cvpst::pr_other_address_post_office_box,   cvpst::pr_other_address_street,      cvpst::pr_other_address_city,
    cvpst::pr_other_address_state_or_province, cvpst::pr_other_address_postal_code, cvpst::pr_other_address_country};

// One row of the table below: the property to read and the text put after "TEL;TYPE=". That text
// may hold several types parted by a comma.
struct Telephone {
  prop_tag tag;
  const char* type;
};
// The TEL lines come out in table order, one for each number present. A number stored under two of
// these properties gives two lines.
constexpr Telephone kTelephones[] = {
    {cvpst::pr_primary_telephone_number, "PREF"},
    {cvpst::pr_home_telephone_number, "HOME"},
    {cvpst::pr_home2_telephone_number, "HOME"},
    {cvpst::pr_mobile_telephone_number, "CELL"},
    {cvpst::pr_car_telephone_number, "CAR"},
    {cvpst::pr_pager_telephone_number, "PAGER"},
    {cvpst::pr_isdn_number, "ISDN"},
    {cvpst::pr_home_fax_number, "FAX,home"},
    {cvpst::pr_company_main_telephone_number, "WORK,pref"},
    {cvpst::pr_business_telephone_number, "WORK"},
    {cvpst::pr_business2_telephone_number, "WORK"},
    {cvpst::pr_primary_fax_number, "FAX,PREF"},
    {cvpst::pr_business_fax_number, "FAX,WORK"},
};

// Callers take an empty result as "field absent" and write no line. Pass escape = true for a value
// that goes straight into a card line, false for one bound for the NOTE, because WriteNote escapes
// the whole note text itself.
std::string Value(const cvpst::const_property_object& bag, prop_tag tag, bool escape) {
  std::string out;
  AppendPropertyText(out, bag, tag, escape);
  return out;
}

// Components escaped one by one, joined by ';'.
std::string Compound(const cvpst::const_property_object& bag, std::initializer_list<prop_tag> tags) {
  // An empty component still leaves its separator, so n tags give at least n - 1 characters.
  // Callers compare the size with that number, not with 0, to see whether any component held text.
  std::string out;
  bool first = true;
  for (prop_tag tag : tags) {
    if (!first) out += ';';
    first = false;
    out += Value(bag, tag, true);
  }
  return out;
}

// The line break comes before the line, not after it, so the card has no trailing break until
// BuildVCard adds the one behind END:VCARD. The value is appended as it stands, so escaping is up
// to the caller; long lines are left for the folding at the end.
void Line(std::string& card, const std::string& head, const std::string& value) {
  card += "\r\n";
  card += head;
  card += value;
}

// TextHead("FN") gives "FN;CHARSET=UTF-8:", ready for the value to follow.
std::string TextHead(const char* name) { return std::string(name) + ";CHARSET=" + kCharset + ":"; }

// A date property as "yyyy-MM-dd"; empty when absent.
std::string DateValue(const cvpst::const_property_object& bag, prop_tag tag) {
  if (!cvpst::has_prop(bag, tag)) return {};
  return ContactDateText(cvpst::read_time_t_prop(bag, tag));
}

// Appends "label value" as one line of the NOTE's extra-field text.
void NoteEntry(std::string& noteText, const char* label, const std::string& value) {
  // The break between entries is a raw CR LF here; it becomes part of the escaped text when
  // WriteNote writes the note.
  if (!noteText.empty()) noteText += "\r\n";
  noteText += label;
  noteText += value;
}

// One ITEM group: the value line and its label line.
void ItemGroup(std::string& card, int& counter, const char* property, const std::string& value,
               const char* label) {
  // The shared prefix is what ties the two lines together, for example "ITEM1.TEL:..." and
  // "ITEM1.X-ABLABEL:Telex". The counter is the caller's and moves on by one per group, so that no
  // two groups in a card get the same prefix.
  const std::string group = "ITEM" + std::to_string(counter++) + ".";
  card += "\r\n" + group + property + ":" + value;
  card += "\r\n" + group + "X-ABLABEL:" + label;
}

}  // namespace

// Example: midnight of 1970-01-02 in a zone two hours ahead of UTC is stored as 79200. Adding
// 43200 gives 122400, which is 1 whole day, so the result is 1970-01-02; plain truncation would
// give day 0, 1970-01-01. Five hours behind UTC the same midnight is 104400, and 147600 / 86400 is
// again 1.
std::string ContactDateText(int64_t unixSeconds) {
  using namespace std::chrono;
  constexpr int64_t kDay = 86400;
  // The nearest day boundary: floor((t + half a day) / day), also for times before 1970.
  const int64_t shifted = unixSeconds + kDay / 2;
  int64_t days = shifted / kDay;
  // Integer division rounds toward zero, so a negative remainder means the quotient is one too
  // high. Example: -136800 (1969-12-30 10:00) shifts to -93600, which divides to -1 with remainder
  // -7200; the step to -2 gives 1969-12-30.
  if (shifted % kDay < 0) --days;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The mode and code page hold for every card this object writes. The named tags start at 0, so
// fields read through them stay out until ResolveNamedProperties has run.
PSTContactToVCFConverter::PSTContactToVCFConverter(int vCardMode, int defaultCodePage, bool unicode)
    : vCardMode_(vCardMode), unicode_(unicode), defaultCodePage_(defaultCodePage) {}

// Named properties get their ids per PST file, so tags resolved for one file must not be used on
// another. Each tag in named_ is set anew here, which lets one converter move on to the next file
// by calling this again.
void PSTContactToVCFConverter::ResolveNamedProperties(cvpst::pst& file) {
  using namespace cvpst;
  const name_id_map* map = find_name_id_map(file);
  // Most address book names hold Unicode text, hence the default. The type is part of the tag, so
  // names holding a number or a list of binaries must state theirs.
  auto address = [&](unsigned int lid, unsigned short type = prop_type_unicode) {
    return named_prop_tag(map, named_prop(psetid_address, lid), type);
  };
  NamedTags& t = named_;
  t.postalAddressId = address(lid_postal_address_id, prop_type_long);
  t.cleanGlobalObjectId = named_prop_tag(map, named_prop(psetid_meeting, lid_clean_global_object_id), prop_type_binary);
  t.homeLabel = address(lid_home_address);
  t.workLabel = address(lid_work_address);
  t.otherLabel = address(lid_other_address);
  t.workPOBox = address(lid_work_address_post_office_box);
  t.workStreet = address(lid_work_address_street);
  t.workCity = address(lid_work_address_city);
  t.workState = address(lid_work_address_state);
  t.workPostalCode = address(lid_work_address_postal_code);
  t.workCountry = address(lid_work_address_country);
  t.emails[0] = {address(lid_email1_address_type), address(lid_email1_email_address),
                 address(lid_email1_original_display_name)};
  t.emails[1] = {address(lid_email2_address_type), address(lid_email2_email_address),
                 address(lid_email2_original_display_name)};
  t.emails[2] = {address(lid_email3_address_type), address(lid_email3_email_address),
                 address(lid_email3_original_display_name)};
  // This name is a string in the public strings set, unlike the numeric ids used for the others.
  // It is multi-valued, one string per category.
  t.keywords = named_prop_tag(map, named_prop(ps_public_strings, L"Keywords"), prop_type_mv_unicode);
  t.billing = named_prop_tag(map, named_prop(psetid_common, lid_billing), prop_type_unicode);
  t.listMembers = address(lid_distribution_list_members, prop_type_mv_binary);
  t.listOneOffMembers = address(lid_distribution_list_one_off_members, prop_type_mv_binary);
}

// Returns 0 for an incomplete card too; a caller learns of missing list members from IsIncomplete.
int PSTContactToVCFConverter::WriteVCard(std::ostream& out, const std::shared_ptr<cvpst::message>& message) {
  const std::string card = BuildVCard(message);
  out.write(card.data(), static_cast<std::streamsize>(card.size()));
  return 0;
}

// Besides returning the text, this sets incomplete_ when a distribution list's members are left
// out, and the flag stays set for later cards. The order of the last steps is fixed: extra fields
// fill the note text, the note is written from it, and folding comes after END:VCARD is in place.
std::string PSTContactToVCFConverter::BuildVCard(const std::shared_ptr<cvpst::message>& message) {
  cvpst::property_bag& bag = message->get_property_bag();
  const NamedTags& named = named_;
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0";
  // A card copied from another PST carries the UID its source's card had.
  std::string uid;
  if (named.cleanGlobalObjectId && cvpst::has_prop(bag, named.cleanGlobalObjectId))
    uid = UIDFromGlobalObjectId(bag.get_value_variable(named.cleanGlobalObjectId), true);
  // An absent global object id, or one that yields no UID, falls back to an id derived from the
  // item, so the UID line is written either way.
  Line(card, "UID:", uid.empty() ? PSTItemStableUUID(*message) : uid);

  // The vCard order is family, given, middle, prefix, suffix. Five components have four
  // separators, so a size of 4 means all are empty and N is skipped; "Doe" and "Ann" alone give
  // "Doe;Ann;;;".
  const std::string name = Compound(bag, {cvpst::pr_surname, cvpst::pr_given_name, cvpst::pr_middle_name,
                                          cvpst::pr_display_name_prefix, cvpst::pr_generation});
  if (name.size() > 4) Line(card, TextHead("N"), name);
  // The formatted name comes from the item's subject, not from its display name property.
  if (const std::string fn = Value(bag, cvpst::pr_subject, true); !fn.empty()) Line(card, TextHead("FN"), fn);
  if (const std::string nick = Value(bag, cvpst::pr_nickname, true); !nick.empty())
    Line(card, TextHead("NICKNAME"), nick);

  // With no stored choice, -1 matches none of 1, 2 and 3, and no address is marked as preferred.
  const int32_t preferred =
      cvpst::has_prop(bag, named.postalAddressId) ? static_cast<int32_t>(bag.get_value_4(named.postalAddressId)) : -1;
  // Supplies the closing colon in both cases, so the heads it is added to must not end in one.
  auto marker = [&](int32_t which) { return std::string(preferred == which ? ";TYPE=PREF:" : ":"); };
  // The doubled separator leaves the extended address, the second ADR component, empty. Seven
  // components have six separators, hence the "size() > 6" tests below; street "Main St 1" and
  // city "Berlin" alone give ";;Main St 1;Berlin;;;".
  auto address = [&](const prop_tag (&parts)[6]) {
    return Value(bag, parts[0], true) + ";;" + Compound(bag, {parts[1], parts[2], parts[3], parts[4], parts[5]});
  };
  const std::string cs = kCharset;
  if (const std::string home = address(kHomeAddress); home.size() > 6)
    Line(card, "ADR;CHARSET=" + cs + ";TYPE=HOME" + marker(1), home);
  if (const std::string label = Value(bag, named.homeLabel, true); !label.empty())
    Line(card, "LABEL;CHARSET=" + cs + ";TYPE=HOME" + marker(1), label);
  // The work address parts are named properties whose tags are known only after resolving, so this
  // array is built here rather than as a constant like the other two. It must keep the same order.
  const prop_tag workAddress[6] = {named.workPOBox, named.workStreet,     named.workCity,
                                   named.workState, named.workPostalCode, named.workCountry};
  if (const std::string work = address(workAddress); work.size() > 6)
    Line(card, "ADR;CHARSET=" + cs + ";TYPE=WORK" + marker(2), work);
  if (const std::string label = Value(bag, named.workLabel, true); !label.empty())
    Line(card, "LABEL;CHARSET=" + cs + ";TYPE=WORK" + marker(2), label);
  if (const std::string other = address(kOtherAddress); other.size() > 6)
    Line(card, "ADR;TYPE=POSTAL;CHARSET=" + cs + marker(3), other);
  if (const std::string label = Value(bag, named.otherLabel, true); !label.empty())
    Line(card, "LABEL;TYPE=POSTAL;CHARSET=" + cs + (preferred == 3 ? ";TYPE=pref:" : ":"), label);

  // Two components, one separator: a size of 1 means neither company nor department is set.
  if (const std::string org = Compound(bag, {cvpst::pr_company_name, cvpst::pr_department_name}); org.size() > 1)
    Line(card, TextHead("ORG"), org);
  if (const std::string title = Value(bag, cvpst::pr_title, true); !title.empty()) Line(card, TextHead("TITLE"), title);
  if (const std::string role = Value(bag, cvpst::pr_profession, true); !role.empty())
    Line(card, TextHead("ROLE"), role);
  if (const std::string birthday = DateValue(bag, cvpst::pr_birthday); !birthday.empty()) Line(card, "BDAY:", birthday);

  for (const Telephone& tel : kTelephones)
    if (const std::string number = Value(bag, tel.tag, true); !number.empty())
      Line(card, std::string("TEL;TYPE=") + tel.type + ";CHARSET=" + cs + ":", number);
  if (const std::string page = Value(bag, cvpst::pr_personal_home_page, true); !page.empty())
    Line(card, "URL;TYPE=HOME;CHARSET=" + cs + ":", page);
  if (const std::string page = Value(bag, cvpst::pr_business_home_page, true); !page.empty())
    Line(card, "URL;TYPE=WORK;CHARSET=" + cs + ":", page);

  // A slot without an address type is read as SMTP. For another type the address is not taken to
  // be an internet address, so the original display name stands in if it looks like one; otherwise
  // the slot gives no line.
  for (const NamedTags::Email& slot : named.emails) {
    std::string email;
    if (!cvpst::has_prop(bag, slot.addressType) || cvpst::read_prop<std::wstring>(bag, slot.addressType) == L"SMTP") {
      email = Value(bag, slot.address, true);
    } else if (cvpst::has_prop(bag, slot.originalDisplayName)) {
      const std::string original = Value(bag, slot.originalDisplayName, true);
      if (LooksLikeEmailAddress(original.c_str())) email = original;
    }
    if (!email.empty()) Line(card, "EMAIL;TYPE=INTERNET;CHARSET=" + cs + ":", email);
  }

  // Categories are a list: each one escaped, the values separated by plain commas.
  if (cvpst::has_prop(bag, named.keywords)) {
    std::string categories;
    for (const std::wstring& category : cvpst::read_mv_string_prop(bag, named.keywords)) {
      // Empty entries are skipped so that no stray comma appears, and a list of nothing but empty
      // entries gives no CATEGORIES line.
      if (category.empty()) continue;
      if (!categories.empty()) categories += ',';
      AppendContentLineText(CorvaneStringUtilities::WStringToUTF8(category), false, categories);
    }
    if (!categories.empty()) Line(card, TextHead("CATEGORIES"), categories);
  }

  // A vCard 3.0 card has no standard form for a group's members, and none is made up: the
  // list is written with its name and the loss is named.
  size_t members = 0;
  // Both properties describe the same members, so the larger count is taken, not the sum: 5 entry
  // ids and 5 one-off ids are 5 members.
  for (prop_tag tag : {named.listMembers, named.listOneOffMembers})
    if (cvpst::has_prop(bag, tag)) members = std::max(members, cvpst::read_mv_prop(bag, tag).size());
  if (members > 0) {
    // One text for the item's warning in the log and for this line.
    incompleteReason_ = "Written without its " + std::to_string(members) +
                        " members (a vCard 3.0 card has no standard form for a distribution list's members)";
    ErrorPrintf("WARNING: %s: \"%s\"\n", incompleteReason_.c_str(),
                CorvaneStringUtilities::WStringToUTF8(cvpst::read_text_or_empty(bag, cvpst::pr_display_name)).c_str());
    incomplete_ = true;
  }

  std::string noteText;
  // Must come before WriteNote, which turns the text gathered in noteText into the card's single
  // NOTE line.
  WriteExtraFields(card, *message, noteText);
  WriteNote(card, *message, noteText);
  WritePhoto(card, message);
  card += "\r\nEND:VCARD\r\n";
  // Physical lines of at most 75 octets (RFC 6350 3.2), whatever their values' length.
  std::ostringstream folded;
  WriteFoldedContentLines(card, folded);
  return folded.str();
}

// Sends each field to a card line or to noteText according to the mode. Fields with no form in the
// current mode fall back to the note, so a mode 1 or mode 2 card can still have note entries. Text
// added to noteText must be unescaped, since WriteNote escapes it once as a whole.
void PSTContactToVCFConverter::WriteExtraFields(std::string& card, cvpst::message& message, std::string& noteText) {
  cvpst::property_bag& bag = message.get_property_bag();
  const std::string cs = kCharset;
  const int mode = vCardMode_;
  // Starts at 1 for each card and is shared by all groups below, which keeps their prefixes
  // distinct.
  int counter = 1;
  // A related name: an X- property (mode 2), an ITEM group (mode 1) or a NOTE entry (mode 0).
  auto related = [&](prop_tag tag, const char* xName, const char* abLabel, const char* noteLabel) {
    // Escaped in mode 2, where the value goes straight into an X- line; left raw in mode 0, where
    // it joins the note.
    const std::string value = Value(bag, tag, mode == 2);
    if (value.empty()) return;
    if (mode == 2) Line(card, std::string(xName) + ";CHARSET=" + cs + ":", value);
    else if (mode == 1 && abLabel) ItemGroup(card, counter, "X-ABRELATEDNAMES", value, abLabel);
    else NoteEntry(noteText, noteLabel, value);
  };
  // A field kept in the NOTE in every mode.
  auto note = [&](prop_tag tag, const char* label) {
    if (const std::string value = Value(bag, tag, false); !value.empty()) NoteEntry(noteText, label, value);
  };
  // A telephone number: an ITEM group in mode 1, else a NOTE entry.
  auto telephone = [&](prop_tag tag, const char* abLabel, const char* noteLabel) {
    const std::string value = Value(bag, tag, false);
    if (value.empty()) return;
    if (mode == 1) ItemGroup(card, counter, "TEL", value, abLabel);
    else NoteEntry(noteText, noteLabel, value);
  };

  // There is no grouped form for hobbies, so mode 1 puts them in the note as mode 0 does.
  if (const std::string hobbies = Value(bag, cvpst::pr_hobbies, mode == 2); !hobbies.empty()) {
    if (mode == 2) Line(card, "X-INTERESTS;CHARSET=" + cs + ":", hobbies);
    else NoteEntry(noteText, "Hobbies: ", hobbies);
  }
  related(cvpst::pr_assistant, "X-ASSISTANT", "_$!<Assistant>!$_", "Assistant: ");
  if (cvpst::has_prop(bag, cvpst::pr_gender)) {
    const unsigned gender = bag.get_value_2(cvpst::pr_gender);
    // 1 is female and 2 is male; another value, such as 0 for unspecified, writes nothing.
    if (gender == 1 || gender == 2) {
      // The head is empty because the constant already holds the property name, the colon and the
      // value.
      if (mode == 2) Line(card, "", gender == 1 ? "X-GENDER:FEMALE" : "X-GENDER:MALE");
      else NoteEntry(noteText, "Gender: ", gender == 1 ? "Female" : "Male");
    }
  }
  if (const std::string anniversary = DateValue(bag, cvpst::pr_wedding_anniversary); !anniversary.empty()) {
    if (mode == 2) Line(card, "X-ANNIVERSARY:", anniversary);
    else if (mode == 1) ItemGroup(card, counter, "X-ABDATE", anniversary, "_$!<Anniversary>!$_");
    else NoteEntry(noteText, "Anniversary: ", anniversary);
  }
  related(cvpst::pr_spouse_name, "X-SPOUSE", "_$!<Spouse>!$_", "Spouse Name: ");
  if (cvpst::has_prop(bag, cvpst::pr_childrens_names)) {
    std::string joined;
    for (const std::wstring& child : cvpst::read_mv_string_prop(bag, cvpst::pr_childrens_names)) {
      if (child.empty()) continue;
      // Mode 0 gathers the children into one note entry, such as "Children: Ann, Ben". The other
      // modes write one line or group per child, so joined stays empty and the check after the
      // loop adds nothing.
      if (mode == 0) {
        if (!joined.empty()) joined += ", ";
        joined += CorvaneStringUtilities::WStringToUTF8(child);
        continue;
      }
      std::string escaped;
      EscapeICalendarText(child, escaped);
      if (mode == 2) Line(card, "X-CHILD;CHARSET=" + cs + ":", escaped);
      else ItemGroup(card, counter, "X-ABRELATEDNAMES", escaped, "_$!<Child>!$_");
    }
    if (!joined.empty()) NoteEntry(noteText, "Children: ", joined);
  }
  related(cvpst::pr_manager_name, "X-MANAGER", "_$!<Manager>!$_", "Manager: ");
  note(cvpst::pr_account, "Account: ");
  // Handled apart from the telephone lambda because mode 2 has a TEL line for this number, where
  // the lambda would use the note.
  if (const std::string assistantTel = Value(bag, cvpst::pr_assistant_telephone_number, false); !assistantTel.empty()) {
    if (mode == 2) Line(card, "TEL;CHARSET=" + cs + ";type=assistant:", assistantTel);
    else if (mode == 1) ItemGroup(card, counter, "TEL", assistantTel, "Assistant Telephone");
    else NoteEntry(noteText, "Assistant Telephone Number: ", assistantTel);
  }
  note(named_.billing, "Billing Information: ");
  note(cvpst::pr_customer_id, "Customer ID: ");
  note(cvpst::pr_ftp_site, "FTP Site: ");
  note(cvpst::pr_government_id_number, "Government ID Number: ");
  note(cvpst::pr_language, "Language: ");
  note(cvpst::pr_location, "Location: ");
  note(cvpst::pr_office_location, "Office Location: ");
  note(cvpst::pr_organizational_id_number, "Organizational ID Number: ");
  telephone(cvpst::pr_callback_telephone_number, "Callback Telephone", "Callback Telephone Number: ");
  telephone(cvpst::pr_radio_telephone_number, "Radio Telephone", "Radio Telephone Number: ");
  telephone(cvpst::pr_other_telephone_number, "Other Telephone", "Other Telephone Number: ");
  note(cvpst::pr_preferred_by_name, "Preferred By Name: ");
  telephone(cvpst::pr_telex_number, "Telex", "Telex Number: ");
  telephone(cvpst::pr_tty_tdd_phone_number, "TTY/TDD Phone", "TTY/TDD Phone: ");
}

// Joins the extra fields, which come first, and the contact's own body text into one NOTE. When
// both are empty no NOTE line is written.
void PSTContactToVCFConverter::WriteNote(std::string& card, cvpst::message& message, std::string& noteText) {
  cvpst::property_bag& bag = message.get_property_bag();
  std::string body;
  if (bag.prop_exists(cvpst::pr_body)) {
    // The body may be stored as Unicode or as 8-bit text, and the stored type decides; only the
    // 8-bit form needs a code page.
    if (bag.get_prop_type(cvpst::pr_body) == cvpst::prop_type_unicode) {
      body = CorvaneStringUtilities::WStringToUTF8(cvpst::read_prop<std::wstring>(bag, cvpst::pr_body));
    } else {
      // An 8-bit body is in the message's own code page, else the file's.
      int codePage = defaultCodePage_;
      // A stored code page of 0 counts as not set and leaves the default in force.
      if (bag.prop_exists(cvpst::pr_internet_cpid) && bag.get_value_4(cvpst::pr_internet_cpid) != 0)
        codePage = static_cast<int>(bag.get_value_4(cvpst::pr_internet_cpid));
      auto encoding = CorvaneStringUtilities::TextEncodingInfo::GetEncodingInfo(codePage);
      // Without a usable decoder for the code page the body stays empty, and the NOTE holds the
      // extra fields alone.
      if (encoding && encoding->available)
        body = CorvaneStringUtilities::MultiBytesToUTF8(bag.get_value_variable(cvpst::pr_body), encoding);
    }
  }
  if (noteText.empty() && body.empty()) return;
  // vCard 3.0 TEXT, escaped and folded: readers of 3.0 cards know no quoted-printable.
  std::string text = noteText;
  if (!text.empty() && !body.empty()) text += "\r\n";
  text += body;
  card += "\r\nNOTE;CHARSET=";
  card += kCharset;
  card += ":";
  // Escaping happens once, here, over the joined text, including the raw line breaks between
  // entries. A value escaped earlier would come out escaped twice.
  AppendContentLineText(text, true, card);
}

// The first attachment flagged as the contact photo settles the matter: its data is written, or,
// if it cannot be used, no later attachment is tried.
void PSTContactToVCFConverter::WritePhoto(std::string& card, const std::shared_ptr<cvpst::message>& message) {
  try {
    // Asking for the row count of a message without an attachment table throws key_not_found,
    // which is an ordinary case here. Other exceptions pass on to the caller.
    if (message->get_attachment_rows() == 0) return;
  } catch (const cvpst::key_not_found<cvpst::node_id>&) {
    return;  // nothing lost: no attachment table, so no photo
  }
  for (auto it = cvpst::attachment_rows_begin(message), end = cvpst::attachment_rows_end(message); it != end; ++it) {
    std::shared_ptr<cvpst::attachment> attachment = *it;
    cvpst::property_bag& bag = attachment->get_property_bag();
    if (!bag.prop_exists(cvpst::pr_attachment_contact_photo) ||
        bag.get_value_1(cvpst::pr_attachment_contact_photo) == 0)
      continue;
    // Method 1 means the data is stored by value in the attachment itself. A missing method is
    // read as 1, so the data check below then decides.
    const unsigned method = bag.prop_exists(cvpst::pr_attach_method) ? bag.get_value_4(cvpst::pr_attach_method) : 1;
    // A PHOTO line only with picture data: a photo stored otherwise gives none.
    if (method != 1 || !bag.prop_exists(cvpst::pr_attach_data_bin) || bag.size(cvpst::pr_attach_data_bin) == 0)
      return;
    // The picture is read as a stream and encoded from there, so its raw bytes need not be loaded
    // as one block; the base64 text is still held in memory.
    cvpst::hnid_stream_device data = bag.open_prop_stream(cvpst::pr_attach_data_bin);
    std::ostringstream encoded;
    WriteBase64Stream(data, encoded, "\r\n ");
    // The head ends with a line break and a space, and the encoder is given the same separator, so
    // every row of base64 starts with a space and reads as a continuation of the PHOTO line.
    card += "\r\nPHOTO;ENCODING=B;TYPE=JPEG:\r\n ";
    card += encoded.str();
    return;
  }
}

}  // namespace CorvaneMIMEEngineCommon
