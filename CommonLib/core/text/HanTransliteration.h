#pragma once
// ICU's rules for romanising Chinese characters, cut down to the characters a run has met.
// The whole set (over a thousand rules of large character classes) is slow for ICU to make
// ready whatever the text, slower than a small export's other work; the rules of the few
// characters a mailbox's titles use are ready at a small part of that.
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <vector>

namespace CorvaneMIMEEngineCommon {

// No character below this one is read by the rules, alone or in its NFKC form (CJK radicals,
// ideographs and their compatibility forms all lie above).
inline constexpr UChar32 kFirstHanRelated = 0x2E80;

class HanLatinRules {
 public:
  // ICU's own rules as its data holds them; null when they are missing or in a form this
  // class does not know (then the transliteration stays ICU's, at its full cost).
  static const HanLatinRules* Load();

  // The characters of `text` some rule reads, as they reach the rules: ICU first folds
  // compatibility forms of ideographs ("㈠" reads "(一)"), so each character counts with its
  // NFKC form.
  icu::UnicodeSet CharactersReadIn(const icu::UnicodeString& text) const;
  // The rules in their order, each character class cut to `characters`, classes left empty
  // dropped, every other rule kept as it is: on a text of those characters they answer as the
  // whole set does, since a rule that drops out could never have matched.
  icu::UnicodeString RulesFor(const icu::UnicodeSet& characters) const;
  const icu::UnicodeString& AllRules() const { return source_; }
  // Every character some class rule reads, and how many there are.
  icu::UnicodeSet Characters() const;
  int32_t CharacterCount() const { return keyCount_; }

 private:
  // A rule as offsets into source_ (ICU's own text): a class rule's characters are read again
  // from there when rules are cut: copies of them and of the rules' texts would each be fresh
  // memory at the first Chinese title.
  struct Rule {
    bool isClass = false;
    int32_t from = 0, end = 0;          // a class rule's members (inside its brackets), else the whole rule with its ";"
    int32_t textFrom = 0, textEnd = 0;  // a class rule's replacement
  };
  bool Parse(const icu::UnicodeString& source);
  // Calls `each` for every character the class members from `at` up to its "]" stand for, in
  // their order; false (`at` where reading stopped) when a member is in no form read here.
  template <class Each>
  static bool ReadMembers(const icu::UnicodeString& source, int32_t& at, Each each);
  bool IsKey(UChar32 c) const {
    if (c < kFirstHanRelated) return false;
    const auto bit = static_cast<size_t>(c - kFirstHanRelated);
    return bit / 64 < keyBits_.size() && (keyBits_[bit / 64] >> (bit % 64) & 1);
  }

  icu::UnicodeString source_;
  std::vector<Rule> rules_;
  // By code point from kFirstHanRelated up to the highest one a class lists, a bit each: a
  // few pages, where a byte each would be many.
  std::vector<uint64_t> keyBits_;
  int32_t keyCount_ = 0;
};

// Makes sure the Han-to-Latin transliterator ICU hands out (to "Any-Latin" among others) reads
// every character of `text` as ICU's whole rule set does: registers rules cut to the
// characters met so far, grown as new ones come. Once the cut rules have cost as much as a
// fair part of the whole set would, the whole set is registered and nothing changes again.
// Returns a number that changes whenever the registered rules change: transliterators made
// before then may hold the old ones. Safe on any thread.
uint64_t CoverHanCharacters(const icu::UnicodeString& text);

}  // namespace CorvaneMIMEEngineCommon
