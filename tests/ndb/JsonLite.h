/*
 * Turns JSON text into a tree of Value objects by recursive descent. Parse builds a Parser over
 * the text, whose ParseValue picks a branch from the next character and calls itself for members
 * and elements. One read position, p_, moves forward through all of it, and malformed structure
 * ends in an exception, not a partial tree.
 */
#pragma once
// A small JSON reader for the manifests our fixture builders write (objects, arrays, strings
// without escapes beyond \" \\ \/ \n \t \uXXXX (ASCII), integers, booleans, null).
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jsonlite {

// Only the field that matches kind is filled; the others keep their defaults, so has() is false on
// a non-object.
struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  long long n = 0;
  std::string s;
  std::vector<Value> a;
  std::map<std::string, Value> o;

  // Throws on an absent key instead of inserting one as std::map does.
  const Value& operator[](const std::string& key) const {
    auto it = o.find(key);
    if (it == o.end()) throw std::runtime_error("json: no key " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return o.count(key) != 0; }
  // A negative n wraps modulo 2^64.
  unsigned long long u() const { return static_cast<unsigned long long>(n); }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : t_(text) {}
  Value Parse() {
    Value v = ParseValue();
    Skip();
    if (p_ != t_.size()) Fail("trailing text");
    return v;
  }

 private:
  [[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("json: ") + what); }
  void Skip() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  char Peek() {
    Skip();
    if (p_ >= t_.size()) Fail("unexpected end");
    return t_[p_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail("unexpected character");
    ++p_;
  }
  // Leaves p_ alone on a mismatch so the next word can be tried; Peek must already have skipped
  // the blanks.
  bool Literal(const char* word) {
    std::string w(word);
    if (t_.compare(p_, w.size(), w) == 0) {
      p_ += w.size();
      return true;
    }
    return false;
  }
  std::string ParseString() {
    Expect('"');
    std::string out;
    // Reads t_ directly, since Peek would drop blanks inside the string.
    while (p_ < t_.size() && t_[p_] != '"') {
      char c = t_[p_++];
      if (c == '\\') {
        if (p_ >= t_.size()) Fail("bad escape");
        char e = t_[p_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'u': out += static_cast<char>(std::stoi(t_.substr(p_, 4), nullptr, 16)); p_ += 4; break;
          default: out += e;
        }
      } else {
        out += c;
      }
    }
    Expect('"');
    return out;
  }
  Value ParseValue() {
    Value v;
    char c = Peek();
    if (c == '{') {
      v.kind = Value::Object;
      ++p_;
      if (Peek() == '}') { ++p_; return v; }
      for (;;) {
        std::string key = ParseString();
        Expect(':');
        // A repeated key keeps its last value.
        v.o[key] = ParseValue();
        if (Peek() == ',') { ++p_; continue; }
        Expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Value::Array;
      ++p_;
      if (Peek() == ']') { ++p_; return v; }
      for (;;) {
        v.a.push_back(ParseValue());
        if (Peek() == ',') { ++p_; continue; }
        Expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Value::String;
      v.s = ParseString();
      return v;
    }
    if (Literal("true")) { v.kind = Value::Bool; v.b = true; return v; }
    if (Literal("false")) { v.kind = Value::Bool; return v; }
    if (Literal("null")) return v;
    size_t used = 0;
    v.kind = Value::Number;
    // For 1.5, stoll takes the 1 and the caller then fails on the point. Text that starts no
    // number throws std::invalid_argument.
    v.n = std::stoll(t_.substr(p_, 32), &used);
    p_ += used;
    return v;
  }

  // A reference, so the text must outlive the Parser.
  const std::string& t_;
  size_t p_ = 0;
};

inline Value Parse(const std::string& text) { return Parser(text).Parse(); }

}  // namespace jsonlite
