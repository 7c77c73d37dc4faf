#include "core/text/HanTransliteration.h"

#include <unicode/normalizer2.h>
#include <unicode/parsepos.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/udata.h>
#include <unicode/ures.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace CorvaneMIMEEngineCommon {
namespace {

// The transliterator "Han-Latin" (and "Any-Latin" for Chinese text) resolves to.
constexpr char16_t kHanLatinID[] = u"Hani-Latn";

// The rule text of one rule-based transliterator in ICU's data, as a read-only alias of the
// string there: ICU's resource strings live in its mapped data for as long as ICU is in use,
// and a copy (some hundred kilobytes) would only cost fresh pages.
icu::UnicodeString RulesInICUData(const char* id) {
  UErrorCode status = U_ZERO_ERROR;
  struct Closer {
    void operator()(UResourceBundle* bundle) const { ures_close(bundle); }
  };
  using Bundle = std::unique_ptr<UResourceBundle, Closer>;
  Bundle root(ures_openDirect(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "translit", "root", &status));
  Bundle ids(ures_getByKey(root.get(), "RuleBasedTransliteratorIDs", nullptr, &status));
  Bundle entry(ures_getByKey(ids.get(), id, nullptr, &status));
  Bundle file(ures_getByKey(entry.get(), "file", nullptr, &status));
  int32_t length = 0;
  const UChar* direction = ures_getStringByKey(file.get(), "direction", &length, &status);
  if (U_FAILURE(status) || icu::UnicodeString(direction, length) != u"FORWARD") return {};
  const UChar* rules = ures_getStringByKey(file.get(), "resource", &length, &status);
  if (U_FAILURE(status)) return {};
  return icu::UnicodeString(false, rules, length);
}

bool IsRuleSpace(UChar32 c) { return u_isUWhiteSpace(c); }

// A character a class lists as itself: none the class syntax reads otherwise.
bool IsPlainMember(UChar32 c) {
  switch (c) {
    case u'\\': case u'[': case u']': case u'-': case u'^': case u'&': case u'$': case u':':
    case u'{': case u'}': case u'\'':
      return false;
    default:
      return c > 0x20 && !IsRuleSpace(c) && !U_IS_SURROGATE(c);
  }
}

}  // namespace

template <class Each>
bool HanLatinRules::ReadMembers(const icu::UnicodeString& source, int32_t& at, Each each) {
  // The members are listed one by one or as ranges "first-last".
  const int32_t end = source.length();
  while (at < end && source[at] != u']') {
    const UChar32 first = source.char32At(at);
    if (!IsPlainMember(first)) return false;
    at = source.moveIndex32(at, 1);
    UChar32 last = first;
    if (at + 1 < end && source[at] == u'-' && IsPlainMember(source.char32At(at + 1))) {
      last = source.char32At(at + 1);
      if (last < first) return false;
      at = source.moveIndex32(at + 1, 1);
    }
    for (UChar32 c = first; c <= last; ++c) each(c);
  }
  return true;
}

bool HanLatinRules::Parse(const icu::UnicodeString& source) {
  const int32_t end = source.length();
  int32_t at = 0;
  bool belowHan = false;
  for (;;) {
    while (at < end && IsRuleSpace(source.char32At(at))) at = source.moveIndex32(at, 1);
    if (at >= end) break;
    Rule rule;
    if (source[at] == u'[') {
      // "[characters]→replacement;": the replacement is plain letters; a rule in any other
      // form is not read here.
      rule.from = ++at;
      bool any = false;
      const bool read = ReadMembers(source, at, [&](UChar32 c) {
        any = true;
        if (c < kFirstHanRelated) {
          belowHan = true;
          return;
        }
        const auto bit = static_cast<size_t>(c - kFirstHanRelated);
        if (bit / 64 >= keyBits_.size()) keyBits_.resize(std::max(bit / 64 + 1, keyBits_.size() * 2));
        uint64_t& word = keyBits_[bit / 64];
        const uint64_t flag = uint64_t{1} << (bit % 64);
        if (!(word & flag)) ++keyCount_;
        word |= flag;
      });
      rule.end = at;
      // CoverHanCharacters passes texts without such characters by: a rule reading one below
      // kFirstHanRelated is a form this class does not know.
      if (!read || belowHan || at >= end || !any) return false;
      ++at;
      while (at < end && IsRuleSpace(source.char32At(at))) at = source.moveIndex32(at, 1);
      if (at >= end || source[at] != u'\u2192') return false;
      rule.textFrom = ++at;
      while (at < end && source[at] != u';') {
        const UChar32 c = source.char32At(at);
        if (!u_isalpha(c) && !u_getCombiningClass(c) && u_charType(c) != U_NON_SPACING_MARK) return false;
        at = source.moveIndex32(at, 1);
      }
      if (at >= end) return false;
      rule.isClass = true;
      rule.textEnd = at;
      ++at;
    } else {
      // Any other rule (a step such as "::Han-Spacedhan();", a rule with context) is kept as
      // written; an escaped ";" does not end it, and a quoted one might: then this reading is
      // not to be trusted.
      rule.from = at;
      while (at < end && source[at] != u';') {
        if (source[at] == u'\'') return false;
        at += source[at] == u'\\' ? 2 : 1;
      }
      if (at >= end) return false;
      ++at;
      rule.end = at;
    }
    rules_.push_back(rule);
  }
  source_.fastCopyFrom(source);  // an alias of ICU's data stays one
  return !rules_.empty() && keyCount_ > 0;
}

const HanLatinRules* HanLatinRules::Load() {
  static const HanLatinRules* const rules = [] {
    auto loaded = std::make_unique<HanLatinRules>();
    if (!loaded->Parse(RulesInICUData("Hani-Latn"))) return static_cast<HanLatinRules*>(nullptr);
    return loaded.release();
  }();
  return rules;
}

icu::UnicodeSet HanLatinRules::Characters() const {
  icu::UnicodeSet all;
  for (size_t word = 0; word < keyBits_.size(); ++word)
    for (size_t bit = 0; bit < 64; ++bit)
      if (keyBits_[word] >> bit & 1) all.add(kFirstHanRelated + static_cast<UChar32>(word * 64 + bit));
  return all;
}

icu::UnicodeSet HanLatinRules::CharactersReadIn(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeSet read;
  auto add = [&](const icu::UnicodeString& from) {
    for (int32_t at = 0; at < from.length(); at = from.moveIndex32(at, 1)) {
      const UChar32 c = from.char32At(at);
      if (IsKey(c)) read.add(c);
    }
  };
  add(text);
  if (nfkc && U_SUCCESS(status)) {
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
      UErrorCode normalizing = U_ZERO_ERROR;
      const icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString(text.char32At(at)), normalizing);
      if (U_SUCCESS(normalizing)) add(folded);
    }
  }
  return read;
}

icu::UnicodeString HanLatinRules::RulesFor(const icu::UnicodeSet& characters) const {
  icu::UnicodeString out;
  for (const Rule& rule : rules_) {
    if (!rule.isClass) {
      out.append(source_, rule.from, rule.end - rule.from);
      continue;
    }
    bool any = false;
    int32_t at = rule.from;
    ReadMembers(source_, at, [&](UChar32 c) {
      if (!characters.contains(c)) return;
      if (!any) out += u'[';
      any = true;
      out.append(c);
    });
    if (!any) continue;
    out += u"]\u2192";
    out.append(source_, rule.textFrom, rule.textEnd - rule.textFrom);
    out += u';';
  }
  return out;
}

uint64_t CoverHanCharacters(const icu::UnicodeString& text) {
  static std::mutex mutex;
  static icu::UnicodeSet covered;
  static std::atomic<uint64_t> generation{0};
  static std::atomic<bool> whole{false};
  static int64_t spent = 0;  // characters of the cut rules made so far
  // Accented Latin, Cyrillic, Greek and the like never reach the rules: their rules need not
  // even be read, nor wait while another thread makes them.
  bool mayBeHan = false;
  for (int32_t at = 0; at < text.length() && !mayBeHan; at = text.moveIndex32(at, 1))
    mayBeHan = text.char32At(at) >= kFirstHanRelated;
  if (!mayBeHan || whole.load()) return generation.load();
  std::lock_guard<std::mutex> lock(mutex);
  if (whole) return generation;
  const HanLatinRules* rules = HanLatinRules::Load();
  if (!rules) {
    whole = true;  // nothing registered: ICU's own rules answer
    return generation;
  }
  const icu::UnicodeSet read = rules->CharactersReadIn(text);
  if (covered.containsAll(read)) return generation;
  covered.addAll(read);
  // Each cut costs about its number of characters; past a quarter of the whole set's, the
  // whole set costs little more than the cuts still to come would.
  spent += covered.size();
  bool makeWhole = spent > rules->CharacterCount() / 4;
  auto make = [](const icu::UnicodeString& ruleText) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createFromRules(
        icu::UnicodeString(kHanLatinID), ruleText, UTRANS_FORWARD, where, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  };
  std::unique_ptr<icu::Transliterator> made = make(makeWhole ? rules->AllRules() : rules->RulesFor(covered));
  if (!made && !makeWhole) {
    // Not expected of ICU's own rules: the whole set, else ICU's transliterator as it was
    // (when nothing was registered yet).
    makeWhole = true;
    made = make(rules->AllRules());
  }
  if (!made) {
    whole = true;
    return generation;
  }
  icu::Transliterator::registerInstance(made.release());
  const uint64_t now = ++generation;
  // Only once the whole set is registered: from then on no thread takes the lock.
  if (makeWhole) whole = true;
  return now;
}

}  // namespace CorvaneMIMEEngineCommon
