// The manifest reader is the oracle of the manifest test, so it is tested too.
#include <gtest/gtest.h>

#include "manifest_reader.h"

namespace launcher_tests {
namespace {

TEST(ReadManifestElements, GivesPathsAttributesAndTextInDocumentOrder) {
  const char* xml = R"(<?xml version="1.0"?>
<!-- a comment <with/> markup -->
<a x="1" y='two words'>
  <b/>
  <c k="v">
    inner text
    <d/>
  </c>
</a>)";
  std::vector<ManifestElement> expected = {
      {"a", {{"x", "1"}, {"y", "two words"}}, ""},
      {"a/b", {}, ""},
      {"a/c", {{"k", "v"}}, "inner text"},
      {"a/c/d", {}, ""},
  };
  EXPECT_EQ(read_manifest_elements(xml), expected);
}

TEST(ReadManifestElements, RefusesWhatIsNotWellFormed) {
  for (const char* xml : {"<a><b></a>", "<a>", "<a x=1/>", "<a x=\"1/>", "</a>", "<a></b>"}) {
    EXPECT_EQ(read_manifest_elements(xml), std::nullopt) << xml;
  }
}

}  // namespace
}  // namespace launcher_tests
