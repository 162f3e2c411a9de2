// Reads the elements of an application manifest, in document order, so that
// a test can compare a manifest element by element. Enough XML for a
// manifest: a declaration, comments, elements with quoted attributes, text.
#ifndef LAUNCHER_TESTS_MANIFEST_READER_H
#define LAUNCHER_TESTS_MANIFEST_READER_H

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_tests {

struct ManifestElement {
  std::string path;  // element names from the root down, joined by '/'
  std::map<std::string, std::string> attributes;
  std::string text;  // the text directly inside, without surrounding white space

  bool operator==(const ManifestElement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ManifestElement& element);

// The elements, or nullopt when the text is not well formed (an unclosed
// tag, a mismatched end tag, an unquoted attribute).
std::optional<std::vector<ManifestElement>> read_manifest_elements(std::string_view xml);

}  // namespace launcher_tests

#endif  // LAUNCHER_TESTS_MANIFEST_READER_H
