/*
 * Turns HTML into plain text by parsing it with Gumbo and walking the tree in document order,
 * copying text nodes and turning element boundaries into line breaks or spaces. The two predicates
 * steer the walk: one picks the elements that stand on lines of their own, the other the subtrees
 * left out. Breaks are decided by comparing each node with the one due next on the stack.
 */
#include <gumbo.h>

#include <vector>

#include "convert/BodyConverters.h"

namespace CorvaneMIMEEngineCommon {

namespace {

// TD and TH are absent, so the cells of a row share a line, a space apart, while TR ends it.
bool IsBlockElement(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  switch (node->v.element.tag) {
    case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_BODY: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_HGROUP: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_P: case GUMBO_TAG_HR: case GUMBO_TAG_PRE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_OL: case GUMBO_TAG_UL: case GUMBO_TAG_LI: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_DIV: case GUMBO_TAG_BR: case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR: case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}

bool IsSkippedElement(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboTag tag = node->v.element.tag;
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_SCRIPT;
}

bool EndsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

}  // namespace

// On a failed parse `text` stays untouched. For example, "<p>a<b>b</b></p><p>c</p>" appends "a
// b\nc\n".
bool ConvertHTMLToText(const std::string& html, std::string& text) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!output) return false;
  // Text is collected apart and appended at the end, so that the rules below look only at
  // what this document produced.
  std::string result;
  std::vector<const GumboNode*> stack{output->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_ELEMENT && !IsSkippedElement(node)) {
      if (IsBlockElement(node) && !result.empty() && !EndsWith(result, '\n')) result += '\n';
      const GumboVector& children = node->v.element.children;
      // Pushed last to first so that they pop in document order; the unsigned counter stops at 0
      // before it could wrap.
      for (unsigned k = children.length; k > 0; --k) {
        stack.push_back(static_cast<const GumboNode*>(children.data[k - 1]));
      }
    } else if (node->type == GUMBO_NODE_TEXT) {
      result += node->v.text.text;
    }

    if (result.empty()) continue;
    const GumboNode* next = stack.empty() ? nullptr : stack.back();
    if (next && next->parent == node) continue;  // the node's own children follow
    if (!EndsWith(result, '\n')) {
      // The next node's parent is an ancestor of this one, so the climb visits just the elements
      // that end here; one block among them is enough for a single line break.
      const GumboNode* stop = next ? next->parent : nullptr;
      for (const GumboNode* a = node; a && a != stop; a = a->parent) {
        if (IsBlockElement(a)) {
          result += '\n';
          break;
        }
      }
    }
    if (next && !EndsWith(result, ' ') && !EndsWith(result, '\t') && !EndsWith(result, '\n')) result += ' ';
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  text += result;
  return true;
}

}  // namespace CorvaneMIMEEngineCommon
