/*
 * Turns manifest text into a flat list of elements in one pass from left to right. The parser
 * moves one position through the text: parse looks for the next '<', gives the text before it to
 * the innermost open element, and lets read_markup consume the tag. Start tags add to the result
 * and to a stack of open elements, end tags take from that stack. A helper that returns false ends
 * the whole parse with nullopt, so no partial list gets out.
 */
#include "manifest_reader.h"

namespace launcher_tests {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text of nothing but white space becomes empty.
std::string trimmed(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_white(text[begin])) ++begin;
  while (end > begin && is_white(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

class ManifestParser {
 public:
  explicit ManifestParser(std::string_view xml) : xml_(xml) {}

  // Good for one call per parser, as the position and the collected elements are not reset.
  std::optional<std::vector<ManifestElement>> parse() {
    while (position_ < xml_.size()) {
      size_t tag = xml_.find('<', position_);
      if (tag == std::string_view::npos) break;
      // Each piece is trimmed by itself, so line breaks between child elements add nothing. Text
      // outside the root is dropped.
      if (!open_elements_.empty()) elements_[open_elements_.back()].text += trimmed(xml_.substr(position_, tag - position_));
      position_ = tag;
      if (!read_markup()) return std::nullopt;
    }
    if (!open_elements_.empty()) return std::nullopt;
    return elements_;
  }

 private:
  bool skip_past(std::string_view end) {
    size_t found = xml_.find(end, position_);
    if (found == std::string_view::npos) return false;
    position_ = found + end.size();
    return true;
  }

  bool read_markup() {
    std::string_view rest = xml_.substr(position_);
    // Every markup starts with '<', so the longer openings must be ruled out before it is read as
    // a start tag.
    if (rest.starts_with("<?")) return skip_past("?>");
    if (rest.starts_with("<!--")) return skip_past("-->");
    if (rest.starts_with("</")) return read_end_tag();
    return read_start_tag();
  }

  std::string read_name() {
    size_t begin = position_;
    while (position_ < xml_.size() && !is_white(xml_[position_]) && xml_[position_] != '>' && xml_[position_] != '/' &&
           xml_[position_] != '=') {
      ++position_;
    }
    return std::string(xml_.substr(begin, position_ - begin));
  }

  void skip_white() {
    while (position_ < xml_.size() && is_white(xml_[position_])) ++position_;
  }

  bool read_end_tag() {
    position_ += 2;
    std::string name = read_name();
    skip_white();
    // Checking for an open element first keeps names_.back() valid for a lone "</a>".
    if (open_elements_.empty() || position_ >= xml_.size() || xml_[position_] != '>') return false;
    if (name != names_.back()) return false;
    ++position_;
    open_elements_.pop_back();
    names_.pop_back();
    return true;
  }

  bool read_start_tag() {
    ++position_;
    ManifestElement element;
    std::string name = read_name();
    if (name.empty()) return false;
    // With a and c open, d gets the path a/c/d.
    for (const std::string& outer : names_) element.path += outer + "/";
    element.path += name;
    for (;;) {
      skip_white();
      if (position_ >= xml_.size()) return false;
      // Closes itself, so it never goes on the stack.
      if (xml_.substr(position_).starts_with("/>")) {
        position_ += 2;
        elements_.push_back(element);
        return true;
      }
      if (xml_[position_] == '>') {
        ++position_;
        // Taken before the push_back below, so the size is the new element's index. An index stays
        // valid when the vector grows, a pointer would not.
        open_elements_.push_back(elements_.size());
        names_.push_back(name);
        elements_.push_back(element);
        return true;
      }
      if (!read_attribute(element)) return false;
    }
  }

  bool read_attribute(ManifestElement& element) {
    std::string name = read_name();
    skip_white();
    if (name.empty() || position_ >= xml_.size() || xml_[position_] != '=') return false;
    ++position_;
    skip_white();
    if (position_ >= xml_.size() || (xml_[position_] != '"' && xml_[position_] != '\'')) return false;
    char quote = xml_[position_++];
    size_t end = xml_.find(quote, position_);
    if (end == std::string_view::npos) return false;
    // The value is kept as written, and a repeated name overwrites the earlier one.
    element.attributes[name] = std::string(xml_.substr(position_, end - position_));
    position_ = end + 1;
    return true;
  }

  std::string_view xml_;
  size_t position_ = 0;
  std::vector<ManifestElement> elements_;
  std::vector<size_t> open_elements_;  // indexes into elements_
  // Grows and shrinks together with open_elements_.
  std::vector<std::string> names_;
};

}  // namespace

// googletest prints elements with this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ManifestElement& element) {
  out << "<" << element.path;
  for (const auto& [name, value] : element.attributes) out << " " << name << "=\"" << value << "\"";
  return out << ">" << element.text;
}

std::optional<std::vector<ManifestElement>> read_manifest_elements(std::string_view xml) {
  return ManifestParser(xml).parse();
}

}  // namespace launcher_tests
