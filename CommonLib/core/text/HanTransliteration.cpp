#include "core/text/HanTransliteration.h"

#include <unicode/normalizer2.h>
#include <unicode/parsepos.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/udata.h>
#include <unicode/ures.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace CorvaneMIMEEngineCommon {
namespace {

// The transliterator "Han-Latin" (and "Any-Latin" for Chinese text) resolves to.
constexpr char16_t kHanLatinID[] = u"Hani-Latn";

// The rule text of one rule-based transliterator in ICU's data.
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
  return icu::UnicodeString(rules, length);
}

bool IsRuleSpace(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

bool HanLatinRules::Parse(const icu::UnicodeString& source) {
  const int32_t end = source.length();
  int32_t at = 0;
  // The classes' characters, added to keys_ in order at the end: a set grows at its end
  // cheaply, and in its middle at the cost of moving what lies after.
  std::vector<std::pair<UChar32, UChar32>> ranges;
  for (;;) {
    while (at < end && IsRuleSpace(source.char32At(at))) at = source.moveIndex32(at, 1);
    if (at >= end) break;
    Rule rule;
    if (source[at] == u'[') {
      // "[characters]→replacement;": the replacement plain letters, nothing the rule syntax
      // reads otherwise.
      UErrorCode status = U_ZERO_ERROR;
      icu::ParsePosition position(at);
      rule.characters.applyPattern(source, position, USET_IGNORE_SPACE, nullptr, status);
      if (U_FAILURE(status) || position.getIndex() <= at) return false;
      at = position.getIndex();
      while (at < end && IsRuleSpace(source.char32At(at))) at = source.moveIndex32(at, 1);
      if (at >= end || source[at] != u'\u2192') return false;
      const int32_t from = ++at;
      while (at < end && source[at] != u';') {
        const UChar32 c = source.char32At(at);
        if (!u_isalpha(c) && !u_getCombiningClass(c) && u_charType(c) != U_NON_SPACING_MARK) return false;
        at = source.moveIndex32(at, 1);
      }
      if (at >= end) return false;
      rule.isClass = true;
      rule.text = icu::UnicodeString(source, from, at - from);
      ++at;
      for (int32_t i = 0; i < rule.characters.getRangeCount(); ++i)
        ranges.emplace_back(rule.characters.getRangeStart(i), rule.characters.getRangeEnd(i));
    } else {
      // Any other rule (a step such as "::Han-Spacedhan();", a rule with context) is kept as
      // written; a quote could hide a ";", and then this reading is not to be trusted.
      const int32_t from = at;
      while (at < end && source[at] != u';') {
        if (source[at] == u'\'') return false;
        ++at;
      }
      if (at >= end) return false;
      ++at;
      rule.text = icu::UnicodeString(source, from, at - from);
    }
    rules_.push_back(std::move(rule));
  }
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [first, last] : ranges) keys_.add(first, last);
  keys_.freeze();
  source_ = source;
  return !rules_.empty() && !keys_.isEmpty();
}

const HanLatinRules* HanLatinRules::Load() {
  static const HanLatinRules* const rules = [] {
    auto loaded = std::make_unique<HanLatinRules>();
    if (!loaded->Parse(RulesInICUData("Hani-Latn"))) return static_cast<HanLatinRules*>(nullptr);
    return loaded.release();
  }();
  return rules;
}

icu::UnicodeSet HanLatinRules::CharactersReadIn(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeSet read;
  for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
    const UChar32 c = text.char32At(at);
    read.add(c);
    if (nfkc && U_SUCCESS(status)) {
      UErrorCode normalizing = U_ZERO_ERROR;
      const icu::UnicodeString folded = nfkc->normalize(icu::UnicodeString(c), normalizing);
      if (U_SUCCESS(normalizing)) read.addAll(folded);
    }
  }
  return read.retainAll(keys_);
}

icu::UnicodeString HanLatinRules::RulesFor(const icu::UnicodeSet& characters) const {
  icu::UnicodeString out;
  for (const Rule& rule : rules_) {
    if (!rule.isClass) {
      out += rule.text;
      continue;
    }
    icu::UnicodeSet cut(rule.characters);
    cut.retainAll(characters);
    if (cut.isEmpty()) continue;
    icu::UnicodeString pattern;
    out += cut.toPattern(pattern, true);
    out += u'\u2192';
    out += rule.text;
    out += u';';
  }
  return out;
}

uint64_t CoverHanCharacters(const icu::UnicodeString& text) {
  const HanLatinRules* rules = HanLatinRules::Load();
  if (!rules) return 0;
  static std::mutex mutex;
  static icu::UnicodeSet covered;
  static uint64_t generation = 0;
  static bool whole = false;
  static int64_t spent = 0;  // characters of the cut rules made so far
  std::lock_guard<std::mutex> lock(mutex);
  if (whole) return generation;
  const icu::UnicodeSet read = rules->CharactersReadIn(text);
  if (covered.containsAll(read)) return generation;
  covered.addAll(read);
  // Each cut costs about its number of characters; past a quarter of the whole set's, the
  // whole set costs little more than the cuts still to come would.
  spent += covered.size();
  whole = spent > rules->Characters().size() / 4;
  auto make = [](const icu::UnicodeString& ruleText) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createFromRules(
        icu::UnicodeString(kHanLatinID), ruleText, UTRANS_FORWARD, where, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  };
  std::unique_ptr<icu::Transliterator> made = make(whole ? rules->AllRules() : rules->RulesFor(covered));
  if (!made && !whole) {
    // Not expected of ICU's own rules: the whole set, else ICU's transliterator as it was
    // (when nothing was registered yet).
    whole = true;
    made = make(rules->AllRules());
  }
  if (!made) {
    whole = true;
    return generation;
  }
  icu::Transliterator::registerInstance(made.release());
  return ++generation;
}

}  // namespace CorvaneMIMEEngineCommon
